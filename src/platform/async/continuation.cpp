#include "platform/async/continuation.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <vector>

namespace velthor::platform::async {

asio::awaitable<bool> isCancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> throwIfCancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw TaskCancelled();
    }
}

namespace detail {

PendingRegistry::PendingRegistry(asio::execution_context& context)
    : asio::execution_context::service(context), table_(std::make_shared<PendingTable>()) {}

void PendingRegistry::shutdown() {
    std::vector<std::shared_ptr<OneShotBase>> waiting;
    {
        std::lock_guard lock(table_->mutex);
        table_->closed = true;
        for (auto& entry : table_->pending) {
            if (auto shot = entry.second.lock()) {
                waiting.push_back(std::move(shot));
            }
        }
        table_->pending.clear();
    }
    // Destroying a waiter destroys its coroutine frames, which may drop other
    // continuations; those find the table closed and destroy their waiters too.
    for (auto& shot : waiting) {
        shot->dropWaiter();
    }
}

namespace {

// The pending table of `context`. The service lookup (a lock and a walk of the
// context's services) is done once per thread and context: the table last found
// is kept weakly with its context. It lives exactly as long as its registry, so a
// kept table that is gone belongs to a destroyed context (perhaps at the same
// address as a new one) and is looked up afresh.
std::shared_ptr<PendingTable> pendingTableOf(asio::execution_context& context) {
    thread_local const asio::execution_context* lastContext = nullptr;
    thread_local std::weak_ptr<PendingTable> lastTable;
    if (lastContext == &context) {
        if (auto table = lastTable.lock()) {
            return table;
        }
    }
    auto table = asio::use_service<PendingRegistry>(context).table();
    lastContext = &context;
    lastTable = table;
    return table;
}

}  // namespace

bool OneShotBase::arm(Handler handler, const asio::any_io_executor& executor, CancelMode mode,
                      std::function<void()> onCancel) {
    auto table = pendingTableOf(asio::query(executor, asio::execution::context));
    {
        std::lock_guard tableLock(table->mutex);
        if (table->closed) {
            return false;  // `handler` is destroyed on return, with the coroutine it owns
        }
        table->pending.emplace(this, weak_from_this());
    }
    std::unique_lock lock(mutex_);
    handler_.swap(handler);  // (any_completion_handler's move assignment recurses in Boost 1.81)
    executor_ = executor;
    work_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    mode_ = mode;
    onCancel_ = std::move(onCancel);
    table_ = table;
    if (done_) {
        deliver(lock);  // resumed before the waiter was stored
    }
    return true;
}

bool OneShotBase::fail(std::exception_ptr error) noexcept {
    return finish([&] { error_ = std::move(error); });
}

bool OneShotBase::isDone() const noexcept {
    std::lock_guard lock(mutex_);
    return done_;
}

void OneShotBase::cancelled() noexcept {
    std::function<void()> callback;
    CancelMode mode = CancelMode::ignore;
    {
        std::lock_guard lock(mutex_);
        if (done_ || cancelSeen_ || mode_ == CancelMode::ignore) {
            return;
        }
        cancelSeen_ = true;
        callback = std::move(onCancel_);
        mode = mode_;
    }
    // A failing wait is failed first, so that an owner that drops its copy of the
    // continuation in onCancel does not turn the cancellation into an abandonment.
    if (mode == CancelMode::fail) {
        fail(std::make_exception_ptr(TaskCancelled()));
    } else if (mode == CancelMode::report) {
        finish([this] { cancelReported_ = true; });
    }
    if (callback) {
        callback();
    }
}

void OneShotBase::deliver(std::unique_lock<std::mutex>& lock) noexcept {
    Handler handler = std::move(handler_);
    asio::any_io_executor executor = std::move(executor_);
    asio::any_io_executor work = std::move(work_);
    std::function<void()> onCancel = std::move(onCancel_);
    auto table = table_.lock();
    lock.unlock();

    bool closed = true;
    if (table) {
        std::lock_guard tableLock(table->mutex);
        table->pending.erase(this);
        closed = table->closed;
    }
    if (!handler || closed) {
        return;  // not armed yet (arm delivers), or the context is going away
    }
    asio::post(executor, [handler = std::move(handler), work = std::move(work)]() mutable {
        std::move(handler)();
    });
}

void OneShotBase::dropWaiter() noexcept {
    Handler handler;
    asio::any_io_executor work;
    std::function<void()> onCancel;
    {
        std::lock_guard lock(mutex_);
        done_ = true;
        handler.swap(handler_);
        work = std::move(work_);
        onCancel = std::move(onCancel_);
        executor_ = {};
    }
    // `handler`, `work` and `onCancel` are destroyed here, outside the lock.
}

}  // namespace detail

}  // namespace velthor::platform::async
