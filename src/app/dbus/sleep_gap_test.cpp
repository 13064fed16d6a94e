/*
 * Feeds SleepGapWatch hand-made clock samples from a table of cases and compares the whole
 * sequence of answers, then looks at the real clocks once. Nothing here waits or suspends, because
 * a sleep is expressed purely as the lead of boottime over the monotonic clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/dbus/sleep_gap.hpp"

namespace velthor::app::dbus {
namespace {
namespace sleep_gap_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A sample whose boottime runs ahead of the monotonic clock by `asleep`.
ClockSample sampleAt(milliseconds monotonic, milliseconds asleep) {
    return {.boottime = monotonic + asleep, .monotonic = monotonic};
}

struct GapCase {
    const char* name;
    std::vector<ClockSample> later;  // after a first sample at 0 s with no sleep
    // One expected answer for each entry of `later`, in the same order; a different count fails
    // the comparison as well.
    std::vector<bool> slept;
};

TEST(SleepGapWatchTest, OnlyAGapGrownPastTheThresholdCountsAsSleep) {
    const milliseconds threshold{3000};
    // Growth is measured from the previous sample, not from the first. Gaps of 2, 4 and 6 s grow
    // by 2 s each and stay under the 3 s threshold, while a step from -1 s to 2.5 s grows by 3.5 s
    // and counts.
    const std::vector<GapCase> cases = {
        {"running: both clocks advance together",
         {sampleAt(seconds(5), {}), sampleAt(seconds(10), {})},
         {false, false}},
        {"slept an hour between two samples",
         {sampleAt(seconds(5), {}), sampleAt(seconds(10), seconds(3600)), sampleAt(seconds(15), seconds(3600))},
         {false, true, false}},
        {"a gap exactly at the threshold is no sleep",
         {sampleAt(seconds(5), threshold)},
         {false}},
        {"just past the threshold is",
         {sampleAt(seconds(5), threshold + milliseconds(1))},
         {true}},
        {"short sleeps do not add up: each sample is the new baseline",
         {sampleAt(seconds(5), seconds(2)), sampleAt(seconds(10), seconds(4)), sampleAt(seconds(15), seconds(6))},
         {false, false, false}},
        {"a smaller gap is no sleep and moves the baseline down",
         {sampleAt(seconds(5), seconds(-1)), sampleAt(seconds(10), milliseconds(2500))},
         {false, true}},
        {"two sleeps are two wakes",
         {sampleAt(seconds(5), seconds(60)), sampleAt(seconds(10), seconds(60)), sampleAt(seconds(15), seconds(600))},
         {true, false, true}},
    };
    for (const auto& c : cases) {
        // Each case gets its own watch with a baseline gap of zero, so no case inherits the gap of
        // another.
        SleepGapWatch watch(sampleAt({}, {}), threshold);
        std::vector<bool> slept;
        for (const auto& sample : c.later) slept.push_back(watch.observe(sample));
        EXPECT_EQ(slept, c.slept) << c.name;
    }
}

TEST(SleepGapWatchTest, TheLiveClocksNeverShowBoottimeBehindMonotonic) {
    const auto sample = readClocks();
    EXPECT_GT(sample.monotonic.count(), 0);
    EXPECT_GE(sample.boottime, sample.monotonic);
}

}  // namespace sleep_gap_test
}  // namespace
}  // namespace velthor::app::dbus
