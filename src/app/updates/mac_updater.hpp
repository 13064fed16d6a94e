#pragma once
// The app's one updater: checks the update configuration before anything
// starts, starts the updater backend once per process, mirrors the backend's
// two flags (a check can start now; automatic checks on) for the views, and
// tells the shell whether an updater window or alert is visible.
//
// - start(): effective once; `didStart` is set before anything else, so a
//   start that failed (invalid configuration, a backend that refuses to start)
//   is not tried again. Nothing is reported on failure: both controls stay
//   disabled. On success `isConfigured` is set and both flags follow the
//   backend from its current values on, for the life of the updater.
// - checkForUpdates(): nothing unless `canCheckForUpdates`; else the update
//   window counts as visible (the closure is told true), the application is
//   activated, and the backend runs a user-initiated check.
// - setAutomaticallyChecksForUpdates(): nothing unless configured; else the
//   backend's flag is set, and the mirror follows through the observation.
// - As the backend's user-driver delegate it answers that gentle reminders are
//   supported and tracks an update window and a modal alert:
//     about to show an update   updateIsVisible = true;  tell true
//     about to show an alert    modalAlertIsVisible = true; tell true
//     the alert closed          modalAlertIsVisible = false; tell updateIsVisible
//     the session ends          updateIsVisible = false; tell modalAlertIsVisible
//   so the closure hears true while either is visible, false when neither is.
//
// Everything runs on the GUI thread.

#include <functional>
#include <memory>
#include <stdexcept>

#include "app/updates/change_signal.hpp"
#include "app/updates/updater_configuration.hpp"

namespace velthor::app::updates {

// The callbacks of the updater's standard user interface to the app.
class UpdaterUserDriverDelegate {
public:
    virtual ~UpdaterUserDriverDelegate() = default;
    virtual bool supportsGentleScheduledUpdateReminders() const = 0;
    // The backend is about to show an update (whether or not it shows it itself).
    virtual void willHandleShowingUpdate(bool handleShowingUpdate) = 0;
    virtual void willShowModalAlert() = 0;
    virtual void didShowModalAlert() = 0;
    virtual void willFinishUpdateSession() = 0;
};

// A backend that refuses to start.
class UpdaterStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the app needs of the update framework: a standard updater controller
// with its updater and its user interface.
class UpdaterController {
public:
    virtual ~UpdaterController() = default;
    // Throws UpdaterStartError.
    virtual void startUpdater() = 0;
    virtual bool canCheckForUpdates() const = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
    // `changed` runs after every change of either flag.
    [[nodiscard]] virtual ChangeSignal::Token observeFlags(std::function<void()> changed) = 0;
    // A check the user asked for, shown in the standard user interface.
    virtual void checkForUpdates() = 0;
};

class MacUpdater final : public UpdaterUserDriverDelegate {
public:
    struct Environment {
        // The configuration of the app's bundle; throws MacUpdaterConfigurationError
        // (or platform::BundleError when Info.json cannot be read).
        std::function<MacUpdaterConfiguration()> configuration;
        // Makes the controller with this updater as its user-driver delegate,
        // its updater not started.
        std::function<std::unique_ptr<UpdaterController>(UpdaterUserDriverDelegate&)> makeController;
        // Brings the application to the front.
        std::function<void()> activateApplication;
    };

    MacUpdater(std::function<void(bool)> updateVisibilityChanged, Environment environment);
    ~MacUpdater() override;
    MacUpdater(const MacUpdater&) = delete;
    MacUpdater& operator=(const MacUpdater&) = delete;

    void start();
    void checkForUpdates();
    void setAutomaticallyChecksForUpdates(bool value);

    bool canCheckForUpdates() const noexcept { return canCheckForUpdates_; }
    bool automaticallyChecksForUpdates() const noexcept { return automaticallyChecksForUpdates_; }
    bool isConfigured() const noexcept { return isConfigured_; }
    bool updateIsVisible() const noexcept { return updateIsVisible_; }
    bool modalAlertIsVisible() const noexcept { return modalAlertIsVisible_; }
    bool didStart() const noexcept { return didStart_; }

    // Runs after any change of the three published flags (views redraw).
    [[nodiscard]] ChangeSignal::Token observe(std::function<void()> changed) { return published_.subscribe(std::move(changed)); }

    bool supportsGentleScheduledUpdateReminders() const override { return true; }
    void willHandleShowingUpdate(bool handleShowingUpdate) override;
    void willShowModalAlert() override;
    void didShowModalAlert() override;
    void willFinishUpdateSession() override;

private:
    UpdaterController& controller();
    void mirrorFlags();

    bool canCheckForUpdates_ = false;
    bool automaticallyChecksForUpdates_ = false;
    bool isConfigured_ = false;
    std::function<void(bool)> updateVisibilityChanged_;
    bool updateIsVisible_ = false;
    bool modalAlertIsVisible_ = false;
    bool didStart_ = false;
    std::unique_ptr<UpdaterController> controller_;
    Environment environment_;
    ChangeSignal published_;
    ChangeSignal::Token flagObservation_;
};

}  // namespace velthor::app::updates
