#pragma once
// Noticing that the machine slept when no system service says so.
//
// CLOCK_MONOTONIC stops while the machine is suspended and CLOCK_BOOTTIME
// does not, so the gap boottime - monotonic stays constant while the machine
// runs and grows by the time spent asleep. SleepGapWatch keeps the gap of the
// previous sample; a sample whose gap grew by more than the threshold means
// the machine slept (and woke) in between. Reading the two clocks one after
// the other adds a jitter of microseconds, far below any useful threshold.
// The gap never shrinks on a real machine; a smaller gap only moves the
// baseline.

#include <chrono>

namespace velthor::app::dbus {

struct ClockSample {
    std::chrono::nanoseconds boottime{};
    std::chrono::nanoseconds monotonic{};
};

// Both clocks of this machine, read now.
ClockSample readClocks() noexcept;

class SleepGapWatch {
public:
    SleepGapWatch(ClockSample first, std::chrono::nanoseconds threshold) noexcept;

    // True when the gap grew by more than the threshold since the previous
    // sample; the sample becomes the new baseline either way.
    bool observe(ClockSample sample) noexcept;

private:
    std::chrono::nanoseconds gap_;
    std::chrono::nanoseconds threshold_;
};

}  // namespace velthor::app::dbus
