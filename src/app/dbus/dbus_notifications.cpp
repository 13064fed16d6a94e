/*
 * Shows the app's notifications through the desktop's notification server and reports back what
 * the user does with them. A post first asks the delegate for presentation options, then sends
 * Notify, and on the reply stores the server's id with the request in the registry. Later signals
 * are matched against that registry: a close removes the entry, an action is passed to the
 * delegate with its request. Ids are valid for one server only, so the registry also tracks the
 * server's unique bus name and adopts a new one when the owner changes. Answers arrive
 * asynchronously on the relay, whose end cancels them.
 */
#include "app/dbus/dbus_notifications.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

#include <utility>

#include "app/dbus/dbus_signal_relay.hpp"
#include "app/dbus/delivered_registry.hpp"
#include "platform/logger.hpp"

namespace velthor::app::dbus {
namespace {

const platform::Logger& notificationLog() {
    static const platform::Logger logger("notifications");
    return logger;
}

QString qText(const std::string& text) { return QString::fromStdString(text); }

// Addressed to the well-known name, so the daemon passes the call to whichever server owns it at
// that moment.
QDBusMessage notificationsCall(const char* method) {
    return QDBusMessage::createMethodCall(QString::fromLatin1(kNotificationsService),
                                          QString::fromLatin1(kNotificationsPath),
                                          QString::fromLatin1(kNotificationsInterface), QString::fromLatin1(method));
}

// Argument order and types make up the D-Bus signature the server expects. QtDBus takes the wire
// type from the value, hence the explicit uint, int and uchar: a plain int for the urgency would
// not go out as a byte.
QDBusMessage notifyCall(const DesktopNotification& shown, std::uint32_t replaces) {
    QStringList actions;
    for (const auto& text : shown.actions) actions.push_back(qText(text));
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(shown.urgency));
    // Optional hints are left out altogether when they do not apply, so the server falls back on
    // its own defaults.
    if (shown.transient) hints.insert(QStringLiteral("transient"), true);
    if (shown.soundName) hints.insert(QStringLiteral("sound-name"), qText(*shown.soundName));
    if (shown.suppressSound) hints.insert(QStringLiteral("suppress-sound"), true);
    auto call = notificationsCall("Notify");
    call << QString::fromLatin1(kNotificationsAppName) << QVariant::fromValue<uint>(replaces) << QString()
         << qText(shown.summary) << qText(shown.body) << actions << hints << QVariant::fromValue<int>(-1);
    return call;
}

bool isNoServerError(const QDBusError& error) {
    // NameHasNoOwner has no value of its own in QDBusError's enumeration, so it is recognized by
    // its name.
    return error.type() == QDBusError::ServiceUnknown ||
           error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// Runs `finished` with the reply when the call ends, on the relay's thread;
// dropped when the relay (the centre) is gone first.
void whenAnswered(QObject* context, const QDBusPendingCall& call, std::function<void(const QDBusMessage&)> finished) {
    // The watcher is a child of `context` and is deleted with it; an answered one removes itself,
    // by deleteLater because it is still emitting its signal at that point.
    auto* watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [finished = std::move(finished)](QDBusPendingCallWatcher* done) {
                         done->deleteLater();
                         finished(done->reply());
                     });
}

}  // namespace

// Kept apart from the centre so that a post waiting for the delegate can hold it weakly. Signal
// and reply handlers use a bare State*, which holds because they run only while the relay lives,
// and the relay is owned here.
struct DBusUserNotificationCenter::State {
    QDBusConnection bus;
    DeliveredRegistry registry;
    std::weak_ptr<UserNotificationCenterDelegate> delegate;
    std::set<NotificationCategory> categories;
    // Until the server answers GetCapabilities, texts are escaped as for a
    // server that reads markup (the usual kind).
    bool bodyMarkup = true;
    // Declared last and so destroyed first: handlers are cut off while the registry and the other
    // members they use still exist.
    std::unique_ptr<DBusSignalRelay> relay;

    State(const QDBusConnection& connection, DeliveredRegistry loaded) : bus(connection), registry(std::move(loaded)) {}

    // Registry changes are kept in memory when the file cannot be written.
    template <typename Change>
    void changeRegistry(Change&& change) {
        try {
            change(registry);
        } catch (const DeliveredRegistryError&) {
            notificationLog().error("could not save the delivered notifications");
        }
    }

    bool fromServer(const QDBusMessage& message) const {
        // Signals carry the sender's unique name, which is why the registry keeps that and not the
        // service name. While no server is known its name is empty, and nothing is accepted.
        return !registry.server().empty() && message.service().toStdString() == registry.server();
    }

