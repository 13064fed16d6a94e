/*
 * Tests the JSON form of realm requests and the gate that admits them. everyOperation() pairs each
 * operation with its expected JSON, and both the round-trip test and the role test walk that one
 * table, so a new operation has to be added there. The other tests feed hand-written documents to
 * decode() or encoded requests to admitRealmRequest(), and compare the value, the error kind or
 * the error code. Together the gate tests fix an order of checks: decoding, domain, role, and then
 * the length of the id that receive expects.
 */
#include "protocol/realm_request.hpp"

#include <gtest/gtest.h>

#include <set>

#include "protocol/test_support.hpp"
#include "identity/errors.hpp"

namespace velthor::protocol {
namespace {

using namespace realm_operation;
using namespace testing::common;
using Role = MacCoreClientRole;

// Three bytes fill four base64 characters exactly, so the expected text carries no padding.
const Bytes kDigest{1, 2, 3};  // "AQID"

schema::RealmContext context(std::string clientName, std::string description) {
    schema::RealmContext value;
    value.clientName = std::move(clientName);
    value.description = std::move(description);
    return value;
}

// The access part names item and vault by title and the outer pair by id. All four texts differ,
// so a swap between the two levels would show in the JSON.
schema::RealmItemSelection selection() {
    return schema::RealmItemSelection{
        schema::RealmAccess{"GitHub", schema::RealmPermission::read, "Work"}, "itemid", "vaultid"};
}

// The JSON includes the case key itself, so a test can wrap it into a full document and also check
// that key against operationName().
struct OperationCase {
    MacRealmRequest::Operation operation;
    std::string operationJson;  // the value under "operation"
};

// Every operation once, as the encoder writes it.
std::vector<OperationCase> everyOperation() {
    // The quotes are added here because the raw literals below stop just before the id's value.
    const std::string id = "\"" + zeroIDBase64 + "\"";
    // Some rows carry rules of the format. Unlabelled payloads sit under "_0". The request ids are
    // given as b, a and expected as a, b, so they are written in sorted order. Bytes are written
    // as padded standard base64: the two bytes of "{}" become "e30=" and the single byte 0xFF
    // becomes "/w==".
    return {
        {PreviewNotification{kDigest, zeroID()},
         R"({"previewNotification":{"packet":"AQID","requestID":)" + id + "}}"},
        {Snapshot{}, R"({"snapshot":{}})"},
        {PublicKey{}, R"({"publicKey":{}})"},
        {VaultSyncSnapshot{}, R"({"vaultSyncSnapshot":{}})"},
        {SyncVaults{}, R"({"syncVaults":{}})"},
        {Activate{}, R"({"activate":{}})"},
        {SnapshotPage{{testing::sampleUuid(), 524288}},
         R"({"snapshotPage":{"_0":{"snapshotID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","offset":524288}}})"},
        {Configure{bytes("{}"), MacRealmRootItem{"Velthor root", "vaultid"}},
         R"({"configure":{"_0":"e30=","rootItem":{"itemTitle":"Velthor root","vaultID":"vaultid"}}})"},
        {Receive{kDigest, zeroID()}, R"({"receive":{"_0":"AQID","expectedRequestID":)" + id + "}}"},
        {ReceiveByID{zeroID()}, R"({"receiveByID":{"_0":)" + id + "}}"},
        {ReconcileNotifications{{"b", "a"}, {{"a", {kDigest}}, {"b", {}}}, Bytes{0xFF}},
         R"({"reconcileNotifications":{"requestIDs":["a","b"],"originals":{"a":["AQID"],"b":[]},"cancellation":"/w=="}})"},
        {Decide{zeroID(), kDigest, true, 300, {selection()}},
         R"({"decide":{"requestID":)" + id +
             R"(,"requestDigest":"AQID","approve":true,"reuseSeconds":300,"selections":[{"access":{"item":"GitHub","permission":"read","vault":"Work"},"item":"itemid","vault":"vaultid"}]}})"},
        {ItemCandidates{}, R"({"itemCandidates":{}})"},
        {ReportPresentation{zeroID(), kDigest},
         R"({"reportPresentation":{"requestID":)" + id + R"(,"requestDigest":"AQID"}})"},
        {RegisterPush{kDigest, "sandbox"}, R"({"registerPush":{"token":"AQID","environment":"sandbox"}})"},
        {RefreshPush{}, R"({"refreshPush":{}})"},
        {PushStatus{}, R"({"pushStatus":{}})"},
        {Access{{schema::RealmAccess{"GitHub", schema::RealmPermission::read, "Work"}},
                context("Claude", "deploy")},
         R"({"access":{"entries":[{"item":"GitHub","permission":"read","vault":"Work"}],"context":{"clientName":"Claude","description":"deploy"}}})"},
        {EnrollApprover{"pubkey", {"approver", "requester"}},
         R"({"enrollApprover":{"devicePublicKey":"pubkey","roles":["approver","requester"]}})"},
    };
}

TEST(MacRealmRequestTest, EveryOperationWritesAndReadsItsDocument) {
    const auto cases = everyOperation();
    std::set<std::size_t> covered;
    for (const auto& c : cases) {
        const MacRealmRequest request(c.operation);
        SCOPED_TRACE(std::string(request.operationName()));
        // The set holds variant indices, so a second row for one operation cannot make up for
        // another operation without a row.
        covered.insert(c.operation.index());
        EXPECT_EQ(request.domain, "realm");
        const std::string expected = R"({"domain":"realm","operation":)" + c.operationJson + "}";
        // Both sides are parsed before they are compared, so spacing plays no part here; the
        // snapshot test below compares the raw text.
        EXPECT_EQ(json(text(request.encoded())), json(expected));
        // Decoding starts from the hand-written text and not from the encoder's output, so a
        // mistake made the same way in both directions still shows.
        EXPECT_EQ(MacRealmRequest::decode(bytes(expected)), request);
        // The case key is the operation's name.
        EXPECT_TRUE(json(c.operationJson).contains(std::string(request.operationName())));
    }
    // The first check fails when the variant has an alternative without a row. The fixed 19 also
    // fails when an alternative and its row are added or removed together.
    EXPECT_EQ(covered.size(), std::variant_size_v<MacRealmRequest::Operation>);
    EXPECT_EQ(covered.size(), 19U);
}

// Compares raw text, which fixes the key order and the absence of spaces, and requires an
// operation without a payload to be written with an empty object.
TEST(MacRealmRequestTest, SnapshotRequestIsExactlyTheShortDocument) {
    EXPECT_EQ(text(MacRealmRequest(Snapshot{}).encoded()), R"({"domain":"realm","operation":{"snapshot":{}}})");
}

TEST(MacRealmRequestTest, OptionalsAreLeftOutAndReadNullAsAbsent) {
    EXPECT_EQ(json(text(MacRealmRequest(Configure{bytes("{}"), std::nullopt}).encoded()))["operation"],
              json(R"({"configure":{"_0":"e30="}})"));
    // Empty containers are not absent optionals: requestIDs and originals are still written, as []
    // and {}, while the unset cancellation has no key.
    EXPECT_EQ(json(text(MacRealmRequest(ReconcileNotifications{}).encoded()))["operation"],
              json(R"({"reconcileNotifications":{"requestIDs":[],"originals":{}}})"));
    // The three-byte requestID is accepted, so decoding a decide document does not itself demand
    // 32 bytes.
    const auto decide = MacRealmRequest::decode(bytes(
        R"({"domain":"realm","operation":{"decide":{"requestID":"AQID","requestDigest":"AQID","approve":false,"reuseSeconds":null,"selections":[]}}})"));
    EXPECT_EQ(std::get<Decide>(decide.operation).reuseSeconds, std::nullopt);
    EXPECT_FALSE(json(text(MacRealmRequest(Decide{zeroID(), kDigest, false, std::nullopt, {}}).encoded()))["operation"]
                     ["decide"]
                         .contains("reuseSeconds"));
    const auto configure = MacRealmRequest::decode(
        bytes(R"({"domain":"realm","operation":{"configure":{"_0":"e30=","rootItem":null}}})"));
    EXPECT_EQ(std::get<Configure>(configure.operation).rootItem, std::nullopt);
    // The agent's access request with two context texts: the others stay absent.
    const auto access = MacRealmRequest::decode(bytes(
        R"({"domain":"realm","operation":{"access":{"entries":[{"item":"i","permission":"read","vault":"v"}],"context":{"clientName":"c","description":"d","deviceName":null}}}})"));
    EXPECT_EQ(std::get<Access>(access.operation).context,
              context("c", "d"));
}

TEST(MacRealmRequestTest, ReadingIsLenientWhereTheRulesAllow) {
    struct Row {
        const char* name;
        const char* document;
        MacRealmRequest::Operation expected;
    };
    // In the last row JSON unescaping turns "\/w==" into "/w==" before the base64 is read, which
    // gives the one byte 0xFF. The repeated id collapses to a single "a" instead of being an
    // error.
    const Row rows[] = {
        {"unknown key beside the case", R"({"domain":"realm","operation":{"snapshot":{},"extra":1}})", Snapshot{}},
        {"unknown key inside the case", R"({"domain":"realm","operation":{"snapshot":{"x":1}}})", Snapshot{}},
        {"unknown top-level key", R"({"operation":{"activate":{}},"domain":"realm","x":[1]})", Activate{}},
        {"lower-case UUID",
         R"({"domain":"realm","operation":{"snapshotPage":{"_0":{"snapshotID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","offset":1}}}})",
         SnapshotPage{{testing::sampleUuid(), 1}}},
        {"repeated request id in the set",
         R"({"domain":"realm","operation":{"reconcileNotifications":{"requestIDs":["a","a"],"originals":{}}}})",
         ReconcileNotifications{{"a"}, {}, std::nullopt}},
        {"escaped slash", R"({"domain":"realm","operation":{"registerPush":{"token":"\/w==","environment":"a\/b"}}})",
         RegisterPush{Bytes{0xFF}, "a/b"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MacRealmRequest::decode(bytes(row.document)).operation, row.expected);
    }
}

TEST(MacRealmRequestTest, MalformedDocumentsAreRefused) {
    using Kind = JsonDecodingError::Kind;
    struct Row {
        const char* name;
        const char* document;
        Kind kind;
    };
    // The kinds tell the failures apart: keyNotFound for a missing key, valueNotFound for a null
    // where a value is needed, typeMismatch for the wrong JSON type or the wrong number of cases,
    // and dataCorrupted for text that is not JSON or a value of the right type with unusable
    // content. The offset 9223372036854775808 is 2^63, one more than a signed 64-bit integer can
    // hold.
    const Row rows[] = {
        {"two cases", R"({"domain":"realm","operation":{"snapshot":{},"publicKey":{}}})", Kind::typeMismatch},
        {"no case", R"({"domain":"realm","operation":{}})", Kind::typeMismatch},
        {"case value null", R"({"domain":"realm","operation":{"snapshot":null}})", Kind::valueNotFound},
        {"case value not an object", R"({"domain":"realm","operation":{"snapshot":true}})", Kind::typeMismatch},
        {"missing domain", R"({"operation":{"snapshot":{}}})", Kind::keyNotFound},
        {"missing operation", R"({"domain":"realm"})", Kind::keyNotFound},
        {"missing payload key", R"({"domain":"realm","operation":{"receiveByID":{}}})", Kind::keyNotFound},
        {"unpadded base64", R"({"domain":"realm","operation":{"receiveByID":{"_0":"AQI"}}})", Kind::dataCorrupted},
        {"url-safe base64", R"({"domain":"realm","operation":{"receiveByID":{"_0":"-_8="}}})", Kind::dataCorrupted},
        {"base64 with a line break", R"({"domain":"realm","operation":{"receiveByID":{"_0":"AQID\nAQID"}}})",
         Kind::dataCorrupted},
        {"bad UUID",
         R"({"domain":"realm","operation":{"snapshotPage":{"_0":{"snapshotID":"E621E1F8C36C495A93FC0C247A3E6E5F","offset":0}}}})",
         Kind::dataCorrupted},
        {"fractional integer",
         R"({"domain":"realm","operation":{"snapshotPage":{"_0":{"snapshotID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","offset":1.5}}}})",
         Kind::dataCorrupted},
        {"integer beyond 64 bits",
         R"({"domain":"realm","operation":{"snapshotPage":{"_0":{"snapshotID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","offset":9223372036854775808}}}})",
         Kind::dataCorrupted},
        {"number as text",
         R"({"domain":"realm","operation":{"decide":{"requestID":"","requestDigest":"","approve":true,"reuseSeconds":"300","selections":[]}}})",
         Kind::typeMismatch},
        {"unknown raw value",
         R"({"domain":"realm","operation":{"access":{"entries":[{"item":"i","permission":"Read","vault":"v"}],"context":{}}}})",
         Kind::dataCorrupted},
        {"bare top-level value", R"("realm")", Kind::typeMismatch},
        {"not JSON", R"({"domain":"realm",)", Kind::dataCorrupted},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto error = decodeError<MacRealmRequest>(row.document);
        // ASSERT_TRUE leaves the test on failure, which keeps the next line from dereferencing an
        // empty optional; the remaining rows are then not run.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), row.kind) << error->what();
    }
}

TEST(MacRealmRequestTest, CaseCountErrorHasTheFixedText) {
    // The third operation has one key, but "Snapshot" differs in case from the real name. Unknown
    // keys are ignored, so it counts as no case and gets the same error as "{}".
    for (const char* operation : {R"({"snapshot":{},"publicKey":{}})", "{}", R"({"Snapshot":{}})"}) {
        const std::string document = R"({"domain":"realm","operation":)" + std::string(operation) + "}";
        const auto error = decodeError<MacRealmRequest>(document);
        ASSERT_TRUE(error.has_value()) << operation;
        EXPECT_EQ(error->description(), "Invalid number of keys found, expected one.") << operation;
        // The path ends at the member that holds the case and does not go on to a case name.
        EXPECT_EQ(error->codingPath(), "operation");
    }
}

// Which roles the core admits each operation from.
TEST(AdmitRealmRequestTest, RoleGate) {
    // Written out by hand, so a role added to the enumeration has to be added here to be tried.
    const std::set<Role> all{Role::ui, Role::sshAgent, Role::requester, Role::notificationService};
    for (const auto& c : everyOperation()) {
        const MacRealmRequest request(c.operation);
        const std::string name(request.operationName());
        // Expecting ui alone is the default, so an operation newly added to the table must be
        // refused for the other roles unless a line below says otherwise. The assignments replace
        // the set and do not extend it: access and previewNotification are closed even to ui.
        std::set<Role> allowed{Role::ui};
        if (name == "access") allowed = {Role::requester};
        if (name == "enrollApprover") allowed = {Role::ui, Role::requester};
        if (name == "previewNotification") allowed = {Role::notificationService};
        for (const Role role : all) {
            const std::string context = name + " from " + std::string(rawValue(role));
            if (allowed.contains(role)) {
                // Admission returns the decoded request, which must equal the one that was
                // encoded.
                EXPECT_EQ(admitRealmRequest(role, request.encoded()), request) << context;
            } else {
                // The previewNotification and receive rows carry zeroID(), which meets their
                // length rule, so the length of the id is not what causes a refusal here.
                expectError<MacCoreIPCError>([&] { (void)admitRealmRequest(role, request.encoded()); },
                                             MacCoreIPCErrorCode::unauthorized, context);
            }
        }
    }
}

TEST(AdmitRealmRequestTest, PreviewSizesArePartOfTheRoleGate) {
    struct Row {
        std::size_t packet;
        std::size_t requestID;
        bool admitted;
    };
    // The packet limit is inclusive and has no lower bound: 0 and 4096 bytes pass, 4097 does not.
    // The id must have exactly 32 bytes, so 31 and 33 both fail.
    const Row rows[] = {
        {4096, 32, true}, {0, 32, true}, {4097, 32, false}, {100, 31, false}, {100, 33, false}, {100, 0, false},
    };
    for (const auto& row : rows) {
        // The parentheses matter: Bytes(32, 1) is thirty-two bytes of value 1, while braces would
        // make a list of two bytes. The values are arbitrary, as the rows vary only the sizes.
        const MacRealmRequest request(PreviewNotification{Bytes(row.packet, 7), Bytes(row.requestID, 1)});
        const std::string context = std::to_string(row.packet) + "/" + std::to_string(row.requestID);
        if (row.admitted) {
            EXPECT_NO_THROW((void)admitRealmRequest(Role::notificationService, request.encoded())) << context;
        } else {
            // A wrong size is answered with the same code as a wrong role, not with
            // invalidRequest, even though this role may send the operation.
            expectError<MacCoreIPCError>(
                [&] { (void)admitRealmRequest(Role::notificationService, request.encoded()); },
                MacCoreIPCErrorCode::unauthorized, context);
        }
    }
}

TEST(AdmitRealmRequestTest, ChecksRunInOrder) {
    // The domain comes before the role gate: a foreign domain is invalidRequest for any role.
    MacRealmRequest foreign(Snapshot{});
    // Differs from "realm" only in case, so the domain is matched exactly. A requester may not ask
    // for a snapshot at all, so getting invalidRequest and not unauthorized for that role shows
    // which check ran first.
    foreign.domain = "Realm";
    for (const Role role : {Role::ui, Role::requester}) {
        expectError<MacCoreIPCError>([&] { (void)admitRealmRequest(role, foreign.encoded()); },
                                     MacCoreIPCErrorCode::invalidRequest, "Realm");
    }
    // Decoding comes first of all.
    EXPECT_THROW((void)admitRealmRequest(Role::ui, bytes(R"({"domain":"Realm"})")), JsonDecodingError);

    // receive needs a 32-byte expected id, checked after the role gate.
    const MacRealmRequest shortID(Receive{kDigest, Bytes(16, 1)});
    // This refusal is a RealmProtocolError and not the MacCoreIPCError of the domain and role
    // checks, so a caller of admitRealmRequest() can meet both types.
    try {
        (void)admitRealmRequest(Role::ui, shortID.encoded());
        ADD_FAILURE() << "admitted";
    } catch (const identity::RealmProtocolError& error) {
        EXPECT_EQ(error.code(), identity::RealmProtocolErrorCode::invalidToken);
    }
    // The same short id from a role that may not send receive gives unauthorized, so the length
    // was not looked at before the role.
    expectError<MacCoreIPCError>([&] { (void)admitRealmRequest(Role::requester, shortID.encoded()); },
                                 MacCoreIPCErrorCode::unauthorized);
    EXPECT_NO_THROW((void)admitRealmRequest(Role::ui, MacRealmRequest(Receive{kDigest, zeroID()}).encoded()));
}

TEST(MacRealmRequestTest, NotificationNames) {
    // The names are spelled out in full, so a change to either constant, its version suffix
    // included, fails here.
    EXPECT_EQ(MacRealmRequest::stateChanged, "me.qlx.velthor.realm.coreStateChanged.v3");
    EXPECT_EQ(MacRealmRequest::pushStatusChanged, "me.qlx.velthor.realm.pushStatusChanged.v3");
}

}  // namespace
}  // namespace velthor::protocol
