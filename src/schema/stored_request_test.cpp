/*
 * Tests the stored request record: what it derives from its delivery state and finality, which
 * JSON it writes and accepts, and how it holds its history entry. Two builders supply fixed
 * records, and each test then sets the fields it is about. RealmStoredRequest has no equality of
 * its own, so decoded records are compared field by field or by encoding them again.
 */
#include "schema/stored_request.hpp"

#include <gtest/gtest.h>

#include "schema/test_support.hpp"

namespace velthor::schema {
namespace {

using testing::decodeError;
using testing::expectRoundTrip;
using testing::json;

// The reply bytes 01 02 03 appear as "AQID" in the expected JSON below.
RealmPreparedDecision prepared(RealmDecision decision, std::optional<std::int64_t> reuseSeconds = std::nullopt) {
    RealmPreparedDecision value;
    value.decision = decision;
    value.reuseSeconds = reuseSeconds;
    value.reply = {0x01, 0x02, 0x03};
    return value;
}

// The digest is 32 filler bytes and not the hash of the token, which works because nothing in the
// record checks one against the other.
RealmStoredRequest fresh(std::optional<RealmPreparedDecision> decision = std::nullopt) {
    return RealmStoredRequest::make({0xAA, 0xBB}, Bytes(32, 0x11), 1700000900, std::move(decision), {0xCC});
}

// Takes one record across the point where a delivery state is set: before it neither derived value
// exists, after it both do.
TEST(RealmStoredRequestTest, ConfirmedFinalityAndReplyFollowTheDeliveryState) {
    auto request = fresh(prepared(RealmDecision::deny, 300));
    EXPECT_FALSE(request.confirmedFinality().has_value());
    EXPECT_FALSE(request.encryptedReply().has_value());

    request.decisionDelivery = RealmDecisionDelivery::accepted;
    // The 300 seconds are expected although the decision is a denial, since the reuse period is
    // copied without looking at the decision.
    const RealmRequestFinality rejected{RealmRequestHistoryStatus::rejected, std::nullopt, 300, std::nullopt};
    EXPECT_EQ(request.confirmedFinality(), rejected);
    EXPECT_EQ(request.encryptedReply(), (Bytes{0x01, 0x02, 0x03}));

    auto approved = fresh(prepared(RealmDecision::approve));
    // Set so that the comparison below would fail if the resolved accesses were copied into the
    // derived finality.
    approved.preparedDecision->resolvedAccess =
        std::vector<RealmResolvedAccess>{{"i", RealmPermission::read, "r", "rv", "v"}};
    approved.decisionDelivery = RealmDecisionDelivery::delivered;
    // The derived finality never carries the prepared decision's resolved accesses.
    EXPECT_EQ(approved.confirmedFinality(),
              (RealmRequestFinality{RealmRequestHistoryStatus::approved, std::nullopt, std::nullopt, std::nullopt}));

    // A delivery state without a prepared decision has no outcome or reply to confirm, so both
    // results stay empty.
    auto deliveredWithoutDecision = fresh();
    deliveredWithoutDecision.decisionDelivery = RealmDecisionDelivery::delivered;
    EXPECT_FALSE(deliveredWithoutDecision.confirmedFinality().has_value());
    EXPECT_FALSE(deliveredWithoutDecision.encryptedReply().has_value());
}

TEST(RealmStoredRequestTest, RecordedFinalityWinsOverThePreparedDecision) {
    auto request = fresh(prepared(RealmDecision::approve, 60));
    request.decisionDelivery = RealmDecisionDelivery::delivered;
    // Has no reuse period, so the comparison also shows that the decision's 60 seconds are not
    // merged in.
    const RealmRequestFinality expired{RealmRequestHistoryStatus::expired, 1700000950, std::nullopt, std::nullopt};
    request.finality = expired;
    EXPECT_EQ(request.confirmedFinality(), expired);

    // With neither decision nor delivery state, the recorded finality is still reported, but there
    // is no reply to return.
    auto undelivered = fresh();
    undelivered.finality = expired;
    EXPECT_EQ(undelivered.confirmedFinality(), expired);
    EXPECT_FALSE(undelivered.encryptedReply().has_value());
}

TEST(RealmStoredRequestTest, FreshRecordWritesOnlyItsCreationKeys) {
    const auto request = fresh();
    EXPECT_FALSE(request.decisionDelivery.has_value());
    EXPECT_FALSE(request.finality.has_value());
    EXPECT_FALSE(request.displayHistory.has_value());
    const Json encoded = encodeJson(request);
    // Compares the whole object, so a null written for an absent optional would fail too. The
    // bytes AA BB become "qrs=" and CC becomes "zA==".
    EXPECT_EQ(encoded, json(R"({"token":"qrs=","digest":"ERERERERERERERERERERERERERERERERERERERERERE=",
                                "expiresAt":1700000900,"publicationDigest":"zA=="})"));
    const auto decoded = decodeJson<RealmStoredRequest>(encoded);
    EXPECT_EQ(decoded.token, request.token);
    EXPECT_EQ(decoded.digest, request.digest);
    EXPECT_EQ(decoded.expiresAt, request.expiresAt);
    EXPECT_EQ(decoded.publicationDigest, request.publicationDigest);
    EXPECT_FALSE(decoded.preparedDecision.has_value());

    const Json withDecision = encodeJson(fresh(prepared(RealmDecision::approve)));
    EXPECT_EQ(withDecision["preparedDecision"], json(R"({"decision":"approve","reply":"AQID"})"));
    // Four creation keys plus preparedDecision.
    EXPECT_EQ(withDecision.size(), 5u);
}

// Fills in all optional fields, then checks the tree, the text and the decoded record against each
// other.
TEST(RealmStoredRequestTest, EveryFieldRoundTrips) {
    auto request = fresh(prepared(RealmDecision::approve, 3600));
    request.preparedDecision->selections =
        std::vector<RealmItemSelection>{{{"Login", RealmPermission::read, "Personal"}, "item-id", "vault-id"}};
    // An empty list on purpose: it has to come back as an empty list and not as an absent one.
    request.preparedDecision->resolvedAccess = std::vector<RealmResolvedAccess>{};
    request.preparedDecision->cleanupProof = Bytes{0xFF, 0xEE};
    request.decisionDelivery = RealmDecisionDelivery::delivered;
    request.finality = RealmRequestFinality{RealmRequestHistoryStatus::resolved, 1700000500, 3600,
                                            std::vector<RealmResolvedAccess>{{"i", RealmPermission::read, "r", "rv", "v"}}};
    RealmPresentationRequest shown;
    shown.operation = "access";
    shown.requestID = Bytes(32, 0x11);
    request.displayHistory = RealmRequestHistoryEntry{shown, RealmRequestHistoryStatus::resolved, 1700000500};

    const Json encoded = encodeJson(request);
    EXPECT_EQ(encoded["decisionDelivery"], Json("delivered"));
    EXPECT_EQ(encoded["preparedDecision"]["resolvedAccess"], Json::array());  // an empty list is not absent
    // FF EE encodes to "/+4=", which pins the standard Base64 alphabet with its padding; the
    // URL-safe one would give other characters.
    EXPECT_EQ(encoded["preparedDecision"]["cleanupProof"], Json("/+4="));
    // Decodes from dumped text and not from the tree, so the text parser is covered as well.
    const auto decoded = decodeJsonText<RealmStoredRequest>(dumpJson(encoded));
    EXPECT_EQ(decoded.preparedDecision, request.preparedDecision);
    EXPECT_EQ(decoded.decisionDelivery, request.decisionDelivery);
    EXPECT_EQ(decoded.finality, request.finality);
    EXPECT_EQ(decoded.displayHistory, request.displayHistory);
    // Encoding again also covers the fields not compared above, such as the token and the digests.
    EXPECT_EQ(encodeJson(decoded), encoded);
    // The text the store writes (straight, without the tree) is the tree's text.
    EXPECT_EQ(encodeJsonText(request), dumpJson(encoded));
    // Repeats the comparison with the optionals absent, where both writers have to leave out the
    // same keys.
    EXPECT_EQ(encodeJsonText(fresh(std::nullopt)), dumpJson(encodeJson(fresh(std::nullopt))));
}

// The store keeps a decoded copy of every row, most of them without a history
// entry: an absent entry costs a pointer, not the room for one, and a copy
// owns its entry.
TEST(RealmStoredRequestTest, AnAbsentHistoryEntryTakesNoRoomAndACopyOwnsItsEntry) {
    // Would fail if the entry were stored inline, because the record would then be at least as
    // large as the entry.
    EXPECT_LT(sizeof(RealmStoredRequest), sizeof(RealmRequestHistoryEntry));

    RealmPresentationRequest shown;
    shown.operation = "access";
    shown.requestID = Bytes(32, 0x11);
    auto request = fresh();
    request.displayHistory = RealmRequestHistoryEntry{shown, RealmRequestHistoryStatus::resolved, 1700000500};
    RealmStoredRequest copy = request;
    ASSERT_TRUE(copy.displayHistory);
    // Different addresses show that the copy allocated an entry of its own; the next line shows
    // that equality compares contents, not pointers.
    EXPECT_NE(&*copy.displayHistory, &*request.displayHistory);
    EXPECT_EQ(copy.displayHistory, request.displayHistory);
    // Changing the copy must leave the original's status at resolved, which a shared entry would
    // not.
    copy.displayHistory->status = RealmRequestHistoryStatus::rejected;
    EXPECT_EQ(request.displayHistory->status, RealmRequestHistoryStatus::resolved);
    EXPECT_FALSE(copy.displayHistory == request.displayHistory);
    // Assigning a record without an entry has to clear the one held so far.
    copy = fresh();
    EXPECT_FALSE(copy.displayHistory);
    EXPECT_FALSE(copy.displayHistory == request.displayHistory);
}

// Each document has a single fault, and the error has to name the key at which decoding failed.
TEST(RealmStoredRequestTest, RequiredKeysAndEnumerationTexts) {
    struct Case {
        const char* name;
        std::function<std::optional<JsonDecodingError>()> decode;
        const char* codingPath;
    };
    // Besides missing keys, two cases use texts outside the enumeration: "approved" where the raw
    // value is "approve", and "sent" for a delivery state.
    const Case cases[] = {
        {"prepared decision without reply", [] { return decodeError<RealmPreparedDecision>(R"({"decision":"deny"})"); },
         "reply"},
        {"decision text approved",
         [] { return decodeError<RealmPreparedDecision>(R"({"decision":"approved","reply":""})"); }, "decision"},
        {"finality without status", [] { return decodeError<RealmRequestFinality>(R"({"endedAt":1})"); }, "status"},
        {"delivery text", [] {
             return decodeError<RealmStoredRequest>(
                 R"({"token":"","digest":"","expiresAt":1,"publicationDigest":"","decisionDelivery":"sent"})");
         },
         "decisionDelivery"},
        {"stored request without publicationDigest",
         [] { return decodeError<RealmStoredRequest>(R"({"token":"","digest":"","expiresAt":1})"); },
         "publicationDigest"},
        {"stored request without expiresAt",
         [] { return decodeError<RealmStoredRequest>(R"({"token":"","digest":"","publicationDigest":""})"); },
         "expiresAt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = c.decode();
        // Stops here when decoding succeeded, since the next line dereferences the error.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->codingPath(), c.codingPath);
    }
}

TEST(RealmStoredRequestTest, NullOptionalsReadAsAbsentAndUnknownKeysAreIgnored) {
    const auto decision = decodeJsonText<RealmPreparedDecision>(
        R"({"decision":"approve","reply":"AQID","reuseSeconds":null,"selections":null,"cleanupProof":null,"x":1})");
    // prepared() leaves these optionals unset, so equality shows that null and a missing key read
    // the same.
    EXPECT_EQ(decision, prepared(RealmDecision::approve));
    // Zero seconds is a value of its own: it is written and read back, not dropped as if absent.
    expectRoundTrip(prepared(RealmDecision::deny, 0), R"({"decision":"deny","reuseSeconds":0,"reply":"AQID"})");
}

}  // namespace
}  // namespace velthor::schema
