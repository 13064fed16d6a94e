#include "platform/async/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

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
        spawn(loop.executor(), timeline.sleeper(name, delay));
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
    spawn(loop.executor(), [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            co_await clock.sleepFor(1s);
            events.push_back("tick@" + std::to_string(clock.nowSeconds() - 1'700'000'000));
        }
    });
    spawn(loop.executor(), [&]() -> asio::awaitable<void> {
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

TEST(SystemClockTest, ReadingsComeFromTheRightKernelClocks) {
    WallClock wall;
    ContinuousClock continuous;
    UptimeClock uptime;
    const auto before = std::time(nullptr);
    const auto seconds = wall.nowSeconds();
    const auto after = std::time(nullptr);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);

    const auto up1 = uptime.now();
    const auto boot = continuous.now();
    const auto up2 = uptime.now();
    EXPECT_LE(up1, up2);
    EXPECT_GE(boot, up1);  // boot time includes suspended time, uptime does not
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

}  // namespace
}  // namespace velthor::platform::async
