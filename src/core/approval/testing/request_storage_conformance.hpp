#pragma once
// The promises of RealmRequestStorage and RealmRequestIntakeStorage as one
// value-parametrised GoogleTest suite. A store's own test file includes this
// header once and instantiates the suite with a factory:
//
//   RequestStorageFactory factory{"InMemory", [](auto) { return std::make_shared<InMemoryRequestStore>(); }};
//   INSTANTIATE_TEST_SUITE_P(InMemory, RequestStorageConformance, ::testing::Values(factory));
//
// The factory receives the executor the suite drives (one io_context run on the
// test's thread until each operation has ended), so a store that completes its
// work elsewhere posts its results back there. Three hooks look under the
// interface, and every store must give them (a test that needs a missing one
// fails): `corrupt` replaces the stored form of a request id by one that cannot be
// decoded; `holdsRecord` tells whether anything at all (decodable or not) is
// stored under an id; `cancellationLists` counts the request ids that have a
// cancellation list stored.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/approval/core_records.hpp"
#include "platform/async/task.hpp"
#include "schema/failures.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::approval::testing {

struct RequestStorageFactory {
    std::string name;
    std::function<std::shared_ptr<RealmRequestIntakeStorage>(asio::any_io_executor)> make;
    std::function<void(RealmRequestIntakeStorage&, const Bytes& id)> corrupt;
    std::function<bool(RealmRequestIntakeStorage&, const Bytes& id)> holdsRecord;
    std::function<std::size_t(RealmRequestIntakeStorage&)> cancellationLists;
};

inline std::ostream& operator<<(std::ostream& out, const RequestStorageFactory& factory) {
    return out << factory.name;
}

class RequestStorageConformance : public ::testing::TestWithParam<RequestStorageFactory> {
protected:
    static constexpr Seconds T = 1'700'000'300;  // the expiry of the request under test

    void SetUp() override { store = GetParam().make(context.get_executor()); }

    // Runs one store operation to its end on the suite's io_context.
    template <class R>
    R run(asio::awaitable<R> operation) {
        auto task = platform::async::spawn(context.get_executor(), std::move(operation));
        return finish(task);
    }

    template <class R>
    R finish(platform::async::Task<R>& task) {
        while (!task.isFinished()) {
            context.restart();
            context.run();
        }
        return task.takeResult();
    }

    static Bytes id(std::uint8_t fill) { return Bytes(requestIDBytes, fill); }
    static Bytes digest(std::uint8_t fill) { return Bytes(digestBytes, fill); }

    static schema::RealmStoredRequest record(std::uint8_t tokenFill, Seconds expiresAt = T,
                                             std::uint8_t publication = 0x50) {
        schema::RealmStoredRequest out;
        out.token = Bytes(40, tokenFill);
        out.digest = digest(tokenFill);
        out.expiresAt = expiresAt;
        out.publicationDigest = Bytes(digestBytes, publication);
        return out;
    }

    static schema::RealmPreparedDecision prepared(schema::RealmDecision decision,
                                                  std::optional<std::int64_t> reuse = std::nullopt) {
        schema::RealmPreparedDecision out;
        out.decision = decision;
        out.reuseSeconds = reuse;
        out.selections = std::vector<schema::RealmItemSelection>{};
        out.reply = Bytes(120, 0x03);
        return out;
    }

    // A request holding a prepared decision with a delivery mark.
    static schema::RealmStoredRequest withDelivery(std::uint8_t tokenFill, schema::RealmDecision decision,
                                                   std::optional<std::int64_t> reuse,
                                                   schema::RealmDecisionDelivery delivery) {
        auto out = record(tokenFill);
        out.preparedDecision = prepared(decision, reuse);
        out.decisionDelivery = delivery;
        return out;
    }

    static schema::RealmRequestFinality finality(schema::RealmRequestHistoryStatus status,
                                                 std::optional<Seconds> endedAt = T - 100) {
        schema::RealmRequestFinality out;
        out.status = status;
        out.endedAt = endedAt;
        return out;
    }

