#include "platform/async/continuation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/async/task.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::platform::async {
namespace {

struct Refused : std::runtime_error {
    Refused() : std::runtime_error("refused") {}
};

// A task parked on a continuation that the test keeps.
struct Parked {
    Continuation<int> continuation;
    int onCancelCalls = 0;
};

TEST(ContinuationTest, ResumesOnceAndIgnoresTheSecondResume) {
    TestLoop loop;
    Parked parked;
    auto task = spawn(loop.executor(), [&]() -> asio::awaitable<int> {
        co_return co_await withContinuation<int>([&](Continuation<int> c) { parked.continuation = c; });
    });
    loop.runUntilIdle();
    ASSERT_TRUE(parked.continuation);
    EXPECT_FALSE(parked.continuation.isResumed());

    EXPECT_TRUE(parked.continuation.resume(1));
    EXPECT_FALSE(parked.continuation.resume(2));
    EXPECT_FALSE(parked.continuation.resumeThrowing(std::make_exception_ptr(Refused())));
    EXPECT_TRUE(parked.continuation.isResumed());
    EXPECT_FALSE(task.isFinished());  // resumption is posted, never run inside resume()
    loop.runUntilIdle();
    EXPECT_EQ(loop.run(task.value()), 1);
}

TEST(ContinuationTest, ErrorsReachTheWaiter) {
    TestLoop loop;
    // Resumed with an error.
    EXPECT_THROW(loop.run(withContinuation<int>([](Continuation<int> c) {
                     c.resumeThrowing(std::make_exception_ptr(Refused()));
                 })),
                 Refused);
    // The body itself fails.
    EXPECT_THROW(loop.run(withContinuation<void>([](Continuation<void>) { throw Refused(); })), Refused);
    // Every handle dropped unresumed: the waiter does not hang.
    EXPECT_THROW(loop.run(withContinuation<int>([](Continuation<int>) {})), ContinuationAbandoned);
}

TEST(ContinuationTest, ResumeFromAnotherThreadContinuesOnTheWaitersExecutor) {
    TestLoop loop;
    Parked parked;
    std::thread::id ranOn;
    auto task = spawn(loop.executor(), [&]() -> asio::awaitable<int> {
        int v = co_await withContinuation<int>([&](Continuation<int> c) { parked.continuation = c; });
        ranOn = std::this_thread::get_id();
        co_return v;
    });
    loop.runUntilIdle();
    std::thread([&] { parked.continuation.resume(7); }).join();
    loop.runUntilIdle();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(loop.run(task.value()), 7);
}

// What the waiter's cancellation does, per variant.
TEST(ContinuationTest, CancellationOfTheWaiterFollowsTheVariant) {
    TestLoop loop;

    // Plain: keeps waiting; the value still arrives.
    Parked plain;
    auto ignoring = spawn(loop.executor(), [&]() -> asio::awaitable<int> {
        co_return co_await withContinuation<int>([&](Continuation<int> c) { plain.continuation = c; });
    });
    // With onCancel: the owner is told once and decides (here: fails it).
    Parked forwarded;
    auto forwarding = spawn(loop.executor(), [&]() -> asio::awaitable<int> {
        co_return co_await withContinuation<int>([&](Continuation<int> c) { forwarded.continuation = c; },
                                                 [&] { ++forwarded.onCancelCalls; });
    });
    // Cancellable: fails at once; the owner's later resume is refused.
    Parked failing;
    auto cancellable = spawn(loop.executor(), [&]() -> asio::awaitable<int> {
        co_return co_await withCancellableContinuation<int>(
            [&](Continuation<int> c) { failing.continuation = c; }, [&] { ++failing.onCancelCalls; });
    });
    loop.runUntilIdle();

    ignoring.cancel();
    forwarding.cancel();
    forwarding.cancel();
    cancellable.cancel();
    loop.runUntilIdle();

    EXPECT_FALSE(ignoring.isFinished());
    EXPECT_FALSE(forwarding.isFinished());
    EXPECT_EQ(forwarded.onCancelCalls, 1);
    ASSERT_TRUE(cancellable.isFinished());
    EXPECT_EQ(failing.onCancelCalls, 1);
    EXPECT_THROW(loop.run(cancellable.value()), TaskCancelled);
    EXPECT_FALSE(failing.continuation.resume(3));

    plain.continuation.resume(4);
    forwarded.continuation.resumeThrowing(std::make_exception_ptr(TaskCancelled()));
    loop.runUntilIdle();
    EXPECT_EQ(loop.run(ignoring.value()), 4);
    EXPECT_THROW(loop.run(forwarding.value()), TaskCancelled);
}

// A task that was cancelled while it waited on something that ignores cancellation
// meets the two cancellation-aware variants afterwards.
TEST(ContinuationTest, AlreadyCancelledTaskMeetsTheCancellationAwareVariants) {
    TestLoop loop;
    Continuation<void> gate;
    bool cancellableBodyRan = false;
    bool failedAtOnce = false;
    int onCancelCalls = 0;
    auto task = spawn(loop.executor(), [&]() -> asio::awaitable<int> {
        co_await withContinuation<void>([&](Continuation<void> c) { gate = c; });
        try {
            co_await withCancellableContinuation<void>([&](Continuation<void>) { cancellableBodyRan = true; });
        } catch (const TaskCancelled&) {
            failedAtOnce = true;
        }
        // onCancel runs at once, after the body has registered the continuation.
        Continuation<int> entry;
        co_return co_await withContinuation<int>([&](Continuation<int> c) { entry = c; },
                                                 [&] {
                                                     ++onCancelCalls;
                                                     entry.resume(5);
                                                 });
    });
    loop.runUntilIdle();
    task.cancel();
    loop.runUntilIdle();
    EXPECT_FALSE(task.isFinished());  // the gate ignores the cancellation
    gate.resume();
    loop.runUntilIdle();

    EXPECT_FALSE(cancellableBodyRan);
    EXPECT_TRUE(failedAtOnce);
    EXPECT_EQ(onCancelCalls, 1);
    EXPECT_EQ(loop.run(task.value()), 5);
}

// The wait that answers its end: true when resumed, false when the task is
// cancelled (during the wait, or before it, when the body never runs); errors
// and abandonment still reach the waiter.
TEST(ContinuationTest, ACancellableWaitAnswersWhetherItWasResumed) {
    TestLoop loop;
    Continuation<void> resumed;
    Continuation<void> cancelled;
    int onCancelCalls = 0;
    auto resuming = spawn(loop.executor(), [&]() -> asio::awaitable<bool> {
        co_return co_await withCancellableWait([&](Continuation<void> c) { resumed = c; });
    });
    auto cancelling = spawn(loop.executor(), [&]() -> asio::awaitable<bool> {
        co_return co_await withCancellableWait([&](Continuation<void> c) { cancelled = c; },
                                               [&] { ++onCancelCalls; });
    });
    loop.runUntilIdle();
    resumed.resume();
    cancelling.cancel();
    cancelling.cancel();
    loop.runUntilIdle();
    EXPECT_TRUE(loop.run(resuming.value()));
    EXPECT_FALSE(loop.run(cancelling.value()));
    EXPECT_EQ(onCancelCalls, 1);
    EXPECT_FALSE(cancelled.resume());

    Continuation<void> gate;
    bool bodyRan = false;
    auto cancelledFirst = spawn(loop.executor(), [&]() -> asio::awaitable<bool> {
        co_await withContinuation<void>([&](Continuation<void> c) { gate = c; });
        co_return co_await withCancellableWait([&](Continuation<void>) { bodyRan = true; });
    });
    loop.runUntilIdle();
    cancelledFirst.cancel();
    gate.resume();
    loop.runUntilIdle();
    EXPECT_FALSE(loop.run(cancelledFirst.value()));
    EXPECT_FALSE(bodyRan);

    EXPECT_THROW(loop.run(withCancellableWait([](Continuation<void> c) {
                     c.resumeThrowing(std::make_exception_ptr(Refused()));
                 })),
                 Refused);
    EXPECT_THROW(loop.run(withCancellableWait([](Continuation<void>) {})), ContinuationAbandoned);
}

TEST(ContinuationTest, ShutdownOfTheContextDestroysSuspendedWaiters) {
    Continuation<int> survivor;
    auto counter = std::make_shared<int>(0);
    {
        asio::io_context context;
        auto task = spawn(context.get_executor(), [&survivor, counter]() -> asio::awaitable<void> {
            co_await withContinuation<int>([&](Continuation<int> c) { survivor = c; });
            ++*counter;
        });
        context.poll();
        ASSERT_TRUE(survivor);
        EXPECT_EQ(counter.use_count(), 2);  // the suspended frame holds one
    }
    // The frame went with the context (LeakSanitizer would report it otherwise) and
    // never ran on; a late resume finds nobody.
    EXPECT_EQ(counter.use_count(), 1);
    EXPECT_EQ(*counter, 0);
    EXPECT_FALSE(survivor.resume(1));
}

}  // namespace
}  // namespace velthor::platform::async
