#include "app/shell/desktop_app.hpp"

#include <QApplication>
#include <QMenu>
#include <QMetaObject>
#include <QSystemTrayIcon>

#include <cstdio>
#include <optional>
#include <string>

#include "app/catalog/presentation_catalog.hpp"
#include "app/clients/app_events.hpp"
#include "app/dbus/wake_source.hpp"
#include "app/onboarding/qt/clipboard_qt.hpp"
#include "app/desktop/presence_qt.hpp"
#include "app/desktop/root_view.hpp"
#include "app/process/core_events.hpp"
#include "app/process/display.hpp"
#include "app/process/single_instance.hpp"
#include "app/process/termination.hpp"
#include "app/preferences/update_controls.hpp"
#include "app/settings/ssh_agent_client.hpp"
#include "app/shell/core_start.hpp"
#include "app/shell/desktop_surfaces.hpp"
#include "app/store/qt/qt_executor.hpp"
#include "app/surfaces/qt/approver_window.hpp"
#include "notification_support/notification_content.hpp"
#include "platform/app_support.hpp"
#include "platform/async/task.hpp"
#include "platform/atomic_file.hpp"
#include "platform/bundle.hpp"
#include "platform/ipc/socket_files.hpp"
#include "platform/push_inbox.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/failure.hpp"

