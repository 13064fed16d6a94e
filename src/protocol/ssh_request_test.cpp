/*
 * Pins the JSON form of the ssh requests and the order in which admission refuses them. One table,
 * everySSHOperation(), pairs requests with literal documents and the accepted role; it drives both
 * the codec test and the role gate test, so a row added there is checked in both. The other tests
 * feed hand-written documents that differ from a valid one in a chosen spot, to show which check
 * answers and with which error.
 */
#include "protocol/ssh_request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "protocol/test_support.hpp"
#include "schema/json_codec.hpp"

namespace velthor::protocol {
namespace {

using namespace ssh_operation;
using namespace testing::common;
using Role = MacCoreClientRole;

// The same UUID text is spelled out in kSession and in several documents below, so a change to the
// sample value has to be made there too.
const Uuid kAgent = testing::sampleUuid();
const Uuid kCore = *Uuid::fromText("00112233-4455-6677-8899-AABBCCDDEEFF");
// A bare JSON object, spliced without quotes into the documents where a session is expected.
const std::string kSession =
    R"({"adapter":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","core":"00112233-4455-6677-8899-AABBCCDDEEFF"})";

// Sets just two members; the prepare document lists exactly these, so members left unset must not
// be written.
schema::RealmContext sshContext() {
    schema::RealmContext context;
    context.clientName = "git";
    context.sshOperation = "push";
    return context;
}

struct SSHOperationCase {
    MacSSHCoreRequest request;
    std::string document;
    Role role;  // the one role the core accepts it from
};

// Eleven rows for nine operations: List appears with and without a requestID, SetupResult with and
// without a socketPath, because an absent optional must leave its key out of the document.
std::vector<SSHOperationCase> everySSHOperation() {
    const std::string setupID = "5B0D4C8E-0E7A-4C3B-9C1D-2F1E3D4C5B6A";
    // The sign row fixes the base64 form of bytes: 1, 2, 3 become "AQID", and the single byte 0xFF
    // becomes "/w==", which shows the standard alphabet (the URL form would start with "_") and
    // the padding.
    return {
        {MacSSHCoreRequest(Status{}), R"({"domain":"ssh","operation":{"status":{}}})", Role::ui},
        {MacSSHCoreRequest(Vaults{}), R"({"domain":"ssh","operation":{"vaults":{}}})", Role::ui},
        {MacSSHCoreRequest(List{}), R"({"domain":"ssh","operation":{"list":{}}})", Role::sshAgent},
        {MacSSHCoreRequest(List{}, setupID),
         R"({"domain":"ssh","operation":{"list":{}},"requestID":")" + setupID + "\"}", Role::sshAgent},
        {MacSSHCoreRequest(AdapterReady{kAgent, {setupID}}),
         R"({"domain":"ssh","operation":{"adapterReady":{"epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","retired":[")" +
             setupID + R"("]}}})",
         Role::sshAgent},
        {MacSSHCoreRequest(NextSetup{{kAgent, kCore}}),
         R"({"domain":"ssh","operation":{"nextSetup":{"_0":)" + kSession + "}}}", Role::sshAgent},
        {MacSSHCoreRequest(SetupResult{{kAgent, kCore}, setupID, "/run/user/1000/velthor/s.sock"}),
         R"({"domain":"ssh","operation":{"setupResult":{"session":)" + kSession + R"(,"requestID":")" + setupID +
             R"(","socketPath":"/run/user/1000/velthor/s.sock"}}})",
         Role::sshAgent},
        {MacSSHCoreRequest(SetupResult{{kAgent, kCore}, setupID, std::nullopt}),
         R"({"domain":"ssh","operation":{"setupResult":{"session":)" + kSession + R"(,"requestID":")" + setupID +
             R"("}}})",
         Role::sshAgent},
        {MacSSHCoreRequest(Enabled{true}), R"({"domain":"ssh","operation":{"enabled":{"_0":true}}})", Role::ui},
        {MacSSHCoreRequest(Sign{Bytes{1, 2, 3}, Bytes{0xFF}, 4}, setupID),
         R"({"domain":"ssh","operation":{"sign":{"publicKey":"AQID","payload":"/w==","flags":4}},"requestID":")" +
             setupID + "\"}",
         Role::sshAgent},
        {MacSSHCoreRequest(Prepare{"vaultid", "itemid", sshContext()}),
         R"({"domain":"ssh","operation":{"prepare":{"vault":"vaultid","item":"itemid","context":{"clientName":"git","sshOperation":"push"}}}})",
         Role::requester},
    };
}

