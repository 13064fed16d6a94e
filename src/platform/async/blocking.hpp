#pragma once
// Blocking work on a thread of its own, awaited without tying the thread to the
// awaiting execution context.
//
//   Bytes output = co_await runBlocking<Bytes>([op] { return op->run(); },
//                                              [op] { op->cancel(); });
//
// - `body` runs on a new thread. Its outcome (value or exception) is handed over
//   through a small shared slot and an eventfd that the waiter watches; the
//   thread reaches nothing of the io_context (no executor, no handler, no work
//   guard), so the context may be destroyed at any time, also while the thread
//   is still finishing. The body and its captures are destroyed on the thread
//   before the outcome is signalled.
// - Cancellation of the awaiting task calls `stop` once, on the waiter's
//   executor, and keeps waiting: the caller always gets the body's own outcome
//   (typically the error `stop` made it end with). Structured: the body has
//   ended when runBlocking returns.
// - A thread that cannot be started fails the call with std::system_error;
//   nothing ran.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/continuation.hpp"

namespace velthor::platform::async {

// Waits on the current executor until `fd` is readable (an eventfd raised, a
// pidfd whose process ended), watching a copy of its own. When the awaiting task
// is cancelled (or already was), calls `stop` once and goes on waiting: the wait
// ends only with the readiness. std::system_error when the descriptor cannot be
// copied or watched.
asio::awaitable<void> waitReadable(int fd, std::function<void()> stop);

namespace detail {

// The eventfd a blocking thread raises once its outcome is stored.
class ThreadSignal {
public:
    ThreadSignal();
    ThreadSignal(const ThreadSignal&) = delete;
    ThreadSignal& operator=(const ThreadSignal&) = delete;
    ~ThreadSignal();

    void raise() noexcept;
    // Waits on the current executor until raised; calls `stop` once when the
    // awaiting task is cancelled meanwhile, and goes on waiting.
    asio::awaitable<void> wait(std::function<void()> stop) const;

private:
    int fd_;
};

// Starts `work` on a detached thread (std::system_error when none can be had).
void startThread(std::function<void()> work);

template <class T>
struct BlockingSlot {
    ThreadSignal signal;
    std::mutex mutex;
    std::optional<Stored<T>> value;
    std::exception_ptr error;
};

}  // namespace detail

template <class T>
asio::awaitable<T> runBlocking(std::function<T()> body, std::function<void()> stop = {}) {
    auto slot = std::make_shared<detail::BlockingSlot<T>>();
    detail::startThread([slot, body = std::move(body)]() mutable {
        std::optional<detail::Stored<T>> value;
        std::exception_ptr error;
        detail::callCapturing<T>(body, value, error);
        body = nullptr;
        {
            std::lock_guard lock(slot->mutex);
            slot->value = std::move(value);
            slot->error = std::move(error);
        }
        slot->signal.raise();
    });
    co_await slot->signal.wait(std::move(stop));
    std::lock_guard lock(slot->mutex);
    if (slot->error) {
        std::rethrow_exception(slot->error);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*slot->value);
    }
}

}  // namespace velthor::platform::async
