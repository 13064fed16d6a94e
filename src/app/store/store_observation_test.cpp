/*
 * Exercises stores through a ticker feature and a small parent/child pair, on a test loop that
 * each test advances by hand. Actions sent directly are handled before send returns, so the tests
 * can assert on the next line; what an effect sends shows up after the loop has advanced or
 * through the test store's receive. The last test turns the checking around: it provokes the test
 * store's own failures and counts the issues they report.
 */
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

// An observer is told only when its selected value changes: equal writes and
// changes of other fields tell nobody. It may send (queued after the current
// action); a dropped subscription tells nothing more. A scoped store reads,
// sends and observes through its parent.
TEST(StoreObservationTest, SelectorsNotifyOnlyOnChange) {
    TestLoop loop;
    Store<State, Action> store(loop.executor(), State{}, feature(), withClock(loop));
    std::vector<bool> evenChanges;
    // The selector is read once at registration, so the observation starts from true (loaded is 0)
    // without a callback. Loaded 2, 3 and 4 then select true, false and true, which makes one call
    // with false and, later, one with true.
    auto even = store.observe([](const State& s) { return s.loaded % 2 == 0; },
                              [&](bool value) { evenChanges.push_back(value); });
    std::vector<int> loadedChanges;
    auto loaded = store.observe([](const State& s) { return s.loaded; }, [&](int value) {
        loadedChanges.push_back(value);
        if (value == 3) {
            // The store is still handling Loaded{3} here, so this Log is queued and handled before
            // the outer send returns. The second Loaded{3} selects an equal value and adds no
            // second entry.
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

    // Ends this observation alone; `even` stays registered and still hears of the change from 3 to
    // 4.
    loaded.reset();
    store.send(Loaded{4});
    EXPECT_EQ(loadedChanges, (std::vector<int>{2, 3}));
    EXPECT_EQ(evenChanges, (std::vector<bool>{false, true}));

    // A scoped view of the log, whose child action is a text.
    auto logView = store.scope<std::vector<std::string>, std::string>(
        [](const State& s) -> const std::vector<std::string>& { return s.log; },
        [](std::string text) { return Action(Log{std::move(text), {}}); });
    // The log already has one entry when the view is observed, so the observation starts from size
    // 1 and the child's send brings the call with 2.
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
        // The predicate is false at first, so the waiter suspends and the predicate is checked
        // again after each handled action.
        co_await store.waitUntil([](const State& s) { return s.loaded == 7; });
        done = true;
    });
    store.send(Load{});
    // Load's result is not there after 4 s; the fifth second both delivers it and lets the waiter
    // finish.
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
// Has a single member, as CaseOf with a member pointer needs: extract points at `action`, and
// embed builds ChildCase{child} by aggregate initialization.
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
                // echo is false in the answer, so handling it starts no further effect; with true
                // the child would keep sending to itself.
                send(ChildAction{100, false});
                co_return;
            });
        }
        return Effect<ChildAction>::none();
    };
    Reducer<Parent, ParentAction> root = [](Parent& state, const ParentAction& action) -> Effect<ParentAction> {
        // Binding actions leave `seen` alone. For a ChildCase the count is the one the child
        // reducer has just written, so root has to come after scope in combine.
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
    // Count goes from 0 to 2 and root records that 2. The effect's ChildAction{100, false} is
    // mapped through embed and must therefore be received as ChildCase{{100, false}}, taking count
    // to 102 and `seen` to {2, 102}.
    store.send(ChildCase{{2, true}}, [](Parent& p) {
        p.child.count = 2;
        p.seen = {2};
    });
    store.receive(ChildCase{{100, false}}, [](Parent& p) {
        p.child.count = 102;
        p.seen = {2, 102};
    });
    // Each set() allocates its own value, so equality rests on the field's key and on comparing
    // the values, not the pointers.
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
        // The waiting action is Loaded{7}, not Tick. The state expectation is right on purpose, so
        // that only the action mismatch is reported.
        store.receive(Tick{}, [](State& s) { s.loaded = 7; });
    }
    {
        TestStore<State, Action> store(loop, State{}, feature());
        store.send(Load{});
        store.advance(5s);
        issues.expect("Must handle 1 received action(s) before sending an action*");
        // The expected state includes loaded = 7 because the store has already applied the action
        // that the test has not yet received; Tick adds the one tick.
        store.send(Tick{}, [](State& s) {
            s.loaded = 7;
            s.ticks = 1;
        });
        // Set up just before the block closes, because the store's destruction is what still has
        // to report the action left over.
        issues.expect("The store received 1 unexpected action(s): (not printable)");
    }
    {
        TestStore<State, Action> store(loop, State{}, feature());
        store.send(Load{});
        // The loop has not advanced since Load, so its effect is still running: receive finds
        // nothing, and finish() then reports that effect and cancels it.
        issues.expect("Expected to receive (not printable), but received none");
        store.receive(Loaded{7});
        issues.expect("1 effect(s) still running at the end of the test");
        store.finish();
        EXPECT_EQ(store.store().runningEffects(), 0u) << "cancelled by finish()";
    }
    // One issue each from the first two blocks and two each from the last two make 6; an extra or
    // a missing report changes the sum.
    EXPECT_EQ(issues.reported().size(), 6u) << ::testing::PrintToString(issues.reported());
}

}  // namespace
}  // namespace velthor::app::store
