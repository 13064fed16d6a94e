#pragma once
// One-shot continuations: suspend the current coroutine until somebody resumes it,
// exactly once, with a value or an error.
//
//   int v = co_await withContinuation<int>([&](Continuation<int> c) {
//       waiters_.push_back(c);          // called at once, before the coroutine
//   });                                 // can be resumed; still on our strand
//   ...
//   waiters_.front().resume(42);        // from any thread
//
// Rules:
// - `resume(value)` / `resumeThrowing(error)` take effect once; later calls are
//   ignored and answer false (the first one answers true).
// - The waiter always continues on its own executor (the resumption is posted,
//   never run inside the caller of resume()).
// - Abandonment: when the last copy of an unresumed `Continuation` is destroyed,
//   the waiter is resumed with `ContinuationAbandoned` instead of hanging forever.
// - Cancellation of the awaiting task, by variant:
//     withContinuation(body)                 ignores it: waits until resumed (or
//                                            abandoned), like Swift's plain
//                                            continuations.
//     withContinuation(body, onCancel)       calls onCancel once (on the waiter's
//                                            executor, or at once when the task was
//                                            already cancelled) and keeps waiting:
//                                            the owner is expected to resume the
//                                            continuation, typically with an error.
//     withCancellableContinuation(body[, onCancel])
//                                            the wait ends at once with
//                                            `TaskCancelled`, then onCancel runs (to
//                                            let the owner drop its entry); a later
//                                            resume() answers false. An already
//                                            cancelled task fails before body runs.
//     withCancellableWait(body[, onCancel])  (void only) the same, but the wait
//                                            answers true when resumed and false
//                                            when cancelled, with no exception made
//                                            or thrown: for waits whose cancellation
//                                            is their ordinary end (a race's timer).
//                                            Errors given to resumeThrowing() and
//                                            abandonment still throw.
// - The body runs synchronously inside the co_await, on the awaiting coroutine's
//   executor, so it may touch actor state. If it throws, the waiter gets the error.
// - When the execution context (io_context) shuts down, suspended waiters are
//   destroyed with it, as Asio's own pending operations are; late resumes then do
//   nothing.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/async/errors.hpp"

namespace velthor::platform::async {

namespace asio = boost::asio;

// True when the current coroutine's task has been cancelled (the cancellation has
// reached its executor). Cooperative code checks this between steps.
asio::awaitable<bool> isCancelled();
// Throws TaskCancelled when isCancelled().
asio::awaitable<void> throwIfCancelled();

namespace detail {

struct Unit {};
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// Calls `call` and stores its outcome in `value` or `error` (the synchronous
// counterpart of capture in task.hpp).
template <class T, class F>
void callCapturing(F& call, std::optional<Stored<T>>& value, std::exception_ptr& error) noexcept {
    try {
        if constexpr (std::is_void_v<T>) {
            call();
            value.emplace();
        } else {
            value.emplace(call());
        }
    } catch (...) {
        error = std::current_exception();
    }
}

enum class CancelMode { ignore, forward, fail, report };

class OneShotBase;

// Suspended waiters of one execution context, so that its shutdown can destroy
// them (their coroutine frames) as it destroys Asio's own pending operations.
struct PendingTable {
    std::mutex mutex;
    bool closed = false;
    std::unordered_map<const OneShotBase*, std::weak_ptr<OneShotBase>> pending;
};

class PendingRegistry final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit PendingRegistry(asio::execution_context& context);
    const std::shared_ptr<PendingTable>& table() const noexcept { return table_; }

private:
    void shutdown() override;
    std::shared_ptr<PendingTable> table_;
};

// The state shared by a waiter and the handles that resume it.
class OneShotBase : public std::enable_shared_from_this<OneShotBase> {
public:
    using Handler = asio::any_completion_handler<void()>;

    OneShotBase() = default;
    OneShotBase(const OneShotBase&) = delete;
    OneShotBase& operator=(const OneShotBase&) = delete;
    virtual ~OneShotBase() = default;

