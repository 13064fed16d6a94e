// The notifications section's row for each setup status, and its buttons while a
// permission check runs.

#include "app/notifications/notification_settings_rows.hpp"

#include <gtest/gtest.h>

namespace velthor::app::notifications {
namespace {
namespace notification_settings_rows_test {

using State = MacNotificationSettingsFeature::State;
using Button = NotificationSettingsRow::Button;
using protocol::RealmPushStatus;

// Gives a state past the permission stage, where the broker status, or a failure flag the caller
// adds afterwards, decides the row.
State authorizedWith(RealmPushStatus status) {
    State state;
    state.authorization = PushAuthorizationStatus::authorized;
    state.brokerStatus = status;
    return state;
}

// Runs each case twice: once as listed, checking the whole row, and once with a permission check
// added, checking only whether the button can be pressed.
TEST(NotificationSettingsRows, OneRowPerSetupStatus) {
    struct Case {
        const char* name;
        State state;
        std::optional<std::string_view> text;
        Button button;
        std::string_view title;
    };
    State denied;
    denied.authorization = PushAuthorizationStatus::denied;
    State notDetermined;
    notDetermined.authorization = PushAuthorizationStatus::notDetermined;
    // Differs from State{} only in the failure flag. The table expects State{} to show as
    // checking, so this case pins that a failed request takes precedence over an authorization
    // that is not known yet.
    State failedRequest;
    failedRequest.permissionRequestFailed = true;
    // Starts from the same waiting status that alone yields the waitingForSystem row, so the case
    // passes only if the failure flag wins over the broker status.
    State systemFailed = authorizedWith(RealmPushStatus::waiting);
    systemFailed.systemFailed = true;
    // Setup statuses with their expected rows. A nullopt text marks the checking case, and an
    // empty title goes with Button::none.
    const std::vector<Case> cases = {
        {"checking", State{}, std::nullopt, Button::none, ""},
        {"denied", denied, "Allow Velthor in your desktop\u2019s notification settings to receive approval alerts.",
         Button::openSystemSettings, "Open Notification Settings"},
        {"notDetermined", notDetermined, "Receive an alert when a request needs your approval.", Button::enable,
         "Enable Notifications"},
        {"permissionFailed", failedRequest, "Notification permission could not be updated.", Button::enable,
         "Enable Notifications"},
        {"waitingForSystem", authorizedWith(RealmPushStatus::waiting),
         "Waiting for the push service to register this computer.", Button::retryRegistration, "Retry Registration"},
        {"registering", authorizedWith(RealmPushStatus::syncing), "Registering this computer with the approval broker\u2026",
         Button::none, ""},
        {"systemFailed", systemFailed, "This computer could not register with the push service.",
         Button::retryRegistration, "Retry Registration"},
        {"brokerFailed", authorizedWith(RealmPushStatus::failed),
         "Velthor could not register this computer with the approval broker.", Button::retryRegistration,
         "Retry Registration"},
        {"enabled", authorizedWith(RealmPushStatus::registered), "Approval notifications are enabled on this computer.",
         Button::none, ""},
    };
    for (const Case& c : cases) {
        // Leaves notificationServer at its default of true, which is why the enabled case expects
        // the wording about notifications rather than the one about requests reaching this
        // computer.
        const auto row = notificationSettingsRow(c.state);
        EXPECT_EQ(row.text, c.text) << c.name;
        EXPECT_EQ(row.button, c.button) << c.name;
        EXPECT_EQ(row.buttonTitle, c.title) << c.name;
        // With no check running, a row that has a button must have it enabled, while a row without
        // one keeps the default of false.
        EXPECT_EQ(row.buttonEnabled, c.button != Button::none) << c.name << ": enabled without a check running";
        // Text and progress label exclude each other: a row with both, or with neither, fails
        // here.
        EXPECT_EQ(row.progressLabel.has_value(), !c.text.has_value()) << c.name;

        State checking = c.state;
        // The purpose is arbitrary for this test, since the row looks only at whether a check is
        // present.
        checking.permissionCheck = MacNotificationSettingsFeature::PermissionPurpose::refresh;
        const auto busy = notificationSettingsRow(checking);
        // For example, denied stays enabled because its button only opens the desktop's settings,
        // notDetermined and systemFailed become disabled, and enabled has no button and so stays
        // false.
        EXPECT_EQ(busy.buttonEnabled, c.button == Button::openSystemSettings) << c.name << " during a check";
    }
    // The loop only checks that a label is present, so its wording is pinned here.
    EXPECT_EQ(notificationSettingsRow(State{}).progressLabel, "Checking notification permission");
    EXPECT_EQ(notificationSettingsButtonAction(Button::enable),
              std::optional<MacNotificationSettingsFeature::Action>(notification_settings::Enable{}));
    EXPECT_EQ(notificationSettingsButtonAction(Button::retryRegistration),
              std::optional<MacNotificationSettingsFeature::Action>(notification_settings::RetryRegistration{}));
    // No action exists for this button because the view handles it through its own callback,
    // without the store.
    EXPECT_EQ(notificationSettingsButtonAction(Button::openSystemSettings), std::nullopt);
}

}  // namespace notification_settings_rows_test
}  // namespace
}  // namespace velthor::app::notifications