namespace velthor::app::shell {

namespace {

void warn(const std::string& line) {
    std::fputs(("Velthor: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

struct DesktopShell::Subscriptions {
    explicit Subscriptions(const asio::any_io_executor& executor) : coreEvents(executor) {}
    platform::async::TaskScope coreEvents;
    platform::AppNotificationCenter::Token requestDecided;
    platform::AppNotificationCenter::Token modeChanged;
};

DesktopShell::DesktopShell(Parts parts)
    : parts_(std::move(parts)),
      bridge_(parts_.store, parts_.events, parts_.defaults),
      clock_(std::make_shared<platform::async::ContinuousClock>()) {
    presence_ = std::make_unique<desktop::QtPresence>(
        desktop::PresenceCommands{
            .openMainWindow = [this] { delegate_->shouldHandleReopen(); },
            .openSettings = [this] { openPreferences(); },
            .quit = [this] { terminate(); },
        },
        parts_.trayAvailable);
    surfaces_ = std::make_unique<DesktopSurfaces>(DesktopSurfaces::Inputs{
        .store = parts_.store,
        .bridge = bridge_,
        .openApp = [this] { delegate_->openMainWindow(); },
        .openPreferences = [this] { openPreferences(); },
    });
    window_ = std::make_unique<surfaces::qt::ApproverWindow>(surfaces::qt::ApproverWindow::Inputs{
        .makeContent =
            [this]() -> QWidget* {
                auto* root = new desktop::VelthorRootView(bridge_.rootBinding());
                bridge_.attach(root);
                return root;
            },
        .errorPresentation = &surfaces_->errorPresentation(),
        .keyboardOwner = &surfaces_->windowKeyboardOwner(),
        .onBecameKey = [this] { surfaces_->prepareForNativeWindow(); },
        .onOpenChanged = [this](bool open) { delegate_->setMainWindowOpen(open); },
    });
    delegate_ = desktop::AppDelegate::make({
        .store = bridge_,
        .presence = *presence_,
        .showMainWindow = [this] { window_->show(); },
        .prepareCardForNativeWindow = [this] { surfaces_->prepareForNativeWindow(); },
        .processNotifications = [this](std::function<void()> done) { processNotifications(std::move(done)); },
        .subscribeEvents = [this] { subscribe(); },
        .unsubscribeEvents = [this] { unsubscribe(); },
        .startSurfaces =
            [this] {
                surfaces_->start();
                preferences_->updater().start();
            },
        .stopSurfaces = [this] { surfaces_->stop(); },
    });
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QObject::connect(application, &QGuiApplication::applicationStateChanged, &context_,
                         [this](Qt::ApplicationState state) {
                             if (state == Qt::ApplicationActive) delegate_->didBecomeActive();
                         });
    }
    preferences_ = std::make_unique<ShellPreferences>(ShellPreferences::Parts{
        .store = parts_.store,
        .defaults = parts_.defaults,
        .content = std::move(parts_.preferences),
        .updater = std::move(parts_.updater),
        .preferencesOpenChanged = [this](bool open) { delegate_->setPreferencesWindowOpen(open); },
        .updateVisibilityChanged = [this](bool visible) { delegate_->setUpdateWindowOpen(visible); },
    });
    if (QMenu* menu = presence_->trayMenu()) preferences_->addUpdateCommands(*menu);
    if (parts_.notifications) wireNotifications();
}

DesktopShell::~DesktopShell() {
    unsubscribe();
    preferences_.reset();
    if (pushTasks_) pushTasks_->cancelAll();
    if (notificationHandler_) notificationHandler_->stop();
    if (parts_.notifications && parts_.notifications->center) parts_.notifications->center->setDelegate({});
    bridge_.cancelTasks();
}

desktop::VelthorRootView* DesktopShell::rootView() const noexcept { return bridge_.rootView(); }

void DesktopShell::openPreferences() { preferences_->route().open(); }

void DesktopShell::launch() {
    // The presence is on screen from here on: the route is bound.
    preferences_->bind();
    if (notificationHandler_) {
        NotificationWiring& wiring = *parts_.notifications;
        if (wiring.center) {
            wiring.center->setDelegate(notificationHandler_);
            wiring.center->setCategories(notification_support::RealmNotificationContent::categories());
        }
        if (wiring.wake) {
            wiring.wake->start([this, alive = std::weak_ptr<void>(alive_)] {
                if (!alive.expired()) delegate_->didWake();
            });
        }
        if (wiring.inbox) {
            pushTasks_->spawn([inbox = wiring.inbox.get(), handler = notificationHandler_]() -> asio::awaitable<void> {
                while (auto push = co_await inbox->next()) handler->deliverLater(std::move(*push));
            });
        }
    }
    delegate_->didFinishLaunching();
}

void DesktopShell::terminate() {
    if (terminated_) return;
    terminated_ = true;
    delegate_->willTerminate();
    bridge_.cancelTasks();
    if (parts_.quit) parts_.quit();
}

void DesktopShell::activateFromLaunch() {
    delegate_->shouldHandleReopen();
    // After a failed refresh (the core not reachable) a later launch connects
    // again, as Retry does: the load starts the core where it is not running.
    if (parts_.store.state().error) bridge_.activate([] {});
}

void DesktopShell::subscribe() {
    if (subscriptions_) return;
    subscriptions_ = std::make_unique<Subscriptions>(parts_.store.executor());
    // The app's own notifications may be posted from any thread: each reaches
    // the delegate through the GUI thread's queue.
    auto queued = [this](void (desktop::AppDelegate::*entry)()) {
        return [this, entry](const std::optional<base::Bytes>&) {
            QMetaObject::invokeMethod(&context_, [this, entry] { ((*delegate_).*entry)(); }, Qt::QueuedConnection);
        };
    };
    const auto& center = platform::AppNotificationCenter::defaultCenter();
    subscriptions_->requestDecided = center->observe(std::string(clients::RealmAppEvents::requestDecided),
                                                     queued(&desktop::AppDelegate::realmRequestDecided));
    subscriptions_->modeChanged = center->observe(std::string(clients::RealmAppEvents::modeChanged),
                                                  queued(&desktop::AppDelegate::realmModeChanged));
    if (parts_.coreEventsDirectory.empty()) return;
    // The task may end after the shell is gone (a scope does not wait): it
    // holds its clock and reaches the delegate only while the shell lives.
    std::function<void(process::CoreEvent)> onEvent = [this, alive = std::weak_ptr<void>(alive_)](
                                                          process::CoreEvent event) {
        if (alive.expired()) return;
        if (event == process::CoreEvent::coreStateChanged) {
            delegate_->realmCoreStateChanged();
        } else {
            delegate_->pushStatusChanged();
        }
    };
    // A core that went away: the refresh that follows fails while it is gone,
    // so the window says the core is not reachable, and starts it again where
    // the service manager has not (the lifecycle registers it afresh).
    std::function<void()> onLost = [this, alive = std::weak_ptr<void>(alive_)] {
        if (alive.expired()) return;
        delegate_->realmCoreStateChanged();
    };
    // A core that ended before the subscription ever reached it (it died while
    // the back-off waited): what the window shows of it was loaded from that
    // core, so a refused attempt refreshes once, as a lost connection does.
    // While a refresh runs, or once one has failed, the window already says
    // so and nothing more is asked.
    std::function<void()> onRefused = [this, alive = std::weak_ptr<void>(alive_)] {
        if (alive.expired()) return;
        const auto& state = parts_.store.state();
        if (!state.loaded || state.error || state.refreshID) return;
        delegate_->realmCoreStateChanged();
    };
    subscriptions_->coreEvents.spawn(
        [clock = clock_, connect = process::liveCoreEventsConnect(parts_.coreEventsDirectory),
         onEvent = std::move(onEvent), onLost = std::move(onLost),
         onRefused = std::move(onRefused)]() -> asio::awaitable<void> {
            const process::CoreEventsBackoff backoff;
            co_await process::followCoreEvents(connect, *clock, onEvent, backoff, onLost, onRefused);
        });
}

void DesktopShell::unsubscribe() {
    if (!subscriptions_) return;
    subscriptions_->coreEvents.cancelAll();
    subscriptions_.reset();
}

int runDesktopApp(int argc, char** argv) {
    const auto directories = platform::UserDirectories::fromProcess();
    std::optional<process::PrimaryInstance> instance;
    std::filesystem::path runtime;
    try {
        runtime = platform::runtimeDirectory(directories);
        auto claimed = process::claimSingleInstance(runtime);
        if (!claimed) return 0;  // the running app opens its main window
        instance.emplace(std::move(*claimed));
    } catch (const std::exception&) {
        warn(std::string("running without the single-instance control socket: ") +
             platform::describeFailure(std::current_exception()));
    }
    // Qt would abort without a display; end with one line instead, leaving no
    // socket file behind.
    if (auto missing = process::missingDisplay(process::displayEnvironment(argc, argv))) {
        std::fputs(("no display: " + *missing + "\n").c_str(), stderr);
        instance.reset();
        platform::ipc::removeOwnSocketFiles();
        return 1;
    }
    process::TerminationSignals termination;
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Velthor"));
    store::qt::QtExecutionContext gui(&application);
    const asio::any_io_executor executor = gui.get_executor();

    std::shared_ptr<lifecycle::MacCoreLifecycle> lifecycle;
    try {
        const auto bundle = platform::Bundle::current();
        lifecycle = liveAppCoreLifecycle(executor, bundle.root(),
                                         bundle.executable(platform::BundleExecutable::app), directories);
    } catch (const std::exception&) {
        warn(std::string("the core is not started by this app: ") +
             platform::describeFailure(std::current_exception()));
    }
    installLifecycleCoreStart(lifecycle);

    int status = 0;
    platform::async::ContinuousClock updateClock;
    {
        const clients::RealmAppIO io = clients::RealmAppIO::live();
        auto wiring = desktopNotificationWiring(executor, runtime, io);
        // The notification settings feature sets pushes up (the inbox's
        // registration, the token to the core), with or without a desktop
        // notification server: a server only adds banners.
        auto registration = desktopRegistrationClient(executor, *wiring, io);
        // The notifications section says when no server shows banners.
        notifications::qt::NotificationServerProbe notificationServer =
            [center = wiring->center](std::function<void(bool)> done) {
                if (center) {
                    center->authorized(std::move(done));
                } else {
                    done(false);
                }
            };
        // The clipboard is the application's own; the catalog opens last (its
        // failure is the store's first error).
        root::AppStore& store = root::AppSession::install(executor, [&registration](store::DependencyValues& values) {
            values.set<notifications::MacNotificationRegistrationClient>(registration);
            values.set<clients::ClipboardClient>(onboarding::qt::qtClipboardClient());
            catalog::openPresentationCatalog(values);
        });
        root::AppStoreEvents::Receive receive = [io](std::optional<base::Bytes> packet, std::optional<base::Bytes> id) {
            return io.receive(std::move(packet), std::move(id));
        };
        auto defaults =
            std::make_shared<platform::FileUserDefaults>(platform::FileUserDefaults::defaultDirectory(directories));
        std::filesystem::path updates;
        try {
            updates = platform::applicationSupportPath(directories) / "Updates";
        } catch (const platform::FileError&) {
            warn(std::string("software updates are off: ") +
                 platform::describeFailure(std::current_exception()));
        }
        auto updater = liveUpdaterEnvironment(executor, updateClock, updates, defaults,
                                              std::make_shared<preferences::QtUpdateUserInterface>());
        DesktopShell shell({
            .store = store,
            .events = root::AppStoreEvents(store, std::move(receive), store::DateGenerator::liveValue()),
            .defaults = std::move(defaults),
            .coreEventsDirectory = runtime,
            .trayAvailable = QSystemTrayIcon::isSystemTrayAvailable(),
            .quit = [] { QCoreApplication::quit(); },
            .notifications = std::move(wiring),
            .preferences = desktopPreferencesContent(store, std::move(notificationServer)),
            .updater = std::move(updater),
        });
        desktop::DesktopEvents events(
            termination, instance ? &*instance : nullptr, [&shell] { shell.terminate(); },
            [&shell] { shell.activateFromLaunch(); });
        shell.launch();
        // keyporter's registration follows the installed helper files, once per launch.
        auto sshUpdate =
            platform::async::spawn(executor, [] { return settings::MacSSHAgentLifecycle::reconcileUpdate(); });
        status = QApplication::exec();
        sshUpdate.cancel();
    }
    root::AppSession::uninstall();
    installLifecycleCoreStart(nullptr);
    // A clean end: the control socket and the push inbox go with the app.
    platform::ipc::removeOwnSocketFiles();
    return status;
}

}  // namespace velthor::app::shell