    // Stores the waiter. False when its context is shutting down (the waiter is
    // then destroyed and must not be resumed).
    bool arm(Handler handler, const asio::any_io_executor& executor, CancelMode mode,
             std::function<void()> onCancel);
    bool fail(std::exception_ptr error) noexcept;
    // The awaiting task was cancelled (called on the waiter's executor).
    void cancelled() noexcept;
    // The context shuts down: destroy the waiter without resuming it.
    void dropWaiter() noexcept;
    bool isDone() const noexcept;

protected:
    // Runs `set` and hands the waiter its resumption, once. `set` runs under the lock.
    template <class Set>
    bool finish(Set&& set) noexcept {
        std::unique_lock lock(mutex_);
        if (done_) {
            return false;
        }
        done_ = true;
        std::forward<Set>(set)();
        deliver(lock);
        return true;
    }

    std::exception_ptr error_;
    // CancelMode::report: the wait ended by the task's cancellation.
    bool cancelReported_ = false;

private:
    void deliver(std::unique_lock<std::mutex>& lock) noexcept;

    mutable std::mutex mutex_;
    bool done_ = false;
    bool cancelSeen_ = false;
    CancelMode mode_ = CancelMode::ignore;
    std::function<void()> onCancel_;
    Handler handler_;
    asio::any_io_executor executor_;
    asio::any_io_executor work_;
    std::weak_ptr<PendingTable> table_;
};

template <class T>
class OneShot final : public OneShotBase {
public:
    // Moves from `value` only when this call wins.
    bool resume(Stored<T>& value) noexcept {
        return finish([&] { value_.emplace(std::move(value)); });
    }
    // For the waiter, after it was resumed.
    Stored<T> take() {
        if (error_) {
            std::rethrow_exception(error_);
        }
        return std::move(*value_);
    }
    // For a waiter in CancelMode::report, after it was resumed: false when its
    // cancellation ended the wait, its error rethrown, else true.
    bool resumedUnlessCancelled() {
        if (cancelReported_) {
            return false;
        }
        take();
        return true;
    }

private:
    std::optional<Stored<T>> value_;
};

struct SlotHandler {
    explicit SlotHandler(std::weak_ptr<OneShotBase> target) : target(std::move(target)) {}
    void operator()(asio::cancellation_type_t type) const {
        if (type == asio::cancellation_type::none) {
            return;
        }
        if (auto shot = target.lock()) {
            shot->cancelled();
        }
    }
    std::weak_ptr<OneShotBase> target;
};

}  // namespace detail

template <class T>
class Continuation {
public:
    using Value = detail::Stored<T>;

    // An empty handle; resuming it does nothing.
    Continuation() noexcept = default;

    bool resume(Value value) const
        requires(!std::is_void_v<T>)
    {
        return holder_ && holder_->state->resume(value);
    }
    bool resume() const
        requires(std::is_void_v<T>)
    {
        Value unit;
        return holder_ && holder_->state->resume(unit);
    }
    // Moves from `value` only when it resumes the waiter, so a caller that lost the
    // race (the waiter was cancelled meanwhile) keeps the value.
    bool tryResume(Value& value) const { return holder_ && holder_->state->resume(value); }
    bool resumeThrowing(std::exception_ptr error) const {
        return holder_ && holder_->state->fail(std::move(error));
    }
    bool isResumed() const noexcept { return holder_ && holder_->state->isDone(); }
    explicit operator bool() const noexcept { return static_cast<bool>(holder_); }

private:
    struct Holder {
        explicit Holder(std::shared_ptr<detail::OneShot<T>> s) : state(std::move(s)) {}
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        ~Holder() {
            // Most continuations are resumed before their last copy goes: the
            // error is only made for a wait that is still open. One resumed
            // meanwhile on another thread makes the late failure a no-op.
            if (state->isDone()) return;
            try {
                state->fail(std::make_exception_ptr(ContinuationAbandoned()));
            } catch (...) {  // allocation of the error failed: nothing better to do
            }
        }
        std::shared_ptr<detail::OneShot<T>> state;
    };

public:
    // Used by the runtime to hand a fresh continuation to a body; not for callers.
    explicit Continuation(std::shared_ptr<detail::OneShot<T>> state)
        : holder_(std::make_shared<Holder>(std::move(state))) {}

private:
    std::shared_ptr<Holder> holder_;
};

