#pragma once
// Tasks: coroutines started on an executor, with cooperative cancellation.
//
// Cancellation model (the one rule every primitive here follows):
// - A task's cancellation is delivered to its coroutine as an Asio terminal
//   cancellation. It reaches whatever the coroutine awaits at that moment and
//   travels down through everything it awaits in turn: actor calls, child runs,
//   continuations, stream reads, task joins, clock sleeps, and Asio's own
//   operations (sockets, timers), which then fail with `operation_aborted`.
// - Our primitives fail with `TaskCancelled` when the awaiting task is cancelled,
//   and fail at once when it already was (cooperative, as in Swift: nothing is
//   interrupted between two suspension points).
// - `co_await isCancelled()` / `co_await throwIfCancelled()` check it between steps.
// - Explicit tokens: `withCancellation(token, op)` runs `op` so that the token (as
//   well as the task's own cancellation) cancels it. A task body that takes a
//   `CancellationToken` parameter receives its own task's token; that token shows
//   a `cancel()` at once, even before the cancellation has reached the task's
//   executor (which happens in order with the work already queued there).
// - Coroutines started with raw `co_spawn` instead of `spawn` keep Asio's default
//   of throwing `operation_aborted` on any co_await after a cancellation; start
//   tasks with `spawn` so that cleanup code may still await after a cancellation.
//   In exchange, an Asio operation *started* after the cancellation has reached
//   the task does not see it: `co_await throwIfCancelled()` before starting a long
//   socket read or write.
//
// Compiler pitfall (g++ 12): a lambda with non-trivially destructible captures
// (shared_ptr, string, ...) or a braced aggregate built *inside* a co_await
// expression is destroyed twice. Name it first:
//     auto step = [self] { ... };  co_await actor.isolated(std::move(step));
// Lambdas capturing only references, `this` or plain values are safe in place.
//
//   Task<int> t = spawn(executor, compute());        // or spawn(executor, [..]() -> asio::awaitable<int> {..})
//   int v = co_await t.value();  // join: any number of awaiters share one outcome
//   t.cancel();                  // explicit cancellation (thread safe)
//
// - `spawn` is [[nodiscard]]: every task has an owner that keeps its handle (or
//   a TaskScope that does), or is started by the named `detach`, which logs its
//   failure (platform/async/detach.hpp).
//
// - A task always starts later, from its executor's queue, never inside spawn():
//   the caller can record the handle before the task's first step.
// - It runs on a strand: the given executor when that is a strand (an actor's
//   strand makes the task isolated to that actor), else a new strand of it.
// - Awaiting `value()` never cancels the task; a waiter whose own task is cancelled
//   stops waiting (TaskCancelled) while the task and other waiters go on. Dropping
//   every `Task` handle does not cancel the task either. Joiners get copies of the
//   value (a move-only result is collected through a TaskGroup, which moves it).
// - `finished()` waits for the end whatever the outcome, ignoring the waiter's own
//   cancellation (for close paths that must see every task end).
// - Lambdas with captures are safe as bodies: the runtime keeps the callable alive
//   until its coroutine has finished.
// - `spawnWeak(executor, weakOwner, body)` holds its owner only weakly: the body
//   receives the weak_ptr and locks it after each suspension; it never starts when
//   the owner is already gone. A task that may outlive its owner never captures a
//   raw `this`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/async/cancellation.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/errors.hpp"

