#include "VelthorApp/store/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "VelthorApp/store/reducer.hpp"
#include "VelthorApp/store/test_store.hpp"
#include "VelthorApp/store/testing/issue_capture.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::app {
namespace {

using namespace std::chrono_literals;
using platform::async::TestLoop;

// A small feature: a ticker, a loader and a few plain actions.
enum class CancelID { ticker, load };

struct StartTicker {
    bool cancelInFlight = true;
    bool operator==(const StartTicker&) const = default;
};
struct Tick {
    bool operator==(const Tick&) const = default;
};
struct StopTicker {
    bool operator==(const StopTicker&) const = default;
};
struct Load {
    bool operator==(const Load&) const = default;
};
struct Loaded {
    int value = 0;
    bool operator==(const Loaded&) const = default;
};
struct Log {
    std::string text;
    std::vector<std::string> then;  // sent, in this order, as effects
    bool operator==(const Log&) const = default;
};
struct Remote {
    bool operator==(const Remote&) const = default;
};

using Action = std::variant<StartTicker, Tick, StopTicker, Load, Loaded, Log, Remote>;

struct State {
    int ticks = 0;
    int loaded = 0;
    std::vector<std::string> log;
    bool operator==(const State&) const = default;
};

// Where the Remote effect leaves its Send, so that a test can call it from
// another thread.
struct RemoteSlot {
    std::optional<Send<Action>> send;
};

Reducer<State, Action> feature(std::shared_ptr<RemoteSlot> remote = std::make_shared<RemoteSlot>()) {
    return [remote](State& state, const Action& action) -> Effect<Action> {
        if (const auto* start = std::get_if<StartTicker>(&action)) {
            return Effect<Action>::run([](Send<Action> send, const DependencyValues& values) -> asio::awaitable<void> {
                       auto clock = values.get<ContinuousClockKey>();
                       for (;;) {
                           co_await clock->sleepFor(1s);
                           send(Tick{});
                       }
                   })
                .cancellable(CancelID::ticker, start->cancelInFlight);
        }
        if (std::holds_alternative<Tick>(action)) {
            ++state.ticks;
            return Effect<Action>::none();
        }
        if (std::holds_alternative<StopTicker>(action)) {
            return Effect<Action>::merge(Effect<Action>::cancel(CancelID::ticker), Effect<Action>::cancel(CancelID::load));
        }
        if (std::holds_alternative<Load>(action)) {
            return Effect<Action>::run([](Send<Action> send, const DependencyValues& values) -> asio::awaitable<void> {
                       co_await values.get<ContinuousClockKey>()->sleepFor(5s);
                       send(Loaded{7});
                   })
                .cancellable(CancelID::load);
        }
        if (const auto* loaded = std::get_if<Loaded>(&action)) {
            state.loaded = loaded->value;
            return Effect<Action>::none();
        }
        if (const auto* log = std::get_if<Log>(&action)) {
            state.log.push_back(log->text);
            std::vector<Effect<Action>> sends;
            for (const auto& next : log->then) {
                sends.push_back(Effect<Action>::send(Log{next, {}}));
            }
            return Effect<Action>::merge(std::move(sends));
        }
        if (std::holds_alternative<Remote>(action)) {
            return Effect<Action>::run([remote](Send<Action> send, const DependencyValues& values) -> asio::awaitable<void> {
                       remote->send = send;
                       co_await values.get<ContinuousClockKey>()->sleepFor(1h);
                   })
                .cancellable(CancelID::load);
        }
        return Effect<Action>::none();
    };
}

DependencyValues withClock(TestLoop& loop) {
    DependencyValues values(DependencyContext::test);
    values.set<ContinuousClockKey>(std::shared_ptr<platform::async::Clock>(std::shared_ptr<void>(), &loop.clock()));
    return values;
}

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

// An observer is told only when its selected value changes: equal writes and
// changes of other fields tell nobody. It may send (queued after the current
// action); a dropped subscription tells nothing more. A scoped store reads,
// sends and observes through its parent.
TEST(StoreObservationTest, SelectorsNotifyOnlyOnChange) {
    TestLoop loop;
    Store<State, Action> store(loop.executor(), State{}, feature(), withClock(loop));
    std::vector<bool> evenChanges;
    auto even = store.observe([](const State& s) { return s.loaded % 2 == 0; },
                              [&](bool value) { evenChanges.push_back(value); });
    std::vector<int> loadedChanges;
    auto loaded = store.observe([](const State& s) { return s.loaded; }, [&](int value) {
        loadedChanges.push_back(value);
        if (value == 3) {
            store.send(Log{"observed 3", {}});
        }
    });

    store.send(Loaded{0});  // equal write
    store.send(Tick{});     // another field
    EXPECT_TRUE(evenChanges.empty());
    EXPECT_TRUE(loadedChanges.empty());
    store.send(Loaded{2});  // still even
    store.send(Loaded{3});
    store.send(Loaded{3});
    EXPECT_EQ(evenChanges, (std::vector<bool>{false}));
    EXPECT_EQ(loadedChanges, (std::vector<int>{2, 3}));
    EXPECT_EQ(store.state().log, (std::vector<std::string>{"observed 3"}));

    loaded.reset();
    store.send(Loaded{4});
    EXPECT_EQ(loadedChanges, (std::vector<int>{2, 3}));
    EXPECT_EQ(evenChanges, (std::vector<bool>{false, true}));

    // A scoped view of the log, whose child action is a text.
    auto logView = store.scope<std::vector<std::string>, std::string>(
        [](const State& s) -> const std::vector<std::string>& { return s.log; },
        [](std::string text) { return Action(Log{std::move(text), {}}); });
    std::size_t sizes = 0;
    auto watch = logView.observe([](const std::vector<std::string>& log) { return log.size(); },
                                 [&](std::size_t size) { sizes = size; });
    logView.send("from the child");
    EXPECT_EQ(logView.state().back(), "from the child");
    EXPECT_EQ(sizes, 2u);
}

// waitUntil returns as soon as the predicate holds, without blocking the store.
TEST(StoreObservationTest, WaitUntilResumesWhenThePredicateHolds) {
    TestLoop loop;
    Store<State, Action> store(loop.executor(), State{}, feature(), withClock(loop));
    bool done = false;
    auto waiter = platform::async::spawn(loop.executor(), [&]() -> asio::awaitable<void> {
        co_await store.waitUntil([](const State& s) { return s.loaded == 7; });
        done = true;
    });
    store.send(Load{});
    loop.advance(4s);
    EXPECT_FALSE(done);
    loop.advance(1s);
    EXPECT_TRUE(done);
}

// Composition: the binding reducer, then the child scope, then the root handler,
// which sees the child's new state; child effects come back as parent actions.
struct Child {
    int count = 0;
    bool operator==(const Child&) const = default;
};
struct ChildAction {
    int add = 0;
    bool echo = false;
    bool operator==(const ChildAction&) const = default;
};
struct Parent {
    Child child;
    bool flag = false;
    std::vector<int> seen;
    bool operator==(const Parent&) const = default;
};
struct ChildCase {
    ChildAction action;
    bool operator==(const ChildCase&) const = default;
};
using ParentAction = std::variant<BindingAction<Parent>, ChildCase>;

TEST(StoreCompositionTest, BindingThenChildScopeThenRoot) {
    testing::IssueCapture issues;
    Reducer<Child, ChildAction> child = [](Child& state, const ChildAction& action) -> Effect<ChildAction> {
        state.count += action.add;
        if (action.echo) {
            return Effect<ChildAction>::run([](Send<ChildAction> send) -> asio::awaitable<void> {
                send(ChildAction{100, false});
                co_return;
            });
        }
        return Effect<ChildAction>::none();
    };
    Reducer<Parent, ParentAction> root = [](Parent& state, const ParentAction& action) -> Effect<ParentAction> {
        if (std::holds_alternative<ChildCase>(action)) {
            state.seen.push_back(state.child.count);
        }
        return Effect<ParentAction>::none();
    };
    auto body = combine<Parent, ParentAction>(bindingReducer<Parent, ParentAction>(),
                                              scope<ParentAction>(&Parent::child,
                                                                  CaseOf<ChildCase, &ChildCase::action>{}, child),
                                              root);
    TestLoop loop;
    TestStore<Parent, ParentAction> store(loop, Parent{}, body);
    store.send(BindingAction<Parent>::set<&Parent::flag>(true), [](Parent& p) { p.flag = true; });
    store.send(ChildCase{{2, true}}, [](Parent& p) {
        p.child.count = 2;
        p.seen = {2};
    });
    store.receive(ChildCase{{100, false}}, [](Parent& p) {
        p.child.count = 102;
        p.seen = {2, 102};
    });
    EXPECT_TRUE(BindingAction<Parent>::set<&Parent::flag>(true) == BindingAction<Parent>::set<&Parent::flag>(true));
    EXPECT_FALSE(BindingAction<Parent>::set<&Parent::flag>(true) == BindingAction<Parent>::set<&Parent::flag>(false));
    EXPECT_TRUE(BindingAction<Parent>::set<&Parent::flag>(true).sets<&Parent::flag>());
}

// The test store's own checks: each one is an issue with its text.
TEST(TestStoreTest, ReportsEveryMismatch) {
    testing::IssueCapture issues;
    TestLoop loop;
    {
        TestStore<State, Action> store(loop, State{}, feature());
        issues.expect("State after sending differs from the expectation*");
        store.send(Loaded{5});  // no expectation given, but the state changed
    }
    {
        TestStore<State, Action> store(loop, State{}, feature());
        store.send(Load{});
        store.advance(5s);
        issues.expect("Received (not printable) instead of (not printable)");
        store.receive(Tick{}, [](State& s) { s.loaded = 7; });
    }
    {
        TestStore<State, Action> store(loop, State{}, feature());
        store.send(Load{});
        store.advance(5s);
        issues.expect("Must handle 1 received action(s) before sending an action*");
        store.send(Tick{}, [](State& s) {
            s.loaded = 7;
            s.ticks = 1;
        });
        issues.expect("The store received 1 unexpected action(s): (not printable)");
    }
    {
        TestStore<State, Action> store(loop, State{}, feature());
        store.send(Load{});
        issues.expect("Expected to receive (not printable), but received none");
        store.receive(Loaded{7});
        issues.expect("1 effect(s) still running at the end of the test");
        store.finish();
        EXPECT_EQ(store.store().runningEffects(), 0u) << "cancelled by finish()";
    }
    EXPECT_EQ(issues.reported().size(), 6u) << ::testing::PrintToString(issues.reported());
}

}  // namespace
}  // namespace velthor::app