    static schema::RealmRequestHistoryEntry historyEntry(const Bytes& requestID, const Bytes& requestDigest,
                                                         Seconds expiresAt) {
        schema::RealmRequestHistoryEntry entry;
        entry.request.requestID = requestID;
        entry.request.digest = requestDigest;
        entry.request.expiresAt = expiresAt;
        entry.request.realm = "realm";
        entry.request.operation = "access";
        entry.status = schema::RealmRequestHistoryStatus::expired;
        entry.endedAt = expiresAt;
        return entry;
    }

    std::optional<RealmRequestAdmission> admit(const schema::RealmStoredRequest& value, const Bytes& key, Seconds now) {
        return run(store->admitRequest(value, key, now));
    }
    std::optional<schema::RealmStoredRequest> stored(const Bytes& key) { return run(store->storedRequest(key)); }
    std::optional<schema::RealmRequestFinality> finalize(const schema::RealmRequestFinality& value, const Bytes& key,
                                                         const Bytes& requestDigest, Seconds now) {
        return run(store->finalizeRequest(value, key, requestDigest, now));
    }
    std::optional<schema::RealmRequestError::Case> saveFailure(const schema::RealmPreparedDecision& decision,
                                                               const Bytes& key, const Bytes& requestDigest,
                                                               Seconds now) {
        try {
            run(store->savePreparedDecision(decision, key, requestDigest, now));
        } catch (const schema::RealmRequestError& error) {
            return error.kind();
        }
        return std::nullopt;
    }

    // Coroutines of the tests below (named functions: lambdas in a header would
    // have no linkage).
    struct KeepGate {
        platform::async::Continuation<void>* gate;
        void operator()(platform::async::Continuation<void> resume) const { *gate = std::move(resume); }
    };
    static asio::awaitable<void> saveAfterGate(std::shared_ptr<RealmRequestIntakeStorage> target,
                                               platform::async::Continuation<void>& gate) {
        const KeepGate keep{&gate};  // named: see the g++ 12 note in platform/async/task.hpp
        co_await platform::async::withContinuation<void>(keep);
        co_await target->savePreparedDecision(prepared(schema::RealmDecision::deny), id(1), digest(1), T - 100);
    }
    static asio::awaitable<void> admitOne(std::shared_ptr<RealmRequestIntakeStorage> target, std::atomic<int>& inserted,
                                          std::atomic<int>& refused, int index) {
        const auto value = record(1, T, static_cast<std::uint8_t>(0x60 + index));
        const auto answer = co_await target->admitRequest(value, id(1), T - 200);
        if (!answer) {
            ++refused;
        } else if (answer->inserted) {
            ++inserted;
        }
    }

    asio::io_context context;
    std::shared_ptr<RealmRequestIntakeStorage> store;
};

TEST_P(RequestStorageConformance, AdmissionStoresOnceAndRefusesADifferentOpenRequest) {
    const auto first = admit(record(1), id(1), T - 200);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->inserted);

    // The same record again: the stored one, nothing stored.
    auto changed = record(1);
    changed.finality = finality(schema::RealmRequestHistoryStatus::resolved);  // not compared
    const auto second = admit(changed, id(1), T - 199);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->inserted);
    EXPECT_FALSE(second->record.finality);
    EXPECT_FALSE(stored(id(1))->finality);

    // Same digest, another publication; another digest: refused while open.
    EXPECT_FALSE(admit(record(1, T, 0x51), id(1), T - 1));
    EXPECT_FALSE(admit(record(2), id(1), T - 1));
    EXPECT_EQ(stored(id(1))->digest, digest(1));
}

