/*
 * Turns pushes, the centre's questions about them and the user's answers into reconcile runs
 * against the store. deliver() parses and renders a push and posts it, and the centre then comes
 * back through willPresent, which does the processing; if nothing could be posted, deliver()
 * processes the push itself. All of these paths meet in process(), the one place that calls
 * reconcile. Work started from callbacks runs as tasks in tasks_, each holding a shared_ptr to the
 * handler, while parts_ supplies the collaborators, some of which may be unset.
 */
#include "app/shell/app_notifications.hpp"

#include <utility>

#include "bellhop/push_content.hpp"
#include "notification_support/notification_content.hpp"
#include "platform/async/continuation.hpp"
#include "platform/logger.hpp"

namespace velthor::app::shell {

namespace {

namespace asio = boost::asio;
namespace RN = notifications::RealmNotifications;
using notification_support::NotificationContent;
using notification_support::NotificationRequest;

const platform::Logger& notificationsLog() {
    static const platform::Logger logger(platform::kLogCategoryRealm);
    return logger;
}

}  // namespace

// The constructor is private so that a shared_ptr owns each handler: the tasks call
// shared_from_this(), which throws std::bad_weak_ptr on an object without such an owner.
std::shared_ptr<AppNotificationHandler> AppNotificationHandler::make(Parts parts) {
    return std::shared_ptr<AppNotificationHandler>(new AppNotificationHandler(std::move(parts)));
}

// The executor is read from parts_, since the parameter has been moved from by then. This relies
// on parts_ being declared before tasks_, because members are initialised in declaration order.
AppNotificationHandler::AppNotificationHandler(Parts parts)
    : parts_(std::move(parts)), tasks_(parts_.executor) {}

AppNotificationHandler::~AppNotificationHandler() { tasks_.cancelAll(); }

void AppNotificationHandler::stop() { tasks_.cancelAll(); }

asio::awaitable<RN::RealmNotificationUpdate> AppNotificationHandler::process(RN::RealmNotificationEvent event) {
    RN::NotificationList list;
    // Each closure takes its own shared_ptr to the centre, so the centre outlives any copy of the
    // list.
    if (auto center = parts_.center) {
        list.delivered = [center] { return center->delivered(); };
        list.pending = [center] { return center->pending(); };
        list.removeDelivered = [center](const std::vector<std::string>& ids) { center->removeDelivered(ids); };
        list.removePending = [center](const std::vector<std::string>& ids) { center->removePending(ids); };
    } else {
        // Reconciling still runs without a centre, on empty lists and removals that do nothing.
        // Leaving the functions unset would make a call to them throw std::bad_function_call.
        list.delivered = list.pending = [] { return std::vector<notification_support::NotificationRequest>{}; };
        list.removeDelivered = list.removePending = [](const std::vector<std::string>&) {};
    }
    co_return co_await RN::reconcile(list, std::move(event), parts_.reconcile, parts_.store.receive,
                                     RN::presentNothing(), parts_.now);
}

void AppNotificationHandler::processStateChanged(std::function<void()> done) {
    tasks_.spawn([self = shared_from_this(), done = std::move(done)]() -> asio::awaitable<void> {
        RN::RealmNotificationEvent stateChanged{RN::RealmNotificationEvent::StateChanged{}};
        (void)co_await self->process(std::move(stateChanged));
        if (done) done();
    });
}

asio::awaitable<void> AppNotificationHandler::didReceiveRemoteNotification(notification_support::UserInfo userInfo) {
    (void)co_await process(RN::event(userInfo));
}

asio::awaitable<bool> AppNotificationHandler::post(notification_support::NotificationRequest request) {
    auto center = parts_.center;
    if (!center) co_return false;
    // The closure is mutable because its one call moves the request out; a second call would add
    // an emptied request.
    auto add = [center, request = std::move(request)](platform::async::Continuation<bool> resume) mutable {
        center->add(std::move(request), [resume](std::optional<dbus::NotificationCenterError> error) {
            // No error resumes the waiting post() with true, an error with false, the same answer
            // as having no centre.
            resume.resume(!error.has_value());
        });
    };
    co_return co_await platform::async::withContinuation<bool>(std::move(add));
}

asio::awaitable<void> AppNotificationHandler::deliver(std::string payloadJSON) {
    NotificationContent arrived;
    try {
        arrived = bellhop::contentOfPush(payloadJSON);
    } catch (const bellhop::BellhopPayloadError&) {
        notificationsLog().info("a push that is not a notification payload was dropped");
        co_return;
    }
    if (!parts_.center) {
        // Nobody shows notifications: the request still reaches the store.
        co_await didReceiveRemoteNotification(std::move(arrived.userInfo));
        co_return;
    }
    // A copy is shown so that `arrived` keeps the push's own user info for the fallback below,
    // whatever rendering returns. Without a renderer the copy is posted unchanged.
    NotificationContent shown = arrived;
    if (parts_.render) {
        shown = co_await parts_.render(std::move(payloadJSON));
    }
    // The counter is raised before use, so the first push is velthor-push-1 and the next
    // velthor-push-2. A repeated push also gets a new identifier.
    notification_support::NotificationRequest request{"velthor-push-" + std::to_string(++posted_), std::move(shown)};
    if (co_await post(std::move(request))) co_return;
    co_await didReceiveRemoteNotification(std::move(arrived.userInfo));
}

void AppNotificationHandler::deliverLater(std::string payloadJSON) {
    tasks_.spawn([self = shared_from_this(), payload = std::move(payloadJSON)]() mutable -> asio::awaitable<void> {
        co_await self->deliver(std::move(payload));
    });
}

void AppNotificationHandler::willPresent(const notification_support::NotificationRequest& request,
                                         std::function<void(dbus::PresentationOptions)> done) {
    // The request is copied into the task, which may run after the caller's reference has gone.
    tasks_.spawn([self = shared_from_this(), request, done = std::move(done)]() -> asio::awaitable<void> {
        const auto event = RN::event(request.content.userInfo);
        const auto record = notification_support::RealmNotificationContent::record(request, true);
        const auto update = co_await self->process(event);
        // The card is asked only after processing has finished, so a request that appeared on it
        // meanwhile counts. An unset callback leaves the set empty.
        std::set<realm_presentation::RealmNotificationIdentity> shown;
        if (self->parts_.shownOnCard) shown = self->parts_.shownOnCard();
        done(RN::presentationOptions(event, record, update, shown, self->parts_.store));
    });
}

ResponseRoute responseRoute(const dbus::NotificationResponse& response) {
    return ResponseRoute{.action = response.actionIdentifier, .category = {}, .verifiedPresentation = false};
}

asio::awaitable<void> AppNotificationHandler::respond(dbus::NotificationResponse response) {
    // This reference points into the by-value parameter, which lives in the coroutine frame and so
    // stays valid across the awaits below.
    const auto& userInfo = response.request.content.userInfo;
    const auto cancel = userInfo.find(std::string(realm_presentation::kRealmCancelKey));
    if (cancel != userInfo.end()) {
        // A cancel key whose value is not a string falls through and is handled as an ordinary
        // response.
        if (const auto* text = std::get_if<std::string>(&cancel->second)) {
            RN::RealmNotificationEvent cancellation{RN::RealmNotificationEvent::Cancellation{*text}};
            (void)co_await process(std::move(cancellation));
            co_return;
        }
    }
    RN::RealmNotificationEvent stateChanged{RN::RealmNotificationEvent::StateChanged{}};
    (void)co_await process(std::move(stateChanged));
    auto payload = realm_presentation::RealmNotificationPayload::from(userInfo);
    ResponseRoute arguments = responseRoute(response);
    const auto route = co_await RN::route(std::move(payload), std::move(arguments.action),
                                          std::move(arguments.category), arguments.verifiedPresentation, parts_.store);
    if (route.kind == RN::Route::Case::review && parts_.review) parts_.review(route.requestID);
}

void AppNotificationHandler::didReceive(const dbus::NotificationResponse& response, std::function<void()> done) {
    tasks_.spawn([self = shared_from_this(), response, done = std::move(done)]() -> asio::awaitable<void> {
        // respond() returns early for a cancellation, but that ends only respond(), so done()
        // still follows.
        co_await self->respond(response);
        done();
    });
}

}  // namespace velthor::app::shell
