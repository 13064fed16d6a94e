/*
 * Tests deadline races mostly in virtual time: a test spawns a race on the loop, lets it reach its
 * sleeps, then advances the clock by hand and checks which side ended it. The operation and the
 * deadline sleep on the same clock, so a step such as advance(5s) settles the winner without a
 * real wait. Outcomes are told apart by exception type, the probe's events show how far the
 * operation got, and the sleeper count shows whether the losing sleep has left the clock. The last
 * test also runs on a kernel clock with its own io_context.
 */
#include "platform/async/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/actor.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/testing/raised_exceptions.hpp"

namespace velthor::platform::async {
namespace {

using namespace std::chrono_literals;

// Derives from std::runtime_error and not from AsyncError, so an expectation of this type cannot
// be met by a failure of the runtime itself.
struct DeadlineRefused : std::runtime_error {
    DeadlineRefused() : std::runtime_error("refused") {}
};

// An operation that records what happened to it.
struct Probe {
    Clock& clock;
    std::vector<std::string> events;

    // The body of an awaitable runs when it is first awaited, so "started" is recorded then and
    // not when the call is made: an empty event list proves that the operation was never begun.
    // The cancellation is rethrown so that the race still sees it as a failure.
    asio::awaitable<int> succeedAfter(Clock::Duration delay, int value) {
        events.push_back("started");
        try {
            co_await clock.sleepFor(delay);
        } catch (const TaskCancelled&) {
            events.push_back("cancelled");
            throw;
        }
        events.push_back("finished");
        co_return value;
    }
    // Leaves events alone, so it can share the probe with a succeedAfter in the same test.
    asio::awaitable<int> failAfter(Clock::Duration delay) {
        co_await clock.sleepFor(delay);
        throw DeadlineRefused();
    }
};

class DeadlineTest : public ::testing::Test {
protected:
    // Declared first because clock and probe are initialised from it, and members are built in
    // declaration order.
    TestLoop loop;
    ManualClock& clock = loop.clock();
    Probe probe{loop.clock(), {}};

