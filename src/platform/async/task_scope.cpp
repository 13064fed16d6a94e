/*
 * Keeps running children in a mutex-guarded state shared with their coroutines. A failing child
 * passes through report() first, then childFinished() removes it, and removing the last one wakes
 * the coroutines suspended in waitAll(). The handler, task cancellations and continuations are
 * called with the mutex released, because they can lead back into this state and the mutex is not
 * recursive.
 */
#include "platform/async/task_scope.hpp"

namespace velthor::platform::async {

TaskScope::TaskScope(asio::any_io_executor executor, FailureHandler onFailure)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
    state_->onFailure = std::move(onFailure);
}

TaskScope::~TaskScope() {
    FailureHandler dropped;  // destroyed outside the lock
    {
        std::lock_guard lock(state_->mutex);
        // Emptied before the cancellation, so that a child failing because of it finds no handler
        // in report().
        dropped.swap(state_->onFailure);
    }
    cancelAll();
}

void TaskScope::cancelAll() {
    state_->cancelAll();
}

void TaskScope::State::cancelAll() {
    std::map<std::uint64_t, Task<void>> copies;
    {
        // adoptChild() inserts a child and reads the flag under this same lock, so a child spawned
        // concurrently is either in the copy or sees the flag and is cancelled there.
        std::lock_guard lock(mutex);
        cancelled = true;
        copies = running;
    }
    for (auto& entry : copies) {
        entry.second.cancel();
    }
}

bool TaskScope::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

std::size_t TaskScope::runningCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size();
}

asio::awaitable<void> TaskScope::waitAll() {
    auto state = state_;
    if (co_await async::isCancelled()) {
        cancelAll();
    }
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->running.empty()) {
                co_return;
            }
        }
        std::uint64_t waiter = 0;
        auto arm = [&](Continuation<void> wake) {
            {
                std::lock_guard lock(state->mutex);
                // Checked again under the lock that registers the waiter: the last child may have
                // ended since the check above, and then no childFinished() would be left to wake
                // it.
                if (!state->running.empty()) {
                    waiter = state->nextWaiter++;
                    state->waiters.emplace(waiter, std::move(wake));
                    return;
                }
            }
            wake.resume();
        };
        auto cancel = [state] { state->cancelAll(); };
        co_await withContinuation<void>(std::move(arm), std::move(cancel));
    }
}

void TaskScope::State::report(std::exception_ptr error) noexcept {
    if (isCancellation(error)) {
        return;
    }
    FailureHandler handler;
    {
        std::lock_guard lock(mutex);
        handler = onFailure;
    }
    if (handler) {
        handler(std::move(error));
    }
}

void TaskScope::State::childFinished(std::uint64_t id) {
    Task<void> ended;  // dropped outside the lock
    std::map<std::uint64_t, Continuation<void>> woken;
    {
        std::lock_guard lock(mutex);
        auto found = running.find(id);
        if (found == running.end()) {
            return;
        }
        ended = std::move(found->second);
        running.erase(found);
        if (running.empty()) {
            woken.swap(waiters);
        }
    }
    for (auto& entry : woken) {
        entry.second.resume();
    }
}

}  // namespace velthor::platform::async
