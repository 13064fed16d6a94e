#pragma once
// Clocks. Every sleep and timer of the program goes through a `Clock`, so tests
// run in virtual time with `ManualClock`.
//
//   WallClock        CLOCK_REALTIME: protocol times, whole seconds since 1970
//                    (`clock.nowSeconds()`), never for measuring intervals.
//   ContinuousClock  CLOCK_BOOTTIME: monotonic and counting while the machine
//                    sleeps; deadlines and pauses inside the process.
//   UptimeClock      CLOCK_MONOTONIC: monotonic, stops while the machine sleeps;
//                    the "system uptime" time stamps.
//   ManualClock      virtual time for tests: moves only when advance() is called.
//
// A time point is the time since the clock's own epoch (1970 for the wall clock,
// boot for the other two). `sleepUntil(deadline)` returns at once when the deadline
// has passed and fails with TaskCancelled when the awaiting task is cancelled (at
// once when it already was), as do `sleepFor` and every other sleep.
//
// Sleeps of the system clocks (WallClock, ContinuousClock, UptimeClock):
// - One timer queue per (execution context, kernel clock), an Asio service of the
//   context: an ordered set of deadlines and ONE timerfd of that clock, armed with
//   the absolute time of the earliest deadline (so CLOCK_BOOTTIME goes on counting
//   through a suspend and a wall clock step moves a wall deadline with it). Any
//   number of concurrent sleeps costs three descriptors per context at most.
// - Sleepers whose deadlines have come are resumed in deadline order, equal
//   deadlines in the order they began to sleep; each continues on its own executor.
// - A cancelled sleeper leaves the queue at once (TaskCancelled); the timerfd is
//   re-armed for the next deadline (or disarmed when none is left).
// - When the kernel refuses the timer (timerfd_create, timerfd_settime or the wait
//   on the descriptor fails; typically EMFILE for the very first sleep of a context
//   when descriptors are exhausted), the sleep fails with TimerFailure carrying the
//   errno; a failing wait fails every sleeper queued at that moment. The next sleep
//   tries again.
// - Destroying (shutting down) the execution context with sleepers pending destroys
//   them with it, as Asio's own timers are: their coroutines are destroyed without
//   being resumed. The clock objects themselves hold no state and may go at any time
//   (a sleeper refers to the context's queue, not to the clock).
// - Thread safety: a clock may be used by any number of threads and contexts at
//   once; each queue locks its own state, so an io_context run by several threads
//   is fine.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/async/continuation.hpp"

namespace velthor::platform::async {

class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::time_point<Clock, Duration>;

    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;
    virtual asio::awaitable<void> sleepUntil(TimePoint deadline) = 0;
    // sleepUntil() for a sleep whose cancellation is its ordinary end (the timer of
    // a deadline race): true when the deadline came, false when the awaiting task
    // was cancelled (at once when it already was), with no exception made or
    // thrown by the clocks here; any other failure (TimerFailure) still throws.
    virtual asio::awaitable<bool> sleepUntilUnlessCancelled(TimePoint deadline);

    asio::awaitable<void> sleepFor(Duration duration);
    // sleepUntilUnlessCancelled() for `duration` from now: a loop's pause whose
    // cancellation ends the loop.
    asio::awaitable<bool> sleepForUnlessCancelled(Duration duration);
    // Whole seconds since the epoch, rounded down (protocol time on the wall clock).
    std::int64_t nowSeconds() const;
};

// Whole seconds of a time point, rounded down.
std::int64_t wholeSeconds(Clock::TimePoint time) noexcept;

// A clock of the kernel, read with clock_gettime and slept on through the timer
// queue of the awaiting task's execution context (see above).
class SystemClock : public Clock {
public:
    TimePoint now() const override;
    asio::awaitable<void> sleepUntil(TimePoint deadline) override;
    asio::awaitable<bool> sleepUntilUnlessCancelled(TimePoint deadline) override;

    // The sleepers of this kernel clock queued in `context` (for tests and
    // diagnostics).
    std::size_t queuedSleepers(asio::execution_context& context) const;

protected:
    explicit SystemClock(int clockId) noexcept : clockId_(clockId) {}

private:
    int clockId_;
};

class WallClock final : public SystemClock {
public:
    WallClock() noexcept;
};

class ContinuousClock final : public SystemClock {
public:
    ContinuousClock() noexcept;
};

class UptimeClock final : public SystemClock {
public:
    UptimeClock() noexcept;
};

// Virtual time for tests. Sleepers wait until advance() moves the time past their
// deadline. advance() first calls the settle hook (ready work runs and starts its
// sleeps at the old time), then wakes every due sleeper in deadline order (equal
// deadlines in the order they began to sleep), setting now() to each sleeper's
// deadline as it wakes it and calling the settle hook after each wake-up, so that
// the woken task can run (and sleep again) before later sleepers are looked at. Call advance() from
// the test's own thread, not from inside the executor. Destroying the clock with
// sleepers left fails them with ContinuationAbandoned.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint{}) noexcept : now_(start) {}

    TimePoint now() const override;
    asio::awaitable<void> sleepUntil(TimePoint deadline) override;
    asio::awaitable<bool> sleepUntilUnlessCancelled(TimePoint deadline) override;

    void advance(Duration by);
    void advanceTo(TimePoint time);
    // Called after each wake-up and at the end of advance(); typically runs the test
    // executor until it is idle (TestLoop does this).
    void setSettle(std::function<void()> settle);
    std::size_t sleeperCount() const;
    // The earliest deadline of a sleeper; now() when nobody sleeps.
    TimePoint nextDeadline() const;

private:
    using Key = std::pair<TimePoint, std::uint64_t>;

    void settle();

    mutable std::mutex mutex_;
    TimePoint now_;
    std::uint64_t nextSleeper_ = 0;
    std::map<Key, Continuation<void>> sleepers_;
    std::function<void()> settle_;
};

}  // namespace velthor::platform::async