namespace detail {

template <class T, class Body>
struct ContinuationInitiation {
    std::shared_ptr<OneShot<T>> state;
    Body* body;
    CancelMode mode;
    std::function<void()> onCancel;
    bool alreadyCancelled;

    template <class Handler>
    void operator()(Handler&& handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        const CancelMode armedMode = mode;
        if (!state->arm(OneShotBase::Handler(std::forward<Handler>(handler)), executor, mode,
                        std::move(onCancel))) {
            return;
        }
        if (armedMode != CancelMode::ignore && slot.is_connected()) {
            slot.template emplace<SlotHandler>(std::weak_ptr<OneShotBase>(state));
        }
        // `handle` keeps the continuation alive through the body, so that a body
        // that throws reports its error, not an abandonment.
        Continuation<T> handle(state);
        try {
            (*body)(handle);
        } catch (...) {
            state->fail(std::current_exception());
        }
        if (alreadyCancelled && armedMode == CancelMode::forward) {
            state->cancelled();
        }
    }
};

// Arms the waiter of `initiation` (moved from) and waits until it is resumed.
template <class T, class Body>
asio::awaitable<void> armAndWait(ContinuationInitiation<T, Body>& initiation) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation),
                                                                       asio::use_awaitable);
}

template <class T, class Body>
asio::awaitable<T> suspend(Body body, CancelMode mode, std::function<void()> onCancel) {
    const auto cancelState = co_await asio::this_coro::cancellation_state;
    const bool cancelled = cancelState.cancelled() != asio::cancellation_type::none;
    if (cancelled && mode == CancelMode::fail) {
        throw TaskCancelled();
    }
    auto state = std::make_shared<OneShot<T>>();
    // Named, not built inside the co_await expression: g++ 12 destroys aggregate
    // and lambda temporaries of a co_await expression twice.
    ContinuationInitiation<T, Body> initiation{state, &body, mode, std::move(onCancel), cancelled};
    co_await armAndWait(initiation);
    if constexpr (std::is_void_v<T>) {
        state->take();
        co_return;
    } else {
        co_return state->take();
    }
}

// suspend() in CancelMode::report: false, with no exception, for a cancellation.
template <class Body>
asio::awaitable<bool> suspendUnlessCancelled(Body body, std::function<void()> onCancel) {
    const auto cancelState = co_await asio::this_coro::cancellation_state;
    if (cancelState.cancelled() != asio::cancellation_type::none) {
        co_return false;
    }
    auto state = std::make_shared<OneShot<void>>();
    ContinuationInitiation<void, Body> initiation{state, &body, CancelMode::report, std::move(onCancel), false};
    co_await armAndWait(initiation);
    co_return state->resumedUnlessCancelled();
}

}  // namespace detail

// Waits until resumed; ignores cancellation of the awaiting task.
template <class T, class Body>
asio::awaitable<T> withContinuation(Body body) {
    return detail::suspend<T>(std::move(body), detail::CancelMode::ignore, {});
}

// Waits until resumed; tells the owner through onCancel when the task is cancelled.
template <class T, class Body, class OnCancel>
asio::awaitable<T> withContinuation(Body body, OnCancel onCancel) {
    return detail::suspend<T>(std::move(body), detail::CancelMode::forward,
                              std::function<void()>(std::move(onCancel)));
}

// Waits until resumed or until the awaiting task is cancelled (TaskCancelled).
template <class T, class Body>
asio::awaitable<T> withCancellableContinuation(Body body, std::function<void()> onCancel = {}) {
    return detail::suspend<T>(std::move(body), detail::CancelMode::fail, std::move(onCancel));
}

// Waits until resumed (true) or until the awaiting task is cancelled (false, no
// exception); onCancel runs as for withCancellableContinuation.
template <class Body>
asio::awaitable<bool> withCancellableWait(Body body, std::function<void()> onCancel = {}) {
    return detail::suspendUnlessCancelled(std::move(body), std::move(onCancel));
}

}  // namespace velthor::platform::async
