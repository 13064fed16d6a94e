/*
 * Runs a store's effects as tasks on one serial executor, hands their actions back on it and
 * checks the observers after each action. An effect's record stays among the running ones from
 * launch until the hook on its task calls finished(); cancelling only asks the task to stop and
 * leaves the removal to that hook. One mutex guards the running effects and the observers, and
 * foreign code such as checks and cancellations is called after it has been released. StoreTask
 * works on the same records, to wait for or cancel the effects of one send.
 */
#include "app/store/store_runtime.hpp"

#include <boost/asio/post.hpp>

#include <exception>
#include <typeinfo>

#include "app/store/issue_reporting.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"

namespace velthor::app::store {

namespace async = platform::async;

namespace detail {

StoreRuntime::StoreRuntime(const asio::any_io_executor& executor) : strand_(async::detail::serialExecutor(executor)) {}

// By now weak references to the runtime have expired, so hooks and posted deliveries that come
// later do nothing.
StoreRuntime::~StoreRuntime() {
    cancelAll();
}

std::shared_ptr<EffectRecord> StoreRuntime::launch(
    std::vector<EffectID> ids, std::function<asio::awaitable<void>(const std::shared_ptr<EffectRecord>&)> body) {
    auto record = std::make_shared<EffectRecord>();
    record->ids = std::move(ids);
    // The runner holds the body (and so every capture of the effect) until the
    // effect has ended.
    auto runner = [record, body = std::move(body)]() -> asio::awaitable<void> {
        try {
            co_await body(record);
        } catch (...) {
            auto error = std::current_exception();
            // Cancellation is a normal end and is not reported. Other exceptions stop here too, so
            // a failed effect becomes an issue and is not thrown at whoever waits for its task.
            if (!async::isCancellation(error)) {
                reportIssue("An effect's run body failed: " + platform::describeFailure(error));
            }
        }
    };
    {
        std::lock_guard lock(mutex_);
        // Registered before the task is spawned: an effect that ends at once must find its record
        // in finished(), or the entry would stay and count as running.
        running_.emplace(record.get(), record);
    }
    record->task = async::spawn(strand_, std::move(runner));
    // The end of the task, also of one cancelled before its body started, takes
    // the record out of the running effects. The runtime is held only weakly: a
    // store that goes has cancelled its effects already.
    async::detail::TaskAccess::state(record->task)->addHook([weak = weak_from_this(), raw = record.get()] {
        if (auto runtime = weak.lock()) {
            runtime->finished(raw);
        }
    });
    return record;
}

void StoreRuntime::finished(const EffectRecord* record) {
    std::shared_ptr<EffectRecord> removed;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto found = running_.find(record);
    if (found != running_.end()) {
        removed = std::move(found->second);
        // From here on deliver() reports a send from this effect as an issue, unless the effect
        // was cancelled.
        removed->ended.store(true);
        running_.erase(found);
    }
}

void StoreRuntime::cancel(const EffectID& id) {
    std::vector<std::shared_ptr<EffectRecord>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : running_) {
            for (const auto& own : entry.second->ids) {
                if (own == id) {
                    matching.push_back(entry.second);
                    // One match is enough; without the break a record with two equal ids would be
                    // listed twice.
                    break;
                }
            }
        }
    }
    // Done on copies and without the lock, since a cancelled task may end at once and its hook
    // calls finished(), which takes the same mutex.
    for (const auto& record : matching) {
        record->cancel();
    }
}

void StoreRuntime::cancelAll() {
    std::map<const EffectRecord*, std::shared_ptr<EffectRecord>> all;
    {
        std::lock_guard lock(mutex_);
        // Copied, so that records which finish during the loop can leave running_ without
        // disturbing it.
        all = running_;
    }
    for (const auto& entry : all) {
        entry.second->cancel();
    }
}

std::size_t StoreRuntime::runningCount() const {
    std::lock_guard lock(mutex_);
    return running_.size();
}

