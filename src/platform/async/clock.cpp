#include "platform/async/clock.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/async/task.hpp"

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

// The timer queue of one kernel clock in one execution context. Sleepers wait in
// an ordered map keyed by (deadline, arrival); one timerfd, armed with the absolute
// time of the first key, is watched by one wait on a stream_descriptor. All state
// is under `mutex_`; continuations are resumed outside it.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
public:
    using Key = std::pair<Clock::TimePoint, std::uint64_t>;

    explicit TimerQueue(int clockId) noexcept : clockId_(clockId) {}
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    Key reserve(Clock::TimePoint deadline) {
        std::lock_guard lock(mutex_);
        return {deadline, nextSleeper_++};
    }

    // Queues `wake` under `key`. Throws TimerFailure when the timer cannot be set
    // (nothing is queued then).
    void add(const Key& key, Continuation<void> wake, const asio::any_io_executor& executor) {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;  // the context shuts down: `wake` is dropped with the waiter
        }
        open(executor);
        auto entry = sleepers_.emplace(key, std::move(wake)).first;
        try {
            rearm();
        } catch (...) {
            sleepers_.erase(entry);
            throw;
        }
    }

    void remove(const Key& key) {
        Continuation<void> removed;  // destroyed after the lock is released
        std::lock_guard lock(mutex_);
        auto found = sleepers_.find(key);
        if (found == sleepers_.end()) {
            return;
        }
        removed = std::move(found->second);
        sleepers_.erase(found);
        try {
            rearm();
        } catch (const TimerFailure&) {
            // Still armed for the removed deadline: its wake-up finds nobody due and
            // arms again then.
        }
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return sleepers_.size();
    }

    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // The context shuts down: stop watching and drop every sleeper (their coroutines
    // go with the context).
    void close() noexcept {
        std::map<Key, Continuation<void>> dropped;
        std::optional<asio::posix::stream_descriptor> descriptor;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(sleepers_);
            descriptor.swap(descriptor_);
        }
        if (descriptor) {
            boost::system::error_code ignored;
            descriptor->close(ignored);
        }
    }

private:
    Clock::TimePoint clockNow() const {
        timespec spec{};
        ::clock_gettime(clockId_, &spec);
        return Clock::TimePoint(
            Clock::Duration(static_cast<std::int64_t>(spec.tv_sec) * kNanosecondsPerSecond + spec.tv_nsec));
    }

    // Under the lock.
    void open(const asio::any_io_executor& executor) {
        if (descriptor_) {
            return;
        }
        const int fd = ::timerfd_create(clockId_, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) {
            throw TimerFailure(errno);
        }
        try {
            descriptor_.emplace(detail::unboundExecutor(executor), fd);
        } catch (const boost::system::system_error& failure) {
            ::close(fd);
            throw TimerFailure(failure.code().value());
        }
        armed_.reset();
        waiting_ = false;
    }

    // Under the lock: keeps one wait on the timerfd while somebody sleeps and arms
    // it for the first deadline (disarms it when nobody does). The wait is queued
    // before the timer is set: the reactor watches the descriptor edge-triggered, so
    // a timer that fires at once must find the wait already there.
    void rearm() {
        if (!descriptor_) {
            return;
        }
        std::optional<Clock::TimePoint> wanted;
        if (!sleepers_.empty()) {
            wanted = sleepers_.begin()->first.first;
        }
        if (wanted && !waiting_) {
            waiting_ = true;
            descriptor_->async_wait(asio::posix::descriptor_base::wait_read,
                                    [weak = weak_from_this()](const boost::system::error_code& error) {
                                        if (auto self = weak.lock()) {
                                            self->fired(error);
                                        }
                                    });
        }
        if (!wanted && waiting_) {
            // Nobody sleeps: end the wait, so that it keeps no io_context running.
            boost::system::error_code ignored;
            descriptor_->cancel(ignored);
        }
        if (wanted != armed_) {
            itimerspec spec{};  // all zero: disarmed
            if (wanted) {
                spec.it_value = toTimespec(*wanted);
                if (spec.it_value.tv_sec <= 0 && spec.it_value.tv_nsec <= 0) {
                    spec.it_value = {0, 1};  // zero would disarm; the time has passed anyway
                }
            }
            if (::timerfd_settime(descriptor_->native_handle(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
                throw TimerFailure(errno);
            }
            armed_ = wanted;
        }
    }

    // The wait ended: the timer fired, or the wait was cancelled because nobody
    // slept any more (sleepers may have come since: they are looked at all the same).
    void fired(const boost::system::error_code& error) {
        std::vector<Continuation<void>> due;
        std::exception_ptr failure;
        {
            std::lock_guard lock(mutex_);
            waiting_ = false;
            if (closed_ || !descriptor_) {
                return;
            }
            if (error && error != asio::error::operation_aborted) {
                failure = std::make_exception_ptr(TimerFailure(error.value()));
            } else {
                std::uint64_t expirations = 0;
                // Nothing to read (EAGAIN) when it has not fired or was set again since.
                [[maybe_unused]] const auto ignored =
                    ::read(descriptor_->native_handle(), &expirations, sizeof expirations);
                // Set the timer again below even for an unchanged first deadline: it
                // may have been set (and have fired unseen) since this wait ended.
                armed_.reset();
                const auto now = clockNow();
                while (!sleepers_.empty() && sleepers_.begin()->first.first <= now) {
                    due.push_back(std::move(sleepers_.begin()->second));
                    sleepers_.erase(sleepers_.begin());
                }
                try {
                    rearm();
                } catch (const TimerFailure&) {
                    failure = std::current_exception();
                }
            }
            if (failure) {
                for (auto& entry : sleepers_) {
                    due.push_back(std::move(entry.second));
                }
                sleepers_.clear();
            }
        }
        for (auto& wake : due) {
            if (failure) {
                wake.resumeThrowing(failure);
            } else {
                wake.resume();
            }
        }
    }

    const int clockId_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    bool waiting_ = false;
    std::uint64_t nextSleeper_ = 0;
    std::map<Key, Continuation<void>> sleepers_;
    std::optional<asio::posix::stream_descriptor> descriptor_;
    std::optional<Clock::TimePoint> armed_;
};

// The queues of one execution context, one service per kernel clock (the clock id
// is the service's key).
template <int ClockId>
class TimerService final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit TimerService(asio::execution_context& context)
        : asio::execution_context::service(context), queue_(std::make_shared<TimerQueue>(ClockId)) {}

    const std::shared_ptr<TimerQueue>& queue() const noexcept { return queue_; }

private:
    void shutdown() override { queue_->close(); }
    std::shared_ptr<TimerQueue> queue_;
};

