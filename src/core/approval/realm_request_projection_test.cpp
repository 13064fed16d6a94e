// The request projection: snapshots over real stored tokens and display
// records, presentation of pending requests, and the approval selections.

#include "core/approval/realm_request_projection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (its allocator interface).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "core/approval/testing/approval_harness.hpp"
#include "platform/async/test_loop.hpp"
#include "base/base64.hpp"

namespace velthor::core::approval {
namespace {

using namespace std::chrono_literals;
using identity::RealmRole;
using identity::VerifiedRealmRequest;
using platform::async::TestLoop;
using schema::RealmPresentationAccess;
using schema::RealmRequestHistoryEntry;
using schema::RealmRequestHistoryStatus;
using schema::RealmStoredRequest;
using testing::ApproverRealm;
using testing::GatedStore;

// Bytes this process holds on the heap now (the sanitizer's allocator keeps
// its own count).
std::size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    // Small blocks are counted in uordblks and blocks the allocator maps on their own in hblkhd;
    // without the second term a large vector would not show in the difference of two readings.
    return info.uordblks + info.hblkhd;
#endif
}

// Live heap per entry of `kept` once it has verified every request (after the
// process-wide caches of the verification have been filled by a first table).
std::size_t heapPerKeptEntry(VerifiedStoredRequests& kept, const std::vector<VerifiedRealmRequest>& requests,
                             const RealmDeviceConfiguration& configuration, Seconds at) {
    {
        // Lives only in this block: its entries are freed before the first reading below, so only
        // what the verification keeps outside any table is already counted by then.
        VerifiedStoredRequests warm;
        for (const VerifiedRealmRequest& request : requests) {
            if (!warm.verify(request.token, configuration, at)) ADD_FAILURE() << "a request does not verify";
        }
    }
    const std::size_t before = liveHeapBytes();
    for (const VerifiedRealmRequest& request : requests) {
        if (!kept.verify(request.token, configuration, at)) ADD_FAILURE() << "a request does not verify";
    }
    // The growth of the table's buckets and of its expiry index is spread over the entries as
    // well. `requests` must not be empty, since its size is the divisor.
    return (liveHeapBytes() - before) / requests.size();
}

// Each test gets its own loop, realm and store. Records enter the inner store directly, and
// snapshots read them through the gated store around it.
class ProjectionTest : public ::testing::Test {
protected:
    // The same clock that the projections read through ClockNow, so loop.advance moves the tests
    // and the projections together.
    Seconds now() { return loop.clock().nowSeconds(); }

    // Every call makes a projection with empty tables of its own over the one shared store. A
    // snapshot taken through it therefore verifies each token it meets in full; a test of the
    // shared tables must hold on to a single projection instead.
    RealmRequestProjection projection() {
        RealmRequestProjection::DisplayAccess displayAccess =
            [](schema::RealmAccess access) -> asio::awaitable<RealmPresentationAccess> {
            RealmPresentationAccess shown;
            shown.access = access;
            // The prefixes mark what went through this closure: a pending request shows "Item
            // db-password", while a history entry must have no display name at all.
            shown.displayItem = "Item " + access.item;
            shown.displayVault = "Vault " + access.vault;
            co_return shown;
        };
        RealmRequestProjection::DisplayScope displayScope =
            [](schema::RealmScope scope) -> asio::awaitable<std::optional<schema::RealmScope>> {
            // Only the item changes; the vault and the field pass through, so a test can tell the
            // shown scope from the requested one.
            scope.item = "Shown " + scope.item;
            co_return scope;
        };
        return RealmRequestProjection(realm.configuration(), store, displayAccess, displayScope,
                                      testing::ClockNow{&loop.clock()});
    }
    schema::RealmSnapshot snapshot(std::vector<RealmRole> roles = {RealmRole::approver}, bool token = true) {
        return loop.run(projection().snapshot(std::move(roles), token));
    }

