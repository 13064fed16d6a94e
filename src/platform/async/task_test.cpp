#include "platform/async/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/actor.hpp"
#include "platform/async/deadline.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::platform::async {
namespace {

using namespace std::chrono_literals;

// The strands that tasks and actors run on, over an io_context's executor and
// over an executor that is no io_context's (a strand of a strand): handlers
// posted from four threads never overlap, each handler is told that it runs on
// its strand while the code outside is not, serialExecutor keeps a strand as it
// is, and unboundExecutor gives back the executor underneath.
TEST(TaskTest, AStrandRunsOneHandlerAtATimeAndKnowsItsOwnThread) {
    asio::io_context context;
    const asio::any_io_executor plain = context.get_executor();
    const asio::any_io_executor outer = detail::newStrand(plain);
    for (const asio::any_io_executor& base : {plain, outer}) {
        const asio::any_io_executor strand = detail::newStrand(base);
        EXPECT_FALSE(detail::runningInThisThread(strand));
        EXPECT_EQ(detail::serialExecutor(strand), strand);
        EXPECT_EQ(detail::unboundExecutor(strand), base);
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::atomic<int> unrecognised{0};
        int runs = 0;  // touched on the strand only
        for (int i = 0; i < 400; ++i) {
            asio::post(strand, [&] {
                if (inside.fetch_add(1) != 0) ++overlaps;
                if (!detail::runningInThisThread(strand)) ++unrecognised;
                ++runs;
                inside.fetch_sub(1);
            });
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back([&] { context.run(); });
        for (auto& thread : threads) thread.join();
        context.restart();
        EXPECT_EQ(runs, 400);
        EXPECT_EQ(overlaps.load(), 0);
        EXPECT_EQ(unrecognised.load(), 0);
    }
}

TEST(TaskTest, JoinersShareTheOutcomeAndOneGivingUpDoesNotCancelTheTask) {
    TestLoop loop;
    auto& clock = loop.clock();
    auto work = spawn(loop.executor(), valueAfter(clock, 10s, 42));

    // One joiner gives up after 1 s, another is cancelled, a third waits.
    auto impatient = spawn(loop.executor(), withTimeout(clock, 1s, work.value()));
    auto cancelled = spawn(loop.executor(), work.value());
    auto patient = spawn(loop.executor(), work.value());
    loop.runUntilIdle();
    cancelled.cancel();
    loop.advance(1s);

    ASSERT_TRUE(impatient.isFinished());
    EXPECT_THROW(loop.run(impatient.value()), DeadlineExceeded);
    ASSERT_TRUE(cancelled.isFinished());
    EXPECT_THROW(loop.run(cancelled.value()), TaskCancelled);
    EXPECT_FALSE(work.isCancelled());
    EXPECT_FALSE(work.isFinished());
    EXPECT_FALSE(patient.isFinished());

    loop.advance(9s);
    ASSERT_TRUE(patient.isFinished());
    EXPECT_EQ(loop.run(patient.value()), 42);
    EXPECT_EQ(loop.run(work.value()), 42);  // a late joiner gets it at once
}

TEST(TaskTest, ErrorsAreSharedByEveryJoiner) {
    TestLoop loop;
    auto failing = spawn(loop.executor(), []() -> asio::awaitable<int> {
        throw std::invalid_argument("bad");
        co_return 0;
    });
    loop.runUntilIdle();
    EXPECT_THROW(loop.run(failing.value()), std::invalid_argument);
    EXPECT_THROW(loop.run(failing.value()), std::invalid_argument);
}

TEST(TaskTest, DroppingEveryHandleDoesNotCancelTheTask) {
    TestLoop loop;
    auto done = std::make_shared<bool>(false);
    {
        auto dropped = spawn(loop.executor(), [&clock = loop.clock(), done]() -> asio::awaitable<void> {
            co_await clock.sleepFor(5s);
            *done = true;
        });
    }
    loop.runUntilIdle();
    loop.advance(5s);
    EXPECT_TRUE(*done);
}

// The spawner records the handle before the task's first step, also when both run
// on the same strand (an actor starting a task isolated to itself).
TEST(TaskTest, ATaskStartsAfterItsSpawnerHasRecordedIt) {
    TestLoop loop;
    Actor actor(loop.executor());
    std::vector<std::string> steps;
    Task<void> recorded;
    loop.run(actor.isolated([&] {
        recorded = spawn(actor.strand(), [&]() -> asio::awaitable<void> {
            steps.push_back(recorded ? "task sees its entry" : "task ran first");
            co_return;
        });
        steps.push_back("spawner recorded");
    }));
    loop.runUntilIdle();
    EXPECT_EQ(steps, (std::vector<std::string>{"spawner recorded", "task sees its entry"}));

    bool ran = false;
    auto fromOutside = spawn(loop.executor(), [&]() -> asio::awaitable<void> {
        ran = true;
        co_return;
    });
    EXPECT_FALSE(ran);
    loop.runUntilIdle();
    EXPECT_TRUE(ran);
}

TEST(TaskTest, CancelledBeforeItsFirstStepTheBodyNeverRuns) {
    TestLoop loop;
    bool ran = false;
    auto task = spawn(loop.executor(), [&]() -> asio::awaitable<int> {
        ran = true;
        co_return 1;
    });
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
    loop.runUntilIdle();
    EXPECT_FALSE(ran);
    EXPECT_THROW(loop.run(task.value()), TaskCancelled);
}

// A cancelled sleep fails with TaskCancelled, and the task may still await things
// while it cleans up.
TEST(TaskTest, CancellationEndsTheCurrentWaitAndCleanupMayStillAwait) {
    TestLoop loop;
    auto& clock = loop.clock();
    auto helper = spawn(loop.executor(), valueAfter(clock, 3s, 9));
    std::vector<std::string> steps;
    auto task = spawn(loop.executor(), [&]() -> asio::awaitable<void> {
        try {
            co_await clock.sleepFor(60s);
            steps.push_back("slept");
        } catch (const TaskCancelled&) {
            steps.push_back("cancelled");
        }
        steps.push_back(co_await isCancelled() ? "sees cancellation" : "missed cancellation");
        co_await helper.finished();  // cleanup that waits, despite the cancellation
        steps.push_back("cleanup done");
        co_await throwIfCancelled();
    });
    loop.runUntilIdle();
    task.cancel();
    loop.runUntilIdle();
    EXPECT_EQ(clock.sleeperCount(), 1u);  // only the helper's sleep is left
    EXPECT_FALSE(task.isFinished());
    loop.advance(3s);
    EXPECT_EQ(steps, (std::vector<std::string>{"cancelled", "sees cancellation", "cleanup done"}));
    EXPECT_THROW(loop.run(task.value()), TaskCancelled);
}

// The task's own token shows a cancel() at once, even while the cancellation is
// still queued behind the step that is about to run.
TEST(TaskTest, TheTasksOwnTokenSeesCancelAtOnce) {
    TestLoop loop;
    Continuation<void> gate;
    bool tokenSaw = false;
    auto task = spawn(loop.executor(), [&](CancellationToken self) -> asio::awaitable<void> {
        co_await withContinuation<void>([&](Continuation<void> c) { gate = c; });
        tokenSaw = self.isCancelled();
    });
    loop.runUntilIdle();
    gate.resume();  // queues the next step
    task.cancel();  // queues the delivery after it
    loop.runUntilIdle();
    EXPECT_TRUE(tokenSaw);
}

TEST(TaskTest, WithCancellationLetsATokenCancelAnOperation) {
    TestLoop loop;
    auto& clock = loop.clock();
    CancellationSource source;
    auto task = spawn(loop.executor(), withCancellation(source.token(), valueAfter(clock, 10s, 1)));
    loop.advance(1s);
    source.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_THROW(loop.run(task.value()), TaskCancelled);
    EXPECT_EQ(clock.sleeperCount(), 0u);

    // A token cancelled beforehand: the operation never runs.
    bool ran = false;
    EXPECT_THROW(loop.run(withCancellation(source.token(), [&]() -> asio::awaitable<void> {
                     ran = true;
                     co_return;
                 }())),
                 TaskCancelled);
    EXPECT_FALSE(ran);

    // An uncancelled token changes nothing.
    CancellationSource idle;
    auto fine = spawn(loop.executor(), withCancellation(idle.token(), valueAfter(clock, 2s, 8)));
    loop.advance(2s);
    EXPECT_EQ(loop.run(fine.value()), 8);
}

// An owner that starts a task holding it weakly, as actors do with `[weak self]`.
class Owner : public std::enable_shared_from_this<Owner> {
public:
    Owner(Clock& clock, std::shared_ptr<std::vector<std::string>> log) : clock_(clock), log_(std::move(log)) {}

    Task<void> startTicking(const asio::any_io_executor& executor) {
        return spawnWeak(executor, weak_from_this(), [](std::weak_ptr<Owner> weak) -> asio::awaitable<void> {
            Clock* clock = nullptr;
            std::shared_ptr<std::vector<std::string>> log;
            if (auto self = weak.lock()) {
                clock = &self->clock_;
                log = self->log_;
                self->ticks_ += 1;
            }
            co_await clock->sleepFor(5s);
            if (auto self = weak.lock()) {
                self->ticks_ += 1;
                log->push_back("owner touched");
            } else {
                log->push_back("owner gone");
            }
        });
    }
    int ticks() const { return ticks_; }

private:
    Clock& clock_;
    std::shared_ptr<std::vector<std::string>> log_;
    int ticks_ = 0;
};

TEST(TaskTest, ATaskThatOutlivesItsOwnerDoesNotTouchIt) {
    TestLoop loop;
    auto log = std::make_shared<std::vector<std::string>>();
    auto owner = std::make_shared<Owner>(loop.clock(), log);
    auto task = owner->startTicking(loop.executor());
    loop.runUntilIdle();
    EXPECT_EQ(owner->ticks(), 1);

    owner.reset();  // destroyed while the task sleeps; ASan reports any later touch
    loop.advance(5s);
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(*log, (std::vector<std::string>{"owner gone"}));
}

TEST(TaskTest, AWeakTaskWhoseOwnerIsAlreadyGoneNeverStarts) {
    TestLoop loop;
    auto log = std::make_shared<std::vector<std::string>>();
    auto owner = std::make_shared<Owner>(loop.clock(), log);
    auto task = owner->startTicking(loop.executor());
    owner.reset();
    loop.runUntilIdle();
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(loop.clock().sleeperCount(), 0u);
    EXPECT_TRUE(log->empty());
}

}  // namespace
}  // namespace velthor::platform::async