TEST_P(RequestStorageConformance, AdmissionReplacesAnExpiredRequest) {
    ASSERT_TRUE(admit(record(1), id(1), T - 200));
    const auto replaced = admit(record(2, T + 300, 0x51), id(1), T);
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(replaced->inserted);
    EXPECT_EQ(replaced->record.digest, digest(2));
    EXPECT_EQ(stored(id(1))->digest, digest(2));
}

TEST_P(RequestStorageConformance, ReadsHonourTheExpiry) {
    ASSERT_TRUE(admit(record(1), id(1), T - 200));
    EXPECT_TRUE(run(store->unexpiredRequest(id(1), T - 1)));
    EXPECT_FALSE(run(store->unexpiredRequest(id(1), T)));
    EXPECT_FALSE(run(store->unexpiredRequest(id(2), T - 1)));
    EXPECT_TRUE(stored(id(1)));  // whatever the expiry
    EXPECT_EQ(run(store->unexpiredRequests(T - 1)).size(), 1u);
    EXPECT_TRUE(run(store->unexpiredRequests(T)).empty());
}

TEST_P(RequestStorageConformance, PruningKeepsARequestOneDayAfterItsExpiry) {
    ASSERT_TRUE(admit(record(1), id(1), T - 200));
    ASSERT_TRUE(admit(record(2, T + 10), id(2), T - 200));
    EXPECT_EQ(run(store->storedRequests(T + storedRequestRetention - 1)).size(), 2u);
    const auto remaining = run(store->storedRequests(T + storedRequestRetention));
    ASSERT_EQ(remaining.size(), 1u);
    EXPECT_EQ(remaining.front().digest, digest(2));
    EXPECT_FALSE(stored(id(1)));
    // unexpiredRequests prunes too.
    EXPECT_TRUE(run(store->unexpiredRequests(T + 10 + storedRequestRetention)).empty());
    EXPECT_FALSE(stored(id(2)));
}

TEST_P(RequestStorageConformance, SavingAPreparedDecisionChecksInOrder) {
    ASSERT_TRUE(admit(record(1), id(1), T - 200));
    using Case = schema::RealmRequestError::Case;
    const auto deny = prepared(schema::RealmDecision::deny);
    EXPECT_EQ(saveFailure(deny, id(9), digest(1), T - 100), Case::expired);
    EXPECT_EQ(saveFailure(deny, id(1), digest(1), T), Case::expired);
    EXPECT_EQ(saveFailure(deny, id(1), digest(2), T - 100), Case::unavailable);

    EXPECT_EQ(saveFailure(deny, id(1), digest(1), T - 100), std::nullopt);
    EXPECT_EQ(stored(id(1))->preparedDecision, deny);
    const auto approve = prepared(schema::RealmDecision::approve, 60);
    const auto updated = run(store->savePreparedDecision(approve, id(1), digest(1), T - 90));
    EXPECT_EQ(updated.preparedDecision, approve);  // replaced
    EXPECT_EQ(updated.token, record(1).token);

    ASSERT_TRUE(finalize(finality(schema::RealmRequestHistoryStatus::approved), id(1), digest(1), T - 80));
    EXPECT_EQ(saveFailure(deny, id(1), digest(2), T - 70), Case::unavailable);  // digest before finality
    EXPECT_EQ(saveFailure(deny, id(1), digest(1), T - 70), Case::decided);
}

TEST_P(RequestStorageConformance, SavingFromACancelledTaskTouchesNothing) {
    ASSERT_TRUE(admit(record(1), id(1), T - 200));
    // The task waits (ignoring its cancellation) until it is cancelled, then calls the store.
    platform::async::Continuation<void> gate;
    auto task = platform::async::spawn(context.get_executor(), saveAfterGate(store, gate));
    context.restart();
    context.poll();
    task.cancel();
    context.restart();
    context.poll();
    gate.resume();
    EXPECT_THROW(finish(task), platform::async::TaskCancelled);
    EXPECT_FALSE(stored(id(1))->preparedDecision);
}

