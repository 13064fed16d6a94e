#pragma once
// The application delegate: connects the process's outside events (launch,
// activation, reopen, wake, termination, the core's and the app's own
// notifications, push registration results) to the app store and decides the
// app's presence. It holds no approval logic. Plain C++: the Qt entry and the
// tests drive the same object.
//
// All entry points run on the GUI thread. Work that waits for the store is
// written as continuations: the store calls `done` on the GUI thread when the
// effects started by its send have finished. Every continuation holds the
// delegate (it is made with std::make_shared), as the activation tasks keep
// the delegate alive until they end.
//
// Launch: subscribe to events, send loginItemsStart, start the surfaces, then
// the initial activation: activate; process notifications; set
// didLoadInitialRealm and update the presence; unless ready for approvals,
// open the main window (focusCleared, card to native-window state, show).
// Becoming active: loginItemsRefresh every time; only after the initial load,
// activate -> process notifications -> presence update. Wake: the same three
// steps, at any time. Request decided: process notifications only. Core state
// changed: refreshAfterCoreChange, then process notifications. Mode changed:
// presence update. Push status changed: readPushStatus.
// Presence: showAsApp(ready, main/settings/update window open), set only on
// change. Reopen always opens the main window and answers true; closing the
// last window never quits. Termination: unsubscribe, then stop the surfaces.

#include <functional>
#include <memory>

#include "app/process/presence.hpp"
#include "base/bytes.hpp"

namespace velthor::app::desktop {

enum class DelegateSend {
    focusCleared,
    readPushStatus,            // notifications -> readPushStatus
    systemRegistrationFailed,  // notifications -> systemRegistrationFailed (the error is not passed on)
    loginItemsStart,
    loginItemsRefresh,
};

// The operations of the app store that the delegate uses.
class AppDelegateStore {
public:
    virtual ~AppDelegateStore() = default;
    virtual bool isReadyForApprovals() const = 0;
    // Sends activated / coreChanged and calls `done` once their work finished
    // (refreshAfterCoreChange also waits until no snapshot load is running).
    virtual void activate(std::function<void()> done) = 0;
    virtual void refreshAfterCoreChange(std::function<void()> done) = 0;
    virtual void send(DelegateSend action) = 0;
    virtual void systemTokenReceived(base::Bytes token) = 0;
};

struct AppDelegateParts {
    AppDelegateStore& store;
    process::Presence& presence;
    // The main approver window.
    std::function<void()> showMainWindow;
    // The notch/HUD card's preparation before a native window comes forward.
    std::function<void()> prepareCardForNativeWindow;
    // Re-synchronises the user notifications (event stateChanged); `done` after.
    std::function<void(std::function<void()> done)> processNotifications;
    // Observing the app's and the core's events, and the wake source.
    std::function<void()> subscribeEvents;
    std::function<void()> unsubscribeEvents;
    // Keyboard session, card, updater and the pending SSH agent update.
    std::function<void()> startSurfaces;
    std::function<void()> stopSurfaces;
};

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    static std::shared_ptr<AppDelegate> make(AppDelegateParts parts);

    void didFinishLaunching();
    void didBecomeActive();
    bool shouldHandleReopen();
    static constexpr bool shouldTerminateAfterLastWindowClosed() noexcept { return false; }
    void willTerminate();
    void didWake();

    void didRegisterForRemoteNotifications(base::Bytes token);
    void didFailToRegisterForRemoteNotifications();

    void realmRequestDecided();
    void realmModeChanged();
    void realmCoreStateChanged();
    void pushStatusChanged();

    void openMainWindow();
    void setMainWindowOpen(bool open);
    void setPreferencesWindowOpen(bool open);
    void setUpdateWindowOpen(bool open);

    bool didLoadInitialRealm() const noexcept { return didLoadInitialRealm_; }

private:
    explicit AppDelegate(AppDelegateParts parts) : parts_(std::move(parts)) {}
    void reactivate();
    void updatePresence();

    AppDelegateParts parts_;
    bool mainWindowIsOpen_ = false;
    bool preferencesWindowIsOpen_ = false;
    bool updateWindowIsOpen_ = false;
    bool didLoadInitialRealm_ = false;
};

}  // namespace velthor::app::desktop