    // Stores a record as given under the request's id.
    void put(const RealmStoredRequest& record, const Bytes& id) {
        // Admitted as of 1000 seconds before the record's own expiry, whatever the loop's clock
        // says, so that records already expired on that clock can be stored too. A failed ASSERT
        // leaves only this function, not the test that called it.
        ASSERT_TRUE(loop.run(store->inner->admitRequest(record, id, record.expiresAt - 1000)));
    }
    // An open record: no finality, prepared decision or display history. Tests add those, or spoil
    // a field, before they store it.
    RealmStoredRequest record(const VerifiedRealmRequest& request) {
        RealmStoredRequest out;
        out.token = request.token;
        out.digest = request.digest;
        out.expiresAt = request.expiresAt();
        out.publicationDigest = Bytes(32, 0x50);
        return out;
    }
    // For tests that need the record unaltered. The returned request is the reference that later
    // snapshots are compared with.
    VerifiedRealmRequest storedRequest(std::uint8_t id, Seconds lifetime = 300,
                                       identity::RealmOperation operation = ApproverRealm::readAccess()) {
        auto request = realm.request(id, now(), lifetime, std::move(operation));
        put(record(request), request.input.requestID);
        return request;
    }
    // A display record that shows `entry`.
    RealmStoredRequest display(const Bytes& requestID, Seconds expiresAt, RealmRequestHistoryStatus status,
                               std::optional<Seconds> endedAt, std::string realmName) {
        RealmRequestHistoryEntry entry;
        entry.request.requestID = requestID;
        // Filled with the id's first byte, so Bytes(32, 1) gives 32 bytes of 1, and the ids {0xFF}
        // and {0xFF, 0x02} get the same digest. The check for an empty id is needed because
        // front() of an empty container is undefined.
        entry.request.digest = Bytes(32, requestID.empty() ? 0 : requestID.front());
        entry.request.expiresAt = expiresAt;
        entry.request.realm = std::move(realmName);
        entry.request.operation = "access";
        entry.status = status;
        entry.endedAt = endedAt;
        RealmStoredRequest out;
        // Digest and expiry repeat those of the entry, and the token stays empty: such a record
        // can be shown only from its display history.
        out.digest = entry.request.digest;
        out.expiresAt = expiresAt;
        out.displayHistory = entry;
        return out;
    }

