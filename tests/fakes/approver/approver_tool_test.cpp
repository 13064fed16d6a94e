// The approver stand-in's command line and the exact request it sends to
// decide, which the core reads as the app's own.

#include "fakes/approver/approver_tool.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "protocol/ssh_request.hpp"
#include "base/bytes.hpp"

namespace velthor::testing::approver {
namespace {
namespace approver_tool_test {

// 32 bytes are 256 bits, so unpadded base64url needs 43 characters: ten groups "AQEB" for 30
// bytes, then "AQE" for the last two. The cases below rely on that exact length.
const std::string kIDText = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";  // 32 bytes of 0x01

// Gives a braced list a vector type to become, so that each case below can be written as it would
// be typed on the command line.
Command parsed(std::vector<std::string_view> arguments) { return parseArguments(arguments); }

TEST(ApproverArgumentsTest, CommandsAndTheirIDs) {
    const base::Bytes id(32, 0x01);
    EXPECT_EQ(parsed({"list"}), (Command{CommandKind::list, {}, {}}));
    EXPECT_EQ(parsed({"wait"}), (Command{CommandKind::wait, {}, {}}));
    EXPECT_EQ(parsed({"pushes"}), (Command{CommandKind::pushes, {}, {}}));
    EXPECT_EQ(parsed({"approve", kIDText}), (Command{CommandKind::approve, id, {}}));
    EXPECT_EQ(parsed({"deny", kIDText}), (Command{CommandKind::deny, id, {}}));
    // The reverse direction: the text printed for an id is the same text that approve and deny
    // take.
    EXPECT_EQ(requestIDText(id), kIDText);
    EXPECT_EQ(parsed({"status"}), (Command{CommandKind::status, {}, {}}));
    EXPECT_EQ(parsed({"public-key"}), (Command{CommandKind::publicKey, {}, {}}));
    EXPECT_EQ(parsed({"configure", "/tmp/e.json"}), (Command{CommandKind::configure, {}, "/tmp/e.json"}));
    EXPECT_EQ(parsed({"token", "t.txt"}), (Command{CommandKind::token, {}, "t.txt"}));
    // Reuse is the optional third argument of approve. These three texts are accepted and end up
    // as seconds in the fourth field of Command; without the argument, as in the approve case
    // above, that field keeps its default.
    for (const auto& [reuse, seconds] :
         std::vector<std::pair<std::string_view, std::int64_t>>{{"300", 300}, {"900", 900}, {"3600", 3600}}) {
        EXPECT_EQ(parsed({"approve", kIDText, reuse}), (Command{CommandKind::approve, id, {}, seconds})) << reuse;
    }
    EXPECT_EQ(parsed({"sync"}), (Command{CommandKind::sync, {}, {}}));
    // The switch is the fifth field, so the empty braces only fill the id, file and reuse before
    // it.
    EXPECT_EQ(parsed({"ssh-agent", "on"}), (Command{CommandKind::sshAgent, {}, {}, {}, true}));
    EXPECT_EQ(parsed({"ssh-agent", "off"}), (Command{CommandKind::sshAgent, {}, {}, {}, false}));

    struct Case {
        // These are views, so whatever they point to must outlive the table. That is why the three
        // altered ids below are named locals: a temporary such as kIDText + "=" written inside the
        // table would be gone before the loop reads it.
        std::vector<std::string_view> arguments;
        UsageErrorCode code;
    };
    // 44 characters that stand for the same 32 bytes, refused for the padding alone.
    const std::string padded = kIDText + "=";
    // Still 43 characters, but "/" belongs to the standard base64 alphabet; base64url has "_" in
    // its place.
    const std::string standardAlphabet = "/" + kIDText.substr(1);
    // 42 characters hold only 31 whole bytes, one short of an id.
    const std::string shortID = kIDText.substr(0, 42);
    // The expected code depends on the position and on the command. A third argument after approve
    // is read as a reuse time, so a second id there is invalidReuse, while the same argument after
    // deny is unexpectedArgument. An empty id counts as invalid rather than missing, but an empty
    // file name counts as missing. Matching is exact: "LIST", "ON" and "0300" are all refused.
    const std::vector<Case> refused = {
        {{}, UsageErrorCode::missingCommand},
        {{"approval"}, UsageErrorCode::unknownCommand},
        {{"LIST"}, UsageErrorCode::unknownCommand},
        {{"--help"}, UsageErrorCode::unknownCommand},
        {{"approve"}, UsageErrorCode::missingRequestID},
        {{"deny"}, UsageErrorCode::missingRequestID},
        {{"approve", padded}, UsageErrorCode::invalidRequestID},
        {{"approve", standardAlphabet}, UsageErrorCode::invalidRequestID},
        {{"deny", shortID}, UsageErrorCode::invalidRequestID},
        {{"deny", ""}, UsageErrorCode::invalidRequestID},
        {{"list", "extra"}, UsageErrorCode::unexpectedArgument},
        {{"wait", kIDText}, UsageErrorCode::unexpectedArgument},
        {{"pushes", "extra"}, UsageErrorCode::unexpectedArgument},
        {{"deny", kIDText, kIDText}, UsageErrorCode::unexpectedArgument},
        {{"approve", kIDText, kIDText}, UsageErrorCode::invalidReuse},
        {{"public-key", "extra"}, UsageErrorCode::unexpectedArgument},
        {{"status", "extra"}, UsageErrorCode::unexpectedArgument},
        {{"configure"}, UsageErrorCode::missingFile},
        {{"token", ""}, UsageErrorCode::missingFile},
        {{"token", "a", "b"}, UsageErrorCode::unexpectedArgument},
        {{"publickey"}, UsageErrorCode::unknownCommand},
        {{"approve", kIDText, "60"}, UsageErrorCode::invalidReuse},
        {{"approve", kIDText, "0300"}, UsageErrorCode::invalidReuse},
        {{"approve", kIDText, ""}, UsageErrorCode::invalidReuse},
        {{"deny", kIDText, "300"}, UsageErrorCode::unexpectedArgument},
        {{"approve", kIDText, "300", "x"}, UsageErrorCode::unexpectedArgument},
        {{"sync", "now"}, UsageErrorCode::unexpectedArgument},
        {{"ssh-agent"}, UsageErrorCode::invalidSwitch},
        {{"ssh-agent", "ON"}, UsageErrorCode::invalidSwitch},
        {{"ssh-agent", "on", "off"}, UsageErrorCode::unexpectedArgument},
    };
    for (const auto& item : refused) {
        // Reaching the line after the call means that the arguments were accepted, which is the
        // failure here. An exception of another type is not caught and fails the test through the
        // framework.
        try {
            (void)parseArguments(item.arguments);
            ADD_FAILURE() << "accepted: " << (item.arguments.empty() ? "(nothing)" : item.arguments[0]);
        } catch (const UsageError& error) {
            // The first case has no arguments at all, so the message must not index into the empty
            // list.
            EXPECT_EQ(error.code(), item.code) << (item.arguments.empty() ? "(nothing)" : item.arguments[0]);
        }
    }
}

// White space is removed at both ends before encoding, so the first two files give the same
// request: the 7 bytes "ops_abc" become 12 base64 characters, the last two of them padding. An
// empty or blank file still produces a request, with an empty token.
TEST(ApproverArgumentsTest, TheTokenRequestCarriesTheTrimmedTokenInBase64) {
    const struct {
        std::string_view file;
        std::string_view request;
    } cases[] = {
        {"ops_abc\n", R"({"domain":"token","operation":{"replace":{"_0":"b3BzX2FiYw=="}}})"},
        {"  ops_abc \r\n\t", R"({"domain":"token","operation":{"replace":{"_0":"b3BzX2FiYw=="}}})"},
        {"", R"({"domain":"token","operation":{"replace":{"_0":""}}})"},
        {"\n", R"({"domain":"token","operation":{"replace":{"_0":""}}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenReplaceRequest(c.file).view(), c.request) << c.file;
    }
}

TEST(ApproverArgumentsTest, TheStatusLineTellsAnEnrolledSnapshotFromAnEmptyOne) {
    // A default snapshot has no realm, which the line shows as null rather than as an empty
    // string.
    schema::RealmSnapshot empty;
    EXPECT_EQ(statusLine(empty), R"({"canApprove":false,"canRequest":false,"enabled":false,"pending":0,"realm":null})");
    schema::RealmSnapshot enrolled;
    enrolled.enabled = true;
    enrolled.realm = "realmKey";
    enrolled.canApprove = true;
    enrolled.canRequest = true;
    // Only the number of requests reaches the line, as "pending", so two default-constructed
    // entries are enough.
    enrolled.requests.resize(2);
    EXPECT_EQ(statusLine(enrolled),
              R"({"canApprove":true,"canRequest":true,"enabled":true,"pending":2,"realm":"realmKey"})");
}

// A request with one access the approver pinned to an item and one the user
// would still have to choose.
schema::RealmPresentationRequest pendingRequestFixture() {
    schema::RealmPresentationAccess pinned;
    pinned.access = schema::RealmAccess{"Deploy key", schema::RealmPermission::read, "Ops"};
    pinned.vaultID = "vaultuuid000000000000000000";
    pinned.itemID = "itemuuid0000000000000000000";
    pinned.displayItem = "Deploy key";
    // Leaves vaultID, itemID and displayItem unset. That is what makes this access the undecided
    // one: it appears in the pending line but gets no selection in a decision.
    schema::RealmPresentationAccess open;
    open.access = schema::RealmAccess{"Database", schema::RealmPermission::read, "Ops"};
    schema::RealmPresentationRequest request;
    request.access = {pinned, open};
    // Chosen so that the encoding shows its alphabet: three bytes 0xfe give "/v7+" in standard
    // base64, and base64url would write both "/" and "+" differently.
    request.digest = base::Bytes(32, 0xfe);
    request.requestID = base::Bytes(32, 0x01);
    request.expiresAt = 1'800'000'000;
    request.operation = "access";
    request.realm = "realm";
    request.context.clientName = "agent";
    return request;
}

TEST(ApproverDecideRequestTest, TheBytesSentToTheCore) {
    const auto request = pendingRequestFixture();
    // Inside the request the id is padded standard base64, 44 characters, unlike the unpadded form
    // used on the command line.
    const std::string id = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
    const std::string digest = "/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v4=";
    struct Case {
        bool approve;
        std::optional<std::int64_t> reuse;
        std::string expected;
    };
    // Just the pinned access is listed. Its "access" object repeats the names that were asked for,
    // while the outer "item" and "vault" carry the ids it was pinned to.
    const std::string selections =
        R"("selections":[{"access":{"item":"Deploy key","permission":"read","vault":"Ops"},)"
        R"("item":"itemuuid0000000000000000000","vault":"vaultuuid000000000000000000"}])";
    // Covers both answers with and without a reuse time. When there is no reuse, the key
    // "reuseSeconds" is left out altogether instead of being null, and a deny sends an empty
    // selection list.
    const std::vector<Case> cases = {
        {true, 900,
         R"({"domain":"realm","operation":{"decide":{"approve":true,"requestDigest":")" + digest +
             R"(","requestID":")" + id + R"(","reuseSeconds":900,)" + selections + "}}}"},
        // A deny carries no reuse, whatever was asked.
        {false, 900, R"({"domain":"realm","operation":{"decide":{"approve":false,"requestDigest":")" + digest +
                         R"(","requestID":")" + id + R"(","selections":[]}}})"},
        {true, std::nullopt,
         R"({"domain":"realm","operation":{"decide":{"approve":true,"requestDigest":")" + digest +
             R"(","requestID":")" + id +
             R"(","selections":[{"access":{"item":"Deploy key","permission":"read","vault":"Ops"},)"
             R"("item":"itemuuid0000000000000000000","vault":"vaultuuid000000000000000000"}]}}})"},
        {false, std::nullopt, R"({"domain":"realm","operation":{"decide":{"approve":false,"requestDigest":")" +
                                  digest + R"(","requestID":")" + id + R"(","selections":[]}}})"},
    };
    for (const auto& item : cases) {
        const protocol::MacRealmRequest message = decideRequest(request, item.approve, item.reuse);
        const base::Bytes bytes = message.encoded();
        // Compares the whole text, so a change in key order or spacing fails as well as a change
        // in a value.
        EXPECT_EQ(std::string(base::asText(bytes)), item.expected);
        // The core admits it from the ui role, and from no other.
        EXPECT_EQ(protocol::admitRealmRequest(protocol::MacCoreClientRole::ui, bytes), message);
        EXPECT_FALSE(protocol::realmOperationPermitted(protocol::MacCoreClientRole::requester, message.operation));
    }
}

