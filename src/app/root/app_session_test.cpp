/*
 * Drives the store built by AppSession::makeStore, and the AppStoreEvents placed on top of it,
 * without a real core or real time. SessionHarness replaces the snapshot, decision and receive
 * calls with lambdas that count their runs and answer from the harness's own fields. A test
 * therefore sets those fields first, runs an operation to its end with finish, and then reads the
 * store's state and the counters. Loads cost test time, so the number of loads and the moment each
 * one ends can both be checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/root/app_session.hpp"
#include "app/store/testing/issue_capture.hpp"
#include "base/base64.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/failure.hpp"
#include "platform/ipc/client.hpp"

namespace velthor::app::root {
namespace {
namespace app_session_test {

using namespace std::chrono_literals;
namespace act = app_action;
using platform::async::TestLoop;

// Fills the 32-byte id and digest with one repeated byte each, so two requests can share an id and
// differ only in digest. The expiry of 2000 lies after the harness's fixed date of 1000 s, which
// keeps the request live in these tests.
schema::RealmPresentationRequest sessionRequest(std::uint8_t id, std::uint8_t digest = 1) {
    schema::RealmPresentationRequest r;
    r.requestID = base::Bytes(32, id);
    r.digest = base::Bytes(32, digest);
    r.expiresAt = 2000;
    r.realm = "r1";
    r.operation = "access";
    return r;
}

// With token false only hasApproverToken changes; canApprove stays true, so a test can show the
// effect of the missing token alone.
schema::RealmSnapshot sessionSnapshot(std::vector<schema::RealmPresentationRequest> requests, bool token = true) {
    schema::RealmSnapshot s;
    s.enabled = true;
    s.canApprove = true;
    s.hasApproverToken = token;
    s.realm = "r1";
    s.requests = std::move(requests);
    return s;
}

// A store on a test loop whose snapshot loads take 1 s each.
struct SessionHarness {
    // Declared first so that it is destroyed last: the store and the events run on its executor,
    // and the dependencies point at its clock.
    TestLoop loop;
    // Answers for the loads, in order. The last one is kept and repeated for later loads, so one
    // entry is enough for a whole test, but there must be at least one before a load reaches its
    // end.
    std::deque<schema::RealmSnapshot> snapshots;
    int loads = 0;
    int receives = 0;
    clients::DecisionOutcome outcome = clients::DecisionOutcome::completed();
    protocol::MacRealmRequestReceipt receipt = protocol::request_receipt::Unavailable{};
    std::exception_ptr receiveFailure;  // thrown by the core's receive when set
    std::unique_ptr<AppStore> store;
    // Refers to the store, so it is declared after it and goes away before it.
    std::unique_ptr<AppStoreEvents> events;

    explicit SessionHarness(const AppSession::CatalogOpener& open = {}) {
        store::DependencyValues values(store::DependencyContext::test);
        // This shared_ptr has an empty owner: it points at the loop's clock without ever deleting
        // it, because the clock belongs to the loop member.
        values.set<store::ContinuousClockKey>(
            std::shared_ptr<platform::async::Clock>(std::shared_ptr<void>(), &loop.clock()));
        values.set<store::UuidGenerator>(store::UuidGenerator::incrementing());
        values.set<store::DateGenerator>(store::DateGenerator::constant(store::DateGenerator::TimePoint(1000s)));
        clients::RealmAppClient client = clients::RealmAppClient::testValue();
        client.snapshot = [this]() -> asio::awaitable<schema::RealmSnapshot> {
            // Counted before the wait, so a load that has started but not ended is already in the
            // count.
            ++loads;
            co_await loop.clock().sleepFor(1s);
            // Chosen after the 1 s wait, so the load answers with what the deque holds when it
            // ends, not when it began.
            auto next = snapshots.front();
            if (snapshots.size() > 1) {
                snapshots.pop_front();
            }
            co_return next;
        };
        // The arguments are ignored: whatever is decided, the answer is the outcome field as it
        // stands at the time of the call.
        client.decide = [this](schema::RealmPresentationRequest, bool, std::optional<std::int64_t>,
                               std::vector<schema::RealmItemSelection>) -> asio::awaitable<clients::DecisionOutcome> {
            co_return outcome;
        };
        values.set<clients::RealmAppClient>(client);
        store = AppSession::makeStore(loop.executor(), values, open);
        // Like RealmAppIO::receive, no id answers unavailable without the core.
        auto receive = [this](std::optional<base::Bytes>,
                              std::optional<base::Bytes> id) -> asio::awaitable<protocol::MacRealmRequestReceipt> {
            if (!id) {
                co_return protocol::request_receipt::Unavailable{};
            }
            // Counted before the failure is thrown, so a receive that fails still shows in the
            // count.
            ++receives;
            if (receiveFailure) {
                std::rethrow_exception(receiveFailure);
            }
            co_return receipt;
        };
        // Given the same fixed date as the store's DateGenerator, so both judge times against 1000
        // s.
        events = std::make_unique<AppStoreEvents>(
            *store, receive, store::DateGenerator::constant(store::DateGenerator::TimePoint(1000s)));
    }

    // Runs the operation on the loop until it ends and hands back its result. A refresh completes
    // in here although its load sleeps for 1 s, so callers need not advance the clock themselves.
    template <class T>
    T finish(asio::awaitable<T> operation) {
        auto task = platform::async::spawn(loop.executor(), std::move(operation));
        return loop.finish(task);
    }
};

// The text form of the id that sessionRequest(5) carries, which lets a receipt for that request
// match what was asked for.
const std::string validID = base::encodeBase64URL(base::Bytes(32, 5));

TEST(AppSessionTest, ACatalogThatFailsToOpenBecomesTheFirstErrorAndTheProcessStoreIsMadeOnce) {
    int opened = 0;
    // The opener throws while makeStore runs; the store must still be made, with the failure in
    // its state instead of an exception leaving the constructor.
    SessionHarness failing([&](store::DependencyValues&) {
        ++opened;
        throw std::runtime_error("no database");
    });
    EXPECT_EQ(failing.store->state().error, std::string(catalogFailureMessage));
    EXPECT_FALSE(failing.store->state().loaded);
    // The error is not permanent: the next snapshot that loads clears it.
    failing.snapshots = {sessionSnapshot({})};
    failing.finish(failing.events->refresh());
    EXPECT_FALSE(failing.store->state().error);

    // The process store lives until exit: so does its loop.
    static TestLoop& loop = *new TestLoop;
    auto& first = AppSession::install(loop.executor(), [&](store::DependencyValues&) { ++opened; });
    auto& second = AppSession::install(loop.executor(), [&](store::DependencyValues&) { ++opened; });
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(&AppSession::store(), &first);
    // One opening came from the failing harness and one from the first install. A count of 3 would
    // mean that the second install ran its opener instead of returning the existing store.
    EXPECT_EQ(opened, 2);
}

TEST(AppSessionTest, ReceiveRequestRefusesBadTextsAndRefreshesOnceWhenNotLoaded) {
    // Pairs of packet and id. The lengths 31 and 33 sit on either side of the 32 bytes an id must
    // have, the padded text decodes to nothing usable, and the last row shows that a bad packet is
    // refused even beside a valid id.
    const std::pair<std::string, std::optional<std::string>> refused[] = {
        {"", std::nullopt},
        {"", base::encodeBase64URL(base::Bytes(31, 1))},
        {"", base::encodeBase64URL(base::Bytes(33, 1))},
        {"", validID + "="},
        {"not base64!", validID},
    };
    SessionHarness h;
    for (const auto& [packet, id] : refused) {
        EXPECT_FALSE(h.finish(h.events->receiveRequest(packet, id))) << packet << id.value_or("-");
    }
    // Both counts at zero show that the texts are checked before a refresh is started or the core
    // is asked.
    EXPECT_EQ(h.loads, 0);
    EXPECT_EQ(h.receives, 0);

    // Not loaded: one refresh, then the core is asked and the store's copy answered.
    const auto request = sessionRequest(5);
    // The loaded snapshot holds no requests, so the request answered below can only have come from
    // the receipt.
    h.snapshots = {sessionSnapshot({})};
    h.receipt = protocol::request_receipt::Presented{request};
    const auto received = h.finish(h.events->receiveRequest("", validID));
    EXPECT_EQ(h.loads, 1);
    EXPECT_EQ(h.receives, 1);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, request);
    // A packet without an id: nothing, and no core request.
    EXPECT_FALSE(h.finish(h.events->receiveRequest(base::encodeBase64URL(base::Bytes{1, 2, 3}), std::nullopt)));
    // The fake returns before counting when it gets no id, so this count covers only receives that
    // name one.
    EXPECT_EQ(h.receives, 1);
    // finalized: recorded without finality, nothing answered.
    h.receipt = protocol::request_receipt::Finalized{
        protocol::MacRealmRequestIdentity{"r1", base::Bytes(32, 5), base::Bytes(32, 1), 1500}};
    EXPECT_FALSE(h.finish(h.events->receiveRequest("", validID)));
    // The request presented earlier had this same id and digest; its finalization takes it out of
    // the pending list.
    EXPECT_TRUE(h.store->state().requests().empty());
    EXPECT_TRUE(h.events->isFinalizedForNotification(base::Bytes(32, 5)));
    EXPECT_TRUE(h.events->isFinalizedForNotification(
        realm_presentation::RealmNotificationIdentity{base::Bytes(32, 5), base::Bytes(32, 1)}));
    // The id matches but digest 2 was never finalized, so a notification for it is not treated as
    // finished.
    EXPECT_FALSE(h.events->isFinalizedForNotification(
        realm_presentation::RealmNotificationIdentity{base::Bytes(32, 5), base::Bytes(32, 2)}));
    h.loop.runUntilIdle();
}

TEST(AppSessionTest, ReceiveRequestGivesNothingWithoutATokenOrWithoutApproval) {
    SessionHarness h;
    h.snapshots = {sessionSnapshot({}, false)};
    // The core would present the request if asked, so an empty answer with no receives means that
    // the missing token stopped it earlier.
    h.receipt = protocol::request_receipt::Presented{sessionRequest(5)};
    EXPECT_FALSE(h.finish(h.events->receiveRequest("", validID)));
    EXPECT_EQ(h.receives, 0);
}

TEST(AppSessionTest, TheCoresFailureToTakeARequestIsShownAndOtherFailuresAreNot) {
    const std::string shown = "Velthor could not complete the request. Please try again.";
    struct Case {
        std::exception_ptr failure;
        std::optional<std::string> alert;
    };
    const Case cases[] = {
        // The core's error reply: it had the request and could not store it.
        {std::make_exception_ptr(platform::ipc::RemoteError(platform::ipc::WireError{"MacCoreIPCError", 0})), shown},
        // No core to ask, or no answer in time: no request was refused.
        {std::make_exception_ptr(protocol::MacCoreIPCError(protocol::MacCoreIPCErrorCode::unavailable)), std::nullopt},
        {std::make_exception_ptr(protocol::MacCoreIPCError(protocol::MacCoreIPCErrorCode::deadline)), std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh harness for each case, so an alert or a count from one failure cannot leak into
        // the next.
        SessionHarness h;
        h.snapshots = {sessionSnapshot({})};
        // Loaded beforehand, so receiveRequest goes to the core without a refresh of its own.
        h.finish(h.events->refresh());
        h.receiveFailure = c.failure;
        EXPECT_FALSE(h.finish(h.events->receiveRequest("", validID)));
        EXPECT_EQ(h.receives, 1);
        const auto& alert = h.store->state().approver.alert;
        EXPECT_EQ(alert ? alert->message : std::nullopt, c.alert) << platform::describeFailure(c.failure);
        EXPECT_TRUE(h.store->state().requests().empty());
        h.loop.runUntilIdle();
    }
}

TEST(AppSessionTest, SubmitDecisionReloadsOnlyAfterAFailure) {
    const auto request = sessionRequest(5);
    struct Row {
        clients::DecisionOutcome outcome;
        int loadsAfter;
        bool decided;
    };
    // The first refresh is included in loadsAfter: 1 + 1 = 2 for a completed decision, and 1 + 2 =
    // 3 for a failed one.
    const Row rows[] = {
        {clients::DecisionOutcome::completed(), 2, true},  // the finalization's own forced load
        // The approver's unfinished decision asks for a load and coreChanged for
        // one more after it.
        {clients::DecisionOutcome::failed(schema::RealmDecisionFailure::expired), 3, false},
    };
    for (const auto& row : rows) {
        SessionHarness h;
        h.snapshots = {sessionSnapshot({request})};
        h.finish(h.events->refresh());
        h.outcome = row.outcome;
        const bool decided = h.finish(h.events->decide(request, false, std::nullopt, {}));
        EXPECT_EQ(decided, row.decided);
        if (!decided) {
            EXPECT_FALSE(h.store->state().refreshID);  // returned only after the reload
        }
        // Five seconds outlast the remaining loads of 1 s each, so the count read next is final.
        h.loop.advance(5s);
        EXPECT_EQ(h.loads, row.loadsAfter);
    }
    // unavailable: no reload.
    SessionHarness h;
    h.snapshots = {sessionSnapshot({})};
    h.finish(h.events->refresh());
    // The store's snapshot does not list this request. The fake's outcome is still completed, so
    // an unavailable answer cannot have come from it.
    const auto outcome = h.finish(h.events->submitDecision(request, true, std::nullopt, {}));
    EXPECT_EQ(outcome, clients::DecisionOutcome::unavailable());
    h.loop.advance(5s);
    EXPECT_EQ(h.loads, 1);
}

TEST(AppSessionTest, WaitForRefreshOutlastsAReplacementLoad) {
    SessionHarness h;
    h.snapshots = {sessionSnapshot({})};
    // Timeline: the first load runs from 0 s to 1 s and the second from 1 s to 2 s. The wait
    // begins during the first and must end only with the second.
    h.store->send(act::RefreshRequested{});
    h.store->send(act::CoreChanged{});  // a second load follows the first
    auto wait = platform::async::spawn(h.loop.executor(), h.events->waitForRefresh());
    h.loop.advance(1s);
    // The first load has ended, but refreshID is set again for its successor, so a wait that
    // watched only the first load would return too early here.
    EXPECT_TRUE(h.store->state().refreshID);
    EXPECT_FALSE(wait.isFinished());
    h.loop.advance(1s);
    EXPECT_FALSE(h.store->state().refreshID);
    h.loop.finish(wait);
    EXPECT_EQ(h.loads, 2);
}

}  // namespace app_session_test
}  // namespace
}  // namespace velthor::app::root
