#include "app/store/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/store/reducer.hpp"
#include "app/store/test_store.hpp"
#include "app/store/testing/issue_capture.hpp"
#include "app/store/testing/ticker_feature.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::app::store {
namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;
using platform::async::TestLoop;
using namespace test_feature;

// Starting the ticker twice: with cancel-in-flight the second replaces the first
// (one tick a second); without it both run (two ticks). The test store asserts
// the first case exactly: one tick after 1 s, nothing more, nothing left running.
TEST(StoreEffectsTest, CancelInFlightReplacesTheTicker) {
    testing::IssueCapture issues;
    TestLoop loop;
    {
        TestStore<State, Action> store(loop, State{}, feature());
        store.send(StartTicker{});
        store.send(StartTicker{});
        store.advance(1s);
        store.receive(Tick{}, [](State& s) { s.ticks = 1; });
        store.send(StopTicker{});
        store.finish();
    }

    struct Case {
        bool cancelInFlight;
        int ticksAfterOneSecond;
    };
    for (const Case& c : {Case{true, 1}, Case{false, 2}}) {
        Store<State, Action> store(loop.executor(), State{}, feature(), withClock(loop));
        store.send(StartTicker{c.cancelInFlight});
        store.send(StartTicker{c.cancelInFlight});
        loop.advance(1s);
        EXPECT_EQ(store.state().ticks, c.ticksAfterOneSecond) << c.cancelInFlight;
        store.send(StopTicker{});
        loop.runUntilIdle();
        EXPECT_EQ(store.runningEffects(), 0u);
    }
}

// A store running one effect (Remote) whose Send the test holds.
class RemoteEffectTest : public ::testing::Test {
protected:
    void SetUp() override {
        store.send(Remote{});
        loop.runUntilIdle();
        ASSERT_TRUE(remote->send.has_value());
        send.emplace(*remote->send);
    }

    TestLoop loop;
    std::shared_ptr<RemoteSlot> remote = std::make_shared<RemoteSlot>();
    Store<State, Action> store{loop.executor(), State{}, feature(remote), withClock(loop)};
    std::optional<Send<Action>> send;
};

// After cancel(id) an effect's Send drops every action: one sent from another
// thread and still queued when the cancel came, and one sent afterwards. Before
// the cancel, the same path delivers.
TEST_F(RemoteEffectTest, SendsOfACancelledEffectAreDroppedEvenWhenQueuedBefore) {

    std::thread([&] { (*send)(Loaded{1}); }).join();  // queued on the store's strand
    loop.runUntilIdle();
    EXPECT_EQ(store.state().loaded, 1);

    std::thread([&] { (*send)(Loaded{2}); }).join();  // queued ...
    store.send(StopTicker{});                      // ... then cancelled
    EXPECT_TRUE(send->isCancelled());
    loop.runUntilIdle();
    EXPECT_EQ(store.state().loaded, 1);

    (*send)(Loaded{3});  // after the cancel, from this thread
    std::thread([&] { (*send)(Loaded{4}); }).join();
    loop.runUntilIdle();
    EXPECT_EQ(store.state().loaded, 1);
}

// Sends from many threads at once all arrive, each handled on the store's
// strand; a Send kept past the end of its effect reports an issue.
TEST_F(RemoteEffectTest, SendsFromOtherThreadsAndAfterTheEnd) {
    testing::IssueCapture issues;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                (*send)(Tick{});
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    loop.runUntilIdle();
    EXPECT_EQ(store.state().ticks, 200);

    loop.advance(1h);  // the effect ends
    EXPECT_EQ(store.runningEffects(), 0u);
    issues.expect("An action was sent by an effect that has already ended; it was dropped");
    (*send)(Tick{});
    loop.runUntilIdle();
    EXPECT_EQ(store.state().ticks, 200);
}

// A StoreTask ends when the effects of its action have ended, and by then the
// actions they sent have been handled. Cancelling the waiter (or the task)
// cancels the effects: their actions never arrive.
TEST(StoreEffectsTest, StoreTaskAwaitsItsEffectsAndCancelsThem) {
    TestLoop loop;
    Store<State, Action> store(loop.executor(), State{}, feature(), withClock(loop));
    EXPECT_FALSE(store.send(Tick{})) << "no effect: an empty task";

    StoreTask task = store.send(Load{});
    ASSERT_TRUE(task);
    int seenWhenDone = -1;
    auto waiter = platform::async::spawn(loop.executor(), [&]() -> asio::awaitable<void> {
        co_await task.finish();
        seenWhenDone = store.state().loaded;
    });
    loop.advance(4s);
    EXPECT_FALSE(waiter.isFinished());
    loop.advance(1s);
    ASSERT_TRUE(waiter.isFinished());
    EXPECT_EQ(seenWhenDone, 7);
    EXPECT_TRUE(task.isFinished());

    State reset;
    struct Case {
        const char* name;
        bool cancelWaiter;
    };
    for (const Case& c : {Case{"waiter cancelled", true}, Case{"task cancelled", false}}) {
        Store<State, Action> other(loop.executor(), reset, feature(), withClock(loop));
        StoreTask load = other.send(Load{});
        auto wait = platform::async::spawn(loop.executor(), [&]() -> asio::awaitable<void> { co_await load.finish(); });
        loop.advance(1s);
        if (c.cancelWaiter) {
            wait.cancel();
        } else {
            load.cancel();
        }
        loop.advance(10s);
        EXPECT_TRUE(wait.isFinished()) << c.name;
        EXPECT_EQ(other.state().loaded, 0) << c.name;
        EXPECT_EQ(other.runningEffects(), 0u) << c.name;
        EXPECT_TRUE(load.isFinished()) << c.name;
    }
}

// Effect sends are handled in FIFO order within one send(): an action queued by
// an earlier one comes after the sends already queued. Run bodies start after
// the reducer has returned, never inside send().
TEST(StoreEffectsTest, SendsAreHandledInFifoOrderAndRunsStartLater) {
    TestLoop loop;
    Store<State, Action> store(loop.executor(), State{}, feature(), withClock(loop));
    store.send(Log{"a", {"b", "c"}});
    EXPECT_EQ(store.state().log, (std::vector<std::string>{"a", "b", "c"}));

    bool started = false;
    Reducer<State, Action> chained = [&started](State& state, const Action& action) -> Effect<Action> {
        const auto* log = std::get_if<Log>(&action);
        if (log == nullptr) {
            return Effect<Action>::none();
        }
        state.log.push_back(log->text);
        if (log->text == "a") {
            return Effect<Action>::merge(Effect<Action>::send(Log{"b", {}}), Effect<Action>::send(Log{"c", {}}),
                                         Effect<Action>::run([&started](Send<Action>) -> asio::awaitable<void> {
                                             started = true;
                                             co_return;
                                         }));
        }
        if (log->text == "b") {
            return Effect<Action>::send(Log{"d", {}});
        }
        return Effect<Action>::none();
    };
    Store<State, Action> ordered(loop.executor(), State{}, chained, withClock(loop));
    StoreTask task = ordered.send(Log{"a", {}});
    EXPECT_EQ(ordered.state().log, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_FALSE(started);
    EXPECT_TRUE(task);
    loop.runUntilIdle();
    EXPECT_TRUE(started);
}

}  // namespace
}  // namespace velthor::app::store
