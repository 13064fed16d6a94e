#pragma once
// The preferences window in the running app: the one route (bound when the
// shell launches, as the presence is first shown), the window made on the
// first open over the app store, and the app's one updater.
//
// - beforeOpen: focusCleared to the store, the window counted open for the
//   app's presence, then the window comes up in front (the route's action).
// - The panes read the app state (loaded, enabled, canApprove, tokenPresent,
//   error) and the vault settings' isDeleting, error and tokenEditorPresented;
//   "Retry Connection" sends activated, "Delete Token" the vault settings'
//   deleteTokenTapped; the token button and the sheet's dismissal (refused
//   while a save runs) set tokenEditorPresented through the vault settings'
//   binding action. A change of what the panes read redraws the window once,
//   queued on the GUI thread.
// - The updater's visibility goes to `updateVisibilityChanged`; the window's
//   to `preferencesOpenChanged`.
//
// GUI thread only.

#include <QObject>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/preferences/preferences_route.hpp"
#include "app/preferences/preferences_view.hpp"
#include "app/root/app_session.hpp"
#include "app/updates/mac_updater.hpp"
#include "platform/user_defaults.hpp"

class QMenu;

namespace velthor::platform::async {
class Clock;
}

namespace velthor::app::updates {
class UpdateUserInterface;
}

namespace velthor::app::shell {

namespace asio = boost::asio;

// What the panes read of the app state.
preferences::PreferencesInputs preferencesInputs(const root::AppState& state);

class ShellPreferences {
public:
    struct Parts {
        root::AppStore& store;
        std::shared_ptr<platform::UserDefaults> defaults;
        preferences::PreferencesContent content;
        // Without a configuration the updater never starts.
        updates::MacUpdater::Environment updater;
        std::function<void(bool)> preferencesOpenChanged;
        std::function<void(bool)> updateVisibilityChanged;
    };

    explicit ShellPreferences(Parts parts);
    ~ShellPreferences();
    ShellPreferences(const ShellPreferences&) = delete;
    ShellPreferences& operator=(const ShellPreferences&) = delete;

    preferences::MacPreferencesRoute& route() noexcept { return route_; }
    updates::MacUpdater& updater() noexcept { return *updater_; }
    // Binds the route to showing the window (a pending open shows it now).
    void bind();
    preferences::MacPreferencesView* view() const noexcept { return view_.get(); }
    // The update commands in the app's menu, after its first entry (Open
    // Velthor): "Check for Updates…" (enabled while a check can start) and
    // "Automatically Check for Updates" (checkable; enabled once configured).
    void addUpdateCommands(QMenu& menu);

private:
    void show();
    void send(preferences::PreferencesIntent intent);
    void queueRefresh();

    Parts parts_;
    preferences::MacPreferencesRoute route_;
    std::unique_ptr<updates::MacUpdater> updater_;
    std::unique_ptr<preferences::MacPreferencesView> view_;
    bool refreshQueued_ = false;
    QObject refreshContext_;
    store::Subscription watch_;
    updates::ChangeSignal::Token menuObservation_;
};

// The updater of the running app: the configuration of the bundle's Info.json
// gates it; the backend checks the feed of Info.json, keeps verified downloads
// in <data>/Velthor/Updates and shows its windows through `userInterface`.
updates::MacUpdater::Environment liveUpdaterEnvironment(const asio::any_io_executor& executor,
                                                        platform::async::Clock& clock,
                                                        const std::filesystem::path& downloadDirectory,
                                                        std::shared_ptr<platform::UserDefaults> defaults,
                                                        std::shared_ptr<updates::UpdateUserInterface> userInterface);

}  // namespace velthor::app::shell
