#include "platform/async/clock.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/deadline.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::platform::async {
namespace {

using namespace std::chrono_literals;

struct Timeline {
    Clock& clock;
    std::vector<std::string> events;

    asio::awaitable<void> sleeper(std::string name, Clock::Duration delay) {
        co_await clock.sleepFor(delay);
        events.push_back(name + "@" + std::to_string(clock.nowSeconds() - 1'700'000'000));
    }
};

TEST(ManualClockTest, AdvanceWakesDueSleepersInDeadlineOrderAtTheirDeadlines) {
    TestLoop loop;
    Timeline timeline{loop.clock(), {}};
    for (auto [name, delay] : std::vector<std::pair<std::string, Clock::Duration>>{
             {"c", 3s}, {"a", 1s}, {"b1", 2s}, {"b2", 2s}, {"late", 9s}}) {
        (void)spawn(loop.executor(), timeline.sleeper(name, delay));
    }
    loop.runUntilIdle();
    EXPECT_EQ(loop.clock().sleeperCount(), 5u);
    EXPECT_EQ(loop.clock().nextDeadline(), loop.clock().now() + 1s);

    loop.advance(3s);
    EXPECT_EQ(timeline.events, (std::vector<std::string>{"a@1", "b1@2", "b2@2", "c@3"}));
    EXPECT_EQ(loop.clock().sleeperCount(), 1u);
    loop.advance(5s);
    EXPECT_EQ(timeline.events.size(), 4u);  // 8 s: "late" still sleeps
    EXPECT_EQ(loop.clock().now(), Clock::TimePoint(1'700'000'008s));
}

// A woken task that sleeps again within the advanced span wakes again in the same
// advance(), in order with the others.
TEST(ManualClockTest, SleepsStartedDuringAnAdvanceFireWithinIt) {
    TestLoop loop;
    auto& clock = loop.clock();
    std::vector<std::string> events;
    (void)spawn(loop.executor(), [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            co_await clock.sleepFor(1s);
            events.push_back("tick@" + std::to_string(clock.nowSeconds() - 1'700'000'000));
        }
    });
    (void)spawn(loop.executor(), [&]() -> asio::awaitable<void> {
        co_await clock.sleepFor(2500ms);
        events.push_back("other");
    });
    loop.runUntilIdle();
    loop.advance(3s);
    EXPECT_EQ(events, (std::vector<std::string>{"tick@1", "tick@2", "other", "tick@3"}));
}

TEST(ManualClockTest, SleepsEndOnCancellationAndPassedDeadlinesReturnAtOnce) {
    TestLoop loop;
    auto& clock = loop.clock();
    auto byTask = spawn(loop.executor(), clock.sleepFor(10s));
    CancellationSource source;
    auto byToken = spawn(loop.executor(), withCancellation(source.token(), clock.sleepFor(10s)));
    loop.runUntilIdle();
    EXPECT_EQ(clock.sleeperCount(), 2u);
    byTask.cancel();
    source.cancel();
    loop.runUntilIdle();
    EXPECT_EQ(clock.sleeperCount(), 0u);
    EXPECT_THROW(loop.run(byTask.value()), TaskCancelled);
    EXPECT_THROW(loop.run(byToken.value()), TaskCancelled);

    EXPECT_NO_THROW(loop.run(clock.sleepUntil(clock.now())));
    EXPECT_NO_THROW(loop.run(clock.sleepFor(-5s)));

    // A task that is already cancelled fails even a sleep that would not wait.
    auto cancelledFirst = spawn(loop.executor(), [&](CancellationToken) -> asio::awaitable<void> {
        co_await clock.sleepFor(1s);  // cancelled during this one
        co_await clock.sleepFor(0s);
    });
    loop.runUntilIdle();
    cancelledFirst.cancel();
    loop.runUntilIdle();
    EXPECT_THROW(loop.run(cancelledFirst.value()), TaskCancelled);
}

TEST(ManualClockTest, DestroyingTheClockFailsItsSleepers) {
    TestLoop loop;
    std::optional<ManualClock> clock(std::in_place);
    auto sleeper = spawn(loop.executor(), clock->sleepFor(1s));
    loop.runUntilIdle();
    clock.reset();
    loop.runUntilIdle();
    EXPECT_THROW(loop.run(sleeper.value()), ContinuationAbandoned);
}

TEST(ClockTest, WholeSecondsRoundDown) {
    EXPECT_EQ(wholeSeconds(Clock::TimePoint(1999ms)), 1);
    EXPECT_EQ(wholeSeconds(Clock::TimePoint(-1ns)), -1);
    EXPECT_EQ(wholeSeconds(Clock::TimePoint(0ns)), 0);
}

// Each reading lies between two readings of its kernel clock taken around it, at
// full precision (a coarse reference such as time() can lag a precise reading).
TEST(SystemClockTest, ReadingsComeFromTheRightKernelClocks) {
    WallClock wall;
    ContinuousClock continuous;
    UptimeClock uptime;
    const auto kernel = [](clockid_t id) {
        timespec spec{};
        EXPECT_EQ(::clock_gettime(id, &spec), 0);
        return Clock::TimePoint(std::chrono::seconds(spec.tv_sec) + std::chrono::nanoseconds(spec.tv_nsec));
    };
    const struct {
        const char* name;
        Clock& clock;
        clockid_t id;
    } cases[] = {{"wall", wall, CLOCK_REALTIME}, {"continuous", continuous, CLOCK_BOOTTIME},
                 {"uptime", uptime, CLOCK_MONOTONIC}};
    for (const auto& c : cases) {
        const auto before = kernel(c.id);
        const auto reading = c.clock.now();
        const auto after = kernel(c.id);
        EXPECT_LE(before, reading) << c.name;
        EXPECT_LE(reading, after) << c.name;
    }
    const auto before = kernel(CLOCK_REALTIME);
    const auto seconds = wall.nowSeconds();
    const auto after = kernel(CLOCK_REALTIME);
    EXPECT_GE(seconds, wholeSeconds(before));
    EXPECT_LE(seconds, wholeSeconds(after));

    // Boot time is uptime plus the time spent suspended: never behind an uptime
    // reading taken before it.
    const auto up = uptime.now();
    const auto boot = continuous.now();
    EXPECT_GE(boot, up);
}

// Real sleeps without waiting: a passed deadline returns at once, and a long
// sleep ends as soon as its task is cancelled.
TEST(SystemClockTest, SleepsReturnForPassedDeadlinesAndEndOnCancellation) {
    TestLoop loop;
    ContinuousClock continuous;
    WallClock wall;
    EXPECT_NO_THROW(loop.run(continuous.sleepUntil(continuous.now() - 1s)));
    EXPECT_NO_THROW(loop.run(wall.sleepFor(0s)));

    auto longSleep = spawn(loop.executor(), continuous.sleepFor(1h));
    loop.runUntilIdle();
    EXPECT_FALSE(longSleep.isFinished());
    longSleep.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(longSleep.isFinished());
    EXPECT_THROW(loop.run(longSleep.value()), TaskCancelled);
}

// Sleeps and continuations look up their context's timer queue and pending table,
// and the runtime keeps the last ones it found: a context made in the storage of a
// destroyed one (which went with a sleeper still queued) gets queues of its own.
TEST(SystemClockQueueTest, AContextMadeWhereADestroyedOneWasGetsItsOwnQueues) {
    ContinuousClock clock;
    std::optional<asio::io_context> context;
    const asio::io_context* first = nullptr;
    for (int round = 0; round < 3; ++round) {
        context.emplace();
        if (first == nullptr) first = &*context;
        ASSERT_EQ(&*context, first) << "the test needs the same address";
        Continuation<int> resume;
        auto task = spawn(context->get_executor(), [&]() -> asio::awaitable<int> {
            co_await clock.sleepFor(1ms);
            co_return co_await withContinuation<int>([&](Continuation<int> c) { resume = c; });
        });
        auto left = spawn(context->get_executor(), clock.sleepFor(1h));  // still queued when the context goes
        while (!resume && context->run_one() > 0) {
        }
        ASSERT_TRUE(resume) << "round " << round << ": the sleep never ended";
        EXPECT_TRUE(resume.resume(round));
        while (!task.isFinished() && context->run_one() > 0) {
        }
        ASSERT_TRUE(task.isFinished()) << "round " << round << ": the continuation never resumed the task";
        EXPECT_EQ(task.result(), round);
        EXPECT_EQ(clock.queuedSleepers(*context), 1u);
        task = {};  // the handles hold the context's strands: they go first
        left = {};
        context.reset();
    }
}

// The timer queue, on a real io_context: sleepers wake in deadline order whatever
// the moment the wake-up is handled (equal deadlines in arrival order), each at or
// after its deadline, and the queue empties.
TEST(SystemClockQueueTest, WakesInDeadlineOrderAndEqualDeadlinesInArrivalOrder) {
    asio::io_context context(1);
    ContinuousClock clock;
    const auto start = clock.now();
    std::vector<std::string> order;
    int early = 0;
    auto sleeper = [&](std::string name, Clock::Duration offset) -> asio::awaitable<void> {
        co_await clock.sleepUntil(start + offset);
        if (clock.now() < start + offset) {
            ++early;
        }
        order.push_back(name);
    };
    for (auto [name, offset] : std::vector<std::pair<std::string, Clock::Duration>>{
             {"c", 500ms}, {"a", 300ms}, {"b1", 400ms}, {"b2", 400ms}, {"b3", 400ms}}) {
        (void)spawn(context.get_executor(), sleeper(name, offset));
    }
    context.poll();
    EXPECT_EQ(clock.queuedSleepers(context), 5u);
    EXPECT_EQ(UptimeClock().queuedSleepers(context), 0u) << "one queue per kernel clock";
    context.run();  // returns once nobody sleeps: the queue keeps no work alive
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b1", "b2", "b3", "c"}));
    EXPECT_EQ(early, 0);
    EXPECT_EQ(clock.queuedSleepers(context), 0u);
}

// Cancelled sleepers leave the queue at once, the first deadline included; the
// timer is re-armed for those left, and disarmed when nobody is left.
TEST(SystemClockQueueTest, CancelledSleepersLeaveAndTheTimerIsRearmed) {
    asio::io_context context(1);
    UptimeClock clock;
    auto first = spawn(context.get_executor(), clock.sleepFor(300ms));
    auto second = spawn(context.get_executor(), clock.sleepFor(400ms));
    auto forever = spawn(context.get_executor(), clock.sleepFor(1h));
    context.poll();
    ASSERT_EQ(clock.queuedSleepers(context), 3u);
    first.cancel();
    forever.cancel();
    context.poll();
    EXPECT_EQ(clock.queuedSleepers(context), 1u);
    context.run();  // `second` wakes; nothing else keeps the context running
    ASSERT_TRUE(second.isFinished() && first.isFinished() && forever.isFinished());
    EXPECT_NO_THROW(second.result());
    EXPECT_THROW(first.result(), TaskCancelled);
    EXPECT_THROW(forever.result(), TaskCancelled);
}

// Runs `check` in a forked child with at most `descriptors` open files; the child
// exits with check()'s answer (0 for success) and writes what failed to stderr.
template <class Check>
void inChildWithDescriptorLimit(rlim_t descriptors, Check check) {
    EXPECT_EXIT(
        {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = descriptors;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                std::_Exit(100);
            }
            std::_Exit(check());
        },
        ::testing::ExitedWithCode(0), "");
}

// 10,000 sleeps and 10,000 deadline races at once with 256 descriptors: the three
// kernel clocks cost one timerfd each, so every sleep and race ends as it should
// (one timerfd per sleep used to fail most of them).
TEST(SystemClockQueueTest, ManyConcurrentSleepsAndRacesNeedOneDescriptorPerClock) {
    inChildWithDescriptorLimit(256, [] {
        constexpr int kCount = 10'000;
        asio::io_context context(1);
        WallClock wall;
        ContinuousClock continuous;
        UptimeClock uptime;
        Clock* clocks[] = {&wall, &continuous, &uptime};
        int woke = 0;
        int early = 0;
        int answered = 0;
        int timedOut = 0;
        int wrong = 0;
        for (int i = 0; i < kCount; ++i) {
            Clock& clock = *clocks[i % 3];
            const auto deadline = clock.now() + std::chrono::milliseconds(1 + i % 50);
            (void)spawn(context.get_executor(), [&clock, deadline, &woke, &early]() -> asio::awaitable<void> {
                co_await clock.sleepUntil(deadline);
                ++woke;
                if (clock.now() < deadline) {
                    ++early;
                }
            });
            // Even races answer in 1 ms against a 60 s deadline, odd ones would take
            // 60 s against a 5 ms deadline.
            const bool answers = i % 2 == 0;
            (void)spawn(context.get_executor(), [&, i, answers]() -> asio::awaitable<void> {
                try {
                    auto race = withTimeout(continuous, answers ? Clock::Duration(60s) : Clock::Duration(5ms),
                                            valueAfter(uptime, answers ? Clock::Duration(1ms) : Clock::Duration(60s), i));
                    const int value = co_await std::move(race);
                    value == i && answers ? ++answered : ++wrong;
                } catch (const DeadlineExceeded&) {
                    answers ? ++wrong : ++timedOut;
                } catch (...) {
                    ++wrong;
                }
            });
        }
        context.run();
        const bool ok = woke == kCount && early == 0 && answered == kCount / 2 && timedOut == kCount / 2 &&
                        wrong == 0 && continuous.queuedSleepers(context) == 0;
        if (!ok) {
            std::fprintf(stderr, "woke %d early %d answered %d timedOut %d wrong %d\n", woke, early, answered,
                         timedOut, wrong);
        }
        return ok ? 0 : 1;
    });
}

// A sleep whose timer cannot be made fails with TimerFailure and the errno; a
// deadline race whose deadline cannot be watched fails with it too, neither as
// DeadlineExceeded nor as the operation's outcome, and the operation is cancelled
// and awaited.
TEST(SystemClockQueueTest, TimerFailuresAreReportedAsSuch) {
    // The same steps, first with descriptors to spare (the run also fills the
    // sanitizer's type cache, whose misses need a free descriptor), then with none.
    const auto attempt = [](bool descriptorsLeft) {
        int failures = 0;
        TestLoop loop;  // a fresh io_context: it opens no descriptor before a timer does
        ContinuousClock continuous;
        const auto complain = [&](const char* what) {
            std::fprintf(stderr, "%s\n", what);
            ++failures;
        };
        if (descriptorsLeft) {
            try {
                throw TimerFailure(EMFILE);
            } catch (const TimerFailure& failure) {
                static_cast<void>(failure.code());
            }
        } else {
            const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::close(lowestFree);
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(lowestFree);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                complain("setrlimit");
            }
        }
        auto sleep = spawn(loop.executor(), continuous.sleepFor(1h));
        loop.runUntilIdle();
        if (descriptorsLeft) {
            sleep.cancel();
            loop.runUntilIdle();
        }
        try {
            sleep.result();
            complain("the sleep ended well");
        } catch (const TimerFailure& failure) {
            if (descriptorsLeft || failure.code() != EMFILE) {
                complain("unexpected TimerFailure");
            }
        } catch (const TaskCancelled&) {
            if (!descriptorsLeft) {
                complain("the sleep was cancelled");
            }
        }
        bool operationEnded = false;
        auto operation = [&]() -> asio::awaitable<int> {
            try {
                co_await loop.clock().sleepFor(1h);
            } catch (...) {
                operationEnded = true;
                throw;
            }
            co_return 1;
        };
        auto race = spawn(loop.executor(), withTimeout(continuous, 1h, std::move(operation)));
        loop.runUntilIdle();
        if (descriptorsLeft) {
            race.cancel();
            loop.runUntilIdle();
        }
        try {
            race.result();
            complain("the race answered");
        } catch (const TimerFailure&) {
            if (descriptorsLeft) {
                complain("unexpected TimerFailure");
            }
        } catch (const TaskCancelled&) {
            if (!descriptorsLeft) {
                complain("the race was cancelled");
            }
        } catch (...) {
            complain("the race failed with another error");
        }
        if (!operationEnded) {
            complain("the operation was not awaited");
        }
        return failures;
    };
    EXPECT_EXIT(std::_Exit(attempt(true) + attempt(false)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velthor::platform::async
