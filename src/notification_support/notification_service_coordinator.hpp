#pragma once
// Runs the notification service's work for every incoming alert push: renders the
// content with the injected render step, lets the injected cleanup step run, and
// calls the push's content handler exactly once, no later than `budget` after
// arrival, with the best content available then.
//
// Every decision is NotificationServiceMachine's. The coordinator owns one mutex
// over the machine state and the pending deliveries; it feeds the machine under
// the mutex and carries out the resulting deliveries and task cancellations after
// releasing it. Per push it starts a worker task (render, then cleanup) and a
// timeout task (sleep until the deadline); both hold the coordinator weakly, so a
// destroyed coordinator calls no handler.
//
// The clock must outlive the coordinator and its tasks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "notification_support/notification_service_machine.hpp"
#include "notification_support/user_notifications.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"

namespace velthor::notification_support {

class RealmNotificationServiceCoordinator
    : public std::enable_shared_from_this<RealmNotificationServiceCoordinator> {
public:
    using Machine = NotificationServiceMachine<NotificationContent>;
    using Instant = platform::async::Clock::TimePoint;

    // What the cleanup step gets. `co_await scope.removeNotifications(body)` runs
    // `body`, synchronously, under the coordinator's mutex and before the await
    // ends, only while the push is registered, rendered and before its deadline, and
    // the awaiting task (the caller's, whichever task of the cleanup step that is)
    // has not been cancelled. The body must be short and must not call into the
    // coordinator.
    struct CleanupScope {
        // Runs `body` when allowed; `callerCancelled` is the calling task's state.
        std::function<void(bool callerCancelled, const std::function<void()>& body)> perform;

        boost::asio::awaitable<void> removeNotifications(std::function<void()> body) const;
    };

    // Produces the content to show; awaited at most once per push in its worker.
    using Render = std::function<boost::asio::awaitable<NotificationContent>(NotificationContent content)>;
    // Work after rendering: gets the push's "realm_request_id" text, the deadline
    // and the scope; awaited at most once per push, after render.
    using Cleanup = std::function<boost::asio::awaitable<void>(std::optional<std::string> requestID,
                                                               Instant deadline, CleanupScope scope)>;
    // The platform's content handler of one push.
    using ContentHandler = std::function<void(NotificationContent content)>;

    static constexpr std::chrono::milliseconds deliveryBudget{2500};

    // `executor` runs the tasks; `clock` is the continuous clock of the deadlines.
    // The only way to build one: its tasks reach it through a weak reference, so it
    // must be owned by a shared_ptr from the start (an instance made any other way
    // would never see its time-outs fire).
    static std::shared_ptr<RealmNotificationServiceCoordinator> make(boost::asio::any_io_executor executor,
                                                                     platform::async::Clock& clock,
                                                                     platform::async::Clock::Duration budget,
                                                                     Render render, Cleanup cleanup);

    // Registers the push and starts its tasks; returns before any rendering.
    void didReceive(const NotificationRequest& request, ContentHandler handler);
    // Delivers every push not yet delivered, at once, with the content it holds.
    void serviceExtensionTimeWillExpire();

private:
    // Lets make() (through make_shared) and nobody else call the constructor.
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    RealmNotificationServiceCoordinator(Passkey, boost::asio::any_io_executor executor, platform::async::Clock& clock,
                                        platform::async::Clock::Duration budget, Render render, Cleanup cleanup);

private:
    struct Delivery {
        ContentHandler handler;
        platform::async::Task<void> worker;
        platform::async::Task<void> timeout;
    };
    struct Pending {
        Machine::State state;
        std::map<Uuid, Delivery> deliveries;
    };

    void apply(Machine::Event event);
    void performRemoval(const Uuid& id, bool cancelled, const std::function<void()>& body);

    boost::asio::any_io_executor executor_;
    platform::async::Clock* clock_;
    platform::async::Clock::Duration budget_;
    Render render_;
    Cleanup cleanup_;

    std::mutex mutex_;
    Pending pending_;  // guarded by mutex_
};

}  // namespace velthor::notification_support
