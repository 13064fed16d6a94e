#include "platform/async/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace velthor::platform::async {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

timespec toTimespec(Clock::TimePoint time) noexcept {
    const auto ns = time.time_since_epoch().count();
    timespec spec{};
    spec.tv_sec = static_cast<time_t>(ns / kNanosecondsPerSecond);
    spec.tv_nsec = static_cast<long>(ns % kNanosecondsPerSecond);
    return spec;
}

}  // namespace

asio::awaitable<void> Clock::sleepFor(Duration duration) {
    co_await sleepUntil(now() + duration);
}

std::int64_t Clock::nowSeconds() const {
    return wholeSeconds(now());
}

std::int64_t wholeSeconds(Clock::TimePoint time) noexcept {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

Clock::TimePoint SystemClock::now() const {
    timespec spec{};
    if (::clock_gettime(clockId_, &spec) != 0) {
        throw std::system_error(errno, std::generic_category(), "clock_gettime");
    }
    return TimePoint(Duration(static_cast<std::int64_t>(spec.tv_sec) * kNanosecondsPerSecond + spec.tv_nsec));
}

asio::awaitable<void> SystemClock::sleepUntil(TimePoint deadline) {
    co_await throwIfCancelled();
    if (deadline <= now()) {
        co_return;
    }
    // One timerfd per sleep: the kernel keeps the deadline on the right clock
    // (CLOCK_BOOTTIME goes on counting through a suspend) and wakes us by readiness.
    asio::posix::stream_descriptor timer(co_await asio::this_coro::executor);
    const int fd = ::timerfd_create(clockId_, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "timerfd_create");
    }
    try {
        timer.assign(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    itimerspec spec{};
    spec.it_value = toTimespec(deadline);
    if (::timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    }
    auto [error] = co_await timer.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) {
        throw TaskCancelled();
    }
    if (error) {
        throw boost::system::system_error(error, "timerfd wait");
    }
}

WallClock::WallClock() noexcept : SystemClock(CLOCK_REALTIME) {}
ContinuousClock::ContinuousClock() noexcept : SystemClock(CLOCK_BOOTTIME) {}
UptimeClock::UptimeClock() noexcept : SystemClock(CLOCK_MONOTONIC) {}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

asio::awaitable<void> ManualClock::sleepUntil(TimePoint deadline) {
    co_await throwIfCancelled();
    Key key;
    {
        std::lock_guard lock(mutex_);
        if (deadline <= now_) {
            co_return;
        }
        key = {deadline, nextSleeper_++};
    }
    co_await withCancellableContinuation<void>(
        [this, key](Continuation<void> wake) {
            std::lock_guard lock(mutex_);
            sleepers_.emplace(key, std::move(wake));
        },
        [this, key] {
            Continuation<void> removed;
            std::lock_guard lock(mutex_);
            if (auto found = sleepers_.find(key); found != sleepers_.end()) {
                removed = std::move(found->second);
                sleepers_.erase(found);
            }
        });
}

void ManualClock::advance(Duration by) {
    advanceTo(now() + by);
}

void ManualClock::advanceTo(TimePoint time) {
    settle();  // work that is ready runs first, so its sleeps count from the old now()
    for (;;) {
        Continuation<void> wake;
        {
            std::lock_guard lock(mutex_);
            auto first = sleepers_.begin();
            if (first == sleepers_.end() || first->first.first > time) {
                break;
            }
            if (first->first.first > now_) {
                now_ = first->first.first;
            }
            wake = std::move(first->second);
            sleepers_.erase(first);
        }
        wake.resume();
        settle();
    }
    {
        std::lock_guard lock(mutex_);
        if (time > now_) {
            now_ = time;
        }
    }
    settle();
}

void ManualClock::setSettle(std::function<void()> settle) {
    std::lock_guard lock(mutex_);
    settle_ = std::move(settle);
}

std::size_t ManualClock::sleeperCount() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

Clock::TimePoint ManualClock::nextDeadline() const {
    std::lock_guard lock(mutex_);
    return sleepers_.empty() ? now_ : sleepers_.begin()->first.first;
}

void ManualClock::settle() {
    std::function<void()> settle;
    {
        std::lock_guard lock(mutex_);
        settle = settle_;
    }
    if (settle) {
        settle();
    }
}

}  // namespace velthor::platform::async
