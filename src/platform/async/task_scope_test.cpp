/*
 * Checks that task scopes forget ended children, report real failures and wait for cleanup after a
 * cancellation, then that detached tasks log a failure and respect a weak owner. The tests queue
 * coroutines first and run them afterwards with runUntilIdle() and advance(), so counters can be
 * read between spawning, suspension and end. Coroutines refer to locals of the test, which have to
 * live until the loop has finished with them.
 */
#include "platform/async/task_scope.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/detach.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/logger.hpp"

namespace velthor::platform::async {
namespace {

using namespace std::chrono_literals;

// Collects the what() text of reported errors. The handler captures this object's address, so the
// object must outlive the handler's use. It accepts errors derived from std::exception; any other
// type would escape into report(), which is noexcept.
struct Failures {
    std::vector<std::string> messages;
    TaskScope::FailureHandler handler() {
        return [this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                messages.emplace_back(failure.what());
            }
        };
    }
};

// Many short children leave nothing behind; only their real failures reach the
// handler (a cancellation is no failure), and a value is dropped.
TEST(TaskScopeTest, FinishedChildrenLeaveNoStateAndOnlyFailuresAreReported) {
    TestLoop loop;
    Failures failures;
    TaskScope scope(loop.executor(), failures.handler());
    constexpr int kChildren = 100'000;
    int ran = 0;
    for (int i = 0; i < kChildren; ++i) {
        scope.spawn([&ran, i]() -> asio::awaitable<int> {
            ++ran;
            // Matches i = 1, 10001 and so on up to 90001, which gives the 10 messages expected
            // below; the next condition picks 10 neighbours whose cancellation must stay
            // unreported.
            if (i % 10'000 == 1) {
                throw std::runtime_error("child " + std::to_string(i));
            }
            if (i % 10'000 == 2) {
                throw TaskCancelled();
            }
            co_return i;
        });
    }
    EXPECT_EQ(scope.runningCount(), static_cast<std::size_t>(kChildren));
    loop.runUntilIdle();
    EXPECT_EQ(ran, kChildren);
    EXPECT_EQ(scope.runningCount(), 0u);
    ASSERT_EQ(failures.messages.size(), 10u);
    EXPECT_EQ(failures.messages.front(), "child 1");

    // Without a handler a failure is dropped: nothing is thrown anywhere.
    TaskScope quiet(loop.executor());
    quiet.spawn([]() -> asio::awaitable<void> {
        // The co_return after the throw makes this lambda a coroutine; without it the exception
        // would leave the call itself instead of the awaitable.
        throw std::runtime_error("dropped");
        co_return;
    });
    EXPECT_NO_THROW(loop.runUntilIdle());
    EXPECT_EQ(quiet.runningCount(), 0u);
}

// cancelAll reaches children while they wait and children spawned afterwards;
// waitAll returns after the last child has ended, its cleanup included.
TEST(TaskScopeTest, CancelAllReachesRunningChildrenAndWaitAllWaitsForTheLast) {
    TestLoop loop;
    Failures failures;
    TaskScope scope(loop.executor(), failures.handler());
    std::vector<std::string> events;
    for (int seconds : {1, 3, 2}) {
        scope.spawn([&, seconds]() -> asio::awaitable<void> {
            co_await loop.clock().sleepFor(std::chrono::seconds(seconds));
            events.push_back("slept " + std::to_string(seconds));
        });
    }
    auto waiter = spawn(loop.executor(), [&]() -> asio::awaitable<void> {
        co_await scope.waitAll();
        events.push_back("all ended");
    });
    loop.runUntilIdle();
    loop.advance(2s);
    // After 2s the children sleeping 1s and 2s have ended, but the 3s one is still in the running
    // map and holds waitAll() back.
    EXPECT_FALSE(waiter.isFinished());
    loop.advance(1s);
    EXPECT_EQ(events, (std::vector<std::string>{"slept 1", "slept 2", "slept 3", "all ended"}));

    std::optional<Continuation<void>> cleanupGate;
    for (int i = 0; i < 3; ++i) {
        scope.spawn([&, i]() -> asio::awaitable<void> {
            try {
                co_await loop.clock().sleepFor(1h);
            } catch (const TaskCancelled&) {
                events.push_back("cancelled " + std::to_string(i));
            }
            if (i == 2) {  // a child whose cleanup still waits after its cancellation
                // The saved continuation keeps child 2 suspended after it has caught its
                // cancellation, until the test resumes it.
                co_await withContinuation<void>([&](Continuation<void> c) { cleanupGate = c; });
            }
        });
    }
    auto lastWaiter = spawn(loop.executor(), [&]() -> asio::awaitable<void> { co_await scope.waitAll(); });
    // Lets the children reach their sleeps before cancelAll(): cancelled unstarted, child 2 would
    // never run its body and store the gate.
    loop.runUntilIdle();
    EXPECT_EQ(scope.runningCount(), 3u);
    scope.cancelAll();
    loop.runUntilIdle();
    EXPECT_EQ(loop.clock().sleeperCount(), 0u);
    // Children 0 and 1 have ended; child 2 waits at the gate, so lastWaiter must not finish yet.
    EXPECT_EQ(scope.runningCount(), 1u);
    EXPECT_FALSE(lastWaiter.isFinished());
    ASSERT_TRUE(cleanupGate);
    cleanupGate->resume();
    loop.runUntilIdle();
    EXPECT_TRUE(lastWaiter.isFinished());
    EXPECT_EQ(scope.runningCount(), 0u);

    bool started = false;
    // The cancelled flag stays set after the earlier children have gone, so adoptChild() cancels
    // this one before the loop can start it.
    scope.spawn([&]() -> asio::awaitable<void> {
        started = true;
        co_return;
    });
    loop.runUntilIdle();
    EXPECT_FALSE(started) << "a child spawned into a cancelled scope never runs";
    EXPECT_TRUE(failures.messages.empty()) << "cancellations are no failures";
}

// Destroying a scope with children running cancels them without waiting; they end
// later on their own, and a failure after the scope has gone reaches no handler
// (whose captures died with the scope's owner). ASan watches for late touches.
TEST(TaskScopeTest, DestructionCancelsRunningChildrenSafely) {
    TestLoop loop;
    auto failures = std::make_unique<Failures>();
    std::optional<TaskScope> scope(std::in_place, loop.executor(), failures->handler());
    int ended = 0;
    for (int i = 0; i < 4; ++i) {
        scope->spawn([&]() -> asio::awaitable<void> {
            try {
                co_await loop.clock().sleepFor(1h);
            } catch (const TaskCancelled&) {
                ++ended;
                throw std::runtime_error("failed while being cancelled");
            }
        });
    }
    // The bodies must be suspended in their sleep here, or the cancellation would skip them and
    // ended would stay at 0.
    loop.runUntilIdle();
    scope.reset();
    // Freed while the four children are still to fail: a handler kept past the scope would write
    // into this destroyed object.
    failures.reset();
    EXPECT_EQ(ended, 0) << "destruction does not wait";
    loop.runUntilIdle();
    EXPECT_EQ(ended, 4);
    EXPECT_EQ(loop.clock().sleeperCount(), 0u);
}

TEST(DetachTest, ADetachedTaskRunsToItsEndAndOnlyItsFailureIsLogged) {
    TestLoop loop;
    auto sink = std::make_shared<CapturingLogSink>();
    const Logger logger(kLogCategoryCore, kLogSubsystem, sink);
    int steps = 0;
    // Each body ends after a sleep, so nothing runs before the loop does.
    auto finishing = [&]() -> asio::awaitable<int> {
        co_await loop.clock().sleepFor(1s);
        ++steps;
        co_return 7;
    };
    auto failing = [&]() -> asio::awaitable<void> {
        co_await loop.clock().sleepFor(2s);
        ++steps;
        throw std::runtime_error("SECRET request bytes");
    };
    auto cancelled = [&]() -> asio::awaitable<void> {
        co_await loop.clock().sleepFor(3s);
        ++steps;
        throw TaskCancelled();
    };
    auto aborted = [&]() -> asio::awaitable<void> {
        co_await loop.clock().sleepFor(4s);
        ++steps;
        throw boost::system::system_error(asio::error::operation_aborted);
    };
    detach(loop.executor(), logger, "finishing step", finishing);
    // Passed as an awaitable already created, while the others are passed as callables, so both
    // forms are covered. The coroutine reaches its captures through the lambda object, which must
    // outlive it.
    detach(loop.executor(), logger, "failing step", failing());
    detach(loop.executor(), logger, "cancelled step", cancelled);
    detach(loop.executor(), logger, "aborted step", aborted);
    EXPECT_EQ(steps, 0);
    loop.runUntilIdle();
    loop.advance(5s);
    EXPECT_EQ(steps, 4);
    // The whole log is compared: the line names the exception's type and not its message, and the
    // finished, cancelled and aborted tasks add none.
    const std::vector<CapturingLogSink::Line> expected = {
        {LogLevel::error, "me.qlx.velthor", "core", "failing step: unexpected std::runtime_error"}};
    EXPECT_EQ(sink->lines(), expected);
}

TEST(DetachTest, ADetachedWeakBodyNeverStartsForAGoneOwner) {
    TestLoop loop;
    auto sink = std::make_shared<CapturingLogSink>();
    const Logger logger(kLogCategoryCore, kLogSubsystem, sink);
    auto owner = std::make_shared<int>(1);
    int ran = 0;
    auto body = [&ran](std::weak_ptr<int> weak) -> asio::awaitable<void> {
        if (weak.lock()) ++ran;
        co_return;
    };
    detachWeak(loop.executor(), logger, "kept", std::weak_ptr<int>(owner), body);
    loop.runUntilIdle();
    detachWeak(loop.executor(), logger, "gone", std::weak_ptr<int>(owner), body);
    // Releases the sole shared_ptr after the task is queued but before the loop runs it, so the
    // second weak pointer has expired and ran stays at 1.
    owner.reset();
    loop.runUntilIdle();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(sink->lines().empty());
}

}  // namespace
}  // namespace velthor::platform::async
