/*
 * Stands between the views and an updater backend that is made on first use. start() reads the
 * configuration, makes and starts the backend, then subscribes to its flags; a failure at an
 * earlier step leaves both cached flags false, so the two operations return before they reach the
 * backend. Flag changes arrive through mirrorFlags() and go out through `published_`, while
 * visibility goes from the delegate callbacks straight to the closure.
 */
#include "app/updates/mac_updater.hpp"

#include "platform/bundle.hpp"

namespace velthor::app::updates {

MacUpdater::MacUpdater(std::function<void(bool)> updateVisibilityChanged, Environment environment)
    : updateVisibilityChanged_(std::move(updateVisibilityChanged)), environment_(std::move(environment)) {}

// The observation's callback captures `this`, so its token is dropped before any member is
// destroyed.
MacUpdater::~MacUpdater() { flagObservation_.reset(); }

UpdaterController& MacUpdater::controller() {
    if (!controller_) controller_ = environment_.makeController(*this);
    return *controller_;
}

void MacUpdater::start() {
    if (didStart_) return;
    didStart_ = true;
    try {
        // Only the gate: the backend reads the two keys itself.
        (void)environment_.configuration();
    } catch (const MacUpdaterConfigurationError&) {
        return;  // not shown, not logged: the controls stay disabled
    } catch (const platform::BundleError&) {
        return;
    }
    try {
        controller().startUpdater();
    } catch (const UpdaterStartError&) {
        return;
    }
    isConfigured_ = true;
    flagObservation_ = controller_->observeFlags([this] { mirrorFlags(); });
    mirrorFlags();
    // Needed even after mirrorFlags(): when both flags start out false it returns without
    // notifying, and observers would miss the change of `isConfigured_`.
    published_.notify();
}

void MacUpdater::mirrorFlags() {
    const bool canCheck = controller_->canCheckForUpdates();
    const bool automatic = controller_->automaticallyChecksForUpdates();
    if (canCheck == canCheckForUpdates_ && automatic == automaticallyChecksForUpdates_) return;
    canCheckForUpdates_ = canCheck;
    automaticallyChecksForUpdates_ = automatic;
    published_.notify();
}

void MacUpdater::checkForUpdates() {
    if (!canCheckForUpdates_) return;
    updateIsVisible_ = true;
    updateVisibilityChanged_(true);
    // An empty std::function throws when called, so an environment may leave this one out.
    if (environment_.activateApplication) environment_.activateApplication();
    controller().checkForUpdates();
}

void MacUpdater::setAutomaticallyChecksForUpdates(bool value) {
    if (!isConfigured_) return;
    controller().setAutomaticallyChecksForUpdates(value);
}

void MacUpdater::willHandleShowingUpdate(bool) {
    updateIsVisible_ = true;
    updateVisibilityChanged_(true);
}

void MacUpdater::willShowModalAlert() {
    modalAlertIsVisible_ = true;
    updateVisibilityChanged_(true);
}

void MacUpdater::didShowModalAlert() {
    modalAlertIsVisible_ = false;
    updateVisibilityChanged_(updateIsVisible_);
}

void MacUpdater::willFinishUpdateSession() {
    updateIsVisible_ = false;
    updateVisibilityChanged_(modalAlertIsVisible_);
}

}  // namespace velthor::app::updates
