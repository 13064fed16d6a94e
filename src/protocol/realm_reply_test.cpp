/*
 * Pins the JSON replies of the realm protocol and the paging of snapshot downloads. The reply
 * tests compare encoded values with literal texts and decode them back, so a renamed key or case
 * shows up as a failure. The access replies are checked as exact text, including the one that
 * carries an item document. The download tests share a fixture holding one download object: start
 * hands out the first page, each page's next cursor is passed to page for the following one, and
 * the download ends with its last page.
 */
#include "protocol/realm_reply.hpp"

#include <gtest/gtest.h>

#include "core/approval/push_registration.hpp"
#include "protocol/snapshot_download.hpp"
#include "protocol/test_support.hpp"
#include "realm_presentation/notification_records.hpp"
#include "schema/vault_sync.hpp"

namespace velthor::protocol {
namespace {

using namespace testing::common;

// Both alreadyDecided and completed count as done for decisionCompleted, so repeating a decision
// that was already made is not treated as a failure. Only the failed case keeps a reason.
TEST(MacRealmDecisionResultTest, CasesAndWhatTheAppCountsAsCompleted) {
    expectRoundTrip(MacRealmDecisionResult{decision_result::Failed{schema::RealmDecisionFailure::itemNotFound}},
                    R"({"failed":{"_0":"itemNotFound"}})");
    expectRoundTrip(MacRealmDecisionResult{decision_result::AlreadyDecided{}}, R"({"alreadyDecided":{}})");
    expectRoundTrip(MacRealmDecisionResult{decision_result::Completed{}}, R"({"completed":{}})");

    EXPECT_TRUE(decisionCompleted(schema::decodeJsonText<MacRealmDecisionResult>(R"({"alreadyDecided":{}})")));
    EXPECT_TRUE(decisionCompleted(schema::decodeJsonText<MacRealmDecisionResult>(R"({"completed":{}})")));
    const auto failed = schema::decodeJsonText<MacRealmDecisionResult>(R"({"failed":{"_0":"other"}})");
    EXPECT_FALSE(decisionCompleted(failed));
    EXPECT_EQ(std::get<decision_result::Failed>(failed).reason, schema::RealmDecisionFailure::other);

    // Reason names are matched with their case: "Other" is a present but unknown value, so the
    // error is dataCorrupted.
    EXPECT_EQ(decodeError<MacRealmDecisionResult>(R"({"failed":{"_0":"Other"}})")->kind(),
              JsonDecodingError::Kind::dataCorrupted);
    // Here the case name is known but its payload key "_0" is absent, which is reported as
    // keyNotFound.
    EXPECT_EQ(decodeError<MacRealmDecisionResult>(R"({"failed":{}})")->kind(), JsonDecodingError::Kind::keyNotFound);
    // A result is an object with exactly one key. Two case names are refused even though each
    // would decode alone.
    EXPECT_EQ(decodeError<MacRealmDecisionResult>(R"({"completed":{},"failed":{"_0":"other"}})")->description(),
              "Invalid number of keys found, expected one.");
}

TEST(MacRealmRequestReceiptTest, Cases) {
    const MacRealmRequestIdentity identity{"realm-name", zeroID(), Bytes{1, 2, 3}, 1700000000};
    expectRoundTrip(MacRealmRequestReceipt{request_receipt::Finalized{identity}},
                    R"({"finalized":{"_0":{"realm":"realm-name","id":")" + zeroIDBase64 +
                        R"(","digest":"AQID","expiresAt":1700000000}}})");
    expectRoundTrip(MacRealmRequestReceipt{request_receipt::Unavailable{}}, R"({"unavailable":{}})");

    // The expected payload comes from encoding the same request by itself, so this test covers the
    // wrapping under "presented" and "_0" and does not depend on the request's own layout.
    schema::RealmPresentationRequest request;
    request.context.clientName = "agent";
    request.digest = Bytes{1, 2, 3};
    request.expiresAt = 1700000000;
    request.operation = "access";
    request.realm = "realm-name";
    request.requestID = zeroID();
    request.requester = "key";
    const MacRealmRequestReceipt presented{request_receipt::Presented{request}};
    const schema::Json written = schema::encodeJson(presented);
    EXPECT_EQ(written["presented"]["_0"], schema::encodeJson(request));
    EXPECT_EQ(schema::decodeJson<MacRealmRequestReceipt>(written), presented);
}