TEST_P(RequestStorageConformance, FinalizingApprovedOrRejectedNeedsAMatchingUndeliveredDecision) {
    using Status = schema::RealmRequestHistoryStatus;
    ASSERT_TRUE(admit(record(1), id(1), T - 200));
    // No prepared decision; then a deny for an approved finality.
    EXPECT_FALSE(finalize(finality(Status::approved), id(1), digest(1), T - 100));
    run(store->savePreparedDecision(prepared(schema::RealmDecision::deny), id(1), digest(1), T - 100));
    EXPECT_FALSE(finalize(finality(Status::approved), id(1), digest(1), T - 100));
    EXPECT_FALSE(stored(id(1))->finality);
    EXPECT_FALSE(finalize(finality(Status::rejected), id(1), digest(2), T - 100));  // other digest

    const auto first = finality(Status::rejected, T - 90);
    EXPECT_EQ(finalize(first, id(1), digest(1), T - 90), first);
    auto after = stored(id(1));
    EXPECT_EQ(after->finality, first);
    EXPECT_FALSE(after->preparedDecision);
    EXPECT_EQ(after->decisionDelivery, schema::RealmDecisionDelivery::delivered);

    // Again: no prepared decision any more, nothing changes.
    EXPECT_FALSE(finalize(finality(Status::rejected, T - 50), id(1), digest(1), T - 50));
    EXPECT_EQ(stored(id(1))->finality, first);
}

TEST_P(RequestStorageConformance, FinalizingAnAcceptedDecisionKeepsItsConfirmedValues) {
    using Status = schema::RealmRequestHistoryStatus;
    const auto accepted =
        withDelivery(1, schema::RealmDecision::approve, 300, schema::RealmDecisionDelivery::accepted);
    ASSERT_TRUE(admit(accepted, id(1), T - 200));

    EXPECT_FALSE(finalize(finality(Status::rejected), id(1), digest(1), T - 100));  // other status
    EXPECT_EQ(stored(id(1))->decisionDelivery, schema::RealmDecisionDelivery::accepted);

    EXPECT_FALSE(finalize(finality(Status::approved, T - 100), id(1), digest(1), T - 100));
    const auto after = stored(id(1));
    ASSERT_TRUE(after->finality);
    EXPECT_EQ(after->finality->status, Status::approved);
    EXPECT_FALSE(after->finality->endedAt);  // the confirmed values, not the call's
    EXPECT_EQ(after->finality->reuseSeconds, 300);
    EXPECT_FALSE(after->preparedDecision);
    EXPECT_EQ(after->decisionDelivery, schema::RealmDecisionDelivery::delivered);
}

TEST_P(RequestStorageConformance, FinalizingResolvedOrExpired) {
    using Status = schema::RealmRequestHistoryStatus;
    ASSERT_TRUE(admit(record(1), id(1), T - 200));
    run(store->savePreparedDecision(prepared(schema::RealmDecision::approve), id(1), digest(1), T - 150));
    EXPECT_FALSE(finalize(finality(Status::expired), id(1), digest(1), T - 100));
    EXPECT_FALSE(finalize(finality(Status::resolved), id(1), digest(1), T));  // at the expiry
    EXPECT_FALSE(stored(id(1))->finality);

    const auto resolved = finality(Status::resolved, T - 100);
    EXPECT_EQ(finalize(resolved, id(1), digest(1), T - 100), resolved);
    const auto after = stored(id(1));
    EXPECT_EQ(after->finality, resolved);
    EXPECT_FALSE(after->preparedDecision);
    EXPECT_FALSE(after->decisionDelivery);  // unchanged for resolved
    EXPECT_FALSE(finalize(finality(Status::resolved, T - 50), id(1), digest(1), T - 50));
    EXPECT_EQ(stored(id(1))->finality, resolved);
}

