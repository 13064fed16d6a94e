#pragma once
// The app's realm notifications on the desktop: what the application delegate
// does with pushes, with the desktop centre's questions and with the user's
// answers to a notification.
//
// - process(event): the delegate's notification processing: reconciles the
//   centre's notifications with the core (RealmNotifications::reconcile with the
//   core's reconcileNotifications, the store's receiveRequest, nothing presented)
//   and answers the update. Never fails (a failed reconcile is an empty update).
// - deliver(push): one push from the push inbox. bellhop renders it (a push it
//   cannot read is taken as it arrived); the content is posted on the centre
//   under a fresh identifier, and the centre's willPresent runs the processing
//   that hands the request to the store. Without a centre, or when the centre
//   cannot post it (no notification server), the push takes the
//   remote-notification path instead: processing with the push's own event. A push that is not a JSON
//   object reaches neither.
// - willPresent: the event of the notification's user info, processing with it,
//   then RealmNotifications::presentationOptions with what the approval card
//   shows in full (shownOnCard): a request already on the card gets no banner.
// - didReceive: a "realm_cancel" response only re-synchronises (processing with
//   the cancellation); any other is processed as stateChanged, then routed
//   (RealmNotifications::route with responseRoute's arguments); a review route
//   calls `review` with its request.
// Each callback of the centre is answered exactly once, after the work finished.
//
// Runs on the GUI thread's executor. stop() cancels the work under way;
// callbacks of cancelled work are not called.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/dbus/user_notification_center.hpp"
#include "app/notifications/realm_notifications.hpp"
#include "platform/async/task_scope.hpp"

namespace velthor::app::shell {

// What a user's response to a notification is routed with: its action
// identifier, an empty category text and an unverified presentation. The
// route opens the request for review or does nothing; a decision without
// opening the app (the category's actions, a verified presentation) is never
// taken from here.
struct ResponseRoute {
    std::string action;
    std::string category;
    bool verifiedPresentation = false;
    bool operator==(const ResponseRoute&) const = default;
};
ResponseRoute responseRoute(const dbus::NotificationResponse& response);

class AppNotificationHandler final : public dbus::UserNotificationCenterDelegate,
                                     public std::enable_shared_from_this<AppNotificationHandler> {
public:
    using Render =
        std::function<boost::asio::awaitable<notification_support::NotificationContent>(std::string payloadJSON)>;

    struct Parts {
        boost::asio::any_io_executor executor;
        std::shared_ptr<dbus::UserNotificationCenter> center;
        notifications::RealmNotifications::Coordinator::Reconcile reconcile;
        notifications::RealmNotifications::AppStoreAccess store;
        // bellhop's answer for one alert push (renderWithBellhop in the app).
        Render render;
        // The review step: the card or the main window for this request (none:
        // no particular one).
        std::function<void(std::optional<realm_presentation::Bytes> requestID)> review;
        // The identities of the request the approval card shows in full (none
        // when it shows nothing); unset: no card.
        std::function<std::set<realm_presentation::RealmNotificationIdentity>()> shownOnCard;
        notifications::RealmNotifications::Coordinator::Now now;
    };

    static std::shared_ptr<AppNotificationHandler> make(Parts parts);
    ~AppNotificationHandler() override;

    boost::asio::awaitable<notifications::RealmNotifications::RealmNotificationUpdate> process(
        notifications::RealmNotifications::RealmNotificationEvent event);
    // The delegate's processNotifications: stateChanged, then `done`.
    void processStateChanged(std::function<void()> done);
    // The remote-notification path: processing with the event of `userInfo`.
    boost::asio::awaitable<void> didReceiveRemoteNotification(notification_support::UserInfo userInfo);
    boost::asio::awaitable<void> deliver(std::string payloadJSON);
    // deliver() as a task of the handler (the inbox's loop uses it).
    void deliverLater(std::string payloadJSON);

    void willPresent(const notification_support::NotificationRequest& request,
                     std::function<void(dbus::PresentationOptions)> done) override;
    void didReceive(const dbus::NotificationResponse& response, std::function<void()> done) override;

    void stop();

private:
    explicit AppNotificationHandler(Parts parts);
    boost::asio::awaitable<bool> post(notification_support::NotificationRequest request);
    boost::asio::awaitable<void> respond(dbus::NotificationResponse response);

    Parts parts_;
    platform::async::TaskScope tasks_;
    std::size_t posted_ = 0;
};

}  // namespace velthor::app::shell
