#pragma once
// Task scopes: long-lived homes of child tasks whose outcomes nobody collects, such
// as an accept loop and its per-connection tasks.
//
//   TaskScope connections(executor, [](std::exception_ptr e) { logFailure(e); });
//   connections.spawn(serve(std::move(socket)));   // fire and forget, but owned
//   ...
//   connections.cancelAll();                      // on shutdown
//   co_await connections.waitAll();               // every child has ended
//
// - Unlike a TaskGroup, a scope keeps nothing of a finished child: neither value
//   nor error. A value is dropped; a failure other than a cancellation (TaskCancelled,
//   Asio's operation_aborted) is handed to the failure handler, on the child's
//   executor, as the child ends; the default handler does nothing. The handler
//   must not throw (it runs where nothing can take an exception).
// - Children run on the scope's executor: when that is a strand (an actor's) they
//   interleave on it; otherwise each gets a strand of its own.
// - `cancelAll()` cancels every running child and every child spawned later (a
//   child spawned into a cancelled scope starts cancelled and never runs its body).
// - `waitAll()` waits until no child is running. When the awaiting task is
//   cancelled, the scope is cancelled and waitAll() keeps waiting for the children
//   to end; it never throws.
// - Destroying the scope cancels the children still running and does not wait for
//   them: they end on their own, later. That is safe: the children hold the scope's
//   shared state, never the scope object, and the failure handler is dropped with
//   the scope (a child failing after that is not reported). A child must therefore
//   not use objects that die with the scope's owner after a suspension; an owner
//   that needs that awaits waitAll() before it goes.
// - Thread safe: spawn, cancelAll and the counters may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/async/task.hpp"
#include "platform/async/task_group.hpp"

namespace velthor::platform::async {

class TaskScope {
public:
    using FailureHandler = std::function<void(std::exception_ptr)>;

    explicit TaskScope(asio::any_io_executor executor, FailureHandler onFailure = {});
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;
    ~TaskScope();

    // Starts `body` (a callable returning asio::awaitable<T>, optionally taking the
    // child's CancellationToken) as a child; its value is dropped.
    template <detail::Body F>
    void spawn(F body) {
        auto child = [state = state_, body = std::move(body)](CancellationToken token) mutable
            -> asio::awaitable<void> {
            try {
                co_await detail::invokeBody(body, token);
            } catch (...) {
                state->report(std::current_exception());
            }
        };
        detail::adoptChild(state_, async::spawn(executor_, std::move(child)));
    }
    template <class T>
    void spawn(asio::awaitable<T> operation) {
        spawn(detail::asBody(std::move(operation)));
    }

    void cancelAll();
    asio::awaitable<void> waitAll();

    bool isCancelled() const;
    // The children that have not ended yet: the only state the scope keeps.
    std::size_t runningCount() const;

private:
    struct State {
        // Hands a failure to the handler unless it is a cancellation.
        void report(std::exception_ptr error) noexcept;
        void childFinished(std::uint64_t id);
        void cancelAll();

        mutable std::mutex mutex;
        bool cancelled = false;
        std::uint64_t nextChild = 1;
        std::uint64_t nextWaiter = 1;
        std::map<std::uint64_t, Task<void>> running;
        std::map<std::uint64_t, Continuation<void>> waiters;
        FailureHandler onFailure;
    };

    asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

}  // namespace velthor::platform::async