    // Declared first and so destroyed last, after the realm and the store; the projections hold a
    // pointer to its clock.
    TestLoop loop;
    ApproverRealm realm;
    // Shared by all projections of a test, so a later snapshot sees the display records that an
    // earlier one wrote.
    std::shared_ptr<GatedStore> store = std::make_shared<GatedStore>();
};

TEST_F(ProjectionTest, WithoutTheApproverTokenTheStoreIsNotRead) {
    // With a pending request in the store, the empty lists below show that it was not read, rather
    // than that there was nothing to read.
    storedRequest(1);
    const auto snap = snapshot({RealmRole::approver, RealmRole::requester}, false);
    EXPECT_EQ(store->storedRequestsCalls, 0);
    EXPECT_TRUE(snap.requests.empty());
    EXPECT_TRUE(snap.history.empty());
    // Both flags follow from the roles alone; the missing token does not clear them.
    EXPECT_TRUE(snap.canApprove);
    EXPECT_TRUE(snap.canRequest);
    EXPECT_EQ(snap.hasApproverToken, false);
    EXPECT_TRUE(snap.enabled);
    EXPECT_EQ(snap.realm, realm.world.rootText);

    const auto admin = snapshot({RealmRole::admin}, true);
    EXPECT_FALSE(admin.canApprove);
    EXPECT_FALSE(admin.canRequest);
    // The reverse case: an admin can neither approve nor request, yet the pending request is
    // listed, because the token and not the role decides whether the store is read.
    EXPECT_EQ(admin.requests.size(), 1u);
}

TEST_F(ProjectionTest, ARequestIsPendingUntilItsExpiryThenRecordedAsExpiredHistory) {
    const auto request = storedRequest(1);
    // Stops one second before the expiry, the last time at which the request is still pending. The
    // step of one second further down lands exactly on the expiry, which already counts as
    // expired.
    loop.advance(std::chrono::seconds(request.expiresAt() - 1 - now()));
    auto snap = snapshot();
    ASSERT_EQ(snap.requests.size(), 1u);
    // A reference into `snap`, valid only until `snap` is assigned again below.
    const auto& shown = snap.requests[0];
    EXPECT_EQ(shown.requestID, request.input.requestID);
    EXPECT_EQ(shown.digest, request.digest);
    EXPECT_EQ(shown.operation, "access");
    EXPECT_EQ(shown.requester, base::encodeBase64URL(request.authority.devicePublicKey));
    EXPECT_EQ(shown.context, request.context());
    ASSERT_EQ(shown.access.size(), 1u);
    EXPECT_EQ(shown.access[0].displayItem, "Item db-password");
    // The field is an optional: this checks that it is unset, not that it holds false.
    EXPECT_FALSE(shown.decisionPending);
    EXPECT_TRUE(snap.history.empty());

    loop.advance(1s);
    snap = snapshot();
    EXPECT_TRUE(snap.requests.empty());
    ASSERT_EQ(snap.history.size(), 1u);
    EXPECT_EQ(snap.history[0].status, RealmRequestHistoryStatus::expired);
    // Nobody decided the request, so its end is its own expiry.
    EXPECT_EQ(snap.history[0].endedAt, request.expiresAt());
    EXPECT_FALSE(snap.history[0].request.access[0].displayItem);  // history is not displayed
    // Read past the gated store to see what the snapshot left behind: the token is gone and the
    // stored entry equals the one just shown. A new projection with empty tables can then only
    // repeat it from the record.
    const auto kept = loop.run(store->inner->storedRequest(request.input.requestID));
    ASSERT_TRUE(kept->displayHistory);
    EXPECT_TRUE(kept->token.empty());
    EXPECT_EQ(*kept->displayHistory, snap.history[0]);
    // Shown from the record afterwards, the same.
    EXPECT_EQ(snapshot().history, snap.history);
}

TEST_F(ProjectionTest, ATokenLongExpiredStillVerifiesAtItsLastSecond) {
    const auto request = storedRequest(1);
    // Far beyond the request's 300 seconds. A verification at the present time would fail and the
    // request would vanish, so it has to be verified as of its last valid second to become
    // history.
    loop.advance(std::chrono::hours(20));
    const auto snap = snapshot();
    ASSERT_EQ(snap.history.size(), 1u);
    EXPECT_EQ(snap.history[0].status, RealmRequestHistoryStatus::expired);
    EXPECT_TRUE(loop.run(store->inner->storedRequest(request.input.requestID))->displayHistory);
}

TEST_F(ProjectionTest, AFinalizedOpenRequestIsHistoryButNotRecorded) {
    // Made without storing it, since the finality has to be in the record before it is put.
    const auto request = realm.request(1, now());
    auto finalized = record(request);
    finalized.finality =
        schema::RealmRequestFinality{RealmRequestHistoryStatus::approved, now() - 5, std::nullopt,
                                     std::vector<schema::RealmResolvedAccess>{{"item-9", schema::RealmPermission::read,
                                                                               "db-password", "Staging", "vault-9"}}};
    finalized.decisionDelivery = schema::RealmDecisionDelivery::delivered;
    put(finalized, request.input.requestID);
    const auto snap = snapshot();
    EXPECT_TRUE(snap.requests.empty());
    ASSERT_EQ(snap.history.size(), 1u);
    EXPECT_EQ(snap.history[0].status, RealmRequestHistoryStatus::approved);
    EXPECT_EQ(snap.history[0].endedAt, now() - 5);
    // The ids occur only in the finality's resolved list, so seeing them here shows that the
    // entry's access was taken from there.
    EXPECT_EQ(snap.history[0].request.access[0].vaultID, "vault-9");
    EXPECT_EQ(snap.history[0].request.access[0].itemID, "item-9");
    // A decided request leaves the pending list at once, but its record keeps the token until the
    // expiry; only then is it replaced by a display record.
    EXPECT_FALSE(loop.run(store->inner->storedRequest(request.input.requestID))->displayHistory);
}

// Four records, each wrong in one respect only, so that each check has to leave its own record
// out.
TEST_F(ProjectionTest, RecordsThatDoNotMatchAreLeftOut) {
    // Ten seconds ago: the first record is properly expired and fails on its realm alone, while
    // the second has the right realm but an expiry still ahead of the clock.
    const Seconds past = now() - 10;
    put(display(Bytes(32, 1), past, RealmRequestHistoryStatus::expired, past, "another realm"), Bytes(32, 1));
    put(display(Bytes(32, 2), now() + 10, RealmRequestHistoryStatus::expired, past, realm.world.rootText),
        Bytes(32, 2));  // the clock went back
    const auto request = realm.request(3, now());
    auto mismatched = record(request);
    // The token itself verifies; only the stored digest differs from that of its bytes.
    mismatched.digest = Bytes(32, 0xEE);
    put(mismatched, request.input.requestID);
    auto otherRealm = ApproverRealm{};  // a token of another realm
    const auto foreign = otherRealm.request(4, now());
    // Digest and expiry agree with the token here, so only its verification against this realm's
    // configuration can reject it.
    put(record(foreign), foreign.input.requestID);
    const auto snap = snapshot();
    EXPECT_TRUE(snap.requests.empty());
    EXPECT_TRUE(snap.history.empty());
}

TEST_F(ProjectionTest, HistoryIsSortedTieBrokenAndCapped) {
    // Far enough back that every record below has expired by now, even the one that expires at
    // base + 400.
    const Seconds base = now() - 1000;
    for (int i = 0; i < 150; ++i) {
        // The id spells i in two bytes, so i = 149 gives {0x00, 0x95, 0x01}. All ids differ, and
        // so do all ends, base to base + 149.
        const Bytes id{static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256), 0x01};
        put(display(id, base, RealmRequestHistoryStatus::rejected, base + i, realm.world.rootText), id);
    }
    // Equal keys: the smaller id first, a prefix before its extension.
    put(display(Bytes{0xFF, 0x02}, base, RealmRequestHistoryStatus::resolved, base + 500, realm.world.rootText),
        Bytes{0xFF, 0x02});
    // Stored after its longer twin, so that keeping the order of insertion would give the wrong
    // result.
    put(display(Bytes{0xFF}, base, RealmRequestHistoryStatus::resolved, base + 500, realm.world.rootText), Bytes{0xFF});
    // No end time: sorted by its expiry.
    put(display(Bytes{0xFE}, base + 400, RealmRequestHistoryStatus::approved, std::nullopt, realm.world.rootText),
        Bytes{0xFE});

