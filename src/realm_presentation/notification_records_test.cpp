/*
 * Tests the withdrawal rule for realm notifications, the sets derived from a snapshot and the JSON
 * form of completions. Records are built from one shared request id and then changed field by
 * field, so each expected result depends on a single difference. Time is a fixed constant passed
 * into the calls, which makes the expiry boundary exact.
 */
#include "realm_presentation/notification_records.hpp"

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "base/base64.hpp"
#include "schema/json_codec.hpp"

namespace velthor::realm_presentation {
namespace {

constexpr std::int64_t kRecordsNow = 1'700'000'000;

const Bytes kRequestID(32, 0x11);
const Bytes kDigest(32, 0x22);
// Built from kRequestID, which must stay defined above it, because namespace-scope objects in one
// file are initialised in order. kIdentity depends on the constants above it in the same way.
const std::string kRequestIDText = base::encodeBase64URL(kRequestID);
const RealmNotificationIdentity kIdentity{kRequestID, kDigest};

// Copies the hash into the Bytes type that a completion's publicationDigest needs.
Bytes digestOf(const Bytes& packet) {
    const auto digest = crypto::sha256(packet);
    return Bytes(digest.begin(), digest.end());
}

// A record with the shared request id and nothing else: no packet, expiry or presentation, and not
// id-only. Tests add just the field they are about.
RealmNotificationRecord record(std::string identifier) {
    RealmNotificationRecord out;
    out.identifier = std::move(identifier);
    out.requestID = kRequestIDText;
    return out;
}

TEST(NotificationRecordsTest, CompletionMatch) {
    const Bytes packet{1, 2, 3};
    const RealmNotificationCompletion completion{kIdentity, digestOf(packet)};

    RealmNotificationRecord presented = record("presented");
    presented.presentation = kIdentity;
    presented.packet = Bytes{9};  // the presentation decides, not the packet
    RealmNotificationRecord otherDigest = record("other digest");
    // The request id is the right one, so only the digest can make this comparison fail.
    otherDigest.presentation = RealmNotificationIdentity{kRequestID, Bytes(32, 0x33)};
    RealmNotificationRecord idOnly = record("id only");
    idOnly.isIDOnly = true;
    RealmNotificationRecord withPacket = record("packet");
    withPacket.packet = packet;
    RealmNotificationRecord otherPacket = record("other packet");
    otherPacket.packet = Bytes{4};
    // The id agrees, but there is nothing else to compare, and that alone does not count as a
    // match.
    RealmNotificationRecord bare = record("bare");
    RealmNotificationRecord otherRequest = record("other request");
    otherRequest.requestID = base::encodeBase64URL(Bytes(32, 0x12));
    // Marked id-only so that nothing but the different request id, 0x12 bytes against 0x11, can
    // reject it.
    otherRequest.isIDOnly = true;
    RealmNotificationRecord noRequest = record("no request");
    noRequest.requestID.reset();
    // The flag would accept this record if the missing request id were not checked first.
    noRequest.isIDOnly = true;

    struct Case {
        const RealmNotificationRecord* record;
        bool matches;
    };
    for (const Case c : {Case{&presented, true}, Case{&otherDigest, false}, Case{&idOnly, true}, Case{&withPacket, true},
                         Case{&otherPacket, false}, Case{&bare, false}, Case{&otherRequest, false},
                         Case{&noRequest, false}}) {
        EXPECT_EQ(completion.matches(*c.record), c.matches) << c.record->identifier;
    }
    // An id-only record matches whatever the completion's digests.
    EXPECT_TRUE((RealmNotificationCompletion{{kRequestID, Bytes{}}, Bytes{}}).matches(idOnly));
}

// Gives each reason for withdrawal its own record, next to a close neighbour that must stay.
TEST(NotificationRecordsTest, RemovalRule) {
    const Bytes packet{7, 7};
    RealmNotificationUpdate update;
    update.completed.insert(RealmNotificationCompletion{kIdentity, digestOf(packet)});
    // This request is presented but not completed, so its records can be withdrawn only through
    // the presented set.
    const RealmNotificationIdentity shown{Bytes(32, 0x44), Bytes(32, 0x45)};
    update.presented.insert(shown);
    const std::string shownID = base::encodeBase64URL(shown.requestID);
    // Links the id text to the full identity; an id-only record has no digest of its own and can
    // be found in the presented set only through this entry.
    update.idOnlyIdentities.emplace(shownID, shown);

    auto make = [](std::string identifier, std::optional<std::string> requestID) {
        RealmNotificationRecord out;
        out.identifier = std::move(identifier);
        out.requestID = std::move(requestID);
        return out;
    };
    RealmNotificationRecord expiredNoID = make("expired-no-id", std::nullopt);
    // Ten seconds past its expiry but without a request id, so it must stay.
    expiredNoID.expiresAt = kRecordsNow - 10;
    RealmNotificationRecord expiresNow = make("expires-now", "x");
    // Expiry equal to now already counts as expired, while one second later, in the next record,
    // does not.
    expiresNow.expiresAt = kRecordsNow;
    RealmNotificationRecord expiresLater = make("expires-later", "x");
    expiresLater.expiresAt = kRecordsNow + 1;
    RealmNotificationRecord finished = make("finished", kRequestIDText);
    // Has no presentation and is not id-only, so it matches the completion through the hash of its
    // packet.
    finished.packet = packet;
    RealmNotificationRecord finishedToo = make("finished-too", kRequestIDText);
    finishedToo.isIDOnly = true;
    RealmNotificationRecord presentedIDOnly = make("presented-id-only", shownID);
    presentedIDOnly.isIDOnly = true;
    // Has no entry in idOnlyIdentities, so no identity is found and the record stays.
    RealmNotificationRecord unknownIDOnly = make("unknown-id-only", base::encodeBase64URL(Bytes(32, 0x55)));
    unknownIDOnly.isIDOnly = true;
    RealmNotificationRecord presentedRecord = make("presented", shownID);
    presentedRecord.presentation = shown;
    RealmNotificationRecord noExpiry = make("no-expiry", "y");

    RealmNotificationSnapshot snapshot;
    snapshot.delivered = {expiredNoID, expiresNow, finished, expiresLater, finishedToo, presentedIDOnly};
    snapshot.pending = {unknownIDOnly, finished, presentedRecord, noExpiry};
    // Renames the copy of finished, so that the result shows the pending record being reported in
    // its own list.
    snapshot.pending[1].identifier = "finished-pending";

    const auto removal = realmNotificationRemoval(snapshot, update, kRecordsNow);
    // The identifiers come back in snapshot order, not grouped by the reason they were withdrawn.
    EXPECT_EQ(removal.delivered,
              (std::vector<std::string>{"expires-now", "finished", "finished-too", "presented-id-only"}));
    EXPECT_EQ(removal.pending, (std::vector<std::string>{"finished-pending", "presented"}));

    // Completed and presented requests without any records give two empty lists.
    EXPECT_EQ(realmNotificationRemoval(RealmNotificationSnapshot{}, update, kRecordsNow), RealmNotificationRemoval{});
}

TEST(NotificationRecordsTest, LiveSnapshotAndDerivedSets) {
    RealmNotificationRecord expiresNow = record("now");
    expiresNow.expiresAt = kRecordsNow;
    expiresNow.packet = Bytes{1};
    RealmNotificationRecord later = record("later");
    later.expiresAt = kRecordsNow + 1;
    later.packet = Bytes{2};
    RealmNotificationRecord forever = record("forever");
    // Its own request id, so that requestIDs() has two entries and idOnlyRequestIDs() exactly one.
    forever.requestID = "other";
    forever.isIDOnly = true;
    RealmNotificationRecord pendingCopy = record("pending");
    pendingCopy.packet = Bytes{3};
    RealmNotificationRecord noID = record("no id");
    noID.requestID.reset();
    noID.packet = Bytes{4};
    // Has a packet and the id-only flag but no request id, so it must be missing from all the
    // derived collections.
    noID.isIDOnly = true;

    RealmNotificationSnapshot snapshot{{expiresNow, later, forever, noID}, {pendingCopy}};
    const auto live = snapshot.live(kRecordsNow);
    std::vector<std::string> liveDelivered;
    for (const auto& r : live.delivered) {
        liveDelivered.push_back(r.identifier);
    }
    // live() looks only at the expiry, so the record without a request id stays, and the one that
    // expires exactly now is dropped.
    EXPECT_EQ(liveDelivered, (std::vector<std::string>{"later", "forever", "no id"}));
    ASSERT_EQ(live.pending.size(), 1u);

    // Taken from the full snapshot and not from live, so the packet of the expired record, {1}, is
    // still there. The delivered packets come before the pending {3}, and {4} has no id to be
    // listed under.
    const auto originals = snapshot.originals();
    ASSERT_EQ(originals.size(), 1u);
    EXPECT_EQ(originals.at(kRequestIDText), (std::vector<Bytes>{Bytes{1}, Bytes{2}, Bytes{3}}));
    EXPECT_EQ(snapshot.requestIDs(), (std::set<std::string>{kRequestIDText, "other"}));
    EXPECT_EQ(snapshot.idOnlyRequestIDs(), (std::set<std::string>{"other"}));

    RealmNotificationUpdate update;
    // The two completions differ in publicationDigest, so the set keeps both, yet they yield one
    // id.
    update.completed = {RealmNotificationCompletion{kIdentity, Bytes{}},
                        RealmNotificationCompletion{kIdentity, Bytes{1}}};
    EXPECT_EQ(update.completedIDs(), (std::set<std::string>{kRequestIDText}));
}

TEST(NotificationRecordsTest, JSONForms) {
    const RealmNotificationCompletion completion{{Bytes{1, 2}, Bytes{3}}, Bytes{0xff}};
    const auto json = schema::encodeJson(completion);
    // Bytes are written as padded standard base64, unlike the request id text in records: 0xff
    // becomes "/w==", where the URL alphabet would use "_" for the slash.
    EXPECT_EQ(json, schema::Json::parse(R"({"identity":{"requestID":"AQI=","digest":"Aw=="},"publicationDigest":"/w=="})"));
    EXPECT_EQ(schema::decodeJson<RealmNotificationCompletion>(json), completion);
    // A missing digest is an error and is not read as empty bytes; the same goes for
    // publicationDigest below.
    EXPECT_THROW(schema::decodeJsonText<RealmNotificationIdentity>(R"({"requestID":"AQI="})"),
                 schema::JsonDecodingError);
    EXPECT_THROW(schema::decodeJsonText<RealmNotificationCompletion>(R"({"identity":{"requestID":"AQI=","digest":"Aw=="}})"),
                 schema::JsonDecodingError);
}

}  // namespace
}  // namespace velthor::realm_presentation
