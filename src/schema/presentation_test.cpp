/*
 * Checks the JSON forms, derived flags and equality of the presentation types. Two small builders
 * supply accesses and requests with fixed contents, so a test varies only what it is about. Most
 * tests encode a value, compare or alter the JSON, and decode it again; the failing cases look at
 * the JsonDecodingError and, where it matters, at its coding path. Together they pin down which
 * keys are required, how absent, null and false differ, and which base64 form is accepted.
 */
#include "schema/presentation.hpp"

#include <gtest/gtest.h>

#include "schema/test_support.hpp"

namespace velthor::schema {
namespace {

using testing::decodeError;
using testing::expectRoundTrip;
using testing::json;

Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// The shown text equals the item name, and the vault and ID texts stay absent. Such an access
// needs no item choice, and asks for write only when told to.
RealmPresentationAccess shown(std::string item, RealmPermission permission = RealmPermission::read) {
    RealmPresentationAccess entry;
    // Filled by position: item, permission, vault.
    entry.access = {item, permission, "Personal"};
    entry.displayItem = item;
    return entry;
}

// Everything but the access list and the pending flag is fixed, so two requests built here are
// equal exactly when those two arguments agree.
RealmPresentationRequest accessRequest(std::vector<RealmPresentationAccess> access, bool decisionPending = false) {
    RealmContext context;
    context.clientName = "agent";
    // Digest and requestID are filled with different bytes so that a mix-up of the two shows. The
    // two nullopt arguments are displayScope and scope.
    return RealmPresentationRequest::make(std::move(access), false, context, decisionPending, filled(32, 0xD1),
                                          std::nullopt, 1700000900, "access", "realm-id", filled(32, 0x1D),
                                          "requester-key", std::nullopt);
}

// {0xD1 x32} and {0x1D x32} in padded standard base64.
constexpr const char* kDigest = "0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dE=";
// 32 bytes are ten groups of three plus two left over, giving 40 + 4 = 44 characters with one
// padding sign at the end.
constexpr const char* kRequestID = "HR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0=";

TEST(RealmPresentationAccessTest, OptionalTextsAreLeftOutWhenAbsent) {
    RealmPresentationAccess bare;
    bare.access = {"Login", RealmPermission::read, "Personal"};
    expectRoundTrip(bare, R"({"access":{"item":"Login","permission":"read","vault":"Personal"}})");

    // Positional again, in member order: displayItem, displayVault, vaultID, itemID, accountID.
    // Each text is different, so two swapped keys cannot go unnoticed.
    RealmPresentationAccess full{{"Login", RealmPermission::write, "Personal"}, "Shown", "Vault", "vid", "iid", "aid"};
    expectRoundTrip(full, R"({"access":{"item":"Login","permission":"write","vault":"Personal"},"displayItem":"Shown",
                              "displayVault":"Vault","vaultID":"vid","itemID":"iid","accountID":"aid"})");
    // An optional key does not make up for the missing access.
    EXPECT_TRUE(decodeError<RealmPresentationAccess>(R"({"displayItem":"x"})").has_value());
}

TEST(RealmPresentationRequestTest, FullJsonFormRoundTrips) {
    // The two scopes hold different texts, so writing one under the other's key would fail. The
    // default context has no fields set but is still written, as an empty object.
    auto request = RealmPresentationRequest::make(
        {shown("Login")}, true, RealmContext{}, true, filled(32, 0xD1), RealmScope{"v", "i", "f"}, 1700000900,
        "ssh_sign", "realm-id", filled(32, 0x1D), "requester-key", RealmScope{"v2", "i2", "f2"});
    // The leading std::string makes the plus signs join texts; two C strings cannot be added.
    expectRoundTrip(request, std::string(R"({"decisionPending":true,
        "access":[{"access":{"item":"Login","permission":"read","vault":"Personal"},"displayItem":"Login"}],
        "allowExport":true,"context":{},"digest":")") + kDigest +
                                 R"(","displayScope":{"vault":"v","item":"i","field":"f"},"expiresAt":1700000900,
        "operation":"ssh_sign","realm":"realm-id","requestID":")" +
                                 kRequestID + R"(","requester":"requester-key",
        "scope":{"vault":"v2","item":"i2","field":"f2"}})");
    // The identity is requestID (0x1D bytes), not digest (0xD1 bytes).
    EXPECT_EQ(request.id(), filled(32, 0x1D));
}