    const auto history = snapshot().history;
    ASSERT_EQ(history.size(), RealmRequestProjection::historyLimit);
    EXPECT_EQ(history[0].request.requestID, Bytes{0xFF});
    EXPECT_EQ(history[1].request.requestID, (Bytes{0xFF, 0x02}));
    EXPECT_EQ(history[2].request.requestID, Bytes{0xFE});
    EXPECT_EQ(history[3].endedAt, base + 149);
    // 153 records compete for 100 places. Three go to the entries above, which leaves 97 for the
    // numbered ones: i = 149 down to 149 - 96 = 53.
    EXPECT_EQ(history.back().endedAt, base + 149 - 96);
    // Starts at 4 because the entry at index 2 has no end time to dereference. From index 3 on the
    // ends are distinct, hence the strict comparison.
    for (std::size_t i = 4; i < history.size(); ++i) {
        EXPECT_GT(*history[i - 1].endedAt, *history[i].endedAt);
    }
}

TEST_F(ProjectionTest, DecisionPendingFollowsThePreparedDecision) {
    struct Case {
        std::string name;
        identity::RealmOperation operation;
        std::optional<schema::RealmDecision> prepared;
        bool pending;
    };
    // The two write cases differ only in the decision, and the two approve cases only in the
    // operation: a deny counts for any operation, an approve only without write access.
    const std::vector<Case> cases{
        {"none", ApproverRealm::readAccess(), std::nullopt, false},
        {"approve read", ApproverRealm::readAccess(), schema::RealmDecision::approve, true},
        {"approve write", ApproverRealm::writeAccess(), schema::RealmDecision::approve, false},
        {"deny write", ApproverRealm::writeAccess(), schema::RealmDecision::deny, true},
    };
    std::uint8_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = realm.request(id++, now(), 300, c.operation);
        auto stored = record(request);
        if (c.prepared) {
            stored.preparedDecision = schema::RealmPreparedDecision{*c.prepared, {}, {}, {}, Bytes{3}, {}};
        }
        // Presented directly, without the store: the pending flag has to come from the record
        // passed in.
        const auto shown = loop.run(projection().present(request, stored));
        // Not pending is shown as an unset field, never as false.
        EXPECT_EQ(shown.decisionPending, c.pending ? std::optional<bool>(true) : std::nullopt);
    }
}