std::shared_ptr<TimerQueue> lookUpTimerQueue(asio::execution_context& context, int clockId) {
    switch (clockId) {
    case CLOCK_REALTIME:
        return asio::use_service<TimerService<CLOCK_REALTIME>>(context).queue();
    case CLOCK_MONOTONIC:
        return asio::use_service<TimerService<CLOCK_MONOTONIC>>(context).queue();
    case CLOCK_BOOTTIME:
        return asio::use_service<TimerService<CLOCK_BOOTTIME>>(context).queue();
    default:
        throw TimerFailure(EINVAL);
    }
}

// The queue of `context` for `clockId`. The service lookup (a lock and a walk of
// the context's services) is done once per thread, context and clock: the queue
// last found is kept weakly with both. A kept queue that is gone or closed may
// belong to a destroyed context (perhaps at the same address as a new one): it is
// looked up afresh, which answers a shut-down context's own closed queue again.
std::shared_ptr<TimerQueue> timerQueueOf(asio::execution_context& context, int clockId) {
    struct Kept {
        const asio::execution_context* context = nullptr;
        int clockId = 0;
        std::weak_ptr<TimerQueue> queue;
    };
    thread_local Kept kept;
    if (kept.context == &context && kept.clockId == clockId) {
        if (auto queue = kept.queue.lock(); queue && !queue->isClosed()) {
            return queue;
        }
    }
    auto queue = lookUpTimerQueue(context, clockId);
    kept = {&context, clockId, queue};
    return queue;
}

}  // namespace

asio::awaitable<void> Clock::sleepFor(Duration duration) {
    co_await sleepUntil(now() + duration);
}

asio::awaitable<bool> Clock::sleepForUnlessCancelled(Duration duration) {
    co_return co_await sleepUntilUnlessCancelled(now() + duration);
}

asio::awaitable<bool> Clock::sleepUntilUnlessCancelled(TimePoint deadline) {
    try {
        co_await sleepUntil(deadline);
    } catch (const TaskCancelled&) {
        co_return false;
    }
    co_return true;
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
    const bool slept = co_await SystemClock::sleepUntilUnlessCancelled(deadline);
    if (!slept) {
        throw TaskCancelled();
    }
}

asio::awaitable<bool> SystemClock::sleepUntilUnlessCancelled(TimePoint deadline) {
    if (co_await isCancelled()) {
        co_return false;
    }
    if (deadline <= now()) {
        co_return true;
    }
    const auto executor = co_await asio::this_coro::executor;
    auto queue = timerQueueOf(asio::query(executor, asio::execution::context), clockId_);
    const auto key = queue->reserve(deadline);
    auto add = [&](Continuation<void> wake) { queue->add(key, std::move(wake), executor); };
    auto remove = [queue, key] { queue->remove(key); };  // named: see detail::suspend
    co_return co_await withCancellableWait(std::move(add), std::move(remove));
}

std::size_t SystemClock::queuedSleepers(asio::execution_context& context) const {
    return timerQueueOf(context, clockId_)->size();
}

WallClock::WallClock() noexcept : SystemClock(CLOCK_REALTIME) {}
ContinuousClock::ContinuousClock() noexcept : SystemClock(CLOCK_BOOTTIME) {}
UptimeClock::UptimeClock() noexcept : SystemClock(CLOCK_MONOTONIC) {}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

asio::awaitable<void> ManualClock::sleepUntil(TimePoint deadline) {
    const bool slept = co_await ManualClock::sleepUntilUnlessCancelled(deadline);
    if (!slept) {
        throw TaskCancelled();
    }
}

asio::awaitable<bool> ManualClock::sleepUntilUnlessCancelled(TimePoint deadline) {
    if (co_await isCancelled()) {
        co_return false;
    }
    Key key;
    {
        std::lock_guard lock(mutex_);
        if (deadline <= now_) {
            co_return true;
        }
        key = {deadline, nextSleeper_++};
    }
    co_return co_await withCancellableWait(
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
