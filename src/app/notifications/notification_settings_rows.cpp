/*
 * Turns the feature's state into the single row that the settings section draws, and turns that
 * row's button back into an action for the feature. setupStatus reduces the state to one status, a
 * switch picks the text and button for it, and the button alone then settles the title and whether
 * it can be pressed. Neither function keeps anything between calls, so a caller can recompute the
 * row whenever the state or the server flag changes.
 */
#include "app/notifications/notification_settings_rows.hpp"

namespace velthor::app::notifications {

// The row's string views all point at string literals, so a caller may keep the row after the
// state it came from is gone.
NotificationSettingsRow notificationSettingsRow(const MacNotificationSettingsFeature::State& state,
                                                bool notificationServer) {
    using Status = MacNotificationSetupStatus;
    using Button = NotificationSettingsRow::Button;
    // A check of any purpose counts as busy, a background refresh as much as one started by the
    // enable button.
    const bool idle = !state.permissionCheck.has_value();
    // Title and enabled state follow from the button, so statuses that share one cannot drift
    // apart: notDetermined and permissionFailed both get "Enable Notifications" from here.
    const auto row = [idle](std::string_view text, Button button = Button::none) {
        NotificationSettingsRow result;
        result.text = text;
        result.button = button;
        switch (button) {
            case Button::none:
                break;
            case Button::openSystemSettings:
                result.buttonTitle = "Open Notification Settings";
                result.buttonEnabled = true;
                break;
            case Button::enable:
                result.buttonTitle = "Enable Notifications";
                result.buttonEnabled = idle;
                break;
            case Button::retryRegistration:
                result.buttonTitle = "Retry Registration";
                result.buttonEnabled = idle;
                break;
        }
        return result;
    };
    switch (setupStatus(state)) {
        // Built by hand because row() always sets a text, and the unset text is what tells the
        // view to show the progress indicator.
        case Status::checking: {
            NotificationSettingsRow checking;
            checking.progressLabel = "Checking notification permission";
            return checking;
        }
        case Status::denied:
            // Linux has no notification permission: the live registration client
            // always answers "authorized", so only a client that can refuse
            // (a test's) reaches this row. Its text names no system of its own.
            return row("Allow Velthor in your desktop\u2019s notification settings to receive approval alerts.",
                       Button::openSystemSettings);
        case Status::notDetermined:
            return row("Receive an alert when a request needs your approval.", Button::enable);
        case Status::permissionFailed:
            return row("Notification permission could not be updated.", Button::enable);
        case Status::waitingForSystem:
            return row("Waiting for the push service to register this computer.", Button::retryRegistration);
        case Status::registering:
            return row("Registering this computer with the approval broker\u2026");
        case Status::systemFailed:
            return row("This computer could not register with the push service.", Button::retryRegistration);
        case Status::brokerFailed:
            return row("Velthor could not register this computer with the approval broker.", Button::retryRegistration);
        case Status::enabled:
            if (!notificationServer) return row("Approval requests reach this computer.");
            return row("Approval notifications are enabled on this computer.");
    }
    // Reached only if the status matches no case above. The empty row has neither text nor label,
    // which the view draws as an unlabelled progress indicator.
    return {};
}

std::optional<MacNotificationSettingsFeature::Action> notificationSettingsButtonAction(
    NotificationSettingsRow::Button button) {
    switch (button) {
        case NotificationSettingsRow::Button::enable:
            return notification_settings::Enable{};
        case NotificationSettingsRow::Button::retryRegistration:
            return notification_settings::RetryRegistration{};
        // Both answer nullopt, so a caller that must tell them apart has to test for
        // openSystemSettings before asking, as the view's click handler does.
        case NotificationSettingsRow::Button::none:
        case NotificationSettingsRow::Button::openSystemSettings:
            break;
    }
    return std::nullopt;
}

}  // namespace velthor::app::notifications
