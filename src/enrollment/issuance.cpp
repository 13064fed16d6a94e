#include "enrollment/issuance.hpp"

#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "enrollment/enrollment_error.hpp"
#include "enrollment/root_item.hpp"
#include "base/utf8.hpp"
#include "identity/enrollment_issuing.hpp"
#include "identity/errors.hpp"
#include "identity/keys.hpp"
#include "platform/user_directories.hpp"

extern char** environ;

namespace velthor::enrollment {
namespace {

using Code = EnrollmentAuthorizationErrorCode;
using identity::RealmRole;

constexpr std::size_t maximumDeviceKeyBytes = 256;

bool hasRole(const std::vector<RealmRole>& roles, RealmRole role) {
    return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// The three rights of every issued enrollment: read, ssh_sign and write on every field.
std::vector<identity::RealmRight> issuedRights() {
    const schema::RealmScope everything{"*", "*", "*"};
    return {{"read", everything}, {"ssh_sign", everything}, {"write", everything}};
}

// Parsing is the test and the key is thrown away. Device keys are checked with it as well, as they
// share the text format.
bool isRootPublicKeyText(const std::string& text) {
    try {
        identity::VelthorRootPublicKey key(text);
        return true;
    } catch (const identity::VelthorIdentityError&) {
        return false;
    }
}

identity::Seconds nowSeconds() { return static_cast<identity::Seconds>(std::time(nullptr)); }

std::string rootReferenceText(const std::string& vaultID, const std::string& itemID) {
    return "op://" + vaultID + "/" + itemID + "/" + std::string(rootPrivateKeyField);
}

// Reads up to limit + 1 bytes, until the end of input.
std::optional<std::string> readLimited(int input, std::size_t limit) {
    std::string text;
    char buffer[512];
    // With limit 256 the loop stops at 257 bytes at the latest: a result longer than the limit
    // means the input was too long, without reading the rest. An interrupted read is retried,
    // immediate end of input gives an empty string, and a read error gives no value.
    while (text.size() <= limit) {
        const ssize_t count = ::read(input, buffer, std::min(sizeof buffer, limit + 1 - text.size()));
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

bool writeAll(int output, std::string_view text) {
    while (!text.empty()) {
        const ssize_t count = ::write(output, text.data(), text.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

// The root item's secrets as the child found them; wiped with it.
struct ChildSecrets {
    std::optional<std::string> rootPublicKey, rootPrivateKey, requestPublicKey, requestPrivateKey;
    // Runs on every return path of issueInChild. Views from trimWhitespace point into these
    // strings, so they must not be used after it.
    ~ChildSecrets() {
        for (auto* value : {&rootPublicKey, &rootPrivateKey, &requestPublicKey, &requestPrivateKey}) {
            if (*value) identity::wipeData(**value);
        }
    }
};

}  // namespace

MacEnrollmentSettings MacEnrollmentSettings::ofProcess(CLILocations cli) {
    MacEnrollmentSettings settings;
    settings.cli = std::move(cli);
    const auto directories = platform::UserDirectories::fromProcess();
    settings.home = directories.home.value_or("");
    std::error_code error;
    // Points to the running program, which `op run` will start again as the child. On failure the
    // field stays empty and runIssuance answers helperUnavailable.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) settings.executable = std::move(executable);
    settings.realmOrigin = configuredRealmOrigin();
    return settings;
}

std::string_view trimWhitespace(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU walks int32_t offsets; no text this reads comes near that bound.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    // Works by code point, so a multi-byte space is removed whole: for a space, U+00A0, "key" and
    // a newline (7 bytes), begin moves 0, 1, 3, end moves 7, 6, and the view covers bytes 3 to 5.
    // Ill-formed UTF-8 gives a negative c and stops the trimming.
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    // A view into the caller's text, not a copy: trimming a key leaves no second copy to wipe, but
    // the view is valid only as long as its source. All-whitespace text gives an empty view.
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<RealmRole> parseEnrollmentRoles(std::string_view text) {
    std::vector<RealmRole> roles;
    // Empty pieces are skipped, so "requester,,approver" reads like "requester,approver".
    for (;;) {
        const auto comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        if (piece == "requester") {
            roles.push_back(RealmRole::requester);
        } else if (piece == "approver") {
            roles.push_back(RealmRole::approver);
        } else if (!piece.empty()) {
            throwEnrollmentError(Code::invalidRequest);
        }
        // Must come before the next step: npos + 1 wraps to 0, nothing would be removed and the
        // loop would not end.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    const auto approvers = std::count(roles.begin(), roles.end(), RealmRole::approver);
    const auto requesters = std::count(roles.begin(), roles.end(), RealmRole::requester);
    // One approver is required and one requester at most, so "requester" alone, an empty text and
    // "approver,approver" are all refused. Requester-only enrollments go through the --issue-realm
    // mode, which does not use this parser.
    if (approvers != 1 || requesters > 1) {
        throwEnrollmentError(Code::invalidRequest);
    }
    // By raw name: "approver" before "requester".
    std::sort(roles.begin(), roles.end(), [](RealmRole a, RealmRole b) {
        return a == RealmRole::approver && b == RealmRole::requester;
    });
    return roles;
}

std::string_view defaultRealmOrigin() noexcept { return VELTHOR_DEFAULT_REALM_ORIGIN; }

std::string configuredRealmOrigin(const std::optional<platform::InfoDictionary>& info) {
    if (info) {
        if (auto origin = info->string(platform::kInfoRealmOriginKey)) {
            return *origin;
        }
    }
    return std::string(defaultRealmOrigin());
}

std::string configuredRealmOrigin() {
    std::optional<platform::InfoDictionary> info;
    try {
        info = platform::Bundle::current().info();
    } catch (const platform::BundleError&) {
        // Not installed in a bundle, or no readable Info.json: the built-in origin.
    }
    return configuredRealmOrigin(info);
}

ChildEnvironment issuanceEnvironment(const std::string& home, const EnrollmentRootReference& rootReference,
                                     bool includeRequestPrivateKey) {
    // Starts from the environment meant for `op` and adds references, not key values. The request
    // private key is named only when asked for, so a child that issues for a requester is not
    // given it.
    ChildEnvironment environment = cliEnvironment(home);
    environment[std::string(rootPrivateKeyVariable)] = rootReference.value();
    environment[std::string(rootPublicKeyVariable)] = rootReference.value(rootPublicKeyField);
    environment[std::string(requestPublicKeyVariable)] = rootReference.value(requestPublicKeyField);
    if (includeRequestPrivateKey) {
        environment[std::string(requestPrivateKeyVariable)] = rootReference.value(requestPrivateKeyField);
    }
    return environment;
}

asio::awaitable<Bytes> runIssuance(const MacEnrollmentSettings& settings, std::vector<std::string> arguments,
                                   ChildEnvironment environment, Bytes input) {
    const auto cli = verifiedCLI(settings.cli);
    if (!settings.executable) {
        throwEnrollmentError(Code::helperUnavailable);
    }
    std::vector<std::string> opArguments{"run", "--", settings.executable->string()};
    opArguments.insert(opArguments.end(), arguments.begin(), arguments.end());
    auto operation = std::make_shared<ChildOperation>(cli, std::move(opArguments), std::move(environment));
    co_return co_await runChild(std::move(operation), std::move(input), issuanceOutputLimit);
}

// Takes the buffer by reference to wipe it once copied, so the text that remains belongs to the
// caller; that text is wiped too when it is refused.
std::string readIssuedEnrollment(Bytes& output) {
    std::string text(output.begin(), output.end());
    identity::wipeData(output);
    if (text.empty() || !base::isValidUtf8(text)) {
        identity::wipeData(text);
        throwEnrollmentError(Code::invalidCredential);
    }
    return text;
}

asio::awaitable<std::string> issueRealmThroughCLI(const MacEnrollmentSettings& settings, const std::string& itemID,
                                                  const std::string& vaultID, bool canApprove,
                                                  const std::string& devicePublicKey) {
    const EnrollmentRootReference reference(rootReferenceText(vaultID, itemID));
    // canApprove picks both the mode and, in the environment, the request private key. They must
    // agree: an approver child that finds no such key exits with 3.
    std::vector<std::string> arguments{canApprove ? "--issue-realm-approver" : "--issue-realm"};
    Bytes output = co_await runIssuance(settings, std::move(arguments),
                                        issuanceEnvironment(settings.home, reference, canApprove),
                                        Bytes(devicePublicKey.begin(), devicePublicKey.end()));
    co_return readIssuedEnrollment(output);
}

asio::awaitable<std::string> issueDeviceThroughCLI(const MacEnrollmentSettings& settings,
                                                   const std::string& devicePublicKey, const std::string& realm,
                                                   const std::string& origin, const std::vector<std::string>& roles,
                                                   const std::string& vaultID, const std::string& itemTitle) {
    // Realm, roles and device key are checked before `op` is touched, so a malformed request fails
    // without a lookup.
    if (!isRootPublicKeyText(realm)) {
        throwEnrollmentError(Code::invalidRequest);
    }
    // Joined so that the parser of the child's command line can be reused; both sides then apply
    // the same rules.
    std::string joined;
    for (std::size_t i = 0; i < roles.size(); ++i) {
        if (i > 0) joined += ',';
        joined += roles[i];
    }
    const auto parsed = parseEnrollmentRoles(joined);
    if (!isRootPublicKeyText(devicePublicKey)) {
        throwEnrollmentError(Code::invalidRequest);
    }
    const auto cli = verifiedCLI(settings.cli);
    const std::string itemID = co_await RealmVaultEnrollment::findRootItem(vaultID, itemTitle, boundCLI(cli, settings.home));
    const EnrollmentRootReference reference(rootReferenceText(vaultID, itemID));
    std::string rolesText;
    for (const RealmRole role : parsed) {
        if (!rolesText.empty()) rolesText += ',';
        rolesText += schema::rawValue(role);
    }
    std::vector<std::string> arguments{"--issue-realm-device", rolesText, realm, origin};
    // The parser insists on an approver, so on this path the request private key reference is
    // always included.
    Bytes output = co_await runIssuance(
        settings, std::move(arguments),
        issuanceEnvironment(settings.home, reference, hasRole(parsed, RealmRole::approver)),
        Bytes(devicePublicKey.begin(), devicePublicKey.end()));
    co_return readIssuedEnrollment(output);
}

std::string issueRealmLocally(const std::string& origin, std::string_view rootPublicKey,
                              std::string_view rootPrivateKey, std::string_view requestPublicKey,
                              std::optional<std::string_view> requestPrivateKey, std::string_view devicePublicKey) {
    // Whether a request private key was given decides the roles: with it the device is also an
    // approver, without it a requester only. Identity errors are not translated here and reach the
    // caller.
    std::vector<RealmRole> roles{RealmRole::requester};
    if (requestPrivateKey) roles.push_back(RealmRole::approver);
    const identity::VelthorRootPublicKey root{std::string(trimWhitespace(rootPublicKey))};
    std::optional<std::string_view> requestPrivate;
    if (requestPrivateKey) requestPrivate = trimWhitespace(*requestPrivateKey);
    return identity::VelthorIdentity::issueRealmEnrollment(
        devicePublicKey, roles, issuedRights(), root, trimWhitespace(rootPrivateKey), trimWhitespace(requestPublicKey),
        requestPrivate, origin, nowSeconds(), std::nullopt);
}

std::optional<std::string> takeEnvironmentVariable(std::string_view name) {
    if (::environ == nullptr) return std::nullopt;
    for (char** entry = ::environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The `=` must follow the name directly, so looking for AB does not match ABC=1. The size
        // check comes first and keeps text[name.size()] in bounds.
        if (text.size() > name.size() && text.substr(0, name.size()) == name && text[name.size()] == '=') {
            std::optional<std::string> value(std::string(text.substr(name.size() + 1)));
            // unsetenv moves the later entries down, so *entry would then be another variable or
            // the end; the old pointer is still needed for erasing.
            char* original = *entry;
            const std::string variable(name);
            ::unsetenv(variable.c_str());
            // unsetenv only drops the pointer: the text stays where the kernel
            // put it (and /proc/self/environ shows it) or where setenv did.
            std::memset(original, 0, text.size());
            return value;
        }
    }
    return std::nullopt;
}

int issueInChild(const std::vector<RealmRole>& roles, const std::optional<std::string>& expectedRealm,
                 const std::string& origin, int input, int output) {
    const bool approver = hasRole(roles, RealmRole::approver);
    // Keys are taken before any check or input, so those found have left the environment whichever
    // way the child ends. Exit status 3 means a key is missing, 6 that the root key does not fit,
    // 5 any other failure, 0 success.
    ChildSecrets secrets;
    secrets.rootPublicKey = takeEnvironmentVariable(rootPublicKeyVariable);
    secrets.rootPrivateKey = takeEnvironmentVariable(rootPrivateKeyVariable);
    secrets.requestPublicKey = takeEnvironmentVariable(requestPublicKeyVariable);
    if (approver) {
        secrets.requestPrivateKey = takeEnvironmentVariable(requestPrivateKeyVariable);
    }
    if (!secrets.rootPublicKey || !secrets.rootPrivateKey || !secrets.requestPublicKey ||
        (approver && !secrets.requestPrivateKey)) {
        return 3;
    }
    const std::string_view rootPublicKey = trimWhitespace(*secrets.rootPublicKey);
    // Only the device mode names a realm. The check ties the result to it: if the item holds
    // another root key, nothing is issued.
    if (expectedRealm && rootPublicKey != *expectedRealm) {
        return 6;
    }
    const auto deviceKey = readLimited(input, maximumDeviceKeyBytes);
    // The device key is used exactly as read, unlike the trimmed keys from the environment; a
    // length of 256 bytes is accepted and 257 is not.
    if (!deviceKey || deviceKey->empty() || deviceKey->size() > maximumDeviceKeyBytes || !base::isValidUtf8(*deviceKey)) {
        return 5;
    }
    std::string enrollment;
    try {
        const identity::VelthorRootPublicKey root{std::string(rootPublicKey)};
        std::optional<std::string_view> requestPrivate;
        if (secrets.requestPrivateKey) requestPrivate = trimWhitespace(*secrets.requestPrivateKey);
        enrollment = identity::VelthorIdentity::issueRealmEnrollment(
            *deviceKey, roles, issuedRights(), root, trimWhitespace(*secrets.rootPrivateKey),
            trimWhitespace(*secrets.requestPublicKey), requestPrivate, origin, nowSeconds(), std::nullopt);
    } catch (const identity::VelthorIdentityError& error) {
        return error.code() == identity::VelthorIdentityErrorCode::invalidRootPrivateKey ? 6 : 5;
    } catch (const std::exception&) {
        return 5;
    }
    const bool written = writeAll(output, enrollment);
    identity::wipeData(enrollment);
    return written ? 0 : 5;
}

std::optional<int> runChildMode(const std::vector<std::string>& arguments, int input, int output) {
    // The program name alone means service mode, so there is no status to give. An empty list or
    // any form not matched below ends with 5.
    if (arguments.size() == 1) {
        return std::nullopt;
    }
    // The two realm modes take the origin from this program's configuration and set no expected
    // realm; the device mode gets both as arguments.
    if (arguments.size() == 2 && arguments[1] == "--issue-realm") {
        return issueInChild({RealmRole::requester}, std::nullopt, configuredRealmOrigin(), input, output);
    }
    if (arguments.size() == 2 && arguments[1] == "--issue-realm-approver") {
        return issueInChild({RealmRole::requester, RealmRole::approver}, std::nullopt, configuredRealmOrigin(), input,
                            output);
    }
    if (arguments.size() == 5 && arguments[1] == "--issue-realm-device") {
        std::vector<RealmRole> roles;
        try {
            roles = parseEnrollmentRoles(arguments[2]);
        } catch (const EnrollmentAuthorizationError&) {
            return 5;
        }
        // Issued as parsed: sorted by raw name, approver first.
        return issueInChild(roles, arguments[3], arguments[4], input, output);
    }
    return 5;
}

}  // namespace velthor::enrollment
