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

namespace velthor::app::shell {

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
    ViewObservation(store::Subscription watch, QObject* view) : QObject(view), watch_(std::move(watch)) {}

private:
    store::Subscription watch_;
};

// An enrollment view over the store: drawn now and again after each change of
// the enrollment state.
template <class View>
preferences::PaneContentFactory enrollmentView(root::AppStore& store) {
    return [&store](QWidget* parent) -> QWidget* {
        auto* view = new View(enrollmentViewBinding(store), parent);
        new ViewObservation(store.observe([](const root::AppState& state) { return state.enrollment; },
                                          [view](const onboarding::EnrollmentState&) { view->render(); }),
                            view);
        return view;
    };
}

}  // namespace

preferences::PreferencesContent desktopPreferencesContent(
    root::AppStore& store, notifications::qt::NotificationServerProbe notificationServer) {
    preferences::PaneContentFactory notifications =
        [&store, notificationServer = std::move(notificationServer)](QWidget* parent) -> QWidget* {
        auto feature = store.scope<root::MacNotificationSettingsState, root::MacNotificationSettingsFeatureAction>(
            [](const root::AppState& state) -> const root::MacNotificationSettingsState& {
                return state.notifications;
            },
            [](root::MacNotificationSettingsFeatureAction action) -> root::AppAction {
                return root::app_action::Notifications{std::move(action)};
            });
        return new notifications::qt::MacNotificationSettingsView(std::move(feature), &openDesktopNotificationSettings,
                                                                  parent, notificationServer);
    };
    return preferences::PreferencesContent{
        .loginItems = [&store](QWidget* parent) -> QWidget* {
            return new settings::qt::LoginItemSettingsView(
                store.scope<root::MacLoginItemState, root::MacLoginItemAction>(
                    [](const root::AppState& state) -> const root::MacLoginItemState& { return state.loginItems; },
                    [](root::MacLoginItemAction action) -> root::AppAction {
                        return root::app_action::LoginItems{std::move(action)};
                    }),
                parent);
        },
        .notifications = std::move(notifications),
        .vaultSync = [&store](QWidget* parent) -> QWidget* {
            return new vault_settings::qt::MacVaultSyncSection(vault_settings::qt::vaultSettingsStore(store), parent);
        },
        .setupRequestControls = enrollmentView<onboarding::views::RealmSetupRequestControls>(store),
        .deviceSetup = enrollmentView<onboarding::views::MacRealmDeviceSetupSection>(store),
        .tokenEditor = [&store](QWidget* parent) -> QWidget* {
            return new vault_settings::qt::RealmTokenEditor(vault_settings::qt::vaultSettingsStore(store), parent);
        },
        .ssh = [&store](QWidget* parent) -> QWidget* {
            return new settings::qt::SSHSettingsView(
                store.scope<root::MacSSHSettingsState, root::MacSSHSettingsAction>(
                    [](const root::AppState& state) -> const root::MacSSHSettingsState& { return state.sshSettings; },
                    [](root::MacSSHSettingsAction action) -> root::AppAction {
                        return root::app_action::SSHSettings{std::move(action)};
                    }),
                parent);
        },
    };
}

}  // namespace velthor::app::shell
