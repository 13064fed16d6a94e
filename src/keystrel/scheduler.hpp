#pragma once
// The timers of the matchers and recorders: one-shot calls on the UI thread
// after a delay, and the continuous monotonic clock. The Qt adapter provides
// the real one; tests use a fake that moves only when told.

#include <chrono>
#include <functional>
#include <memory>

namespace velthor::keystrel {

// A pending call; destroying the handle (or cancel()) cancels it, so an object
// that owns its handles is never called after it is gone.
class ScheduledCall {
public:
    virtual ~ScheduledCall() = default;
};
using ScheduledCallHandle = std::unique_ptr<ScheduledCall>;

class Scheduler {
public:
    using Duration = std::chrono::nanoseconds;

    virtual ~Scheduler() = default;
    // Time on a monotonic clock that keeps counting while the machine sleeps.
    virtual Duration now() const = 0;
    // Runs `call` once on the UI thread after `delay`, unless the handle goes first.
    virtual ScheduledCallHandle schedule(Duration delay, std::function<void()> call) = 0;
};

// The scheduler that matchers use when none is given; set once by the
// application (keystrel/qt installs its Qt scheduler). Without one, using a
// timer is a programming error and stops the program.
Scheduler& defaultScheduler();
void setDefaultScheduler(Scheduler* scheduler) noexcept;

}  // namespace velthor::keystrel
