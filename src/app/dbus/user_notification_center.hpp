#pragma once
// The app's user-notification centre: it posts notifications, keeps the ones
// it delivered, removes them by identifier, and hands the user's responses to
// its delegate. Plain C++ (no Qt): the desktop backend speaks D-Bus
// org.freedesktop.Notifications (dbus_notifications.hpp), the in-memory one
// serves tests.
//
// Every callback runs on the thread that drives the centre (the GUI thread)
// and is called exactly once while the centre lives.
//
// Posting: add() first asks the delegate for the presentation options of the
// request (all of banner, list and sound when there is no delegate), then
// posts what those options allow (desktopNotification below). A request with
// neither banner nor list is not shown and is not delivered; add() still
// succeeds, as a notification the app chose not to show is no failure.
//
// Desktop notifications show at once: nothing is ever pending.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "notification_support/user_notifications.hpp"
#include "platform/error.hpp"

namespace velthor::app::dbus {

using notification_support::NotificationCategory;
using notification_support::NotificationRequest;

// The option bits the delegate answers, with the values the presentation
// decision uses (banner, list and sound together are 26).
enum PresentationOption : std::uint32_t {
    presentSound = 2,
    presentList = 8,
    presentBanner = 16,
};
using PresentationOptions = std::uint32_t;
inline constexpr PresentationOptions kPresentAll = presentBanner | presentList | presentSound;

struct NotificationResponse {
    NotificationRequest request;
    // notification_support::kDefaultActionIdentifier when the user opened the
    // notification itself, else the identifier of the category's action.
    std::string actionIdentifier;
};

class UserNotificationCenterDelegate {
public:
    virtual ~UserNotificationCenterDelegate() = default;
    virtual void willPresent(const NotificationRequest& request, std::function<void(PresentationOptions)> done) = 0;
    virtual void didReceive(const NotificationResponse& response, std::function<void()> done) = 0;
};

enum class NotificationCenterErrorCode {
    noServer,  // nobody serves notifications on the session bus
    refused,   // the notification server answered the post with an error
};

class NotificationCenterError : public platform::PlatformError<NotificationCenterErrorCode> {
public:
    using PlatformError::PlatformError;
};

class UserNotificationCenter {
public:
    using AddDone = std::function<void(std::optional<NotificationCenterError>)>;

    virtual ~UserNotificationCenter() = default;
    // Held weakly: a delegate that is gone is not asked (all options apply).
    virtual void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) = 0;
    virtual void setCategories(std::set<NotificationCategory> categories) = 0;
    // True when someone serves notifications (the desktop needs no permission).
    virtual void authorized(std::function<void(bool)> done) = 0;
    // A request with the identifier of a delivered one replaces it.
    virtual void add(NotificationRequest request, AddDone done) = 0;
    // In the order they were posted.
    virtual std::vector<NotificationRequest> delivered() const = 0;
    virtual std::vector<NotificationRequest> pending() const = 0;
    virtual void removeDelivered(const std::vector<std::string>& identifiers) = 0;
    virtual void removePending(const std::vector<std::string>& identifiers) = 0;
};

// What one desktop notification shows, computed from a request, the
// registered categories and the presentation options; nothing when the
// options allow neither a banner nor a list entry.
// - summary: the title; body: the subtitle and the body on separate lines,
//   markup characters escaped when the server reads markup;
// - actions: the default action first (key "default", label "Open"), then the
//   actions of the request's category, as key/label pairs;
// - no list entry: transient (the server forgets it once the banner is gone);
//   no banner: low urgency (servers file those without a popup);
// - sound: the request's sound only when the options allow it, else the
//   server is asked to stay silent.
struct DesktopNotification {
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    bool transient = false;
    std::uint8_t urgency = 1;  // 0 low, 1 normal
    std::optional<std::string> soundName;
    bool suppressSound = false;

    bool operator==(const DesktopNotification&) const = default;
};

inline constexpr std::string_view kDefaultActionLabel = "Open";
inline constexpr std::string_view kNotificationSoundName = "message-new-instant";

std::optional<DesktopNotification> desktopNotification(const NotificationRequest& request,
                                                       const std::set<NotificationCategory>& categories,
                                                       PresentationOptions options, bool bodyMarkup);

// Asks the delegate (if any is alive) for the options of `request` and calls
// `post` with them; all options when there is no delegate.
void presentationOptionsFor(const std::weak_ptr<UserNotificationCenterDelegate>& delegate,
                            const NotificationRequest& request, std::function<void(PresentationOptions)> post);

// Keeps everything in memory and shows nothing: for tests and for programs
// without a desktop session. respond() plays the user's answer.
class InMemoryUserNotificationCenter final : public UserNotificationCenter {
public:
    void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) override { delegate_ = std::move(delegate); }
    void setCategories(std::set<NotificationCategory> categories) override { categories_ = std::move(categories); }
    void authorized(std::function<void(bool)> done) override { done(isAuthorized); }
    void add(NotificationRequest request, AddDone done) override;
    std::vector<NotificationRequest> delivered() const override { return delivered_; }
    std::vector<NotificationRequest> pending() const override { return {}; }
    void removeDelivered(const std::vector<std::string>& identifiers) override;
    void removePending(const std::vector<std::string>&) override {}

    // Hands the delegate a response for the delivered notification `identifier`;
    // false when there is no such notification or no delegate.
    bool respond(std::string_view identifier, std::string actionIdentifier, std::function<void()> done);
    const std::set<NotificationCategory>& categories() const noexcept { return categories_; }

    bool isAuthorized = true;
    // The options each add() was given, in order.
    std::vector<PresentationOptions> presentedWith;

private:
    std::weak_ptr<UserNotificationCenterDelegate> delegate_;
    std::set<NotificationCategory> categories_;
    std::vector<NotificationRequest> delivered_;
};

}  // namespace velthor::app::dbus