namespace velthor::platform::async {

template <class T>
class Task;

namespace detail {

// True when the caller runs inside `executor` (a strand or an io_context
// executor); false when that cannot be told.
bool runningInThisThread(const asio::any_io_executor& executor) noexcept;
// A new strand on `executor` (over the io_context's own executor type when
// `executor` is one, which runningInThisThread and unboundExecutor know too).
asio::any_io_executor newStrand(const asio::any_io_executor& executor);
// `executor` itself when it is a strand, else a new strand on it.
asio::any_io_executor serialExecutor(const asio::any_io_executor& executor);
// The executor under a strand (`executor` itself when it is no strand).
asio::any_io_executor unboundExecutor(const asio::any_io_executor& executor);

// Delivers a cancellation to one coroutine thread, on that thread's executor.
class CancelForwarder : public std::enable_shared_from_this<CancelForwarder> {
public:
    explicit CancelForwarder(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    const asio::any_io_executor& executor() const noexcept { return executor_; }
    asio::cancellation_slot slot() noexcept { return signal_.slot(); }
    // From any thread: emits at once when already on the executor, else posts.
    void cancel();
    // On the executor only.
    bool requested() const noexcept { return requested_; }
    void markEnded() noexcept { ended_ = true; }

private:
    void emit();
    asio::any_io_executor executor_;
    asio::cancellation_signal signal_;
    bool requested_ = false;
    bool ended_ = false;
};

// No `type` for anything but an awaitable, so that BodyResult fails softly.
template <class A>
struct AwaitableValue {};
template <class T, class E>
struct AwaitableValue<asio::awaitable<T, E>> {
    using type = T;
};

template <class F>
decltype(auto) invokeBody(F& body, const CancellationToken& token) {
    if constexpr (std::is_invocable_v<F&, CancellationToken>) {
        return body(token);
    } else {
        return body();
    }
}

// A task body: a callable returning asio::awaitable<T>, optionally taking the
// task's CancellationToken.
template <class F>
concept Body = std::is_invocable_v<F&> || std::is_invocable_v<F&, CancellationToken>;

// What invokeBody returns, computed without instantiating it: a callable that is
// not a Body (an awaitable given to the overload that takes one) is then a
// substitution failure rather than a hard error. Compilers that substitute
// into the return type before checking the constraint (clang 14) need this.
template <class F>
using BodyCall = typename std::conditional_t<std::is_invocable_v<F&, CancellationToken>,
                                             std::invoke_result<F&, const CancellationToken&>,
                                             std::invoke_result<F&>>::type;

template <class F>
using BodyResult = typename AwaitableValue<std::decay_t<BodyCall<F>>>::type;

// A move-only callable taking Args and answering R, behind one type per signature,
// that owns the callable until it is destroyed. A callable that takes none of
// Args is called without them (a task body that wants no token).
template <class R, class... Args>
class ErasedCall {
public:
    template <class F>
        requires(!std::same_as<std::decay_t<F>, ErasedCall>)
    explicit ErasedCall(F call) : impl_(new Model<F>(std::move(call))) {}
    // An owning raw pointer rather than std::unique_ptr: this constructor is
    // instantiated once per lambda, and at -O0 every unique_ptr instantiation
    // brings about twenty functions of its own.
    ErasedCall(ErasedCall&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
    ErasedCall& operator=(ErasedCall&& other) noexcept {
        std::swap(impl_, other.impl_);
        return *this;
    }
    ErasedCall(const ErasedCall&) = delete;
    ErasedCall& operator=(const ErasedCall&) = delete;
    ~ErasedCall() { delete impl_; }

    R operator()(Args... args) { return impl_->call(args...); }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual R call(Args... args) = 0;
    };
    template <class F>
    struct Model final : Concept {
        explicit Model(F f) : callable(std::move(f)) {}
        R call(Args... args) override {
            if constexpr (std::is_invocable_v<F&, Args...>) {
                return callable(args...);
            } else {
                return callable();
            }
        }
        F callable;
    };
    Concept* impl_;
};

// A task body behind one type per result type: the runtime's coroutines (the task
// runner, the actor hop) are instantiated once per T, not once per lambda.
template <class T>
class ErasedBody : public ErasedCall<asio::awaitable<T>, const CancellationToken&> {
public:
    template <class F>
        requires(!std::same_as<std::decay_t<F>, ErasedBody> && Body<F>)
    explicit ErasedBody(F body) : ErasedCall<asio::awaitable<T>, const CancellationToken&>(std::move(body)) {}
};

// Runs `body` to its end and stores the outcome in `value` or `error`.
template <class T, class F>
asio::awaitable<void> capture(F& body, const CancellationToken& token,
                              std::optional<Stored<T>>& value, std::exception_ptr& error) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await invokeBody(body, token);
            value.emplace();
        } else {
            value.emplace(co_await invokeBody(body, token));
        }
    } catch (...) {
        error = std::current_exception();
    }
}

class TaskCore {
public:
    explicit TaskCore(std::shared_ptr<CancelForwarder> forwarder);
    TaskCore(const TaskCore&) = delete;
    TaskCore& operator=(const TaskCore&) = delete;
    virtual ~TaskCore() = default;

    void cancel() noexcept { source_.cancel(); }
    bool isCancelled() const noexcept { return source_.isCancelled(); }
    CancellationToken token() const noexcept { return source_.token(); }
    bool isFinished() const;
    // Runs `hook` once the task has finished (at once, answering 0, when it has).
    std::uint64_t addHook(std::function<void()> hook);
    void removeHook(std::uint64_t id);

protected:
    void finishWith(const std::function<void()>& store);

    mutable std::mutex mutex_;

private:
    bool finished_ = false;
    std::uint64_t nextHook_ = 1;
    std::map<std::uint64_t, std::function<void()>> hooks_;
    CancellationSource source_;
    CancellationRegistration registration_;
};

template <class T>
class TaskState final : public TaskCore {
public:
    using TaskCore::TaskCore;

