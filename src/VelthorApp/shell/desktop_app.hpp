#pragma once
// DesktopShell joins the delegate to the rest: the presence (tray item, or
// the small window where no tray exists) with Open Velthor, Settings… and
// Quit; the main window (the approver window holding the root view, built on
// first show); the core's events (coreStateChanged, pushStatusChanged) and the
// app's own (requestDecided, modeChanged) while subscribed; becoming the
// active application; a later launch's activation (reopen).

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>

#include "VelthorApp/desktop/app_delegate.hpp"
#include "VelthorApp/shell/app_store_bridge.hpp"
#include "VelthorApp/shell/desktop_entry.hpp"
#include "platform/async/clock.hpp"

namespace velthor::app::desktop {
class DesktopEvents;
class PrimaryInstance;
class QtPresence;
class TerminationSignals;
class VelthorRootView;
}  // namespace velthor::app::desktop

namespace velthor::app::surfaces {
class ApproverWindow;
}

namespace velthor::app {

class DesktopShell {
public:
    struct Parts {
        AppStore& store;
        AppStoreEvents events;
        std::shared_ptr<platform::UserDefaults> defaults;
        // Where the core publishes its events (the runtime directory); empty: not followed.
        std::filesystem::path coreEventsDirectory;
        bool trayAvailable = false;
        // Ends the event loop (after the delegate's termination).
        std::function<void()> quit;
    };

    explicit DesktopShell(Parts parts);
    ~DesktopShell();
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    void launch();
    // The ordinary termination path: the delegate's willTerminate, then quit.
    void terminate();
    // A later launch asked for the app (reopen).
    void activateFromLaunch();

    AppStoreBridge& bridge() noexcept { return bridge_; }
    desktop::AppDelegate& delegate() noexcept { return *delegate_; }
    surfaces::ApproverWindow& mainWindow() noexcept { return *window_; }
    desktop::VelthorRootView* rootView() const noexcept;
    desktop::QtPresence& presence() noexcept { return *presence_; }

private:
    void subscribe();
    void unsubscribe();

    Parts parts_;
    AppStoreBridge bridge_;
    std::unique_ptr<desktop::QtPresence> presence_;
    std::unique_ptr<surfaces::ApproverWindow> window_;
    std::shared_ptr<desktop::AppDelegate> delegate_;
    std::shared_ptr<platform::async::Clock> clock_;
    struct Subscriptions;
    std::unique_ptr<Subscriptions> subscriptions_;
    std::shared_ptr<void> alive_ = std::make_shared<int>(0);
    QObject context_;
    bool terminated_ = false;
};

}  // namespace velthor::app