TEST_P(RequestStorageConformance, CancellationListsKeepTheLastEightUnexpiredPackets) {
    const Bytes key = id(1);
    run(store->storeCancellation(Bytes{1}, Bytes(31, 1), T, T - 100));  // 31-byte id
    run(store->storeCancellation(Bytes{2}, key, T - 100, T - 100));     // expiry not after now
    EXPECT_TRUE(run(store->cancellationPackets(Bytes(31, 1), T - 100)).empty());
    EXPECT_TRUE(run(store->cancellationPackets(key, T - 100)).empty());

    for (std::uint8_t i = 1; i <= 9; ++i) {
        run(store->storeCancellation(Bytes{i}, key, T, T - 100));
    }
    std::vector<Bytes> expected;
    for (std::uint8_t i = 2; i <= 9; ++i) {
        expected.push_back(Bytes{i});
    }
    EXPECT_EQ(run(store->cancellationPackets(key, T - 100)), expected);

    // A packet already kept moves to the end.
    run(store->storeCancellation(Bytes{4}, key, T, T - 100));
    expected.erase(expected.begin() + 2);
    expected.push_back(Bytes{4});
    EXPECT_EQ(run(store->cancellationPackets(key, T - 100)), expected);

    // Entries with an earlier expiry disappear from reads, and from the list when it is rewritten.
    run(store->storeCancellation(Bytes{20}, key, T + 100, T - 100));
    EXPECT_EQ(run(store->cancellationPackets(key, T)), (std::vector<Bytes>{Bytes{20}}));
    run(store->storeCancellation(Bytes{21}, key, T + 100, T));
    EXPECT_EQ(run(store->cancellationPackets(key, T - 100)), (std::vector<Bytes>{Bytes{20}, Bytes{21}}));
    EXPECT_TRUE(run(store->cancellationPackets(id(2), T - 100)).empty());
}

TEST_P(RequestStorageConformance, DisplayHistoryReplacesAnExpiredRequestOnce) {
    auto withDecision = record(1);
    withDecision.preparedDecision = prepared(schema::RealmDecision::deny);
    ASSERT_TRUE(admit(withDecision, id(1), T - 200));
    const auto entry = historyEntry(id(1), digest(1), T);

    run(store->recordDisplayHistory(entry, T - 1));                                  // before expiry
    run(store->recordDisplayHistory(historyEntry(id(1), digest(2), T), T));          // other digest
    run(store->recordDisplayHistory(historyEntry(id(1), digest(1), T + 1), T + 1));  // other expiry
    EXPECT_FALSE(stored(id(1))->displayHistory);

    run(store->recordDisplayHistory(entry, T));
    const auto display = stored(id(1));
    ASSERT_TRUE(display);
    EXPECT_EQ(display->displayHistory, entry);
    EXPECT_TRUE(display->token.empty());
    EXPECT_TRUE(display->publicationDigest.empty());
    EXPECT_FALSE(display->preparedDecision);
    EXPECT_EQ(display->digest, digest(1));
    EXPECT_EQ(display->expiresAt, T);

    auto later = entry;
    later.status = schema::RealmRequestHistoryStatus::rejected;
    run(store->recordDisplayHistory(later, T + 5));
    EXPECT_EQ(stored(id(1))->displayHistory, entry);
    // A display record is never finalized.
    EXPECT_FALSE(finalize(finality(schema::RealmRequestHistoryStatus::resolved), id(1), digest(1), T - 1));
}