TEST(RealmPresentationRequestTest, DecisionPendingFalseIsNeverStoredByTheInitializer) {
    const auto built = accessRequest({shown("Login")}, /*decisionPending=*/false);
    EXPECT_FALSE(built.decisionPending.has_value());
    EXPECT_FALSE(built.isDecisionPending());
    const Json encoded = encodeJson(built);
    EXPECT_FALSE(encoded.contains("decisionPending"));
    EXPECT_EQ(decodeJson<RealmPresentationRequest>(encoded), built);

    // Puts in by hand the one state the initializer cannot produce: present and false.
    Json withFalse = encoded;
    withFalse["decisionPending"] = false;
    const auto readFalse = decodeJson<RealmPresentationRequest>(withFalse);
    EXPECT_EQ(readFalse.decisionPending, std::optional<bool>(false));
    EXPECT_FALSE(readFalse.isDecisionPending());
    // An empty optional and one holding false are unequal, although isDecisionPending gives false
    // for both.
    EXPECT_NE(readFalse, built);
    // The false survives a second encoding and is not dropped as a default.
    EXPECT_EQ(encodeJson(readFalse)["decisionPending"], Json(false));

    const auto pending = accessRequest({shown("Login")}, /*decisionPending=*/true);
    EXPECT_EQ(pending.decisionPending, std::optional<bool>(true));
    EXPECT_TRUE(pending.isDecisionPending());
}

TEST(RealmPresentationRequestTest, DerivedFlags) {
    struct Case {
        const char* name;
        std::vector<RealmPresentationAccess> access;
        bool needsItemChoice;
        bool containsWriteAccess;
    };
    // Starts from a shown access and removes only displayItem, so that field alone accounts for
    // the flag.
    RealmPresentationAccess unresolved = shown("Login");
    unresolved.displayItem.reset();
    RealmPresentationAccess shownWithoutIDs = shown("Other");  // vaultID and itemID absent
    // The third row puts the unresolved access in the middle, so a check of only the first or last
    // entry would fail. The last row does the same for write access in second place, and shows
    // that the two flags are independent.
    const Case cases[] = {
        {"ssh request without accesses", {}, false, false},
        {"every access shown", {shown("A"), shownWithoutIDs}, false, false},
        {"one of three without displayItem", {shown("A"), unresolved, shown("C")}, true, false},
        {"one write access", {shown("A"), shown("B", RealmPermission::write)}, false, true},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share the same two checks.
        SCOPED_TRACE(c.name);
        const auto request = accessRequest(c.access);
        EXPECT_EQ(request.needsItemChoice(), c.needsItemChoice);
        EXPECT_EQ(request.containsWriteAccess(), c.containsWriteAccess);
    }
}

TEST(RealmPresentationRequestTest, EqualityIsFieldByFieldAndOrderSensitive) {
    const auto ab = accessRequest({shown("A"), shown("B")});
    EXPECT_EQ(ab, accessRequest({shown("A"), shown("B")}));
    // The same accesses in another order make a different request, because vectors compare element
    // by element.
    EXPECT_NE(ab, accessRequest({shown("B"), shown("A")}));

    auto otherScope = ab;
    otherScope.scope = RealmScope{"v", "i", "f"};
    EXPECT_NE(ab, otherScope);
    auto otherDigest = ab;
    // Flips the lowest bit of the last byte, 0xD1 to 0xD0, leaving the length unchanged: one
    // differing bit is enough for inequality.
    otherDigest.digest.back() ^= 1;
    EXPECT_NE(ab, otherDigest);
}