TEST(MacSSHCoreRequestTest, EveryOperationWritesAndReadsItsDocument) {
    // Holds variant indices, so the two List rows count once, as do the two SetupResult rows.
    std::set<std::size_t> covered;
    for (const auto& c : everySSHOperation()) {
        SCOPED_TRACE(c.document);
        covered.insert(c.request.operation.index());
        EXPECT_EQ(c.request.domain, "ssh");
        // Both sides are parsed first, so spacing in the text has no influence on the result.
        EXPECT_EQ(json(text(c.request.encoded())), json(c.document));
        // Decodes the literal document rather than the output of encoded(); a key misspelled alike
        // in toJson and fromJson would survive a round trip but fails here.
        EXPECT_EQ(MacSSHCoreRequest::decode(bytes(c.document)), c.request);
        EXPECT_TRUE(json(c.document)["operation"].contains(std::string(c.request.operationName())));
    }
    // An operation added to the variant without a row above fails here; the next line also fixes
    // the number itself.
    EXPECT_EQ(covered.size(), std::variant_size_v<MacSSHCoreRequest::Operation>);
    EXPECT_EQ(covered.size(), 9U);
}

TEST(MacSSHCoreRequestTest, ReadingRules) {
    // Null optionals and unknown members.
    const auto request = MacSSHCoreRequest::decode(bytes(
        R"({"domain":"ssh","operation":{"setupResult":{"session":)" + kSession +
        R"(,"requestID":"x","socketPath":null,"other":1}},"requestID":null,"more":[]})"));
    EXPECT_EQ(request, MacSSHCoreRequest(SetupResult{{kAgent, kCore}, "x", std::nullopt}));
    // A key beside the case name is skipped if it names no case, unlike "status" together with
    // "list", which the malformed table expects to be refused.
    EXPECT_EQ(MacSSHCoreRequest::decode(bytes(R"({"domain":"ssh","operation":{"status":{},"extra":1}})")),
              MacSSHCoreRequest(Status{}));
    // Lower-case epochs are read; they are written in upper case.
    const auto lower = MacSSHCoreRequest::decode(bytes(
        R"({"domain":"ssh","operation":{"adapterReady":{"epoch":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","retired":[]}}})"));
    EXPECT_EQ(std::get<AdapterReady>(lower.operation).epoch, kAgent);
    EXPECT_NE(text(lower.encoded()).find("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), std::string::npos);
    // The flags word spans the unsigned 32-bit range.
    const auto sign = MacSSHCoreRequest::decode(
        bytes(R"({"domain":"ssh","operation":{"sign":{"publicKey":"","payload":"","flags":4294967295}}})"));
    // The largest value that fits, 2^32 - 1; the malformed table holds its neighbour 4294967296.
    EXPECT_EQ(std::get<Sign>(sign.operation).flags, 4294967295U);
}

TEST(MacSSHCoreRequestTest, MalformedDocumentsAreRefused) {
    using Kind = JsonDecodingError::Kind;
    struct Row {
        const char* name;
        std::string document;
        Kind kind;
    };
    // The kinds separate a wrong shape from a bad value: the text "true" for a bool is a
    // typeMismatch, while -1 for flags is a number out of range and so dataCorrupted. "Status"
    // with a capital matches no case name and counts as no case at all. "AQI" lacks the fourth
    // character of its base64 group.
    const Row rows[] = {
        {"two cases", R"({"domain":"ssh","operation":{"status":{},"list":{}}})", Kind::typeMismatch},
        {"no case", R"({"domain":"ssh","operation":{"Status":{}}})", Kind::typeMismatch},
        {"missing domain", R"({"operation":{"status":{}}})", Kind::keyNotFound},
        {"missing operation", R"({"domain":"ssh"})", Kind::keyNotFound},
        {"flags beyond 32 bits", R"({"domain":"ssh","operation":{"sign":{"publicKey":"","payload":"","flags":4294967296}}})",
         Kind::dataCorrupted},
        {"negative flags", R"({"domain":"ssh","operation":{"sign":{"publicKey":"","payload":"","flags":-1}}})",
         Kind::dataCorrupted},
        {"bad base64", R"({"domain":"ssh","operation":{"sign":{"publicKey":"AQI","payload":"","flags":0}}})",
         Kind::dataCorrupted},
        {"bad epoch", R"({"domain":"ssh","operation":{"adapterReady":{"epoch":"agent","retired":[]}}})",
         Kind::dataCorrupted},
        {"missing payload member", R"({"domain":"ssh","operation":{"enabled":{}}})", Kind::keyNotFound},
        {"wrong type", R"({"domain":"ssh","operation":{"enabled":{"_0":"true"}}})", Kind::typeMismatch},
        {"session missing core",
         R"({"domain":"ssh","operation":{"nextSetup":{"_0":{"adapter":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}}}})",
         Kind::keyNotFound},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto error = decodeError<MacSSHCoreRequest>(row.document);
        // ASSERT rather than EXPECT, because the next line dereferences the optional; a document
        // that decodes ends the test and leaves the later rows unrun.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), row.kind) << error->what();
        // Selected by the row's name, so renaming that row would silently drop this check of the
        // message.
        if (std::string_view(row.name) == "two cases") {
            EXPECT_EQ(error->description(), "Invalid number of keys found, expected one.");
        }
    }
}

TEST(MacSSHAdapterSessionTest, EqualWhenBothEpochsAreEqual) {
    EXPECT_EQ((MacSSHAdapterSession{kAgent, kCore}), (MacSSHAdapterSession{kAgent, kCore}));
    // Differs in core alone, the next line in adapter alone, so a comparison that skipped either
    // member would fail.
    EXPECT_NE((MacSSHAdapterSession{kAgent, kCore}), (MacSSHAdapterSession{kAgent, kAgent}));
    EXPECT_NE((MacSSHAdapterSession{kAgent, kCore}), (MacSSHAdapterSession{kCore, kCore}));
    schema::testing::expectRoundTrip(MacSSHAdapterSession{kAgent, kCore}, kSession);
}

// Eleven rows times four roles make 44 admissions, of which 11 must succeed and 33 must be
// refused. notificationService is the accepted role of no row.
TEST(AdmitSSHCoreRequestTest, RoleGate) {
    for (const auto& c : everySSHOperation()) {
        for (const Role role : {Role::ui, Role::sshAgent, Role::requester, Role::notificationService}) {
            const std::string context = c.document + " from " + std::string(rawValue(role));
            if (role == c.role) {
                EXPECT_EQ(admitSSHCoreRequest(role, bytes(c.document)), c.request) << context;
            } else {
                expectError<MacCoreIPCError>([&] { (void)admitSSHCoreRequest(role, bytes(c.document)); },
                                             MacCoreIPCErrorCode::unauthorized, context);
            }
        }
    }
}

// Fails when nothing is thrown or the code differs. An exception of another type is not caught
// here and reaches the test framework, which reports it as a failure.
void expectSSHCoreError(const std::function<void()>& operation, SSHCoreErrorCode code, const std::string& context) {
    try {
        operation();
        ADD_FAILURE() << "no error: " << context;
    } catch (const SSHCoreError& error) {
        EXPECT_EQ(error.code(), code) << context;
    }
}

TEST(AdmitSSHCoreRequestTest, SizeAndDomainChecks) {
    // Padding a status request with spaces up to the limit keeps it JSON.
    const std::string head = R"({"domain":"ssh","operation":{"status":{}})";
    // head lacks its closing brace: its 41 characters, 1,048,534 spaces and the final "}" add up
    // to 1,048,576.
    std::string atLimit = head + std::string(MacCoreIdentity::maximumMessageBytes - head.size() - 1, ' ') + "}";
    ASSERT_EQ(atLimit.size(), MacCoreIdentity::maximumMessageBytes);
    EXPECT_EQ(admitSSHCoreRequest(Role::ui, bytes(atLimit)), MacSSHCoreRequest(Status{}));
    // A trailing space keeps the JSON valid, so size alone can be the reason for the refusal.
    const std::string overLimit = atLimit + " ";
    expectSSHCoreError([&] { (void)admitSSHCoreRequest(Role::ui, bytes(overLimit)); },
                       SSHCoreErrorCode::invalidRequest, "over the limit");

    // The domain is exact text, checked after decoding and before the role gate.
    const std::string upperCase = R"({"domain":"SSH","operation":{"status":{}}})";
    // ui is the right role for status, which leaves the domain's letter case as the one fault.
    expectSSHCoreError([&] { (void)admitSSHCoreRequest(Role::ui, bytes(upperCase)); },
                       SSHCoreErrorCode::invalidRequest, "SSH");
    // The role is wrong here as well; getting invalidRequest instead of unauthorized proves that
    // the domain is looked at first.
    expectSSHCoreError(
        [&] { (void)admitSSHCoreRequest(Role::requester, bytes(R"({"domain":"realm","operation":{"status":{}}})")); },
        SSHCoreErrorCode::invalidRequest, "realm from requester");
    // Both the domain and the empty operation are bad, and the decoding error wins because
    // decoding precedes the domain check.
    EXPECT_THROW((void)admitSSHCoreRequest(Role::ui, bytes(R"({"domain":"SSH","operation":{}})")), JsonDecodingError);
}

TEST(SSHCoreErrorJSON, EachCaseIsItsRawValueAndNoOtherTextDecodes) {
    for (const auto& [code, raw] : {std::pair{SSHCoreErrorCode::unavailable, "\"unavailable\""},
                                    std::pair{SSHCoreErrorCode::rejected, "\"rejected\""},
                                    std::pair{SSHCoreErrorCode::invalidRequest, "\"invalidRequest\""},
                                    std::pair{SSHCoreErrorCode::invalidCatalog, "\"invalidCatalog\""}}) {
        EXPECT_EQ(schema::encodeJsonText(code), raw);
        EXPECT_EQ(schema::decodeJsonText<SSHCoreErrorCode>(raw), code) << raw;
    }
    // Covers text that differs in letter case, unknown and empty text, and JSON values that are
    // not strings.
    for (const char* refused : {"\"Rejected\"", "\"invalidrequest\"", "\"denied\"", "\"\"", "1", "null", "{}"}) {
        EXPECT_THROW((void)schema::decodeJsonText<SSHCoreErrorCode>(refused), JsonDecodingError) << refused;
    }
}

}  // namespace
}  // namespace velthor::protocol
