/*
 * Turns each outside event into calls on the store and on the callbacks in parts_, in a fixed
 * order. Steps that must wait are nested callbacks: activate runs the outer one, which calls
 * processNotifications, whose own callback updates the presence. The presence is computed afresh
 * from the store's readiness and the three window flags, so each setter of a flag ends in
 * updatePresence.
 */
#include "app/desktop/app_delegate.hpp"

namespace velthor::app::desktop {

std::shared_ptr<AppDelegate> AppDelegate::make(AppDelegateParts parts) {
    // The constructor is private, so std::make_shared cannot reach it. A shared_ptr must own the
    // object before any event arrives, or shared_from_this throws.
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(parts)));
}

void AppDelegate::didFinishLaunching() {
    parts_.subscribeEvents();
    parts_.store.send(DelegateSend::loginItemsStart);
    parts_.startSurfaces();
    auto self = shared_from_this();
    parts_.store.activate([self] {
        self->parts_.processNotifications([self] {
            // From here on didBecomeActive also re-activates; earlier it would start a second
            // activation beside this one.
            self->didLoadInitialRealm_ = true;
            self->updatePresence();
            // A device ready to approve starts in the tray; any other starts
            // with the main window in front (onboarding, setup or retry).
            if (!self->parts_.store.isReadyForApprovals()) self->openMainWindow();
        });
    });
}

void AppDelegate::didBecomeActive() {
    parts_.store.send(DelegateSend::loginItemsRefresh);
    if (didLoadInitialRealm_) reactivate();
}

void AppDelegate::didWake() { reactivate(); }

void AppDelegate::reactivate() {
    auto self = shared_from_this();
    parts_.store.activate([self] { self->parts_.processNotifications([self] { self->updatePresence(); }); });
}

bool AppDelegate::shouldHandleReopen() {
    openMainWindow();
    return true;
}

void AppDelegate::willTerminate() {
    parts_.unsubscribeEvents();
    parts_.stopSurfaces();
}

void AppDelegate::didRegisterForRemoteNotifications(base::Bytes token) {
    parts_.store.systemTokenReceived(std::move(token));
}

void AppDelegate::didFailToRegisterForRemoteNotifications() {
    parts_.store.send(DelegateSend::systemRegistrationFailed);
}

void AppDelegate::realmRequestDecided() {
    parts_.processNotifications([] {});
}

void AppDelegate::realmModeChanged() { updatePresence(); }

void AppDelegate::realmCoreStateChanged() {
    // Copied out so that the continuation needs nothing from the delegate, which this path does
    // not keep alive.
    auto process = parts_.processNotifications;
    parts_.store.refreshAfterCoreChange([process] { process([] {}); });
}

void AppDelegate::pushStatusChanged() { parts_.store.send(DelegateSend::readPushStatus); }

void AppDelegate::openMainWindow() {
    // The window comes last: focus and card are settled before it is shown.
    parts_.store.send(DelegateSend::focusCleared);
    parts_.prepareCardForNativeWindow();
    parts_.showMainWindow();
}

void AppDelegate::setMainWindowOpen(bool open) {
    mainWindowIsOpen_ = open;
    updatePresence();
}

void AppDelegate::setPreferencesWindowOpen(bool open) {
    preferencesWindowIsOpen_ = open;
    updatePresence();
}

void AppDelegate::setUpdateWindowOpen(bool open) {
    updateWindowIsOpen_ = open;
    updatePresence();
}

void AppDelegate::updatePresence() {
    process::updatePresence(parts_.presence, {.readyForApprovals = parts_.store.isReadyForApprovals(),
                                              .mainWindowIsOpen = mainWindowIsOpen_,
                                              .preferencesWindowIsOpen = preferencesWindowIsOpen_,
                                              .updateWindowIsOpen = updateWindowIsOpen_});
}

}  // namespace velthor::app::desktop