TEST_P(RequestStorageConformance, PendingIDsLeaveOutEndedRequests) {
    ASSERT_TRUE(admit(record(1), id(1), T - 200));  // open
    const auto accepted =
        withDelivery(2, schema::RealmDecision::deny, std::nullopt, schema::RealmDecisionDelivery::accepted);
    ASSERT_TRUE(admit(accepted, id(2), T - 200));  // confirmed through its delivery
    auto resolved = record(3);
    resolved.finality = finality(schema::RealmRequestHistoryStatus::resolved);
    ASSERT_TRUE(admit(resolved, id(3), T - 200));
    ASSERT_TRUE(admit(record(4, T - 150), id(4), T - 200));  // expires first
    auto prepared4 = record(5);
    prepared4.preparedDecision = prepared(schema::RealmDecision::approve);
    ASSERT_TRUE(admit(prepared4, id(5), T - 200));  // prepared, not delivered: still open

    auto ids = run(store->pendingRequestIDs(T - 100));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<Bytes>{id(1), id(5)}));
    run(store->recordDisplayHistory(historyEntry(id(4), digest(4), T - 150), T - 100));
    EXPECT_TRUE(stored(id(4))->displayHistory);
    EXPECT_TRUE(run(store->pendingRequestIDs(T)).empty());
}

TEST_P(RequestStorageConformance, UndecodableRecordsCountAsAbsentAndArePruned) {
    // Never skipped: a store that cannot show this has not shown that it keeps it.
    ASSERT_TRUE(GetParam().corrupt && GetParam().holdsRecord)
        << GetParam().name << " gives no way to store an undecodable record and see it";
    ASSERT_TRUE(admit(record(1), id(1), T - 200));
    ASSERT_TRUE(admit(record(2), id(2), T - 200));
    GetParam().corrupt(*store, id(1));
    EXPECT_FALSE(run(store->unexpiredRequest(id(1), T - 100)));
    EXPECT_FALSE(stored(id(1)));
    // Reads that do not prune skip it and leave it where it is.
    EXPECT_EQ(run(store->pendingRequestIDs(T - 100)), (std::vector<Bytes>{id(2)}));
    EXPECT_TRUE(GetParam().holdsRecord(*store, id(1))) << "pendingRequestIDs deleted a record";
    EXPECT_EQ(run(store->storedRequests(T - 100)).size(), 1u);
    EXPECT_FALSE(GetParam().holdsRecord(*store, id(1))) << "storedRequests prunes what cannot be decoded";
    // Pruned: the id is free for a new admission even though "it" never expired.
    const auto again = admit(record(3), id(1), T - 100);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->inserted);
}

// A delivery mark "accepted" with a prepared decision confirms the decision even
// before any finality is written: nothing may replace or resolve it.
TEST_P(RequestStorageConformance, ADecisionConfirmedByItsAcceptedDeliveryIsFinal) {
    using Status = schema::RealmRequestHistoryStatus;
    const auto accepted =
        withDelivery(1, schema::RealmDecision::approve, 300, schema::RealmDecisionDelivery::accepted);
    ASSERT_TRUE(admit(accepted, id(1), T - 200));

    EXPECT_EQ(saveFailure(prepared(schema::RealmDecision::deny), id(1), digest(1), T - 100),
              schema::RealmRequestError::Case::decided);
    EXPECT_FALSE(finalize(finality(Status::resolved, T - 100), id(1), digest(1), T - 100));
    EXPECT_FALSE(finalize(finality(Status::expired, T - 100), id(1), digest(1), T - 100));
    const auto after = stored(id(1));
    ASSERT_TRUE(after);
    EXPECT_EQ(schema::encodeJsonText(*after), schema::encodeJsonText(accepted)) << "nothing changed";
}

// A decision already delivered is final: no finality is written over it.
TEST_P(RequestStorageConformance, FinalizingARequestAlreadyDeliveredChangesNothing) {
    using Status = schema::RealmRequestHistoryStatus;
    const auto delivered =
        withDelivery(1, schema::RealmDecision::deny, std::nullopt, schema::RealmDecisionDelivery::delivered);
    ASSERT_TRUE(admit(delivered, id(1), T - 200));
    for (const Status status : {Status::rejected, Status::approved, Status::resolved, Status::expired}) {
        EXPECT_FALSE(finalize(finality(status, T - 100), id(1), digest(1), T - 100)) << static_cast<int>(status);
    }
    EXPECT_EQ(schema::encodeJsonText(*stored(id(1))), schema::encodeJsonText(delivered));
    EXPECT_EQ(saveFailure(prepared(schema::RealmDecision::approve), id(1), digest(1), T - 100),
              schema::RealmRequestError::Case::decided);
}