TEST(RealmPresentationRequestTest, RequiredKeysAndByteForm) {
    const Json valid = encodeJson(accessRequest({shown("A")}));
    // The optional keys decisionPending, displayScope and scope are not listed, and are absent
    // from the valid object as well.
    for (const char* key : {"access", "allowExport", "context", "digest", "expiresAt", "operation", "realm",
                            "requestID", "requester"}) {
        SCOPED_TRACE(key);
        // A fresh copy for each fault, so that every decode meets exactly one.
        Json missing = valid;
        missing.erase(key);
        EXPECT_TRUE(decodeError<RealmPresentationRequest>(dumpJson(missing)).has_value());
        Json null = valid;
        // Null is no substitute for a required value; it must fail just as a missing key does.
        null[key] = nullptr;
        EXPECT_TRUE(decodeError<RealmPresentationRequest>(dumpJson(null)).has_value());
    }
    Json urlSafeDigest = valid;
    // The text uses no character on which the standard and URL-safe alphabets differ, so the
    // missing padding alone must cause the failure, at 43 characters instead of 44.
    urlSafeDigest["digest"] = "0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dE";  // unpadded
    EXPECT_EQ(decodeError<RealmPresentationRequest>(dumpJson(urlSafeDigest))->codingPath(), "digest");
}

TEST(RealmRequestHistoryEntryTest, StatusTextsAndOptionalEnd) {
    const auto request = accessRequest({shown("A")});
    // Runs over the trait table itself, so a status added there is covered without a change here.
    for (const auto& [status, text] : EnumTraits<RealmRequestHistoryStatus>::cases) {
        const RealmRequestHistoryEntry entry{request, status, 1700000100};
        const Json encoded = encodeJson(entry);
        EXPECT_EQ(encoded["status"], Json(std::string(text)));
        EXPECT_EQ(encoded["endedAt"], Json(1700000100));
        EXPECT_EQ(decodeJson<RealmRequestHistoryEntry>(encoded), entry);
        EXPECT_EQ(entry.id(), request.requestID);
    }

    // Any status may lack an end time; the key is then left out and reads back as absent.
    const RealmRequestHistoryEntry open{request, RealmRequestHistoryStatus::expired, std::nullopt};
    const Json encoded = encodeJson(open);
    EXPECT_FALSE(encoded.contains("endedAt"));
    EXPECT_EQ(decodeJson<RealmRequestHistoryEntry>(encoded), open);

    Json denied = encoded;
    denied["status"] = "denied";
    EXPECT_TRUE(decodeError<RealmRequestHistoryEntry>(dumpJson(denied)).has_value());
    // The status text is matched with its case: "expired" is known, "Expired" is not.
    Json capital = encoded;
    capital["status"] = "Expired";
    EXPECT_TRUE(decodeError<RealmRequestHistoryEntry>(dumpJson(capital)).has_value());
}

TEST(RealmSSHBookmarkTest, PublicKeyIsPaddedBase64AndRequired) {
    // Five bytes are one full group and two left over. The zeros give AAAA; 0x0B 0xFB splits into
    // 2, 63 and 44, giving C/s and one padding sign. Value 63 is where the alphabets part: a slash
    // here, an underscore in the URL-safe form refused below.
    const RealmSSHBookmark bookmark{"vault", "item", {0x00, 0x00, 0x00, 0x0B, 0xFB}, "Deploy key"};
    expectRoundTrip(bookmark, R"({"vault":"vault","item":"item","publicKey":"AAAAC/s=","title":"Deploy key"})");
    EXPECT_TRUE(decodeError<RealmSSHBookmark>(R"({"vault":"v","item":"i","title":"t"})").has_value());
    EXPECT_TRUE(
        decodeError<RealmSSHBookmark>(R"({"vault":"v","item":"i","publicKey":"AAAAC_s","title":"t"})").has_value());
}

