/*
 * Decides what a notification request becomes on the desktop, and implements a centre that keeps
 * the outcome in memory. A post first gets its option bits through presentationOptionsFor, then
 * goes through desktopNotification, whose empty result means that nothing is shown. The in-memory
 * centre uses that result only as a yes or no and stores the request itself. Posting, removal and
 * responses all work on the one `delivered_` list, keyed by identifier.
 */
#include "app/dbus/user_notification_center.hpp"

#include <algorithm>

namespace velthor::app::dbus {
namespace {

std::string escapeNotificationMarkup(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    // A single pass over the source text keeps the ampersands of inserted entities from being
    // escaped a second time.
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

// Delivered notifications replace one with the same identifier in place of
// keeping both.
void eraseIdentifier(std::vector<NotificationRequest>& list, std::string_view identifier) {
    std::erase_if(list, [&](const NotificationRequest& held) { return held.identifier == identifier; });
}

}  // namespace

std::optional<DesktopNotification> desktopNotification(const NotificationRequest& request,
                                                       const std::set<NotificationCategory>& categories,
                                                       PresentationOptions options, bool bodyMarkup) {
    const bool banner = (options & presentBanner) != 0;
    const bool list = (options & presentList) != 0;
    if (!banner && !list) return std::nullopt;
    const auto& content = request.content;
    DesktopNotification shown;
    shown.summary = content.title;
    std::string body = content.subtitle;
    // The newline goes in only between two non-empty parts, so a missing subtitle or body leaves
    // no blank line.
    if (!body.empty() && !content.body.empty()) body += '\n';
    body += content.body;
    shown.body = bodyMarkup ? escapeNotificationMarkup(body) : body;
    // The list is flat, with keys at even positions and labels at odd ones. A category identifier
    // that matches nothing registered leaves just this pair.
    shown.actions = {std::string(notification_support::kDefaultActionIdentifier), std::string(kDefaultActionLabel)};
    const auto category = std::find_if(categories.begin(), categories.end(), [&](const NotificationCategory& c) {
        return c.identifier == content.categoryIdentifier;
    });
    if (category != categories.end()) {
        for (const auto& action : category->actions) {
            shown.actions.push_back(action.identifier);
            shown.actions.push_back(action.title);
        }
    }
    // List and sound without banner (8 + 2 = 10) gives a lasting entry of urgency 0; banner alone
    // (16) gives a transient one of urgency 1.
    shown.transient = !list;
    shown.urgency = banner ? 1 : 0;
    // Exactly one of `soundName` and `suppressSound` is set, whichever branch runs.
    if (content.sound && (options & presentSound) != 0)
        shown.soundName = std::string(kNotificationSoundName);
    else
        shown.suppressSound = true;
    return shown;
}

void presentationOptionsFor(const std::weak_ptr<UserNotificationCenterDelegate>& delegate,
                            const NotificationRequest& request, std::function<void(PresentationOptions)> post) {
    // The locked pointer keeps the delegate alive during willPresent. The delegate may hold on to
    // `post` and answer after this function has returned.
    if (const auto alive = delegate.lock()) {
        alive->willPresent(request, std::move(post));
        return;
    }
    post(kPresentAll);
}

void InMemoryUserNotificationCenter::add(NotificationRequest request, AddDone done) {
    if (!isAuthorized) {
        done(NotificationCenterError(NotificationCenterErrorCode::noServer, "No notification server is running."));
        return;
    }
    // The closure holds its own copy of the request because the answer may come after add() has
    // returned. It holds `this` without owning it, so the centre must outlive a late answer.
    // Running it moves the stored request out, which is why it may run only once.
    auto post = [this, request, done = std::move(done)](PresentationOptions options) mutable {
        presentedWith.push_back(options);
        if (desktopNotification(request, categories_, options, false)) {
            // Erasing and then appending moves a replaced notification to the end of the delivered
            // order.
            eraseIdentifier(delivered_, request.identifier);
            delivered_.push_back(std::move(request));
        }
        done(std::nullopt);
    };
    presentationOptionsFor(delegate_, request, std::move(post));
}

void InMemoryUserNotificationCenter::removeDelivered(const std::vector<std::string>& identifiers) {
    for (const auto& identifier : identifiers) eraseIdentifier(delivered_, identifier);
}

bool InMemoryUserNotificationCenter::respond(std::string_view identifier, std::string actionIdentifier,
                                             std::function<void()> done) {
    const auto delegate = delegate_.lock();
    const auto found = std::find_if(delivered_.begin(), delivered_.end(),
                                    [&](const NotificationRequest& held) { return held.identifier == identifier; });
    if (!delegate || found == delivered_.end()) return false;
    // The response carries a copy of the request, so the delegate may remove the notification
    // while handling it. Responding does not itself take the notification off the delivered list.
    delegate->didReceive({.request = *found, .actionIdentifier = std::move(actionIdentifier)}, std::move(done));
    return true;
}

}  // namespace velthor::app::dbus
