/*
 * Turns pairs of clock readings into a yes-or-no answer about sleep, by comparing each sample's
 * boottime lead over the monotonic clock with the lead of the sample before.
 */
#include "app/dbus/sleep_gap.hpp"

#include <time.h>

namespace velthor::app::dbus {
namespace {

std::chrono::nanoseconds readClock(clockid_t clock) noexcept {
    timespec now{};
    ::clock_gettime(clock, &now);  // cannot fail for these two clocks on Linux
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::chrono::nanoseconds gapOf(ClockSample sample) noexcept { return sample.boottime - sample.monotonic; }

}  // namespace

ClockSample readClocks() noexcept {
    // Monotonic is read first: a delay or a suspend between the two reads can then only widen the
    // gap, never put boottime behind.
    const auto monotonic = readClock(CLOCK_MONOTONIC);
    return {.boottime = readClock(CLOCK_BOOTTIME), .monotonic = monotonic};
}

SleepGapWatch::SleepGapWatch(ClockSample first, std::chrono::nanoseconds threshold) noexcept
    : gap_(gapOf(first)), threshold_(threshold) {}

bool SleepGapWatch::observe(ClockSample sample) noexcept {
    const auto gap = gapOf(sample);
    const bool slept = gap - gap_ > threshold_;
    gap_ = gap;
    return slept;
}

}  // namespace velthor::app::dbus