TEST(MacRealmNotificationPreviewTest, Json) {
    expectRoundTrip(MacRealmNotificationPreview{"https://realm.example", Bytes{1, 2, 3}, "RootKey58"},
                    R"({"origin":"https://realm.example","request":"AQID","rootPublicKey":"RootKey58"})");
    // The text lacks rootPublicKey, which shows that the key is required and has no default.
    EXPECT_EQ(decodeError<MacRealmNotificationPreview>(R"({"origin":"o","request":"AQID"})")->kind(),
              JsonDecodingError::Kind::keyNotFound);
}

// The replies that are shared values, as the core writes them.
TEST(RealmReplyTest, SharedValueReplies) {
    // pushStatus: a bare JSON string, 12 bytes for "registered".
    const Bytes registered = schema::encodeJsonData(protocol::RealmPushStatus::registered);
    EXPECT_EQ(text(registered), "\"registered\"");
    // Ten letters and two quotes make the 12 bytes; nothing wraps the string.
    EXPECT_EQ(registered.size(), 12U);
    EXPECT_EQ(schema::decodeJsonData<protocol::RealmPushStatus>(registered), protocol::RealmPushStatus::registered);

    // reconcileNotifications: an array of completions.
    const std::vector<realm_presentation::RealmNotificationCompletion> completions{
        {{zeroID(), Bytes{1, 2, 3}}, Bytes{4}}};
    // The single byte 4 fills only two base64 characters, so it is written with padding as "BA==",
    // while the three bytes 1, 2, 3 give "AQID" without any.
    EXPECT_EQ(json(text(schema::encodeJsonData(completions))),
              json(R"([{"identity":{"requestID":")" + zeroIDBase64 +
                   R"(","digest":"AQID"},"publicationDigest":"BA=="}])"));
    // No completions still give an array, not null or an empty reply.
    EXPECT_EQ(text(schema::encodeJsonData(std::vector<realm_presentation::RealmNotificationCompletion>{})), "[]");

    // itemCandidates and syncVaults.
    const std::vector<schema::RealmItemCandidate> candidates{{"i", "001", "GitHub", "v", "Work"}};
    EXPECT_EQ(json(text(schema::encodeJsonData(candidates))),
              json(R"([{"item":"i","templateID":"001","title":"GitHub","vault":"v","vaultName":"Work"}])"));
    EXPECT_EQ(json(text(schema::encodeJsonData(schema::VaultSyncResult::failed(schema::VaultSyncFailure::other)))),
              json(R"({"failed":{"_0":"other"}})"));
}

