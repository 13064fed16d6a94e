#pragma once
// The live presence backends and the event-loop side of the desktop layers.
//
// QtPresence: where a system tray exists, a tray item (object name
// "velthorTray") whose menu holds Open Velthor, Settings…, Quit. Where none
// exists (GNOME without the indicator extension, bare X servers) a small
// normal window ("velthorPresenceWindow") with the same three buttons stays
// on screen instead, whatever the policy, so the app is never unreachable.
// The policy itself is recorded; Linux has no Dock to show or hide.
//
// DesktopEvents: watches the termination pipe and the control socket from the
// Qt event loop; a termination signal calls onTerminate (the app's ordinary
// termination path), an accepted activation calls onActivate.

#include <QObject>

#include <functional>
#include <memory>

#include "app/process/presence.hpp"

class QMenu;
class QSocketNotifier;
class QSystemTrayIcon;
class QWidget;

namespace velthor::app::process {
class PrimaryInstance;
class TerminationSignals;
}  // namespace velthor::app::process

namespace velthor::app::desktop {

struct PresenceCommands {
    std::function<void()> openMainWindow;
    std::function<void()> openSettings;
    std::function<void()> quit;
};

class QtPresence final : public process::Presence {
public:
    // `trayAvailable`: QSystemTrayIcon::isSystemTrayAvailable() in the app.
    QtPresence(PresenceCommands commands, bool trayAvailable);
    ~QtPresence() override;

    process::ActivationPolicy policy() const override { return policy_; }
    void setPolicy(process::ActivationPolicy policy) override { policy_ = policy; }

    QSystemTrayIcon* tray() const noexcept { return tray_.get(); }
    QMenu* trayMenu() const noexcept { return menu_.get(); }
    QWidget* fallbackWindow() const noexcept { return window_.get(); }

private:
    PresenceCommands commands_;
    process::ActivationPolicy policy_ = process::ActivationPolicy::regular;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QWidget> window_;
};

class DesktopEvents : public QObject {
public:
    // `instance` may be null (running without the control socket).
    DesktopEvents(process::TerminationSignals& termination, process::PrimaryInstance* instance,
                  std::function<void()> onTerminate, std::function<void()> onActivate);
    ~DesktopEvents() override;

private:
    std::unique_ptr<QSocketNotifier> terminationNotifier_;
    std::unique_ptr<QSocketNotifier> controlNotifier_;
};

}  // namespace velthor::app::desktop
