// The desktop app's notification wiring: what DesktopShell does with pushes
// (see desktop_app.hpp), and the wiring that runDesktopApp builds from the
// desktop's services. The notification handler and its review
// step are in desktop_notification_handler.cpp.
#include <QDBusConnection>

#include <cstdio>
#include <ctime>
#include <string>

#include "app/dbus/dbus_notifications.hpp"
#include "app/dbus/delivered_registry.hpp"
#include "app/dbus/wake_source.hpp"
#include "app/shell/desktop_app.hpp"
#include "bellhop/bellhop_runner.hpp"
#include "notification_support/notification_content.hpp"
#include "platform/bundle.hpp"
#include "platform/push_inbox.hpp"
#include "platform/failure.hpp"

namespace velthor::app::shell {

namespace {

// The prefix, text and newline are joined first, so the whole line goes out in a single fputs.
void notificationWarn(const std::string& line) {
    std::fputs(("Velthor: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// The core's reconcileNotifications; `io` lives in the frame.
asio::awaitable<std::vector<realm_presentation::RealmNotificationCompletion>> reconcileWithCore(
    clients::RealmAppIO io, std::set<std::string> requestIDs, std::map<std::string, std::vector<base::Bytes>> originals,
    std::optional<base::Bytes> cancellation) {
    // The arguments are the coroutine's own by-value parameters, so moving them on is fine and
    // nothing here refers back to the caller after a suspension.
    co_return co_await io.reconcileNotifications(std::move(requestIDs), std::move(originals), std::move(cancellation));
}

}  // namespace

std::shared_ptr<DesktopShell::NotificationWiring> desktopNotificationWiring(const asio::any_io_executor& executor,
                                                                            const std::filesystem::path& runtime,
                                                                            const clients::RealmAppIO& io) {
    auto wiring = std::make_shared<DesktopShell::NotificationWiring>();
    // With an empty runtime path there is no directory for the socket: inbox stays null, and
    // desktopRegistrationClient then sets no push service.
    if (!runtime.empty()) {
        try {
            // A throw here costs only the inbox; the catch leaves it null and the remaining parts
            // are still built.
            wiring->inbox = platform::PushInbox::open(executor, runtime);
        } catch (const std::exception&) {
            notificationWarn(std::string("no push inbox, pushes do not reach this app: ") +
                             platform::describeFailure(std::current_exception()));
        }
    }
    QDBusConnection session = QDBusConnection::sessionBus();
    // The centre needs both the bus and the runtime directory, since its delivered registry is a
    // file there. If either is lacking, center stays null.
    if (session.isConnected() && !runtime.empty()) {
        wiring->center = std::make_shared<dbus::DBusUserNotificationCenter>(
            session, runtime / std::string(dbus::kDeliveredRegistryFileName));
    } else {
        notificationWarn("no session bus: requests arrive without desktop notifications");
    }
    // io is captured by value because the wiring outlives this call's reference. The lambda is no
    // coroutine itself: its captures would live in the closure, not the frame, so it passes a copy
    // to reconcileWithCore, which holds it until the reconcile ends.
    wiring->reconcile = [io](std::set<std::string> ids, std::map<std::string, std::vector<base::Bytes>> originals,
                             std::optional<base::Bytes> cancellation) {
        return reconcileWithCore(io, std::move(ids), std::move(originals), std::move(cancellation));
    };
    try {
        // The path is looked up once, here, and copied into render. If the lookup throws, render
        // stays an empty function.
        const auto program = platform::Bundle::current().executable(platform::BundleExecutable::bellhop);
        wiring->render = [program](std::string payload) { return bellhop::renderWithBellhop(program, std::move(payload)); };
    } catch (const std::exception&) {
        notificationWarn(std::string("pushes are shown as they arrive (no bellhop): ") +
                         platform::describeFailure(std::current_exception()));
    }
    wiring->wake = dbus::makeWakeSource(QDBusConnection::systemBus());
    // Whole seconds since the Unix epoch, the same clock wireNotifications falls back to when now
    // is unset.
    wiring->now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    return wiring;
}

void DesktopShell::processNotifications(std::function<void()> done) {
    // Without a handler done is still called, before this returns, so a caller waiting for it can
    // go on.
    if (!notificationHandler_) {
        done();
        return;
    }
    notificationHandler_->processStateChanged(std::move(done));
}

}  // namespace velthor::app::shell
