// The views the preferences window of the running app hosts, each over the app
// store (which outlives the window): the launch-at-login toggle and the
// notification settings view (General), the vault sync section, the setup
// request controls and the device setup section (1Password), the token editor
// of the token sheet, and the SSH settings view (SSH).
#include <QObject>
#include <QProcess>
#include <QStandardPaths>

#include "app/onboarding/views/enrollment_views.hpp"
#include "app/notifications/qt/notification_settings_view.hpp"
#include "app/settings/qt/settings_views.hpp"
#include "app/shell/desktop_app.hpp"
#include "app/vault_settings/qt/token_editor.hpp"
#include "app/vault_settings/qt/vault_catalog_section.hpp"

namespace velthor::app {

namespace {

// The desktop's notification settings, where its settings program is known
// (GNOME's control centre); elsewhere the desktop offers its own.
void openDesktopNotificationSettings() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("gnome-control-center"));
    if (!program.isEmpty()) QProcess::startDetached(program, {QStringLiteral("notifications")});
}

// Keeps an observation of the store for as long as the view it belongs to.
class ViewObservation final : public QObject {
public:
    ViewObservation(Subscription watch, QObject* view) : QObject(view), watch_(std::move(watch)) {}

private:
    Subscription watch_;
};

// An enrollment view over the store: drawn now and again after each change of
// the enrollment state.
template <class View>
PaneContentFactory enrollmentView(AppStore& store) {
    return [&store](QWidget* parent) -> QWidget* {
        auto* view = new View(enrollmentViewBinding(store), parent);
        new ViewObservation(store.observe([](const AppState& state) { return state.enrollment; },
                                          [view](const EnrollmentState&) { view->render(); }),
                            view);
        return view;
    };
}

}  // namespace

PreferencesContent desktopPreferencesContent(AppStore& store, NotificationServerProbe notificationServer) {
    PaneContentFactory notifications = [&store, notificationServer = std::move(notificationServer)](
                                           QWidget* parent) -> QWidget* {
        auto feature = store.scope<MacNotificationSettingsState, MacNotificationSettingsFeatureAction>(
            [](const AppState& state) -> const MacNotificationSettingsState& { return state.notifications; },
            [](MacNotificationSettingsFeatureAction action) -> AppAction {
                return app_action::Notifications{std::move(action)};
            });
        return new MacNotificationSettingsView(std::move(feature), &openDesktopNotificationSettings, parent,
                                               notificationServer);
    };
    return PreferencesContent{
        .loginItems = [&store](QWidget* parent) -> QWidget* {
            return new LoginItemSettingsView(
                store.scope<MacLoginItemState, MacLoginItemAction>(
                    [](const AppState& state) -> const MacLoginItemState& { return state.loginItems; },
                    [](MacLoginItemAction action) -> AppAction { return app_action::LoginItems{std::move(action)}; }),
                parent);
        },
        .notifications = std::move(notifications),
        .vaultSync = [&store](QWidget* parent) -> QWidget* {
            return new MacVaultSyncSection(vaultSettingsStore(store), parent);
        },
        .setupRequestControls = enrollmentView<views::RealmSetupRequestControls>(store),
        .deviceSetup = enrollmentView<views::MacRealmDeviceSetupSection>(store),
        .tokenEditor = [&store](QWidget* parent) -> QWidget* {
            return new RealmTokenEditor(vaultSettingsStore(store), parent);
        },
        .ssh = [&store](QWidget* parent) -> QWidget* {
            return new SSHSettingsView(
                store.scope<MacSSHSettingsState, MacSSHSettingsAction>(
                    [](const AppState& state) -> const MacSSHSettingsState& { return state.sshSettings; },
                    [](MacSSHSettingsAction action) -> AppAction { return app_action::SSHSettings{std::move(action)}; }),
                parent);
        },
    };
}

}  // namespace velthor::app
