// The app's settings window: for now the notifications section alone, over
// the app store scoped to its notifications child.
#include <QProcess>
#include <QStandardPaths>
#include <QVBoxLayout>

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

void DesktopShell::openSettings() {
    if (!parts_.store.state().isReadyForApprovals()) {
        delegate_->openMainWindow();
        return;
    }
    if (!settingsWindow_) {
        settingsWindow_ = std::make_unique<QWidget>();
        settingsWindow_->setObjectName(QStringLiteral("settingsWindow"));
        settingsWindow_->setWindowTitle(QStringLiteral("Velthor Settings"));
        auto* layout = new QVBoxLayout(settingsWindow_.get());
        auto notifications = parts_.store.scope<MacNotificationSettingsState, MacNotificationSettingsFeatureAction>(
            [](const AppState& state) -> const MacNotificationSettingsState& { return state.notifications; },
            [](MacNotificationSettingsFeatureAction action) -> AppAction {
                return app_action::Notifications{std::move(action)};
            });
        layout->addWidget(new MacNotificationSettingsView(std::move(notifications), &openDesktopNotificationSettings,
                                                          settingsWindow_.get()));
        settingsWindow_->resize(420, 160);
    }
    parts_.store.send(app_action::FocusCleared{});
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

}  // namespace velthor::app
