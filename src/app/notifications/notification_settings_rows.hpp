#pragma once
// What the notifications section of the settings shows for the feature's state:
// exactly one row per setup status, a line of text (none while checking: a
// progress indicator with its accessibility label instead) and at most one
// button. "Enable Notifications" and "Retry Registration" are disabled while a
// permission check runs; "Open Notification Settings" never is. The section sends
// `refresh` once each time it is shown; the toolkit's view draws the row.

#include <optional>
#include <string_view>

#include "app/notifications/notification_settings_feature.hpp"

namespace velthor::app::notifications {

struct NotificationSettingsRow {
    enum class Button { none, openSystemSettings, enable, retryRegistration };

    std::optional<std::string_view> text;          // none: the progress indicator
    std::optional<std::string_view> progressLabel;  // the indicator's accessibility label
    Button button = Button::none;
    std::string_view buttonTitle;
    bool buttonEnabled = false;

    bool operator==(const NotificationSettingsRow&) const = default;
};

// `notificationServer` false: no desktop notification server runs, so the
// enabled row says that requests reach this computer rather than that
// notifications are enabled (they show on the card and in the window only).
NotificationSettingsRow notificationSettingsRow(const MacNotificationSettingsFeature::State& state,
                                                bool notificationServer = true);

// The action a row's button sends to the feature; none for openSystemSettings
// (the app opens the desktop's settings itself) and for no button.
std::optional<MacNotificationSettingsFeature::Action> notificationSettingsButtonAction(
    NotificationSettingsRow::Button button);

}  // namespace velthor::app::notifications
