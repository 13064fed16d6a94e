#pragma once
// Task groups: child tasks started together, collected in the order they finish.
//
//   TaskGroup<int> group(co_await asio::this_coro::executor);
//   for (auto& r : records) group.spawn(work(r));
//   while (auto v = co_await group.next()) use(*v);   // completion order; a child's
//                                                     // error is rethrown here
//   co_await group.waitAll();                         // every child has ended
//
// - Children run on the group's executor: when that is a strand (an actor's, or
//   the current task's), they interleave on it; otherwise each gets its own strand.
// - `cancelAll()` cancels every child, running or started later (a child spawned
//   into a cancelled group starts cancelled and never runs its body).
// - `next()` answers the next finished child's value (for TaskGroup<void>: true),
//   or none / false when no child is left. When the awaiting task is cancelled,
//   the group is cancelled and next() throws TaskCancelled.
// - `waitAll()` waits until every child has ended and drops their outcomes. When the
//   awaiting task is cancelled, the group is cancelled and waitAll() keeps waiting
//   for the children to end; it never throws.
// - `first()` is a race: the outcome of the first child to end (as next()
//   answers it, a failure rethrown), once every other child was cancelled and
//   has ended.
// - Destroying a group cancels the children still running (they end on their own);
//   await waitAll() first where their end matters.
// - Values are moved out (move-only T works).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/task.hpp"

namespace velthor::platform::async {

namespace detail {

// Records a just spawned child in the `running` map of a group's state under a
// fresh id (cancelling it when the group is), and calls state->childFinished(id)
// when it ends. The task starts later, from its executor's queue, so the hook is in
// place before it can finish.
template <class State, class T>
void adoptChild(const std::shared_ptr<State>& state, Task<T> task) {
    const auto& core = TaskAccess::state(task);
    std::uint64_t id = 0;
    bool cancelled = false;
    {
        std::lock_guard lock(state->mutex);
        id = state->nextChild++;
        state->running.emplace(id, task);
        cancelled = state->cancelled;
    }
    if (cancelled) {
        task.cancel();
    }
    core->addHook([weak = std::weak_ptr<State>(state), id] {
        if (auto alive = weak.lock()) {
            alive->childFinished(id);
        }
    });
}

}  // namespace detail

template <class T>
class TaskGroup {
public:
    using Next = std::conditional_t<std::is_void_v<T>, bool, std::optional<detail::Stored<T>>>;

    explicit TaskGroup(asio::any_io_executor executor)
        : executor_(std::move(executor)), state_(std::make_shared<State>()) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { cancelAll(); }

    template <detail::Body F>
    void spawn(F body) {
        detail::adoptChild(state_, async::spawn(executor_, std::move(body)));
    }
    void spawn(asio::awaitable<T> operation) { spawn(detail::asBody(std::move(operation))); }

    asio::awaitable<Next> next();
    asio::awaitable<void> waitAll();
    asio::awaitable<Next> first();

    void cancelAll() {
        std::map<std::uint64_t, Task<T>> running;
        {
            std::lock_guard lock(state_->mutex);
            state_->cancelled = true;
            running = state_->running;
        }
        for (auto& entry : running) {
            entry.second.cancel();
        }
    }
    bool isCancelled() const {
        std::lock_guard lock(state_->mutex);
        return state_->cancelled;
    }
    std::size_t runningCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->running.size();
    }

private:
    struct State {
        void childFinished(std::uint64_t id) {
            std::map<std::uint64_t, Continuation<void>> waiters;
            {
                std::lock_guard lock(mutex);
                auto found = running.find(id);
                if (found == running.end()) {
                    return;
                }
                finished.push_back(std::move(found->second));
                running.erase(found);
                waiters.swap(this->waiters);
            }
            for (auto& entry : waiters) {
                entry.second.resume();
            }
        }
        // Registers `wake` unless `ready` already holds; resumes it at once then.
        template <class Ready>
        std::uint64_t wait(Continuation<void> wake, Ready ready) {
            {
                std::lock_guard lock(mutex);
                if (!ready()) {
                    const auto id = nextWaiter++;
                    waiters.emplace(id, std::move(wake));
                    return id;
                }
            }
            wake.resume();
            return 0;
        }
        void dropWaiter(std::uint64_t id) {
            Continuation<void> removed;
            std::lock_guard lock(mutex);
            if (auto found = waiters.find(id); found != waiters.end()) {
                removed = std::move(found->second);
                waiters.erase(found);
            }
        }

        std::mutex mutex;
        bool cancelled = false;
        std::uint64_t nextChild = 1;
        std::uint64_t nextWaiter = 1;
        std::map<std::uint64_t, Task<T>> running;
        std::deque<Task<T>> finished;
        std::map<std::uint64_t, Continuation<void>> waiters;
    };

    asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

template <class T>
asio::awaitable<typename TaskGroup<T>::Next> TaskGroup<T>::next() {
    auto state = state_;
    if (co_await async::isCancelled()) {
        cancelAll();
        throw TaskCancelled();
    }
    for (;;) {
        std::optional<Task<T>> done;
        {
            std::lock_guard lock(state->mutex);
            if (!state->finished.empty()) {
                done.emplace(std::move(state->finished.front()));
                state->finished.pop_front();
            } else if (state->running.empty()) {
                co_return Next{};
            }
        }
        if (done) {
            auto& core = *detail::TaskAccess::state(*done);
            if constexpr (std::is_void_v<T>) {
                core.takeValue();
                co_return true;
            } else {
                co_return Next(core.takeValue());
            }
        }
        std::uint64_t waiter = 0;
        co_await withCancellableContinuation<void>(
            [&](Continuation<void> wake) {
                waiter = state->wait(std::move(wake),
                                     [&] { return !state->finished.empty() || state->running.empty(); });
            },
            [&] {
                state->dropWaiter(waiter);
                cancelAll();
            });
    }
}

template <class T>
asio::awaitable<void> TaskGroup<T>::waitAll() {
    auto state = state_;
    if (co_await async::isCancelled()) {
        cancelAll();
    }
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            state->finished.clear();
            if (state->running.empty()) {
                co_return;
            }
        }
        co_await withContinuation<void>(
            [&](Continuation<void> wake) {
                state->wait(std::move(wake), [&] { return state->running.empty(); });
            },
            [this] { cancelAll(); });
    }
}

template <class T>
asio::awaitable<typename TaskGroup<T>::Next> TaskGroup<T>::first() {
    std::optional<Next> winner;
    std::exception_ptr error;
    try {
        winner.emplace(co_await next());
    } catch (...) {
        error = std::current_exception();
    }
    cancelAll();
    co_await waitAll();
    if (error) {
        std::rethrow_exception(error);
    }
    co_return std::move(*winner);
}

}  // namespace velthor::platform::async