    void onSignal(const QDBusMessage& message) {
        const auto arguments = message.arguments();
        // Handled before the sender check, since this signal comes from the bus daemon and not
        // from the notification server.
        if (message.member() == QLatin1String("NameOwnerChanged")) {
            // (name, old owner, new owner), from the bus daemon: a server that
            // left or was replaced took its notifications with it.
            if (arguments.size() == 3 && arguments[0].toString() == QLatin1String(kNotificationsService)) {
                // The new owner is empty when the server has left, and adopting the empty name
                // clears the entries just as a replacement does.
                const auto owner = arguments[2].toString().toStdString();
                changeRegistry([&](DeliveredRegistry& held) { held.adoptServer(owner); });
            }
            return;
        }
        if (!fromServer(message)) return;
        // Both signals carry the id first and one more value: the reason for a close, the action
        // key for an action.
        if (arguments.size() < 2 || !arguments[0].canConvert<uint>()) return;
        const auto id = arguments[0].value<uint>();
        if (message.member() == QLatin1String("NotificationClosed")) {
            changeRegistry([&](DeliveredRegistry& held) { held.removeServerID(id); });
            return;
        }
        if (message.member() != QLatin1String("ActionInvoked")) return;
        // The lookup gives null for an id this app never registered, and such an action is
        // dropped. Locking the delegate keeps it alive for the length of the call.
        const auto* request = registry.findServerID(id);
        const auto alive = delegate.lock();
        if (!request || !alive) return;
        alive->didReceive({.request = *request, .actionIdentifier = arguments[1].toString().toStdString()}, [] {});
    }
};

namespace {

// `file` is copied into load and not moved, because the fallback needs it: the empty registry
// keeps the same path, so later changes are saved there again.
DeliveredRegistry loadRegistry(std::filesystem::path file) {
    try {
        return DeliveredRegistry::load(file);
    } catch (const DeliveredRegistryError&) {
        notificationLog().error("the delivered notifications could not be read; starting with none");
        return DeliveredRegistry(std::move(file));
    }
}

}  // namespace

// Subscribes before asking who owns the service, so an owner change between the two steps still
// arrives as a signal. The owner is asked for with a blocking call, because delivered() must not
// list another server's entries once the constructor returns.
DBusUserNotificationCenter::DBusUserNotificationCenter(const QDBusConnection& sessionBus,
                                                       std::filesystem::path registryFile)
    : state_(std::make_shared<State>(sessionBus, loadRegistry(std::move(registryFile)))) {
    // A bare pointer, since the relay belongs to State; a shared one held by the relay's callback
    // would keep both alive for good.
    State* state = state_.get();
    state->relay = std::make_unique<DBusSignalRelay>([state](const QDBusMessage& message) { state->onSignal(message); });
    const auto service = QString::fromLatin1(kNotificationsService);
    const auto path = QString::fromLatin1(kNotificationsPath);
    const auto interface = QString::fromLatin1(kNotificationsInterface);
    for (const char* signal : {"ActionInvoked", "NotificationClosed"})
        state->bus.connect(service, path, interface, QString::fromLatin1(signal), state->relay.get(),
                           SLOT(deliver(QDBusMessage)));
    const auto daemonName = QStringLiteral("org.freedesktop.DBus");
    // The argument filter makes the daemon send owner changes of this one service only, not of
    // each client that comes and goes.
    state->bus.connect(daemonName, QStringLiteral("/org/freedesktop/DBus"), daemonName,
                       QStringLiteral("NameOwnerChanged"), QStringList{service}, QString(), state->relay.get(),
                       SLOT(deliver(QDBusMessage)));
    // Ids of a server that is gone mean nothing to the one running now.
    std::string owner;
    if (auto* daemon = state->bus.interface()) {
        const QDBusReply<QString> reply = daemon->serviceOwner(service);
        if (reply.isValid()) owner = reply.value().toStdString();
    }
    // When the daemon gave no valid answer `owner` is still empty, and entries saved by an earlier
    // server are dropped.
    state->changeRegistry([&](DeliveredRegistry& held) { held.adoptServer(owner); });
    whenAnswered(state->relay.get(), state->bus.asyncCall(notificationsCall("GetCapabilities")),
                 [state](const QDBusMessage& reply) {
                     // An error or an empty answer leaves bodyMarkup at its default, true.
                     if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
                     state->bodyMarkup = reply.arguments().front().toStringList().contains(QStringLiteral("body-markup"));
                 });
}

// Releasing the state destroys the relay and with it the waiting answers, so a `done` still
// pending at that point is not called.
DBusUserNotificationCenter::~DBusUserNotificationCenter() = default;

void DBusUserNotificationCenter::setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) {
    state_->delegate = std::move(delegate);
}