// A display record is listed by storedRequests (with its history entry and no
// token) and pruned like any request, one day after its expiry.
TEST_P(RequestStorageConformance, StoredRequestsListDisplayRecords) {
    ASSERT_TRUE(admit(record(1), id(1), T - 200));
    ASSERT_TRUE(admit(record(2, T + 500), id(2), T - 200));
    const auto entry = historyEntry(id(1), digest(1), T);
    run(store->recordDisplayHistory(entry, T));

    const auto listed = run(store->storedRequests(T + 1));
    ASSERT_EQ(listed.size(), 2u);
    const auto display = std::find_if(listed.begin(), listed.end(),
                                      [](const schema::RealmStoredRequest& r) { return r.displayHistory.has_value(); });
    ASSERT_NE(display, listed.end());
    EXPECT_EQ(display->displayHistory, entry);
    EXPECT_EQ(display->digest, digest(1));
    EXPECT_TRUE(display->token.empty());
    EXPECT_EQ(run(store->unexpiredRequests(T + 1)).size(), 1u) << "the display record is expired";

    const auto pruned = run(store->storedRequests(T + storedRequestRetention));
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_EQ(pruned.front().digest, digest(2));
    EXPECT_FALSE(stored(id(1)));
}

// snapshotRequests prunes as storedRequests does and sorts what is left as a
// snapshot shows it: the open requests and the expired ones still to be
// recorded, each in the store's order; the history rows (display records,
// unexpired requests with a confirmed finality) by end, latest first, then by
// key bytes, the first `count` of them.
TEST_P(RequestStorageConformance, SnapshotRequestsSortTheRowsAsASnapshotShowsThem) {
    using Status = schema::RealmRequestHistoryStatus;
    const Seconds now = T - 100;
    const auto resolve = [&](std::uint8_t n, Seconds expiresAt, std::optional<Seconds> endedAt) {
        ASSERT_TRUE(admit(record(n, expiresAt), id(n), T - 300));
        run(store->savePreparedDecision(prepared(schema::RealmDecision::approve), id(n), digest(n), T - 300));
        ASSERT_TRUE(finalize(finality(Status::resolved, endedAt), id(n), digest(n), T - 300));
    };
    const auto display = [&](std::uint8_t n, Seconds expiresAt) {
        ASSERT_TRUE(admit(record(n, expiresAt), id(n), T - 300));
        run(store->recordDisplayHistory(historyEntry(id(n), digest(n), expiresAt), expiresAt));
        ASSERT_TRUE(stored(id(n))->displayHistory);
    };
    ASSERT_TRUE(admit(record(9, now - storedRequestRetention), id(9), now - storedRequestRetention - 10));  // pruned
    ASSERT_TRUE(admit(record(1), id(1), T - 300));                                                        // open
    ASSERT_TRUE(admit(record(2, T - 150), id(2), T - 300));          // expired, no finality
    resolve(3, T + 500, T - 120);                                    // history, ends T - 120
    resolve(4, T + 500, std::nullopt);                               // history, ends at its expiry T + 500
    display(5, T - 200);                                             // history, ends T - 200
    display(6, T - 120);                                             // history, ties with 3 on the end
    resolve(7, T - 110, T - 250);                                    // expired with a finality: still to be recorded
    ASSERT_TRUE(admit(record(8, T + 50), id(8), T - 300));           // open

    const auto ids = [](const std::vector<SnapshotRequests::Row>& rows) {
        std::vector<Bytes> out;
        for (const SnapshotRequests::Row& row : rows) {
            EXPECT_EQ(row.record->digest, digest(row.id.back())) << "a row's record is another's";
            out.push_back(row.id);
        }
        return out;
    };
    const auto ascending = [](const std::vector<SnapshotRequests::Row>& rows) {
        return std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
    };
    const SnapshotRequests all = run(store->snapshotRequests(now, std::numeric_limits<std::size_t>::max()));
    EXPECT_EQ(all.stored, 8u);
    EXPECT_FALSE(stored(id(9))) << "the prune did not run";
    EXPECT_EQ(ids(all.open), (std::vector<Bytes>{id(1), id(8)}));
    EXPECT_EQ(ids(all.expired), (std::vector<Bytes>{id(2), id(7)}));
    EXPECT_TRUE(ascending(all.open) && ascending(all.expired));
    EXPECT_EQ(ids(all.history), (std::vector<Bytes>{id(4), id(3), id(6), id(5)}));
    EXPECT_TRUE(all.complete);

    const struct {
        std::size_t count;
        std::vector<Bytes> history;
        bool complete;
    } pages[] = {{0, {}, false}, {2, {id(4), id(3)}, false}, {4, {id(4), id(3), id(6), id(5)}, true}};
    for (const auto& page : pages) {
        const SnapshotRequests answer = run(store->snapshotRequests(now, page.count));
        EXPECT_EQ(ids(answer.history), page.history) << page.count;
        EXPECT_EQ(answer.complete, page.complete) << page.count;
        EXPECT_EQ(ids(answer.open).size() + ids(answer.expired).size(), 4u) << page.count;
    }

    // Once recorded, an expired request is a history row of its own.
    run(store->recordDisplayHistory(historyEntry(id(2), digest(2), T - 150), now));
    const SnapshotRequests later = run(store->snapshotRequests(now, 10));
    EXPECT_EQ(ids(later.expired), (std::vector<Bytes>{id(7)}));
    EXPECT_EQ(ids(later.history), (std::vector<Bytes>{id(4), id(3), id(6), id(2), id(5)}));
}

