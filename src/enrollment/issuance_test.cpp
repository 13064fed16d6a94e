/*
 * Exercises enrollment issuing without starting `op`: role parsing, the choice of origin, the
 * child modes, the references handed to `op run` and the reading of a child's output. The child
 * modes run inside the test process, with RootSecrets supplying fresh keys as environment
 * variables and runMode carrying the device key and the enrollment through pipes; TestDevice then
 * opens what was issued. The process environment is shared by these tests, so variables that were
 * set are removed again before the next run. One test needs a process started with the variables
 * already present and gets it through a death test.
 */
#include "enrollment/issuance.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "enrollment/enrollment_test_support.hpp"
#include "enrollment/root_item.hpp"
#include "identity/enrollment_issuing.hpp"

namespace velthor::enrollment {
namespace {

using Code = EnrollmentAuthorizationErrorCode;
using identity::RealmRole;
using testing::expectEnrollmentError;

TEST(ParseEnrollmentRoles, ApproverRequiredNoRepeatsSortedByName) {
    // No roles means that invalidRequest is expected. An empty piece is dropped, so
    // "approver,,requester" passes, but pieces are not trimmed: "approver ,requester" fails
    // because "approver " with its space is no role name. The empty text leaves no piece at all
    // and so lacks the required approver.
    struct Case {
        std::string text;
        std::optional<std::vector<RealmRole>> roles;
    } cases[] = {
        {"approver", {{RealmRole::approver}}},
        {"requester,approver", {{RealmRole::approver, RealmRole::requester}}},
        {"approver,,requester", {{RealmRole::approver, RealmRole::requester}}},
        {"requester", std::nullopt},
        {"approver,approver", std::nullopt},
        {"approver,admin", std::nullopt},
        {"Approver", std::nullopt},
        {"approver ,requester", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, roles] : cases) {
        if (roles) {
            EXPECT_EQ(parseEnrollmentRoles(text), *roles) << text;
        } else {
            // The init capture gives the lambda an ordinary reference, since C++17 does not let a
            // lambda capture a structured binding by name.
            expectEnrollmentError([&text = text] { parseEnrollmentRoles(text); }, Code::invalidRequest, text);
        }
    }
}

TEST(ConfiguredRealmOrigin, TheInfoTextOrTheBuiltInOrigin) {
    EXPECT_EQ(configuredRealmOrigin(std::nullopt), defaultRealmOrigin());
    EXPECT_EQ(configuredRealmOrigin(platform::InfoDictionary::parse("{}")), defaultRealmOrigin());
    // A value that is not text, here the number 7, counts as missing and gives the default, while
    // the empty text below is still text and is returned as it stands.
    EXPECT_EQ(configuredRealmOrigin(platform::InfoDictionary::parse(R"({"VelthorRealmOrigin": 7})")),
              defaultRealmOrigin());
    EXPECT_EQ(configuredRealmOrigin(platform::InfoDictionary::parse(R"({"VelthorRealmOrigin": ""})")), "");
    EXPECT_EQ(defaultRealmOrigin().substr(0, 8), "https://");
}

// The root item's secrets, as `op run` hands them to a child mode.
struct RootSecrets {
    // Generated anew for each object, so two RootSecrets stand for unrelated realms; the refusal
    // tests use a second one as the wrong realm or the wrong private key.
    identity::VelthorIdentity::RealmKeyPair root = identity::VelthorIdentity::generateRealmKeyPair();
    identity::VelthorIdentity::RealmKeyPair request = identity::VelthorIdentity::generateRealmKeyPair();