TEST(RealmSnapshotTest, MinimalObjectReadsDefaultsAndWritesThemBack) {
    const auto snapshot = decodeJsonText<RealmSnapshot>(R"({"enabled":true,"canApprove":false,"requests":[]})");
    EXPECT_TRUE(snapshot.enabled);
    EXPECT_FALSE(snapshot.realm.has_value());
    EXPECT_FALSE(snapshot.canApprove);
    EXPECT_FALSE(snapshot.canRequest);
    EXPECT_FALSE(snapshot.hasApproverToken.has_value());
    EXPECT_TRUE(snapshot.requests.empty());
    EXPECT_TRUE(snapshot.history.empty());
    // Writing is not the exact reverse of reading: canRequest and history appear although the
    // input had neither, while realm and hasApproverToken stay out.
    EXPECT_EQ(encodeJson(snapshot),
              json(R"({"enabled":true,"canApprove":false,"canRequest":false,"requests":[],"history":[]})"));

    // For these four keys null must read the same as a missing key.
    const auto nulls = decodeJsonText<RealmSnapshot>(
        R"({"enabled":false,"realm":null,"canApprove":true,"canRequest":null,"hasApproverToken":null,
            "requests":[],"history":null})");
    EXPECT_FALSE(nulls.realm.has_value());
    EXPECT_FALSE(nulls.canRequest);
    EXPECT_FALSE(nulls.hasApproverToken.has_value());
    EXPECT_TRUE(nulls.history.empty());
}

TEST(RealmSnapshotTest, FullSnapshotRoundTrips) {
    RealmSnapshot snapshot;
    snapshot.enabled = true;
    snapshot.realm = "realm-id";
    snapshot.canApprove = true;
    snapshot.canRequest = true;
    // False rather than true, to prove that a reported false is not taken for absent.
    snapshot.hasApproverToken = false;
    snapshot.requests = {accessRequest({shown("A")}, true)};
    // An entry whose request has no accesses, so an empty inner list makes the trip too.
    snapshot.history = {{accessRequest({}), RealmRequestHistoryStatus::approved, 1700000000}};

    const Json encoded = encodeJson(snapshot);
    EXPECT_EQ(encoded["hasApproverToken"], Json(false));
    EXPECT_EQ(encoded["realm"], Json("realm-id"));
    // Goes through text, not just the Json value. The fields are compared one by one because the
    // snapshot has no equality.
    const auto decoded = decodeJsonText<RealmSnapshot>(dumpJson(encoded));
    EXPECT_EQ(decoded.realm, snapshot.realm);
    EXPECT_EQ(decoded.canRequest, true);
    EXPECT_EQ(decoded.hasApproverToken, std::optional<bool>(false));
    EXPECT_EQ(decoded.requests, snapshot.requests);
    EXPECT_EQ(decoded.history, snapshot.history);
}

TEST(RealmSnapshotTest, RequiredKeysAndElementsFailTheWholeRead) {
    struct Case {
        const char* text;
        const char* codingPath;
    };
    // Each row expects the path of the first fault in read order. Paths grow through nesting with
    // zero-based indexes: an empty object as the first request fails at requests[0].access.
    const Case cases[] = {
        {R"({"enabled":true,"canApprove":true})", "requests"},
        {R"({"enabled":true,"requests":[]})", "canApprove"},
        {R"({"canApprove":true,"requests":[]})", "enabled"},
        {R"({"enabled":true,"canApprove":true,"requests":null})", "requests"},
        {R"({"enabled":true,"canApprove":true,"canRequest":"yes","requests":[]})", "canRequest"},
        {R"({"enabled":true,"canApprove":true,"requests":[{}]})", "requests[0].access"},
        {R"({"enabled":true,"canApprove":true,"requests":[],"history":[{"status":"approved"}]})", "history[0].request"},
        // Read order: enabled is checked before requests.
        {R"({"enabled":"x"})", "enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto error = decodeError<RealmSnapshot>(c.text);
        // Ends the test when nothing failed, since the next line dereferences the optional.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->codingPath(), c.codingPath);
    }
}

}  // namespace
}  // namespace velthor::schema