TEST(ApproverSSHAgentRequestTest, TheSwitchIsTheAppsEnabledRequestFromTheUiRole) {
    for (const bool on : {true, false}) {
        const std::string text = sshAgentRequest(on);
        EXPECT_EQ(text, std::string(R"({"domain":"ssh","operation":{"enabled":{"_0":)") + (on ? "true" : "false") +
                            "}}}");
        // Decoding the text again checks that it is admitted as a request, not merely that it
        // looks right. std::get throws if the operation is of another kind, which also fails the
        // test.
        const protocol::MacSSHCoreRequest decoded = protocol::admitSSHCoreRequest(protocol::MacCoreClientRole::ui, base::asBytes(text));
        EXPECT_EQ(std::get<protocol::ssh_operation::Enabled>(decoded.operation).enabled, on);
    }
}

// `sync` succeeds only on a completed sync: a failed one, another answer and
// text that is no JSON all end it with a failure.
TEST(ApproverSyncTest, OnlyACompletedSyncSucceeds) {
    // No value means success. A "failed" answer passes its own reason through, while any other
    // JSON and plain text share one fixed message. A completed sync with no vaults still counts as
    // success.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {R"({"completed":{"_0":{"vaults":[],"confirmedEmpty":true}}})", std::nullopt},
        {R"({"failed":{"_0":"networkUnavailable"}})", "networkUnavailable"},
        {R"({"failed":{"_0":"missingToken"}})", "missingToken"},
        {R"({"success":{}})", "the core's answer is not a sync result"},
        {R"({})", "the core's answer is not a sync result"},
        {"not json", "the core's answer is not a sync result"},
    };
    for (const auto& [reply, expected] : cases) {
        EXPECT_EQ(syncFailure(base::asBytes(reply)), expected) << reply;
    }
}

TEST(ApproverOutputTest, PendingLinesAndDecisionResults) {
    // Both accesses are shown here, the undecided one too, with the names asked for and no ids.
    // The request id is in the unpadded form, so it can be handed straight to approve or deny.
    EXPECT_EQ(pendingLine(pendingRequestFixture()),
              R"({"access":[{"item":"Deploy key","permission":"read","vault":"Ops"},)"
              R"({"item":"Database","permission":"read","vault":"Ops"}],"client":"agent","expiresAt":1800000000,)"
              R"("id":")" + kIDText + R"(","operation":"access"})");
    EXPECT_EQ(decisionText(protocol::decision_result::Completed{}), "completed");
    EXPECT_EQ(decisionText(protocol::decision_result::AlreadyDecided{}), "alreadyDecided");
    // Of the three results only a failure carries a detail, appended after the colon.
    EXPECT_EQ(decisionText(protocol::decision_result::Failed{schema::RealmDecisionFailure::itemNotFound}),
              "failed: itemNotFound");
}

}  // namespace approver_tool_test
}  // namespace
}  // namespace velthor::testing::approver
