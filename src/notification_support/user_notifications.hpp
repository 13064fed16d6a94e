#pragma once
// User notifications as values: the content of one notification, a request to
// show it, the categories and actions the app registers, and the notification
// centre that shows them (desktop notifications in the app, in memory in tests).

#include <boost/asio/awaitable.hpp>

#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "realm_presentation/user_info.hpp"

namespace velthor::notification_support {

using realm_presentation::UserInfo;
using realm_presentation::UserInfoValue;

// The identifier an action carries when the user opened the notification itself
// (the default action of desktop notifications).
inline constexpr std::string_view kDefaultActionIdentifier = "default";

enum class NotificationSound { defaultSound };

struct NotificationContent {
    std::string title;
    std::string subtitle;
    std::string body;
    std::string categoryIdentifier;
    std::string threadIdentifier;
    UserInfo userInfo;
    std::optional<NotificationSound> sound;

    bool operator==(const NotificationContent&) const = default;
};

// A notification to show (at once: no trigger) or one the centre holds.
struct NotificationRequest {
    std::string identifier;
    NotificationContent content;

    bool operator==(const NotificationRequest&) const = default;
};

struct NotificationAction {
    enum Option : std::uint32_t { none = 0, foreground = 1u << 0 };

    std::string identifier;
    std::string title;
    std::uint32_t options = none;

    auto operator<=>(const NotificationAction&) const = default;
};

struct NotificationCategory {
    std::string identifier;
    std::vector<NotificationAction> actions;
    std::vector<std::string> intentIdentifiers;
    std::uint32_t options = 0;

    auto operator<=>(const NotificationCategory&) const = default;
};

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    // Shows the notification; fails when the centre refuses it.
    virtual boost::asio::awaitable<void> add(NotificationRequest request) = 0;
};

// Keeps what was added, for tests and for programs without a desktop session.
class InMemoryNotificationCenter final : public NotificationCenter {
public:
    boost::asio::awaitable<void> add(NotificationRequest request) override;

    std::vector<NotificationRequest> added() const;
    // The next add() fails once (with a runtime_error) instead of adding.
    void failNextAdd();

private:
    mutable std::mutex mutex_;
    std::vector<NotificationRequest> added_;
    bool failNext_ = false;
};

}  // namespace velthor::notification_support
