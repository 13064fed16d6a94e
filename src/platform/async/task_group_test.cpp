/*
 * Checks task groups on a test loop whose clock the tests move with advance(). Parent tasks own
 * the groups; runUntilIdle() first lets parents and children reach their sleeps, then the test
 * advances the clock or cancels, and finally reads the outcomes. Clocks and result vectors live in
 * the test bodies and are captured by reference, so they must outlast the coroutines using them.
 */
#include "platform/async/task_group.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::platform::async {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, NextAnswersInCompletionOrderThenNone) {
    TestLoop loop;
    auto& clock = loop.clock();
    std::vector<int> order;
    auto collector = spawn(loop.executor(), [&]() -> asio::awaitable<void> {
        TaskGroup<int> group(co_await asio::this_coro::executor);
        // Spawned as 3, 1, 2 so that spawn order differs from the expected result; the deadlines
        // alone should produce 1, 2, 3.
        group.spawn(valueAfter(clock, 3s, 3));
        group.spawn(valueAfter(clock, 1s, 1));
        group.spawn(valueAfter(clock, 2s, 2));
        // The condition tests whether the optional holds a value, not the int itself, so the loop
        // ends when no child is left rather than on a zero.
        while (auto value = co_await group.next()) {
            order.push_back(*value);
        }
    });
    loop.runUntilIdle();
    loop.advance(3s);
    ASSERT_TRUE(collector.isFinished());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TaskGroupTest, AChildsErrorComesOutOfNextAndMoveOnlyValuesWork) {
    TestLoop loop;
    auto& clock = loop.clock();
    auto task = spawn(loop.executor(), [&]() -> asio::awaitable<int> {
        TaskGroup<std::unique_ptr<int>> group(co_await asio::this_coro::executor);
        group.spawn([&]() -> asio::awaitable<std::unique_ptr<int>> {
            co_await clock.sleepFor(1s);
            throw std::out_of_range("child");
        });
        group.spawn([&]() -> asio::awaitable<std::unique_ptr<int>> {
            co_await clock.sleepFor(2s);
            co_return std::make_unique<int>(11);
        });
        int seen = 0;
        try {
            // next() rethrows the child's failure without cancelling the group, so the second
            // child keeps sleeping and can still deliver.
            co_await group.next();
        } catch (const std::out_of_range&) {
            seen += 100;
        }
        auto value = co_await group.next();
        // The first star opens the optional, the second the unique_ptr: 100 from the caught error
        // plus 11 gives the 111 expected below.
        seen += **value;
        co_return seen;
    });
    loop.runUntilIdle();
    loop.advance(2s);
    EXPECT_EQ(loop.run(task.value()), 111);
}

// Each child records how it ended.
struct Children {
    std::vector<std::string> ends;
    // The name is taken by value because the body starts after the call has returned, when a
    // temporary string argument would be gone. Catching TaskCancelled lets a cancelled child end
    // normally.
    asio::awaitable<void> sleeper(Clock& clock, std::string name) {
        try {
            co_await clock.sleepFor(10s);
            ends.push_back(name + " slept");
        } catch (const TaskCancelled&) {
            ends.push_back(name + " cancelled");
        }
    }
};

TEST(TaskGroupTest, CancellationReachesEveryChildAndWaitAllSeesThemEnd) {
    TestLoop loop;
    auto& clock = loop.clock();
    Children children;
    bool lateChildRan = false;
    TaskGroup<void>* groupSeen = nullptr;
    auto parent = spawn(loop.executor(), [&]() -> asio::awaitable<int> {
        TaskGroup<void> group(co_await asio::this_coro::executor);
        groupSeen = &group;
        group.spawn(children.sleeper(clock, "a"));
        group.spawn(children.sleeper(clock, "b"));
        group.spawn(children.sleeper(clock, "c"));
        co_await group.waitAll();  // the parent's cancellation cancels the group
        group.spawn([&]() -> asio::awaitable<void> {  // a cancelled group starts it cancelled
            lateChildRan = true;
            co_return;
        });
        // The late child is cancelled on spawning, yet it sits in the running map until it ends,
        // so it still has to be waited for.
        co_await group.waitAll();
        co_return static_cast<int>(group.runningCount());
    });
    loop.runUntilIdle();
    // Three sleepers mean that each child is inside its try block. One cancelled before it started
    // would skip its body and record nothing.
    EXPECT_EQ(clock.sleeperCount(), 3u);
    parent.cancel();
    loop.runUntilIdle();

    ASSERT_TRUE(parent.isFinished());
    EXPECT_EQ(loop.run(parent.value()), 0);  // waitAll returned normally
    std::sort(children.ends.begin(), children.ends.end());
    EXPECT_EQ(children.ends, (std::vector<std::string>{"a cancelled", "b cancelled", "c cancelled"}));
    EXPECT_FALSE(lateChildRan);
    EXPECT_EQ(clock.sleeperCount(), 0u);
    EXPECT_NE(groupSeen, nullptr);
}

TEST(TaskGroupTest, CancelAllAndAParentCancelledInNext) {
    TestLoop loop;
    auto& clock = loop.clock();
    Children children;
    auto viaCancelAll = spawn(loop.executor(), [&]() -> asio::awaitable<void> {
        TaskGroup<void> group(co_await asio::this_coro::executor);
        group.spawn(children.sleeper(clock, "x"));
        group.spawn(children.sleeper(clock, "y"));
        co_await clock.sleepFor(1s);
        group.cancelAll();
        EXPECT_TRUE(group.isCancelled());
        // Answers true for x and y, since their sleepers swallow the cancellation, then false once
        // none is left.
        while (co_await group.next()) {
        }
    });
    auto viaParent = spawn(loop.executor(), [&]() -> asio::awaitable<void> {
        TaskGroup<void> group(co_await asio::this_coro::executor);
        group.spawn(children.sleeper(clock, "z"));
        co_await group.next();
    });
    loop.runUntilIdle();
    viaParent.cancel();
    loop.advance(1s);

    ASSERT_TRUE(viaCancelAll.isFinished());
    ASSERT_TRUE(viaParent.isFinished());
    EXPECT_THROW(loop.run(viaParent.value()), TaskCancelled);
    std::sort(children.ends.begin(), children.ends.end());
    EXPECT_EQ(children.ends, (std::vector<std::string>{"x cancelled", "y cancelled", "z cancelled"}));
}

}  // namespace
}  // namespace velthor::platform::async