TEST(AccessReplyTest, RefusalsAreTheExactTexts) {
    struct Row {
        MacRealmAccessOutcome outcome;
        const char* text;
    };
    const Row rows[] = {
        {MacRealmAccessOutcome::denied, R"({"outcome":"denied"})"},
        {MacRealmAccessOutcome::failed, R"({"outcome":"failed"})"},
        {MacRealmAccessOutcome::expired, R"({"outcome":"expired"})"},
        {MacRealmAccessOutcome::invalid, R"({"outcome":"invalid"})"},
        {MacRealmAccessOutcome::unavailable, R"({"outcome":"unavailable"})"},
        // An approval without its items has no reply of its own.
        {MacRealmAccessOutcome::approved, R"({"outcome":"failed"})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(text(accessReply(row.outcome)), row.text);
    }
    // The 20 bytes are 2 braces, 9 for the quoted key, 1 colon and 8 for the quoted value, so no
    // space or line end is added.
    EXPECT_EQ(accessReply(MacRealmAccessOutcome::denied).size(), 20U);
}

TEST(AccessReplyTest, ApprovalSplicesTheItemDocumentUnchanged) {
    // The escaped slash is legal JSON that a parser and writer could turn into a plain slash.
    // Finding it again in the reply shows that the document's bytes were copied, not encoded anew.
    const std::string items = R"({"GitHub":{"password":"s3cret \/ x"}})";
    const base::SecretBytes reply = approvedAccessReply(bytes(items));
    const std::string_view head = R"({"outcome":"approved","items":)";
    EXPECT_EQ(head.size(), 30U);
    EXPECT_EQ(reply.view(), std::string(head) + items + "}");
    // The reply is the 30 byte head, the document and one closing brace.
    EXPECT_EQ(reply.size(), 30U + items.size() + 1U);
    // An empty document would not make JSON.
    EXPECT_EQ(approvedAccessReply({}).view(), R"({"outcome":"failed"})");
}

TEST(MacRealmSnapshotPageTest, JsonAndTheLargestPageFitsTheReplyLimit) {
    const MacRealmSnapshotPage::Cursor cursor{testing::sampleUuid(), 524288};
    expectRoundTrip(MacRealmSnapshotPage{Bytes{1, 2, 3}, cursor},
                    R"({"payload":"AQID","next":{"snapshotID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","offset":524288}})");
    expectRoundTrip(MacRealmSnapshotPage{Bytes{1, 2, 3}, std::nullopt}, R"({"payload":"AQID"})");
    EXPECT_EQ(MacRealmSnapshotPage::maximumPayloadBytes, 524288U);

    // Bytes of 0xFF become almost nothing but slashes in base64. A JSON writer that escaped
    // slashes would nearly double this text, so this fill tests the limit harder than zeros would.
    const MacRealmSnapshotPage largest{Bytes(MacRealmSnapshotPage::maximumPayloadBytes, 0xFF), cursor};
    // 524288 bytes make 174763 groups of three, the last one incomplete, and each group takes 4
    // characters: 699052.
    EXPECT_EQ(base::encodeBase64(largest.payload).size(), 699052U);
    EXPECT_LE(schema::encodeJsonData(largest).size(), MacCoreIdentity::maximumMessageBytes);
}

// GoogleTest builds a new fixture for each test, so every test begins with a download object that
// has not been started.
class SnapshotDownloadTest : public ::testing::Test {
protected:
    // Fills the buffer with a repeating byte pattern, 0, 7, 14 and so on modulo 256. It is not
    // real JSON; these tests only need bytes of a chosen length.
    static Bytes snapshotJson(std::size_t size) {
        Bytes json(size);
        for (std::size_t i = 0; i < size; ++i) json[i] = static_cast<std::uint8_t>(i * 7);
        return json;
    }
    // Every refusal carries the same invalidRequest code, so the context text is what tells the
    // cases apart when one fails.
    void expectRefused(const MacRealmSnapshotPage::Cursor& cursor, const std::string& context) {
        expectError<MacCoreIPCError>([&] { (void)download.page(cursor); }, MacCoreIPCErrorCode::invalidRequest,
                                     context);
    }

    MacRealmSnapshotDownload download;
    const Uuid id = testing::sampleUuid();
};

// A document of exactly the page limit is complete in the first reply. Nothing stays pending, so
// even offset 0 of the same id is refused afterwards.
TEST_F(SnapshotDownloadTest, ExactlyOnePageFitsWithoutNext) {
    const Bytes json = snapshotJson(524288);
    const auto page = download.start(id, json);
    EXPECT_EQ(page.payload, json);
    EXPECT_FALSE(page.next.has_value());
    EXPECT_FALSE(download.pending());
    expectRefused({id, 0}, "served download");
}

TEST_F(SnapshotDownloadTest, OneByteMoreMakesASecondPageOfOneByte) {
    const Bytes json = snapshotJson(524289);
    const auto first = download.start(id, json);
    // This has to be an ASSERT, because the following lines dereference the optional and the test
    // must stop if it is empty.
    ASSERT_TRUE(first.next.has_value());
    EXPECT_EQ(*first.next, (MacRealmSnapshotPage::Cursor{id, 524288}));
    EXPECT_EQ(first.payload.size(), 524288U);

    const auto second = download.page(*first.next);
    EXPECT_EQ(second.payload, Bytes{json.back()});
    EXPECT_FALSE(second.next.has_value());
    // The last page dropped the download: the same cursor again is refused.
    expectRefused(*first.next, "after the last page");
}

// 3 * 524288 + 5 bytes give three full pages and a last one of 5 bytes, hence four pages.
TEST_F(SnapshotDownloadTest, PagesJoinToTheWholeJson) {
    const Bytes json = snapshotJson(3 * 524288 + 5);
    Bytes joined;
    auto page = download.start(id, json);
    int pages = 1;
    joined.insert(joined.end(), page.payload.begin(), page.payload.end());
    while (page.next) {
        // The call finishes with the old cursor before its result overwrites page, so reusing the
        // variable is fine.
        page = download.page(*page.next);
        joined.insert(joined.end(), page.payload.begin(), page.payload.end());
        ++pages;
    }
    EXPECT_EQ(pages, 4);
    EXPECT_EQ(joined, json);
}

TEST_F(SnapshotDownloadTest, CursorRules) {
    // 600000 is above one page, so the download is still pending after start and the cursors below
    // are judged against it.
    const Bytes json = snapshotJson(600000);
    (void)download.start(id, json);
    expectRefused({Uuid::random(), 0}, "other id");
    expectRefused({id, -1}, "negative offset");
    expectRefused({id, 600000}, "offset equal to the length");
    expectRefused({id, 600001}, "offset beyond the length");
    // Refusals change nothing; any offset below the length is served.
    EXPECT_TRUE(download.pending());
    // An offset need not be a page boundary or follow the previous page. From 599999 one byte is
    // left, and serving it reaches the end, so there is no next cursor.
    const auto page = download.page({id, 599999});
    EXPECT_EQ(page.payload, Bytes{json.back()});
    EXPECT_FALSE(page.next.has_value());
}

TEST_F(SnapshotDownloadTest, ANewerSnapshotReplacesTheDownload) {
    const auto first = download.start(id, snapshotJson(600000));
    ASSERT_TRUE(first.next.has_value());
    const Uuid newer = Uuid::random();
    (void)download.start(newer, snapshotJson(600000));
    // Both documents have the same length, so the old offset would be valid in the new one; the
    // refusal comes from the id alone.
    expectRefused(*first.next, "replaced download");
    // The new download still serves its second page, the 75712 bytes after the first 524288.
    EXPECT_EQ(download.page({newer, 524288}).payload.size(), 600000U - 524288U);
}

// Covers a download that was never started and one started with no bytes. In the second case start
// itself throws instead of returning an empty page.
TEST_F(SnapshotDownloadTest, NothingPending) {
    expectRefused({id, 0}, "no download");
    // An empty JSON has no page at offset 0.
    expectError<MacCoreIPCError>([&] { (void)download.start(id, {}); }, MacCoreIPCErrorCode::invalidRequest);
}

}  // namespace
}  // namespace velthor::protocol