    // The line end after the root public key and the space before the request private key are
    // deliberate: the modes succeed with these values only if they trim them.
    std::map<std::string, std::string> environment(bool withRequestPrivateKey = true) const {
        std::map<std::string, std::string> variables{
            {std::string(rootPublicKeyVariable), root.publicKey + "\n"},
            {std::string(rootPrivateKeyVariable), root.privateKey},
            {std::string(requestPublicKeyVariable), request.publicKey},
        };
        if (withRequestPrivateKey) variables[std::string(requestPrivateKeyVariable)] = " " + request.privateKey;
        return variables;
    }
};

struct ChildResult {
    // No exit status of a child mode is -1, so it also marks a run in which runChildMode returned
    // nullopt.
    int status = -1;
    std::string output;
};

// Runs a child mode in this process with `variables` set and `input` on its
// standard input; the variables are gone afterwards either way.
ChildResult runMode(std::vector<std::string> arguments, const std::string& input,
                    const std::map<std::string, std::string>& variables) {
    // setenv copies the text, so whatever the mode removes or wipes in the environment leaves the
    // caller's map intact for another run.
    for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // The whole input is written before anything reads it, which works because the inputs here, at
    // most 300 bytes, fit in a pipe's buffer. Closing the write end next gives the mode an end of
    // input; otherwise its read would wait forever.
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    // runChildMode expects the program path first; the callers pass just the mode and its
    // arguments.
    arguments.insert(arguments.begin(), "enrollment");
    ChildResult result;
    // Nothing reads the output pipe until this call returns, so the enrollment must fit in the
    // pipe's buffer or the write would block.
    result.status = runChildMode(arguments, in[0], out[1]).value_or(-1);
    ::close(in[0]);
    ::close(out[1]);
    char buffer[4096];
    // Ends when read gives 0, which needs the write end closed above; with it open, the loop would
    // hang once the pipe is empty.
    for (ssize_t count; (count = ::read(out[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, count);
    ::close(out[0]);
    // A mode that stops early may leave variables behind, and a later run that omits one on
    // purpose would then find the old value. Unsetting a name that is already gone is no error.
    for (const auto& [name, value] : variables) ::unsetenv(name.c_str());
    return result;
}

TEST(ChildMode, ArgumentsThatSelectNoModeExitWithFive) {
    const RootSecrets secrets;
    // The device mode takes exactly three arguments after its name, names are compared with case,
    // and the roles must parse and include approver. Since the keys and the device input are valid
    // in all these runs, the 5 comes from the arguments alone.
    const std::vector<std::vector<std::string>> refused = {
        {"--issue-realm", "more"},
        {"--issue-realm-device", "approver"},
        {"--issue-realm-device", "approver", "realm"},
        {"--issue-realm-device", "approver", "realm", "origin", "extra"},
        {"--ISSUE-REALM"},
        {"--issue-realm-device", "requester", secrets.root.publicKey, "https://o.example"},
        {"--issue-realm-device", "approver,admin", secrets.root.publicKey, "https://o.example"},
        {"--issue-realm-device", "", secrets.root.publicKey, "https://o.example"},
        {"--serve"},
    };
    for (const auto& arguments : refused) {
        const auto result = runMode(arguments, testing::TestDevice().publicKey(), secrets.environment());
        EXPECT_EQ(result.status, 5) << arguments[0] << " " << arguments.size();
        EXPECT_TRUE(result.output.empty());
    }
    // Called directly because runMode would turn the nullopt of service mode into -1.
    EXPECT_EQ(runChildMode({"enrollment"}, 0, 1), std::nullopt);
}

TEST(ChildMode, EnvironmentIsExaminedBeforeInput) {
    const RootSecrets secrets;
    auto withoutRequestPublicKey = secrets.environment();
    withoutRequestPublicKey.erase(std::string(requestPublicKeyVariable));
    auto withoutRootPublicKey = secrets.environment();
    withoutRootPublicKey.erase(std::string(rootPublicKeyVariable));
    // The empty input and the 300 bytes would each give 5 on their own, so a 3 shows that the
    // missing variable is noticed first. The last case lacks the request private key, which the
    // approver mode requires and "--issue-realm" does not.
    EXPECT_EQ(runMode({"--issue-realm"}, "", withoutRequestPublicKey).status, 3);
    EXPECT_EQ(runMode({"--issue-realm"}, std::string(300, 'x'), withoutRootPublicKey).status, 3);
    EXPECT_EQ(runMode({"--issue-realm-approver"}, "", secrets.environment(false)).status, 3);
}

TEST(ChildMode, IssuesForTheDeviceOnStandardInput) {
    const RootSecrets secrets;
    const testing::TestDevice device;
    // Without the approver role the request private key is not needed.
    const auto requester = runMode({"--issue-realm"}, device.publicKey(), secrets.environment(false));
    // Stops the test here on failure, since without an enrollment there is nothing for the device
    // to open.
    ASSERT_EQ(requester.status, 0);
    const auto [document, roles] = device.open(requester.output);
    EXPECT_EQ(roles, std::vector<RealmRole>{RealmRole::requester});
    EXPECT_EQ(document.realm, secrets.root.publicKey);
    // This mode takes the configured origin, so the comparison holds only while the test program's
    // own bundle names no other one.
    EXPECT_EQ(document.origin, defaultRealmOrigin());
    EXPECT_FALSE(document.requestPrivateKey.has_value());

    // The realm is compared with the trimmed root public key ("\n" after it).
    // The device mode issues the roles as parsed: sorted by raw name, whatever
    // the order of the roles text.
    for (const std::string rolesText : {"approver,requester", "requester,approver"}) {
        const auto approver = runMode({"--issue-realm-device", rolesText, secrets.root.publicKey,
                                       "https://device.example"},
                                      device.publicKey(), secrets.environment());
        ASSERT_EQ(approver.status, 0) << rolesText;
        const auto [deviceDocument, deviceRoles] = device.open(approver.output);
        EXPECT_EQ(deviceRoles, (std::vector<RealmRole>{RealmRole::approver, RealmRole::requester})) << rolesText;
        EXPECT_EQ(deviceDocument.origin, "https://device.example");
        EXPECT_TRUE(deviceDocument.requestPrivateKey.has_value());
    }
    // Approver alone is a valid list, and requester is not added to it.
    const auto approverOnly = runMode({"--issue-realm-device", "approver", secrets.root.publicKey,
                                       "https://device.example"},
                                      device.publicKey(), secrets.environment());
    ASSERT_EQ(approverOnly.status, 0);
    EXPECT_EQ(device.open(approverOnly.output).second, std::vector<RealmRole>{RealmRole::approver});
}

TEST(ChildMode, RefusedRealmsKeysAndInputs) {
    const RootSecrets secrets;
    const RootSecrets other;
    const std::string device = testing::TestDevice().publicKey();
    const std::vector<std::string> deviceMode{"--issue-realm-device", "approver", secrets.root.publicKey,
                                              "https://device.example"};
    EXPECT_EQ(runMode({"--issue-realm-device", "approver", other.root.publicKey, "https://device.example"}, device,
                      secrets.environment())
                  .status,
              6);
    auto wrongPrivateKey = secrets.environment();
    // The public key still matches the expected realm, so this 6 comes from the second check, that
    // the private key belongs to that realm.
    wrongPrivateKey[std::string(rootPrivateKeyVariable)] = other.root.privateKey;
    EXPECT_EQ(runMode(deviceMode, device, wrongPrivateKey).status, 6);
    auto badPublicKey = secrets.environment();
    // "--issue-realm" compares no realm, so an unusable public key is a plain failure of issuing,
    // 5 and not 6.
    badPublicKey[std::string(rootPublicKeyVariable)] = "not-base58";
    EXPECT_EQ(runMode({"--issue-realm"}, device, badPublicKey).status, 5);

    // Empty input, 257 bytes and input that is not UTF-8 are refused.
    const std::pair<std::string, int> inputs[] = {
        {"", 5}, {std::string(257, 'k'), 5}, {std::string("\xff\xfe", 2), 5}, {device, 0},
    };
    for (const auto& [input, status] : inputs) {
        EXPECT_EQ(runMode(deviceMode, input, secrets.environment()).status, status) << input.size();
    }
    // Standard input is read, up to 256 bytes, after the realm is compared and
    // before the root private key is: with a refused root private key 255 and
    // 256 bytes reach it (6) and 257 do not (5); another realm is 6 whatever
    // the input.
    const std::vector<std::string> otherRealm{"--issue-realm-device", "approver", other.root.publicKey,
                                              "https://device.example"};
    struct {
        std::size_t size;
        int refusedPrivateKey;
        int otherRealm;
    } const sizes[] = {{255, 6, 6}, {256, 6, 6}, {257, 5, 6}};
    for (const auto& c : sizes) {
        // A run of 'k' is valid UTF-8 but no device key. Getting 6 for 255 and 256 bytes therefore
        // also shows that the root private key is checked before the device key is judged.
        EXPECT_EQ(runMode(deviceMode, std::string(c.size, 'k'), wrongPrivateKey).status, c.refusedPrivateKey) << c.size;
        EXPECT_EQ(runMode(otherRealm, std::string(c.size, 'k'), secrets.environment()).status, c.otherRealm) << c.size;
    }
    // The text is used exactly as read: a valid key padded to 256 bytes is no key.
    const std::string padded = device + std::string(256 - device.size(), ' ');
    EXPECT_EQ(runMode(deviceMode, padded, secrets.environment()).status, 5);
}

std::string procEnvironment() {
    // The kernel shows the memory that held the environment when the process started, so variables
    // added later with setenv do not appear here. Entries are separated by zero bytes, which the
    // string keeps, so searches reach past the first entry.
    std::ifstream in("/proc/self/environ", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes every variable; 0 when each gave its value and none is left in the
// environment, /proc/self/environ included.
int takeAllAndCheck(const std::map<std::string, std::string>& variables) {
    // Proves that the search can find a value before it is taken; without this, a process not
    // started with the variables would pass for the wrong reason.
    const bool before = procEnvironment().find("root-private-value") != std::string::npos;
    std::map<std::string, std::optional<std::string>> taken;
    for (const auto& [name, value] : variables) taken[name] = takeEnvironmentVariable(name);
    const std::string after = procEnvironment();
    bool gone = after.find("VELTHOR_ENROLLMENT_") == std::string::npos;
    for (const auto& [name, value] : variables) {
        // A variable that was not found yields nullopt, which equals no value and so fails the
        // check. The names are searched for above and the values here, because either could remain
        // in the old memory.
        gone = gone && taken[name] == value && after.find(value) == std::string::npos &&
               ::getenv(name.c_str()) == nullptr;
    }
    return before && gone ? 0 : 1;
}

TEST(ChildModeDeathTest, TakenVariablesAreGoneFromTheProcessEnvironment) {
    // The variables must sit where the kernel put the initial environment, so
    // the check runs in a fresh process started with them. That process runs
    // this body again: it finds the variables set and leaves them in place.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::map<std::string, std::string> variables{
        {std::string(rootPublicKeyVariable), "root-public-value"},
        {std::string(rootPrivateKeyVariable), "root-private-value"},
        {std::string(requestPublicKeyVariable), "request-public-value"},
        {std::string(requestPrivateKeyVariable), "request-private-value"},
    };
    for (const auto& [name, value] : variables) {
        // Setting a variable again, even to the same value, may store a new string elsewhere and
        // leave the initial text in /proc/self/environ, where the check would still find it.
        if (::getenv(name.c_str()) == nullptr) ::setenv(name.c_str(), value.c_str(), 1);
    }
    // The exit status is how the result leaves the child process: 0 when all checks held, 1
    // otherwise.
    EXPECT_EXIT(std::exit(takeAllAndCheck(variables)), ::testing::ExitedWithCode(0), "");
    // The child took the variables from its own environment, so this process still has them and
    // must remove them for later tests.
    for (const auto& [name, value] : variables) ::unsetenv(name.c_str());
}

TEST(IssuanceEnvironment, ReferencesToTheRootItemsFields) {
    const EnrollmentRootReference reference("op://vault/item/root-private-key");
    auto environment = issuanceEnvironment("/home/u", reference, false);
    // Four variables of the base environment and three references. The reference to the private
    // key is enough to derive the others, whose last path part is replaced.
    EXPECT_EQ(environment.size(), 7U);
    EXPECT_EQ(environment.at(std::string(rootPrivateKeyVariable)), "op://vault/item/root-private-key");
    EXPECT_EQ(environment.at(std::string(rootPublicKeyVariable)), "op://vault/item/root-public-key");
    EXPECT_EQ(environment.at(std::string(requestPublicKeyVariable)), "op://vault/item/realm-request-public-key");
    // Without the approver role the child gets no reference to the request private key, so `op
    // run` has no such secret to hand over.
    EXPECT_EQ(environment.count(std::string(requestPrivateKeyVariable)), 0U);
    environment = issuanceEnvironment("/home/u", reference, true);
    EXPECT_EQ(environment.at(std::string(requestPrivateKeyVariable)), "op://vault/item/realm-request-private-key");
}

TEST(ReadIssuedEnrollment, EmptyOrNotUTF8IsNoCredentialAndTheBytesAreWiped) {
    Bytes empty;
    expectEnrollmentError([&] { readIssuedEnrollment(empty); }, Code::invalidCredential);
    // 0xff cannot occur in UTF-8, so these bytes are refused although they are not empty.
    Bytes invalid{0xff, 0x00};
    expectEnrollmentError([&] { readIssuedEnrollment(invalid); }, Code::invalidCredential);
    Bytes good{'o', 'k'};
    EXPECT_EQ(readIssuedEnrollment(good), "ok");
    // The bytes are overwritten in place and the size stays 2, so the caller's buffer no longer
    // holds the enrollment.
    EXPECT_EQ(good, (Bytes{0, 0}));
}

}  // namespace
}  // namespace velthor::enrollment
