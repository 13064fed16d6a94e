#pragma once
// DesktopShell joins the delegate to the rest: the presence (tray item, or
// the small window where no tray exists) with Open Velthor, Settings… and
// Quit; the main window (the approver window holding the root view, built on
// first show); the core's events (coreStateChanged, pushStatusChanged) and the
// app's own (requestDecided, modeChanged) while subscribed; becoming the
// active application; a later launch's activation (reopen). With the
// notification wiring it also serves the push inbox (each push through the
// app's notification handler; the notification settings feature registers
// the inbox token with the core, see runDesktopApp); it runs the delegate's
// notification processing through the handler, makes the handler the
// desktop centre's delegate and follows the wake source. The approval
// surfaces (keyboard approval, HUD card, error presentation) are started with
// the launch and stopped at termination (desktop_surfaces.hpp).

#include <QObject>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/desktop/app_delegate.hpp"
#include "app/notifications/qt/notification_settings_view.hpp"
#include "app/notifications/notification_registration_client.hpp"
#include "app/shell/app_notifications.hpp"
#include "app/shell/app_store_bridge.hpp"
#include "app/shell/desktop_entry.hpp"
#include "app/shell/shell_preferences.hpp"
#include "platform/async/clock.hpp"

namespace velthor::app::desktop {
namespace asio = boost::asio;

class DesktopEvents;
class QtPresence;
class VelthorRootView;
}  // namespace velthor::app::desktop

namespace velthor::app::process {
class PrimaryInstance;
class TerminationSignals;
}  // namespace velthor::app::process

namespace velthor::app::surfaces::qt {
class ApproverWindow;
}

namespace velthor::app::dbus {
class WakeSource;
}

namespace velthor::platform {
class PushInbox;
}

namespace velthor::app::shell {

class DesktopSurfaces;

class DesktopShell {
public:
    // What connects the app to pushes, desktop notifications and wake.
    struct NotificationWiring {
        // The desktop centre (none: nobody shows notifications).
        std::shared_ptr<dbus::UserNotificationCenter> center;
        notifications::RealmNotifications::Coordinator::Reconcile reconcile;
        AppNotificationHandler::Render render;
        // Served while the shell lives (none: no pushes arrive).
        std::unique_ptr<platform::PushInbox> inbox;
        std::unique_ptr<dbus::WakeSource> wake;
        notifications::RealmNotifications::Coordinator::Now now;
    };

    struct Parts {
        root::AppStore& store;
        root::AppStoreEvents events;
        std::shared_ptr<platform::UserDefaults> defaults;
        // Where the core publishes its events (the runtime directory); empty: not followed.
        std::filesystem::path coreEventsDirectory;
        bool trayAvailable = false;
        // Ends the event loop (after the delegate's termination).
        std::function<void()> quit;
        // None: notification processing does nothing (tests of the shell alone).
        std::shared_ptr<NotificationWiring> notifications;
        // The views the preferences panes host (none: placeholders) and the
        // updater (without a configuration it never starts).
        preferences::PreferencesContent preferences = {};
        updates::MacUpdater::Environment updater = {};
    };

    explicit DesktopShell(Parts parts);
    ~DesktopShell();
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    void launch();
    // The ordinary termination path: the delegate's willTerminate, then quit.
    void terminate();
    // A later launch asked for the app (reopen): the main window, and after a
    // failed refresh a new connection (activated), as Retry gives.
    void activateFromLaunch();
    // Settings…, Ctrl+"," (the keyboard session's openPreferences) and the
    // approval surfaces ask for the preferences window here.
    void openPreferences();

    AppStoreBridge& bridge() noexcept { return bridge_; }
    desktop::AppDelegate& delegate() noexcept { return *delegate_; }
    surfaces::qt::ApproverWindow& mainWindow() noexcept { return *window_; }
    desktop::VelthorRootView* rootView() const noexcept;
    desktop::QtPresence& presence() noexcept { return *presence_; }
    // The keyboard approval, the card and the error presentation.
    DesktopSurfaces& surfaces() noexcept { return *surfaces_; }
    // Present with the notification wiring.
    AppNotificationHandler* notifications() const noexcept { return notificationHandler_.get(); }
    ShellPreferences& preferences() noexcept { return *preferences_; }

private:
    void subscribe();
    void unsubscribe();
    void wireNotifications();
    void processNotifications(std::function<void()> done);
    void review(const std::optional<base::Bytes>& requestID);

    Parts parts_;
    AppStoreBridge bridge_;
    std::unique_ptr<desktop::QtPresence> presence_;
    // Before the window, which uses its keyboard owner and error presentation.
    std::unique_ptr<DesktopSurfaces> surfaces_;
    std::unique_ptr<surfaces::qt::ApproverWindow> window_;
    std::shared_ptr<desktop::AppDelegate> delegate_;
    std::unique_ptr<ShellPreferences> preferences_;
    std::shared_ptr<platform::async::Clock> clock_;
    struct Subscriptions;
    std::unique_ptr<Subscriptions> subscriptions_;
    std::shared_ptr<void> alive_ = std::make_shared<int>(0);
    QObject context_;
    bool terminated_ = false;
    std::shared_ptr<AppNotificationHandler> notificationHandler_;
    std::unique_ptr<platform::async::TaskScope> pushTasks_;
};

// The wiring of the running app: the push inbox in `runtime`, the desktop
// centre on the session bus, bellhop of the bundle, the core's reconcile and
// push registration through `io`, and the wake source. A part that cannot be
// had is left out and said on standard error; the app runs without it.
std::shared_ptr<DesktopShell::NotificationWiring> desktopNotificationWiring(const asio::any_io_executor& executor,
                                                                            const std::filesystem::path& runtime,
                                                                            const clients::RealmAppIO& io);

// The live push permission and registration client of the running app: no
// permission to wait for (with or without a notification server), the
// wiring's push inbox is the push service (its token names the inbox socket),
// the outcome of a registration goes to the process's notification settings
// sink, and a token the core took is said on standard error ("pushes arrive
// at <inbox socket>").
notifications::MacNotificationRegistrationClient desktopRegistrationClient(const asio::any_io_executor& executor,
                                                            const DesktopShell::NotificationWiring& wiring,
                                                            const clients::RealmAppIO& io);

// The views the preferences window of the running app hosts, over `store`
// (which outlives the window): the launch-at-login toggle, the notification
// settings view (which asks `notificationServer` whether banners can be
// shown; unset: it does not say), the vault sync section, the setup request
// controls, the device setup section, the token editor and the SSH settings
// view (desktop_settings.cpp).
preferences::PreferencesContent desktopPreferencesContent(
    root::AppStore& store, notifications::qt::NotificationServerProbe notificationServer = {});

}  // namespace velthor::app::shell