TEST_F(ProjectionTest, AnSSHRequestShowsItsScope) {
    const auto request = storedRequest(1, 300, ApproverRealm::sshSign(true));
    auto snap = snapshot();
    ASSERT_EQ(snap.requests.size(), 1u);
    // A copy, because it is compared with the history entry after `snap` has been replaced.
    const auto shown = snap.requests[0];
    EXPECT_EQ(shown.operation, "ssh_sign");
    EXPECT_TRUE(shown.access.empty());
    EXPECT_TRUE(shown.allowExport);
    EXPECT_EQ(shown.scope, (schema::RealmScope{"Private", "GitHub Key", "private_key"}));
    // The closure's version stands beside the requested scope, which stays as the token has it.
    EXPECT_EQ(shown.displayScope, (schema::RealmScope{"Private", "Shown GitHub Key", "private_key"}));
    loop.advance(300s);
    snap = snapshot();
    ASSERT_EQ(snap.history.size(), 1u);
    EXPECT_EQ(snap.history[0].request.scope, shown.scope);
    // The display closures are not called for history, so the shown scope is missing although the
    // requested one is kept.
    EXPECT_FALSE(snap.history[0].request.displayScope);
    EXPECT_TRUE(snap.history[0].request.allowExport);
}

// Many finished requests and a few pending ones: the stored tokens are verified
// once; later snapshots read every row again (a changed row shows), verify only
// tokens not seen before, and answer what a projection that verifies everything
// answers.
TEST_F(ProjectionTest, AVerifiedTokenIsNotVerifiedAgainButEveryRowIsReadAgain) {
    std::vector<VerifiedRealmRequest> requests;
    for (std::uint8_t id = 1; id <= 40; ++id) {
        requests.push_back(realm.request(id, now()));
        RealmStoredRequest stored = record(requests.back());
        // Requests 1 to 5 stay open and 6 to 40 are finalized, which gives the 5 pending and 35
        // history entries expected below.
        if (id > 5) {
            stored.finality = schema::RealmRequestFinality{RealmRequestHistoryStatus::approved, now(), std::nullopt,
                                                           std::nullopt};
        }
        put(stored, requests.back().input.requestID);
    }
    // Kept for the whole test, so that its tables live from one snapshot to the next.
    const RealmRequestProjection kept = projection();
    const VerifiedStoredRequests& verified = *kept.verified;
    const auto expectSameAsAFullVerification = [&](const schema::RealmSnapshot& snap) {
        // Comes from a new projection with empty tables at the same clock time, so nothing in it
        // can come from the tables under test.
        const schema::RealmSnapshot full = snapshot();
        EXPECT_EQ(snap.requests, full.requests);
        EXPECT_EQ(snap.history, full.history);
    };

    auto snap = loop.run(kept.snapshot({RealmRole::approver}, true));
    EXPECT_EQ(snap.requests.size(), 5u);
    EXPECT_EQ(snap.history.size(), 35u);
    // Finalized requests are verified as well, not only the pending ones.
    EXPECT_EQ(verified.fullVerifications(), 40u);
    EXPECT_EQ(verified.size(), 40u);

    loop.advance(30s);
    snap = loop.run(kept.snapshot({RealmRole::approver}, true));
    EXPECT_EQ(verified.fullVerifications(), 40u);
    expectSameAsAFullVerification(snap);

    // A row that changed (finalized since) is read again; its token is not
    // verified again.
    ASSERT_TRUE(loop.run(store->inner->finalizeRequest(
        schema::RealmRequestFinality{RealmRequestHistoryStatus::resolved, now(), std::nullopt, std::nullopt},
        requests[0].input.requestID, requests[0].digest, now())));
    snap = loop.run(kept.snapshot({RealmRole::approver}, true));
    // One request moved across: 5 - 1 pending and 35 + 1 in the history.
    EXPECT_EQ(snap.requests.size(), 4u);
    EXPECT_EQ(snap.history.size(), 36u);
    EXPECT_EQ(verified.fullVerifications(), 40u);
    expectSameAsAFullVerification(snap);

    // A new token is verified once; a token that differs from a verified one in
    // one byte is verified (and left out) every time.
    requests.push_back(storedRequest(41));
    RealmStoredRequest damaged = record(requests[1]);
    damaged.token.back() ^= 0x01;
    // Recomputed over the changed bytes, so that the record agrees with its token and only the
    // verification can reject it. The table finds tokens by this digest, so the entry of the
    // intact token does not answer for it.
    damaged.digest = ApproverRealm::digestOf(damaged.token);
    // Stored under an id of its own, as the intact token's record is still in the store under the
    // id inside the token.
    put(damaged, Bytes(requestIDBytes, 42));
    snap = loop.run(kept.snapshot({RealmRole::approver}, true));
    // The 40 from before, the new token and the damaged one.
    EXPECT_EQ(verified.fullVerifications(), 42u);
    snap = loop.run(kept.snapshot({RealmRole::approver}, true));
    // Only the damaged token ran again, because a failure is not kept; request 41 was answered
    // from the table.
    EXPECT_EQ(verified.fullVerifications(), 43u);
    EXPECT_EQ(snap.requests.size(), 5u);
    EXPECT_EQ(snap.history.size(), 36u);
    expectSameAsAFullVerification(snap);

    // Past their expiry the kept tokens answer as expired history in their last
    // second, become display records, and are forgotten.
    loop.advance(std::chrono::seconds(requests.back().expiresAt() - now()));
    // Request 41 was stored last, 30 seconds after the others, and by its expiry all of them have
    // ended.
    snap = loop.run(kept.snapshot({RealmRole::approver}, true));
    EXPECT_TRUE(snap.requests.empty());
    EXPECT_EQ(snap.history.size(), 41u);
    // Once more for the damaged token only: the 41 others are answered from the table although
    // they have expired, and the 36 + 5 of them make up the history.
    EXPECT_EQ(verified.fullVerifications(), 44u);
    EXPECT_EQ(verified.size(), 0u);
    EXPECT_EQ(snapshot().history, snap.history);
}