    // Reads the clock at the call and gives a fixed point: after in(5s) and an advance of 1 s, 4 s
    // remain.
    Clock::TimePoint in(Clock::Duration d) { return clock.now() + d; }
};

TEST_F(DeadlineTest, APassedDeadlineFailsAtOnceWithoutStartingTheOperation) {
    bool called = false;
    // A deadline equal to now() counts as passed, as the check is now() >= deadline.
    EXPECT_THROW(loop.run(withDeadline(clock, clock.now(), [&] {
                     called = true;
                     return probe.succeedAfter(1s, 1);
                 })),
                 DeadlineExceeded);
    // The awaitable is created here but dropped unawaited, so its body records nothing. The 0s
    // timeout below becomes now() + 0 and meets the same check.
    EXPECT_THROW(loop.run(withDeadline(clock, in(-1s), probe.succeedAfter(1s, 1))), DeadlineExceeded);
    EXPECT_THROW(loop.run(withTimeout(clock, 0s, probe.succeedAfter(1s, 1))), DeadlineExceeded);
    EXPECT_FALSE(called);
    EXPECT_TRUE(probe.events.empty());
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(DeadlineTest, TheOperationWinsWithItsValueOrItsEarlyFailure) {
    auto success = spawn(loop.executor(), withDeadline(clock, in(5s), probe.succeedAfter(2s, 7)));
    auto failure = spawn(loop.executor(), withDeadline(clock, in(5s), probe.failAfter(1s)));
    loop.runUntilIdle();
    loop.advance(1s);
    ASSERT_TRUE(failure.isFinished());  // at 1 s, not at the deadline
    EXPECT_THROW(loop.run(failure.value()), DeadlineRefused);
    loop.advance(1s);
    ASSERT_TRUE(success.isFinished());
    EXPECT_EQ(loop.run(success.value()), 7);
    EXPECT_EQ(clock.sleeperCount(), 0u);  // both deadline sleeps were cancelled
}

TEST_F(DeadlineTest, TheDeadlineWinsAndTheOperationIsCancelled) {
    auto race = spawn(loop.executor(), withDeadline(clock, in(5s), probe.succeedAfter(10s, 1)));
    loop.runUntilIdle();
    // At 5 s the deadline is due while the operation's sleep has 5 s left, so the operation can
    // only end by being cancelled.
    loop.advance(5s);
    ASSERT_TRUE(race.isFinished());
    EXPECT_THROW(loop.run(race.value()), DeadlineExceeded);
    EXPECT_EQ(probe.events, (std::vector<std::string>{"started", "cancelled"}));
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(DeadlineTest, AnOperationThatIgnoresCancellationIsAwaitedAndItsValueDropped) {
    // Held by the test, so the operation stays suspended until the resume below; a plain
    // continuation does not react to the race's cancellation.
    Continuation<int> late;
    bool operationEnded = false;
    auto race = spawn(loop.executor(), withDeadline(clock, in(5s), [&]() -> asio::awaitable<int> {
        int v = co_await withContinuation<int>([&](Continuation<int> c) { late = c; });
        operationEnded = true;
        co_return v;
    }));
    loop.runUntilIdle();
    loop.advance(5s);
    EXPECT_FALSE(race.isFinished());  // waits for the operation to end
    loop.advance(3s);
    EXPECT_FALSE(race.isFinished());
    late.resume(99);
    loop.runUntilIdle();
    // The late 99 did reach the operation, yet the race still reports the deadline.
    EXPECT_TRUE(operationEnded);
    ASSERT_TRUE(race.isFinished());
    EXPECT_THROW(loop.run(race.value()), DeadlineExceeded);
}

TEST_F(DeadlineTest, CancellingTheCallerCancelsAndAwaitsBothChildren) {
    auto race = spawn(loop.executor(), withDeadline(clock, in(5s), probe.succeedAfter(10s, 1)));
    // At 1 s neither the 5 s nor the 10 s sleep is due, so what ends the race is the cancel.
    loop.advance(1s);
    race.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(race.isFinished());
    EXPECT_THROW(loop.run(race.value()), TaskCancelled);
    EXPECT_EQ(probe.events, (std::vector<std::string>{"started", "cancelled"}));
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

// Called from an actor, the race does not hold the actor's strand: the actor's
// other calls run while the operation waits.
TEST_F(DeadlineTest, TheOperationIsNotBoundToTheCallersActor) {
    Actor actor(loop.executor());
    // Starts as true so that the check below also fails if the operation never runs.
    bool operationOnActor = true;
    auto call = spawn(loop.executor(), actor.onActor([&]() -> asio::awaitable<int> {
        co_return co_await withDeadline(clock, in(5s), [&]() -> asio::awaitable<int> {
            operationOnActor = actor.isCurrent();
            co_await clock.sleepFor(1s);
            co_return 3;
        });
    }));
    loop.runUntilIdle();
    // Virtual time stands still here, so the operation is still in its 1 s sleep while the actor
    // answers another call.
    EXPECT_TRUE(loop.run(actor.isolated([&] { return actor.isCurrent(); })));
    loop.advance(1s);
    EXPECT_FALSE(operationOnActor);
    EXPECT_EQ(loop.run(call.value()), 3);
}

TEST_F(DeadlineTest, VoidOperationsAndTimeouts) {
    bool done = false;
    auto ok = spawn(loop.executor(), withTimeout(clock, 3s, [&]() -> asio::awaitable<void> {
        co_await clock.sleepFor(1s);
        done = true;
    }));
    // withTimeout is no coroutine and adds the timeout when called, so both deadlines are set at 3
    // s before either task runs. This operation would need 4 s.
    auto late = spawn(loop.executor(), withTimeout(clock, 3s, clock.sleepFor(4s)));
    loop.runUntilIdle();
    loop.advance(3s);
    EXPECT_TRUE(done);
    EXPECT_NO_THROW(loop.run(ok.value()));
    EXPECT_THROW(loop.run(late.value()), DeadlineExceeded);
}

// The usual race: the operation ends first and the deadline's sleep is cancelled.
// On both kinds of clock that raises no exception at all, while a plain sleep
// cancelled the same way still ends in TaskCancelled for the code awaiting it.
TEST_F(DeadlineTest, AnOperationThatWinsRaisesNoException) {
    // Counts by difference, so exceptions raised before the step do not matter.
    const auto raisedBy = [](auto&& step) {
        const auto before = platform::testing::raisedExceptions();
        step();
        return platform::testing::raisedExceptions() - before;
    };

    // Virtual time: the operation sleeps 1 s under a 5 s deadline.
    auto race = spawn(loop.executor(), withDeadline(clock, in(5s), probe.succeedAfter(1s, 7)));
    auto plainSleep = spawn(loop.executor(), clock.sleepFor(10s));
    loop.runUntilIdle();
    EXPECT_EQ(raisedBy([&] { loop.advance(1s); }), 0u);
    ASSERT_TRUE(race.isFinished());
    EXPECT_EQ(race.result(), 7);
    EXPECT_EQ(clock.sleeperCount(), 1u);  // the plain sleep; the deadline's left
    EXPECT_GT(raisedBy([&] {
                  plainSleep.cancel();
                  loop.runUntilIdle();
              }),
              0u);
    EXPECT_THROW(plainSleep.result(), TaskCancelled);

    // A kernel clock: operations that end at once under a distant deadline.
    asio::io_context context;
    ContinuousClock continuous;
    auto value = spawn(context.get_executor(),
                       withTimeout(continuous, 1h, []() -> asio::awaitable<int> { co_return 3; }));
    auto done = spawn(context.get_executor(),
                      withTimeout(continuous, 1h, []() -> asio::awaitable<void> { co_return; }));
    // A race awaits its loser before it returns, so both tasks can finish promptly only if their
    // one hour sleeps are cancelled.
    EXPECT_EQ(raisedBy([&] { context.run(); }), 0u);
    EXPECT_EQ(value.result(), 3);
    EXPECT_NO_THROW(done.result());
    EXPECT_EQ(continuous.queuedSleepers(context), 0u);
}

}  // namespace
}  // namespace velthor::platform::async
