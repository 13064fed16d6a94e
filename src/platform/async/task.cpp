/*
 * Picks the executor a task runs on and moves cancellation and completion between threads. A
 * cancel request goes from the token's callback through CancelForwarder to the task's executor,
 * where the signal is emitted. Completion takes a separate path: one mutex covers the finished
 * flag and the hook table, so a joiner is either registered in time for finishWith or finds the
 * task finished and is called at once.
 */
#include "platform/async/task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace velthor::platform::async::detail {

namespace {

using AnyStrand = asio::strand<asio::any_io_executor>;
using ContextStrand = asio::strand<asio::io_context::executor_type>;

}  // namespace

bool runningInThisThread(const asio::any_io_executor& executor) noexcept {
    if (const auto* strand = executor.target<AnyStrand>()) {
        return strand->running_in_this_thread();
    }
    if (const auto* strand = executor.target<ContextStrand>()) {
        return strand->running_in_this_thread();
    }
    if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
        return plain->running_in_this_thread();
    }
    return false;
}

asio::any_io_executor newStrand(const asio::any_io_executor& executor) {
    // Over an io_context's own executor the strand holds that executor itself:
    // a strand over the polymorphic one asks it its blocking property for every
    // handler it runs, and Asio answers such a query of a polymorphic executor
    // with a heap allocation.
    if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
        return asio::make_strand(*plain);
    }
    return asio::make_strand(executor);
}

asio::any_io_executor serialExecutor(const asio::any_io_executor& executor) {
    if (executor.target<AnyStrand>() != nullptr || executor.target<ContextStrand>() != nullptr) {
        return executor;
    }
    return newStrand(executor);
}

// Takes off one layer only: a strand over a strand answers the inner strand.
asio::any_io_executor unboundExecutor(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<AnyStrand>()) {
        return strand->get_inner_executor();
    }
    if (const auto* strand = executor.target<ContextStrand>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

void CancelForwarder::cancel() {
    if (runningInThisThread(executor_)) {
        emit();
        return;
    }
    asio::post(executor_, [self = shared_from_this()] { self->emit(); });
}

void CancelForwarder::emit() {
    // Recorded even when no coroutine listens to the signal yet, so that runTask can refuse to
    // start a body cancelled this early.
    requested_ = true;
    if (!ended_) {
        signal_.emit(asio::cancellation_type::terminal);
    }
}

TaskCore::TaskCore(std::shared_ptr<CancelForwarder> forwarder)
    : registration_(source_.token().onCancel([forwarder] { forwarder->cancel(); })) {}

bool TaskCore::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::uint64_t TaskCore::addHook(std::function<void()> hook) {
    {
        std::lock_guard lock(mutex_);
        if (!finished_) {
            const auto id = nextHook_++;
            hooks_.emplace(id, std::move(hook));
            return id;
        }
    }
    // Runs outside the lock, because a hook may call back into this object and the mutex is not
    // recursive. The 0 matches no entry, since ids start at 1.
    hook();
    return 0;
}

void TaskCore::removeHook(std::uint64_t id) {
    // Declared before the lock, so the hook and its captures are destroyed after the mutex is
    // released.
    std::function<void()> removed;
    std::lock_guard lock(mutex_);
    auto found = hooks_.find(id);
    if (found != hooks_.end()) {
        removed = std::move(found->second);
        hooks_.erase(found);
    }
}

void TaskCore::finishWith(const std::function<void()>& store) {
    std::map<std::uint64_t, std::function<void()>> hooks;
    {
        std::lock_guard lock(mutex_);
        store();
        finished_ = true;
        // Once swapped out, a hook can no longer be stopped by removeHook and still runs.
        hooks.swap(hooks_);
    }
    for (auto& entry : hooks) {
        entry.second();
    }
}

}  // namespace velthor::platform::async::detail
