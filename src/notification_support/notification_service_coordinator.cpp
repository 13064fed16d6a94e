/*
 * Gives each received notification a worker that renders and cleans up, and a timer for its
 * deadline, and lets `Machine::reduce` decide when the content handler is called. Workers, timers
 * and the expiry call only send events. The reducer's state and the stored handlers live in
 * `pending_` and change only under `mutex_`. `apply` calls handlers after unlocking, whereas
 * `performRemoval` runs its body with the lock held.
 */
#include "notification_support/notification_service_coordinator.hpp"

#include <utility>
#include <vector>

#include "platform/async/continuation.hpp"
#include "realm_presentation/notification_policy.hpp"
#include "realm_presentation/realm_log.hpp"

namespace velthor::notification_support {

namespace asio = boost::asio;
namespace async = platform::async;
using Coordinator = RealmNotificationServiceCoordinator;

// The coordinator must be owned by a shared pointer: `didReceive` hands its tasks a weak pointer
// to it, and without an owner that pointer would be empty and neither task could report back.
std::shared_ptr<Coordinator> Coordinator::make(asio::any_io_executor executor, async::Clock& clock,
                                               async::Clock::Duration budget, Render render, Cleanup cleanup) {
    return std::make_shared<Coordinator>(Passkey{}, std::move(executor), clock, budget, std::move(render),
                                         std::move(cleanup));
}

// Reads the cancellation state of the calling coroutine just before asking for permission. The
// body has run or been refused by the time this completes, and a refusal is not reported.
asio::awaitable<void> Coordinator::CleanupScope::removeNotifications(std::function<void()> body) const {
    const bool callerCancelled = co_await async::isCancelled();
    perform(callerCancelled, body);
}

// The clock is kept as a pointer, also by the timeout tasks, so it must outlive the coordinator
// and those tasks.
Coordinator::RealmNotificationServiceCoordinator(Passkey, asio::any_io_executor executor, async::Clock& clock,
                                                 async::Clock::Duration budget, Render render, Cleanup cleanup)
    : executor_(std::move(executor)),
      clock_(&clock),
      budget_(budget),
      render_(std::move(render)),
      cleanup_(std::move(cleanup)) {}

// Steps the state under the lock but only collects the resulting calls. They run after unlocking,
// in the reducer's order, so a handler may call back into the coordinator without deadlocking.
void Coordinator::apply(Machine::Event event) {
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard lock(mutex_);
        auto [state, commands] = Machine::reduce(std::move(pending_.state), std::move(event));
        pending_.state = std::move(state);
        for (auto& command : commands) {
            // Moving the handler out and erasing its entry ensures it is called at most once; a
            // later delivery for the same id finds nothing and is skipped.
            if (auto* deliver = std::get_if<Machine::Command::Deliver>(&command.value)) {
                const auto found = pending_.deliveries.find(deliver->id);
                if (found == pending_.deliveries.end()) {
                    continue;
                }
                actions.push_back([handler = std::move(found->second.handler), content = std::move(deliver->content)] {
                    handler(content);
                });
                pending_.deliveries.erase(found);
            } else if (auto* cancel = std::get_if<Machine::Command::CancelTasks>(&command.value)) {
                const auto found = pending_.deliveries.find(cancel->id);
                if (found == pending_.deliveries.end()) {
                    continue;
                }
                // Copies the task handles because the entry must remain for its delivery. A cancel
                // command has to come before the delivery of the same id, since afterwards the
                // entry is gone and the command is skipped.
                actions.push_back([worker = found->second.worker, timeout = found->second.timeout,
                                   cancelWorker = cancel->worker] {
                    if (cancelWorker) {
                        worker.cancel();
                    }
                    timeout.cancel();
                });
            }
            // allowRemoval: only the permission check of performRemoval reads it.
        }
    }
    for (auto& action : actions) {
        action();
    }
}