void StoreRuntime::deliver(const std::shared_ptr<EffectRecord>& record, std::function<void()> apply) {
    // Checked before `ended`, so a late send from a cancelled effect is dropped silently and not
    // reported.
    if (record->cancelled.load()) {
        return;
    }
    if (record->ended.load()) {
        reportIssue("An action was sent by an effect that has already ended; it was dropped");
        return;
    }
    if (async::detail::runningInThisThread(strand_)) {
        apply();
        return;
    }
    asio::post(strand_, [weak = weak_from_this(), record, apply = std::move(apply)] {
        // Checked again because the effect may be cancelled, or the runtime destroyed, between the
        // post and this call.
        if (record->cancelled.load() || weak.expired()) {
            return;
        }
        apply();
    });
}

std::uint64_t StoreRuntime::addObserver(std::function<void()> check) {
    std::lock_guard lock(mutex_);
    const auto id = nextObserver_++;
    observers_.emplace(id, std::make_shared<std::function<void()>>(std::move(check)));
    return id;
}

void StoreRuntime::removeObserver(std::uint64_t id) {
    std::shared_ptr<std::function<void()>> removed;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto found = observers_.find(id);
    if (found != observers_.end()) {
        removed = std::move(found->second);
        observers_.erase(found);
    }
}

void StoreRuntime::notifyObservers() {
    // Only ids are collected. If observers 1 and 2 are listed and 1 removes 2 and adds 3, then 2
    // is skipped and 3 waits for the next action.
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : observers_) {
            ids.push_back(entry.first);
        }
    }
    // An observer may end observations (its own or others') or add new ones
    // while it runs: each is looked up again before it is called.
    for (const auto id : ids) {
        std::shared_ptr<std::function<void()>> check;
        {
            std::lock_guard lock(mutex_);
            auto found = observers_.find(id);
            if (found == observers_.end()) {
                continue;
            }
            // The shared copy keeps the function alive while it runs, even if it removes its own
            // observer.
            check = found->second;
        }
        (*check)();
    }
}

asio::awaitable<void> StoreRuntime::waitUntil(std::function<bool()> satisfied) {
    if (satisfied()) {
        co_return;
    }
    // Keeps the runtime alive across the suspension, as the lines after it still remove the
    // observer.
    auto self = shared_from_this();
    std::uint64_t observer = 0;
    auto arm = [&](async::Continuation<void> wake) {
        observer = self->addObserver([satisfied, wake] {
            if (satisfied()) {
                wake.resume();
            }
        });
    };
    // May run in addition to the removals below; removing an id that is already gone does nothing.
    auto drop = [&] { self->removeObserver(observer); };
    try {
        co_await async::withCancellableContinuation<void>(std::move(arm), std::move(drop));
    } catch (const async::ContinuationAbandoned&) {
        // The store went away: nothing will change any more.
    } catch (...) {
        self->removeObserver(observer);
        throw;
    }
    self->removeObserver(observer);
}

}  // namespace detail

asio::awaitable<void> StoreTask::finish() const {
    // The coroutine works on its own copy, because the StoreTask may be gone before the effects
    // end. With no effects it returns at once.
    auto effects = effects_;
    for (const auto& record : effects) {
        try {
            co_await record->task.value();
        } catch (const async::TaskCancelled&) {
            // The effect was cancelled before it ran; only the waiter's own
            // cancellation ends the wait.
        }
        // A TaskCancelled caught above does not say whose cancellation it was, so the waiter's own
        // state is asked. If the waiter was cancelled, it takes all the effects of this task with
        // it.
        if (co_await async::isCancelled()) {
            for (const auto& each : effects) {
                each->cancel();
            }
            throw async::TaskCancelled();
        }
    }
}

void StoreTask::cancel() const {
    for (const auto& record : effects_) {
        record->cancel();
    }
}

// True for an empty task, such as the one a nested send returns after queuing its action.
bool StoreTask::isFinished() const {
    for (const auto& record : effects_) {
        if (!record->task.isFinished()) {
            return false;
        }
    }
    return true;
}

}  // namespace velthor::app::store