// A kept token runs only the time checks; at every time around the request's
// and its credential's limits it answers as a full verification does.
TEST_F(ProjectionTest, AKeptTokenAnswersAsAFullVerificationAtEveryTime) {
    const auto request = realm.request(1, now() + 30);
    const Seconds issued = request.issuedAt();
    const Seconds credentialIssued = request.authority.issuedAt;
    VerifiedStoredRequests kept;
    // Fills the table at a time when the request is valid; every later answer of `kept` for this
    // configuration must come from this entry.
    ASSERT_TRUE(kept.verify(request.token, realm.configuration(), issued));
    // Each limit is tried on both sides. An issue time exactly the clock skew ahead is still
    // accepted, one second more is not; the second before the expiry is valid, the expiry itself
    // is not. The last two values try the ends of the range of times.
    const Seconds times[] = {issued - identity::realmClockSkew - 1,
                             issued - identity::realmClockSkew,
                             credentialIssued - identity::realmClockSkew - 1,
                             credentialIssued - identity::realmClockSkew,
                             issued,
                             request.expiresAt() - 1,
                             request.expiresAt(),
                             request.expiresAt() + 86'400,
                             -1,
                             identity::realmIntegerLimit};
    for (const Seconds at : times) {
        SCOPED_TRACE(at);
        VerifiedStoredRequests fresh;
        const auto full = fresh.verify(request.token, realm.configuration(), at);
        // Compares the optionals whole: either both are empty, or request, token, credential and
        // digest are all equal.
        EXPECT_EQ(kept.verify(request.token, realm.configuration(), at), full);
        EXPECT_EQ(fresh.fullVerifications(), 1u);
    }
    // Still one, so a time at which the kept token gives no answer neither starts a full
    // verification nor drops the entry: the times after it were answered from the table too.
    EXPECT_EQ(kept.fullVerifications(), 1u);

    // Another verifier (here another origin) is never answered from the table.
    RealmDeviceConfiguration elsewhere = realm.configuration();
    elsewhere.origin = "https://elsewhere.example";
    EXPECT_FALSE(kept.verify(request.token, elsewhere, issued));
    // The second count shows that the refusal came from a verification against the new origin and
    // not from the table.
    EXPECT_EQ(kept.fullVerifications(), 2u);
}