// Pruning (storedRequests, unexpiredRequests) drops a cancellation list once none
// of its packets is unexpired; a list with one unexpired packet stays whole.
TEST_P(RequestStorageConformance, PruningDropsCancellationListsWithoutUnexpiredPackets) {
    ASSERT_TRUE(GetParam().cancellationLists) << GetParam().name << " gives no way to count its cancellation lists";
    const auto lists = [&] { return GetParam().cancellationLists(*store); };
    run(store->storeCancellation(Bytes{1}, id(1), T, T - 100));
    run(store->storeCancellation(Bytes{2}, id(2), T + 50, T - 100));
    run(store->storeCancellation(Bytes{3}, id(2), T + 100, T - 100));
    run(store->storedRequests(T - 1));
    EXPECT_EQ(lists(), 2u);
    run(store->unexpiredRequests(T));
    EXPECT_EQ(lists(), 1u);
    run(store->storedRequests(T + 50));
    EXPECT_EQ(lists(), 1u);
    EXPECT_EQ(run(store->cancellationPackets(id(2), T + 50)), (std::vector<Bytes>{Bytes{3}}));
    run(store->storedRequests(T + 100));
    EXPECT_EQ(lists(), 0u);
    EXPECT_TRUE(run(store->cancellationPackets(id(2), T - 100)).empty());
}

// Many admissions of different publications under one id from several threads:
// exactly one stores.
TEST_P(RequestStorageConformance, ConcurrentAdmissionsStoreOnce) {
    constexpr int kAdmissions = 16;
    asio::thread_pool pool(4);
    std::atomic<int> inserted{0};
    std::atomic<int> refused{0};
    std::vector<platform::async::Task<void>> tasks;
    for (int i = 0; i < kAdmissions; ++i) {
        tasks.push_back(platform::async::spawn(pool.get_executor(), admitOne(store, inserted, refused, i)));
    }
    pool.join();
    EXPECT_EQ(inserted.load(), 1);
    EXPECT_EQ(refused.load(), kAdmissions - 1);
}

}  // namespace velthor::core::approval::testing
