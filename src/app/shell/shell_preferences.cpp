/*
 * Ties the preferences window and the updater to the app store. Opening goes through the route,
 * whose first callback clears the focus and reports the window open, and whose bound action makes
 * or raises the window. The panes pull their inputs from the store and send intents back, which
 * become root actions here; a change of those inputs queues one redraw. The update commands in the
 * menu and the window share one updater. The last function builds the updater environment from the
 * bundle's information.
 */
#include "app/shell/shell_preferences.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QMetaObject>

#include "app/updates/feed_updater.hpp"
#include "app/vault_settings/vault_settings_views.hpp"
#include "platform/bundle.hpp"

namespace velthor::app::shell {

namespace act = root::app_action;

// One function serves both the store watch and the window's read, so a field added here reaches
// the panes and also triggers their redraw.
preferences::PreferencesInputs preferencesInputs(const root::AppState& state) {
    return preferences::PreferencesInputs{.loaded = state.loaded,
                             .enabled = state.enabled,
                             .canApprove = state.canApprove,
                             .tokenPresent = state.tokenPresent,
                             .error = state.error,
                             .isDeleting = state.vaultSettings.isDeleting,
                             .vaultSettingsError = state.vaultSettings.error,
                             .tokenEditorPresented = state.vaultSettings.tokenEditorPresented};
}

ShellPreferences::ShellPreferences(Parts parts)
    : parts_(std::move(parts)),
      route_([this] {
          parts_.store.send(act::FocusCleared{});
          if (parts_.preferencesOpenChanged) parts_.preferencesOpenChanged(true);
      }) {
    // Moved out of parts_, so parts_.updater must not be read after this. The two functions that
    // may be empty get defaults before the updater takes the environment.
    auto environment = std::move(parts_.updater);
    if (!environment.configuration) {
        environment.configuration = [] {
            return updates::MacUpdaterConfiguration::make(std::nullopt, std::nullopt);  // no feed: never starts
        };
    }
    if (!environment.activateApplication) {
        // Raises the active window of this application, and does nothing when there is none.
        environment.activateApplication = [] {
            if (auto* active = QApplication::activeWindow()) active->raise();
        };
    }
    updater_ = std::make_unique<updates::MacUpdater>(
        [this](bool visible) {
            if (parts_.updateVisibilityChanged) parts_.updateVisibilityChanged(visible);
        },
        std::move(environment));
    // The value passed in is ignored: the queued refresh reads the store again and so shows the
    // newest state.
    watch_ = parts_.store.observe([](const root::AppState& state) { return preferencesInputs(state); },
                                  [this](const preferences::PreferencesInputs&) { queueRefresh(); });
}

// The observers go first, so that no change reaches a half-destroyed object; then the window,
// which uses the updater and the store through its binding.
ShellPreferences::~ShellPreferences() {
    menuObservation_.reset();
    watch_.reset();
    view_.reset();
}

void ShellPreferences::bind() {
    route_.setAction([this] { show(); });
}

void ShellPreferences::addUpdateCommands(QMenu& menu) {
    const auto entries = menu.actions();
    // With fewer than two entries this is null, and Qt then appends. With Open, Settings, Quit it
    // is Settings, and inserting three times before it gives Open, Check, Automatically,
    // separator, Settings, Quit.
    QAction* before = entries.size() > 1 ? entries[1] : nullptr;
    auto* check = new QAction(QStringLiteral("Check for Updates\u2026"), &menu);
    check->setObjectName(QStringLiteral("mac.check-for-updates"));
    auto* automatic = new QAction(QStringLiteral("Automatically Check for Updates"), &menu);
    automatic->setObjectName(QStringLiteral("mac.automatic-update-checks"));
    automatic->setCheckable(true);
    menu.insertAction(before, check);
    menu.insertAction(before, automatic);
    menu.insertSeparator(before);
    // The menu is the context of both connections, which capture this object; the menu must not
    // trigger them after this object is gone.
    QObject::connect(check, &QAction::triggered, &menu, [this] { updater_->checkForUpdates(); });
    // triggered comes from the user's choice and not from setChecked(), so render() below does not
    // write the setting back to the updater.
    QObject::connect(automatic, &QAction::triggered, &menu, [this](bool on) {
        updater_->setAutomaticallyChecksForUpdates(on);
    });
    // The menu owns the actions and may go before the observation does, hence the guarded
    // pointers.
    auto render = [this, check = QPointer<QAction>(check), automatic = QPointer<QAction>(automatic)] {
        if (check) check->setEnabled(updater_->canCheckForUpdates());
        if (automatic) {
            automatic->setChecked(updater_->automaticallyChecksForUpdates());
            automatic->setEnabled(updater_->isConfigured());
        }
    };
    // There is a single token, so one menu at a time is kept up to date.
    menuObservation_ = updater_->observe(render);
    render();
}

void ShellPreferences::show() {
    // Made on the first open and kept, so later opens bring the same window forward.
    if (!view_) {
        view_ = std::make_unique<preferences::MacPreferencesView>(
            preferences::PreferencesBinding{
                .read = [this] { return preferencesInputs(parts_.store.state()); },
                .send = [this](preferences::PreferencesIntent intent) { send(intent); },
            },
            parts_.content, *updater_, parts_.defaults, [this](bool open) {
                if (parts_.preferencesOpenChanged) parts_.preferencesOpenChanged(open);
            });
    }
    view_->show();
    view_->raise();
    view_->activateWindow();
}

void ShellPreferences::send(preferences::PreferencesIntent intent) {
    // Without a default case, an intent added later does nothing here until it gets its own case.
    switch (intent) {
        case preferences::PreferencesIntent::presentTokenEditor:
            parts_.store.send(act::VaultSettings{vault_settings::bindTokenEditorPresented(true)});
            return;
        case preferences::PreferencesIntent::dismissTokenEditor:
            // Not while a save runs; the sheet follows the flag.
            if (!vault_settings::tokenEditorModel(parts_.store.state().vaultSettings).interactiveDismissAllowed) return;
            parts_.store.send(act::VaultSettings{vault_settings::bindTokenEditorPresented(false)});
            return;
        case preferences::PreferencesIntent::deleteToken:
            parts_.store.send(act::VaultSettings{root::vault_settings_action::DeleteTokenTapped{}});
            return;
        case preferences::PreferencesIntent::retryConnection:
            parts_.store.send(act::Activated{});
            return;
    }
}

// Several changes before the event loop runs again, say three in a row, end in one refresh: the
// first queues it and the others return at the flag.
void ShellPreferences::queueRefresh() {
    if (refreshQueued_) return;
    refreshQueued_ = true;
    // refreshContext_ is the receiver, so a call still queued when this object is destroyed is
    // dropped with it.
    QMetaObject::invokeMethod(
        &refreshContext_,
        [this] {
            // Cleared before the refresh, so a change made during it can queue another one.
            refreshQueued_ = false;
            if (view_) view_->refresh();
        },
        Qt::QueuedConnection);
}

// The clock is captured by reference and must outlive the environment and the updater made from
// it; the executor, directory and shared pointers are copied or moved in. activateApplication
// stays empty, which makes ShellPreferences fill in its own default.
updates::MacUpdater::Environment liveUpdaterEnvironment(const asio::any_io_executor& executor,
                                                        platform::async::Clock& clock,
                                                        const std::filesystem::path& downloadDirectory,
                                                        std::shared_ptr<platform::UserDefaults> defaults,
                                                        std::shared_ptr<updates::UpdateUserInterface> userInterface) {
    return updates::MacUpdater::Environment{
        .configuration = [] { return updates::MacUpdaterConfiguration::make(platform::Bundle::current().info()); },
        .makeController = [executor, &clock, downloadDirectory, defaults = std::move(defaults),
                           userInterface = std::move(userInterface)](updates::UpdaterUserDriverDelegate& delegate)
            -> std::unique_ptr<updates::UpdaterController> {
            std::optional<std::string> feed;
            std::optional<std::string> key;
            std::string version;
            // The bundle is read when the controller is made. If reading it fails, feed and key
            // stay absent and the version stays empty; a bundle that merely lacks a version counts
            // as "0".
            try {
                const auto info = platform::Bundle::current().info();
                feed = info.string(platform::kInfoFeedURLKey);
                key = info.string(platform::kInfoPublicEDKeyKey);
                version = info.string("CFBundleShortVersionString").value_or("0");
            } catch (const platform::BundleError&) {
                // Left absent: the backend refuses to start.
            }
            // defaults and userInterface are copied rather than moved, since the lambda's captures
            // are const and it can be called again.
            return std::make_unique<updates::FeedUpdater>(updates::FeedUpdater::Parts{.executor = executor,
                                                                    .clock = clock,
                                                                    .feedURL = std::move(feed),
                                                                    .publicKey = std::move(key),
                                                                    .currentVersion = std::move(version),
                                                                    .downloadDirectory = downloadDirectory,
                                                                    .defaults = defaults,
                                                                    .userInterface = userInterface,
                                                                    .delegate = delegate});
        },
        .activateApplication = {},
    };
}

}  // namespace velthor::app::shell
