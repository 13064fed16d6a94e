// The notifications section that the General pane of the preferences window
// hosts: the notification settings view over the app store scoped to its
// notifications child.
#include <QProcess>
#include <QStandardPaths>

#include "VelthorApp/notifications/qt/notification_settings_view.hpp"
#include "VelthorApp/shell/desktop_app.hpp"

namespace velthor::app {

namespace {

// The desktop's notification settings, where its settings program is known
// (GNOME's control centre); elsewhere the desktop offers its own.
void openDesktopNotificationSettings() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("gnome-control-center"));
    if (!program.isEmpty()) QProcess::startDetached(program, {QStringLiteral("notifications")});
}

}  // namespace

PaneContentFactory notificationSettingsPane(AppStore& store) {
    return [&store](QWidget* parent) -> QWidget* {
        auto notifications = store.scope<MacNotificationSettingsState, MacNotificationSettingsFeatureAction>(
            [](const AppState& state) -> const MacNotificationSettingsState& { return state.notifications; },
            [](MacNotificationSettingsFeatureAction action) -> AppAction {
                return app_action::Notifications{std::move(action)};
            });
        return new MacNotificationSettingsView(std::move(notifications), &openDesktopNotificationSettings, parent);
    };
}

}  // namespace velthor::app