    void finish(std::optional<Stored<T>> value, std::exception_ptr error) {
        finishWith([&] {
            value_ = std::move(value);
            error_ = std::move(error);
        });
    }
    // Only after the task has finished.
    T copyValue() const {
        std::lock_guard lock(mutex_);
        if (error_) {
            std::rethrow_exception(error_);
        }
        if constexpr (!std::is_void_v<T>) {
            return *value_;
        }
    }
    T takeValue() {
        std::lock_guard lock(mutex_);
        if (error_) {
            std::rethrow_exception(error_);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*value_);
        }
    }

private:
    std::optional<Stored<T>> value_;
    std::exception_ptr error_;
};

// The completion handler of a spawned coroutine thread. It keeps the forwarder,
// whose signal slot holds the thread's cancellation state, until the thread has
// stopped running.
inline auto completion(const std::shared_ptr<CancelForwarder>& forwarder) {
    return asio::bind_cancellation_slot(forwarder->slot(), [forwarder](std::exception_ptr) {});
}

template <class T, class F>
asio::awaitable<void> runTask(std::shared_ptr<TaskState<T>> state,
                              std::shared_ptr<CancelForwarder> forwarder, F body) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    if (state->isCancelled() || forwarder->requested()) {
        error = std::make_exception_ptr(TaskCancelled());
    } else {
        co_await capture<T>(body, state->token(), value, error);
    }
    forwarder->markEnded();
    state->finish(std::move(value), std::move(error));
}

// startCancelled: the caller was cancelled before the call; the child is
// cancelled before its body's first step (on the executor, the signal
// lands at once), so the body meets the cancellation at its first check, as
// it would running in place, instead of after the steps it takes before the
// forwarded signal arrives.
template <class T, class F>
asio::awaitable<void> runChildBody(std::shared_ptr<CancelForwarder> forwarder, Continuation<T> done,
                                   F body, bool startCancelled) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    if (forwarder->requested()) {
        error = std::make_exception_ptr(TaskCancelled());
    } else {
        if (startCancelled) forwarder->cancel();
        co_await capture<T>(body, CancellationToken(), value, error);
    }
    forwarder->markEnded();
    if (error) {
        done.resumeThrowing(std::move(error));
    } else {
        done.tryResume(*value);
    }
}

// Runs `body` as a child coroutine on `executor` and waits for it. The caller's
// cancellation, and `token`, are forwarded to the child; the caller always waits
// for the child's own end (structured). A caller that is cancelled already
// starts the child cancelled: the body still runs (a cleanup step does its
// work), but its first cancellable step fails at once.
template <class T, class F>
asio::awaitable<T> runChild(asio::any_io_executor executor, F body, CancellationToken token = {}) {
    const auto callerState = co_await asio::this_coro::cancellation_state;
    const bool callerCancelled = callerState.cancelled() != asio::cancellation_type::none;
    auto forwarder = std::make_shared<CancelForwarder>(executor);
    CancellationRegistration registration = token.onCancel([forwarder] { forwarder->cancel(); });
    auto start = [&](Continuation<T> done) {
        asio::co_spawn(executor, runChildBody<T>(forwarder, std::move(done), std::move(body), callerCancelled),
                       completion(forwarder));
    };
    auto forward = [forwarder] { forwarder->cancel(); };  // named: see detail::suspend
    co_return co_await withContinuation<T>(std::move(start), std::move(forward));
}

// Builds and opens Task handles (their constructor is private).
struct TaskAccess {
    template <class T>
    static Task<T> make(std::shared_ptr<TaskState<T>> state) noexcept {
        return Task<T>(std::move(state));
    }
    template <class T>
    static const std::shared_ptr<TaskState<T>>& state(const Task<T>& task) noexcept {
        return task.state_;
    }
};

template <class T>
auto asBody(asio::awaitable<T> operation) {
    return [operation = std::move(operation)]() mutable { return std::move(operation); };
}

}  // namespace detail

template <class T>
class Task {
public:
    // An empty handle (operator bool is false).
    Task() noexcept = default;

    // Joins the task: its value, or its error rethrown. Several awaiters share one
    // outcome. Throws TaskCancelled when the awaiting task is cancelled meanwhile;
    // the awaited task goes on.
    asio::awaitable<T> value() const
        requires std::copy_constructible<detail::Stored<T>>;
    // Waits for the end, whatever the outcome; ignores the waiter's cancellation.
    asio::awaitable<void> finished() const;

    // The outcome of a finished task, without waiting: a copy of its value, or its
    // error rethrown. Throws std::logic_error when the handle is empty or the task
    // has not finished (for code that knows it has, such as tests and close paths).
    T result() const
        requires std::copy_constructible<detail::Stored<T>>
    {
        return finishedState("result()").copyValue();
    }
    // The same, moving the value out (also for move-only values); the task's value
    // is left moved from for every other reader.
    T takeResult() const { return finishedState("takeResult()").takeValue(); }