// The body runs under the lock, so no timeout or expiry can be applied between the permission and
// the removal. It must therefore be short and must not call back into the coordinator. Any answer
// other than a single permission for this id skips it.
void Coordinator::performRemoval(const Uuid& id, bool cancelled, const std::function<void()>& body) {
    std::lock_guard lock(mutex_);
    auto [state, commands] =
        Machine::reduce(std::move(pending_.state), Machine::Event::cleanupCanRemove(id, clock_->now(), cancelled));
    pending_.state = std::move(state);
    if (commands.size() == 1 && commands.front() == Machine::Command::allowRemoval(id)) {
        body();
    }
}

void Coordinator::didReceive(const NotificationRequest& request, ContentHandler handler) {
    // A fresh id for each call keeps repeated deliveries of the same request apart, as the map
    // holds one entry per id.
    const Uuid id = Uuid::random();
    const NotificationContent content = request.content;
    // Computed once and shared by the state, the timer and the cleanup, so they agree on the same
    // instant.
    const Instant deadline = clock_->now() + budget_;
    std::optional<std::string> requestID;
    if (const std::string* text = realm_presentation::userInfoText(content.userInfo,
                                                                   realm_presentation::kRealmRequestIDKey)) {
        requestID = *text;
    }
    // A strong pointer in the tasks would keep the coordinator alive for as long as they run. Once
    // it is gone, their events are simply dropped.
    const std::weak_ptr<Coordinator> weak = weak_from_this();

    // Held until the delivery is stored, so on a multi-threaded executor an early event waits here
    // instead of missing its entry.
    std::lock_guard lock(mutex_);
    auto [state, commands] =
        Machine::reduce(std::move(pending_.state), Machine::Event::received(id, content, deadline));
    pending_.state = std::move(state);

    // Both tasks start from the executor's queue, never in here, so neither can act
    // on the invocation before its delivery is stored below.
    auto worker = async::spawn(executor_, [weak, id, content, deadline, requestID, render = render_,
                                           cleanup = cleanup_](async::CancellationToken token) -> asio::awaitable<void> {
        if (token.isCancelled()) {
            co_return;
        }
        // A render step that fails has nothing to render. The worker is cancelled only
        // once the invocation has been delivered, so a cancellation simply ends it.
        auto rendering =
            platform::recoverFromAsync(realm_presentation::realmLog(), "notification render", content, render(content));
        NotificationContent rendered = co_await std::move(rendering);
        // Hands over the rendered content before cleanup begins. The strong pointer lasts only for
        // this call, not across the awaits.
        if (auto self = weak.lock()) {
            self->apply(Machine::Event::rendered(id, rendered));
        }
        if (token.isCancelled()) {
            co_return;
        }
        CleanupScope scope{[weak, id](bool callerCancelled, const std::function<void()>& body) {
            if (auto self = weak.lock()) {
                self->performRemoval(id, callerCancelled, body);
            }
        }};
        // A failed cleanup still delivers the invocation; a cancelled one was delivered already.
        auto cleaning = platform::recoverFromAsync(realm_presentation::realmLog(), "notification cleanup",
                                                   cleanup(requestID, deadline, std::move(scope)));
        co_await std::move(cleaning);
        if (auto self = weak.lock()) {
            self->apply(Machine::Event::cleanupFinished(id));
        }
    });
    auto timeout = async::spawn(executor_, [weak, id, deadline, clock = clock_]() -> asio::awaitable<void> {
        co_await clock->sleepUntil(deadline);  // a cancelled timeout ends here: delivered by another path
        if (auto self = weak.lock()) {
            self->apply(Machine::Event::timedOut(id));
        }
    });
    pending_.deliveries.emplace(id, Delivery{std::move(handler), std::move(worker), std::move(timeout)});
}

// Carries no id, so the reducer decides for the whole state. The handlers it releases run on the
// calling thread before this returns.
void Coordinator::serviceExtensionTimeWillExpire() {
    apply(Machine::Event::expired());
}

}  // namespace velthor::notification_support