void DBusUserNotificationCenter::setCategories(std::set<NotificationCategory> categories) {
    // Consulted when a notification is built, so a new set applies to later posts and not to those
    // already shown.
    state_->categories = std::move(categories);
}

namespace {

QDBusMessage busDaemonCall(const char* method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), QString::fromLatin1(method));
}

// An error reply or one without arguments counts as no.
bool answeredTrue(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().front().toBool();
}

}  // namespace

// Asks in two steps, each answered asynchronously: whether a server owns the name now, and if not,
// whether the bus could start one. `done` moves on into the second step, so it is called from one
// of them only.
void DBusUserNotificationCenter::authorized(std::function<void(bool)> done) {
    auto owned = busDaemonCall("NameHasOwner");
    owned << QString::fromLatin1(kNotificationsService);
    State* state = state_.get();
    auto answered = [state, done = std::move(done)](const QDBusMessage& reply) mutable {
        if (answeredTrue(reply)) {
            done(true);
            return;
        }
        // Many servers start on their first notification (bus activation).
        whenAnswered(state->relay.get(), state->bus.asyncCall(busDaemonCall("ListActivatableNames")),
                     [done = std::move(done)](const QDBusMessage& names) {
                         done(names.type() == QDBusMessage::ReplyMessage && !names.arguments().isEmpty() &&
                              names.arguments().front().toStringList().contains(
                                  QString::fromLatin1(kNotificationsService)));
                     });
    };
    whenAnswered(state->relay.get(), state->bus.asyncCall(owned), std::move(answered));
}

void DBusUserNotificationCenter::add(NotificationRequest request, AddDone done) {
    // Weak, because the delegate may keep the completion longer than the centre lives. If it is
    // called after that, the post ends silently and `done` is not called.
    std::weak_ptr<State> weak = state_;
    auto post = [weak, request, done = std::move(done)](PresentationOptions options) mutable {
        const auto state = weak.lock();
        if (!state) return;
        const auto shown = desktopNotification(request, state->categories, options, state->bodyMarkup);
        // Nothing to show under these options counts as success, though no call is sent and no
        // entry made.
        if (!shown) {
            done(std::nullopt);
            return;
        }
        // 0 asks for a new notification. If "n1" is registered under 41, posting "n1" again sends
        // 41 and the server replaces the one on screen.
        const auto replaces = state->registry.serverIDOf(request.identifier).value_or(0);
        State* held = state.get();
        auto answered = [held, request = std::move(request), done = std::move(done)](const QDBusMessage& reply) mutable {
            const auto arguments = reply.arguments();
            if (reply.type() != QDBusMessage::ReplyMessage || arguments.isEmpty() || !arguments[0].canConvert<uint>()) {
                // A reply that is no error but lacks a usable id gives an empty QDBusError here,
                // so it ends up as refused.
                const QDBusError error(reply);
                if (isNoServerError(error)) {
                    done(NotificationCenterError(NotificationCenterErrorCode::noServer,
                                                 "No notification server is running."));
                } else {
                    done(NotificationCenterError(NotificationCenterErrorCode::refused,
                                                 "The notification server refused the notification."));
                }
                return;
            }
            const auto id = arguments[0].value<uint>();
            const auto server = reply.service().toStdString();
            held->changeRegistry([&](DeliveredRegistry& registry) {
                // Adopted before the entry is added, because adopting a different server discards
                // the entries held so far. This also covers a server that the bus started for this
                // very call and whose name is not known yet.
                registry.adoptServer(server);
                registry.add(id, std::move(request));
            });
            // Reported after the registry has changed, so `done` already finds the request in
            // delivered().
            done(std::nullopt);
        };
        whenAnswered(held->relay.get(), held->bus.asyncCall(notifyCall(*shown, replaces)), std::move(answered));
    };
    // `post` holds its own copy of the request, so the original can still be shown to the delegate
    // here.
    presentationOptionsFor(state_->delegate, request, std::move(post));
}

std::vector<NotificationRequest> DBusUserNotificationCenter::delivered() const { return state_->registry.delivered(); }

void DBusUserNotificationCenter::removeDelivered(const std::vector<std::string>& identifiers) {
    for (const auto& identifier : identifiers) {
        const auto id = state_->registry.serverIDOf(identifier);
        if (!id) continue;
        // Removed here and not on the server's close signal, so delivered() is right at once; the
        // signal that follows finds no entry and changes nothing. Identifiers without an entry
        // were skipped above and cause no call.
        state_->changeRegistry([&](DeliveredRegistry& registry) { registry.removeServerID(*id); });
        auto call = notificationsCall("CloseNotification");
        call << QVariant::fromValue<uint>(*id);
        // A notification the user already closed answers an error; either way it is gone.
        state_->bus.asyncCall(call);
    }
}

}  // namespace velthor::app::dbus