// The caller of a kept token holds its bytes (the stored row), so an entry
// keeps the parsed request and credential without another copy of them: it
// costs less than a verified request less half its token would. The answer is
// still the whole verified request, bytes and digest included.
TEST_F(ProjectionTest, AKeptTokenHoldsNoCopyOfItsBytes) {
    std::vector<VerifiedRealmRequest> requests;
    for (std::uint8_t id = 1; id <= 64; ++id) {
        requests.push_back(realm.request(id, now()));
    }
    const Bytes& token = requests.front().token;
    VerifiedStoredRequests kept;
    const std::size_t perEntry = heapPerKeptEntry(kept, requests, realm.configuration(), now());
    ASSERT_EQ(kept.size(), requests.size());
    const std::size_t before = liveHeapBytes();
    // Built from a range of known length, the vector allocates its elements once, so the
    // difference below is the cost of plain copies without spare capacity.
    std::vector<VerifiedRealmRequest> copies(requests.begin(), requests.end());
    const std::size_t perCopy = (liveHeapBytes() - before) / requests.size();
    copies.clear();
    // clear() alone keeps the vector's memory.
    copies.shrink_to_fit();
    // An entry that kept its token would cost about as much as a copy. With a token of 1000 bytes
    // and a copy of 3000, it has to stay below 2500; the half token left over allows for the
    // table's own nodes.
    EXPECT_LT(perEntry, perCopy - token.size() / 2) << "token " << token.size() << " bytes, verified request "
                                                    << perCopy << " bytes";

    for (const VerifiedRealmRequest& request : requests) {
        // Asked ten seconds later, so the time checks run at a new time, and compared whole: the
        // token and digest must be back in the answer.
        EXPECT_EQ(kept.verify(request.token, realm.configuration(), now() + 10), request);
    }
    EXPECT_EQ(kept.fullVerifications(), requests.size());
}

// The requests of one device carry the same credential: the entries share
// one copy of it, so an entry costs its parsed request and little more.
TEST_F(ProjectionTest, KeptTokensOfOneRequesterShareItsCredential) {
    std::vector<VerifiedRealmRequest> requests;
    for (std::uint8_t id = 1; id <= 64; ++id) {
        requests.push_back(realm.request(id, now()));
    }
    // Sharing relies on this: the table compares a new credential with the one it kept last and
    // reuses that one only when they are equal.
    ASSERT_EQ(requests.front().authority, requests.back().authority);
    VerifiedStoredRequests kept;
    const std::size_t perEntry = heapPerKeptEntry(kept, requests, realm.configuration(), now());
    std::size_t before = liveHeapBytes();
    // One separate copy per request, which is what the entries would cost in credentials if they
    // did not share.
    std::vector<identity::RealmCredential> credentials(requests.size(), requests.front().authority);
    const std::size_t perCredential = (liveHeapBytes() - before) / requests.size();
    credentials.clear();
    credentials.shrink_to_fit();
    // Read again, since the credentials have been released in between.
    before = liveHeapBytes();
    std::vector<identity::RealmRequestInput> inputs;
    // Reserved before the copies are made, so that no push_back reallocates and the array of slots
    // can be measured apart from what the inputs own.
    inputs.reserve(requests.size());
    const std::size_t reserved = liveHeapBytes() - before;
    for (const VerifiedRealmRequest& request : requests) inputs.push_back(request.input);
    // Only the heap behind each input, without its slot; the bound below therefore adds sizeof
    // separately.
    const std::size_t perInput = (liveHeapBytes() - before - reserved) / requests.size();
    inputs.clear();
    inputs.shrink_to_fit();
    // An entry: the parsed request with its heap, the table's node and key,
    // and a share of one credential, well under a copy of the credential.
    EXPECT_LT(perEntry, sizeof(identity::RealmRequestInput) + perInput + perCredential / 2 + 160)
        << "input " << perInput << " + " << sizeof(identity::RealmRequestInput) << ", credential " << perCredential;
    for (const VerifiedRealmRequest& request : requests) {
        // Sharing must not show in the answers: each one still carries the complete credential of
        // its own request.
        EXPECT_EQ(kept.verify(request.token, realm.configuration(), now() + 10), request);
    }
}

}  // namespace
}  // namespace velthor::core::approval