    void cancel() const noexcept {
        if (state_) {
            state_->cancel();
        }
    }
    bool isCancelled() const noexcept { return state_ && state_->isCancelled(); }
    bool isFinished() const { return state_ && state_->isFinished(); }
    CancellationToken cancellationToken() const noexcept {
        return state_ ? state_->token() : CancellationToken();
    }
    explicit operator bool() const noexcept { return static_cast<bool>(state_); }
    friend bool operator==(const Task& a, const Task& b) noexcept { return a.state_ == b.state_; }

private:
    friend struct detail::TaskAccess;

    explicit Task(std::shared_ptr<detail::TaskState<T>> state) noexcept : state_(std::move(state)) {}

    detail::TaskState<T>& finishedState(const char* what) const {
        if (!state_ || !state_->isFinished()) {
            throw std::logic_error(std::string(what) + " of a task that has not finished");
        }
        return *state_;
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {
template <class T>
Task<T> spawnErased(const asio::any_io_executor& executor, ErasedBody<T> body);
}  // namespace detail

// Starts `body` (a callable returning asio::awaitable<T>, optionally taking the
// task's CancellationToken) as a new task on `executor`.
// The handle must be kept: work with an owner goes into that owner's TaskScope
// (or a member the owner cancels and awaits), a short step that must outlive
// its starter is started with `detach` (platform/async/detach.hpp).
template <detail::Body F>
[[nodiscard]] auto spawn(const asio::any_io_executor& executor, F body) -> Task<detail::BodyResult<F>> {
    using T = detail::BodyResult<F>;
    return detail::spawnErased<T>(executor, detail::ErasedBody<T>(std::move(body)));
}

namespace detail {

template <class T>
Task<T> spawnErased(const asio::any_io_executor& executor, ErasedBody<T> body) {
    auto serial = detail::serialExecutor(executor);
    auto forwarder = std::make_shared<detail::CancelForwarder>(serial);
    auto state = std::make_shared<detail::TaskState<T>>(forwarder);
    asio::post(serial, [state, forwarder, body = std::move(body)]() mutable {
        asio::co_spawn(forwarder->executor(),
                       detail::runTask<T>(std::move(state), forwarder, std::move(body)),
                       detail::completion(forwarder));
    });
    return detail::TaskAccess::make<T>(std::move(state));
}

}  // namespace detail

template <class T>
[[nodiscard]] Task<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> operation) {
    return spawn(executor, detail::asBody(std::move(operation)));
}

// Starts a task that holds `owner` only weakly. `body` is called with the weak_ptr
// (and optionally the task's token) and must lock it afresh after each suspension.
namespace detail {

// The task body of spawnWeak (and detachWeak).
template <class Owner, std::move_constructible F>
auto weakBody(std::weak_ptr<Owner> owner, F body) {
    return [owner = std::move(owner),
            body = std::move(body)](CancellationToken token) mutable -> asio::awaitable<void> {
        if (owner.expired()) {
            co_return;
        }
        if constexpr (std::is_invocable_v<F&, std::weak_ptr<Owner>, CancellationToken>) {
            co_await body(owner, token);
        } else {
            co_await body(owner);
        }
    };
}

}  // namespace detail

template <class Owner, std::move_constructible F>
[[nodiscard]] Task<void> spawnWeak(const asio::any_io_executor& executor, std::weak_ptr<Owner> owner, F body) {
    return spawn(executor, detail::weakBody(std::move(owner), std::move(body)));
}

// Runs `operation` on the current executor so that `token` cancels it (as well as
// the current task's own cancellation). Returns once the operation has ended.
template <class T>
asio::awaitable<T> withCancellation(CancellationToken token, asio::awaitable<T> operation) {
    co_await throwIfCancelled();
    token.throwIfCancelled();
    auto executor = co_await asio::this_coro::executor;
    co_return co_await detail::runChild<T>(executor, detail::asBody(std::move(operation)),
                                           std::move(token));
}

template <class T>
asio::awaitable<T> Task<T>::value() const
    requires std::copy_constructible<detail::Stored<T>>
{
    auto state = state_;
    if (!state) {
        throw std::logic_error("value() of an empty Task");
    }
    if (!state->isFinished()) {
        std::uint64_t hook = 0;
        co_await withCancellableContinuation<void>(
            [&](Continuation<void> resume) { hook = state->addHook([resume] { resume.resume(); }); },
            [&] { state->removeHook(hook); });
    }
    if constexpr (std::is_void_v<T>) {
        state->copyValue();
        co_return;
    } else {
        co_return state->copyValue();
    }
}

template <class T>
asio::awaitable<void> Task<T>::finished() const {
    auto state = state_;
    if (!state) {
        throw std::logic_error("finished() of an empty Task");
    }
    if (!state->isFinished()) {
        co_await withContinuation<void>(
            [&](Continuation<void> resume) { state->addHook([resume] { resume.resume(); }); });
    }
}

}  // namespace velthor::platform::async
