/*
 * Plays a notification server on a D-Bus connection, with handleMessage choosing the answer by
 * member name. An answered call is appended to `calls` first, then replied to, and only then
 * passed to the callback, which therefore finds its own call already in the history.
 */
#include "app/dbus/testing/stand_in_notification_server.hpp"

#include <QDBusMessage>
#include <QStringList>

#include "app/dbus/dbus_notifications.hpp"

namespace velthor::app::dbus::testing {

StandInNotificationServer::StandInNotificationServer(QDBusConnection bus, std::function<void(const Call&)> onCall)
    : bus_(std::move(bus)), onCall_(std::move(onCall)) {
    // The object goes up before the name is requested, so a client that sees the name appear can
    // already reach the path.
    bus_.registerVirtualObject(QString::fromLatin1(kNotificationsPath), this);
    registered = bus_.registerService(QString::fromLatin1(kNotificationsService));
}

StandInNotificationServer::~StandInNotificationServer() { bus_.unregisterObject(QString::fromLatin1(kNotificationsPath)); }

bool StandInNotificationServer::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    Call call{message.member(), message.arguments(), 0};
    QVariantList answer;
    if (message.member() == QLatin1String("Notify")) {
        const auto replaces = message.arguments().value(1).toUInt();
        // Replacing id 41 answers 41 and uses up no number. With `replaces` at 0, the default
        // counter hands out 41, then 42.
        call.answeredID = replaces != 0 ? replaces : nextID++;
        answer << QVariant::fromValue<uint>(call.answeredID);
    } else if (message.member() == QLatin1String("GetCapabilities")) {
        answer << QVariant(QStringList{QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")});
    } else if (message.member() == QLatin1String("CloseNotification")) {
        // The signal is sent before the reply to the call, and it passes the caller's id on
        // unchanged.
        emitSignal("NotificationClosed", {message.arguments().value(0), QVariant::fromValue<uint>(3)});
    } else {
        // A refused call is still recorded, so callsOf can find it, but `onCall_` does not hear of
        // it. Returning false leaves the error reply to Qt.
        calls.push_back(call);
        return false;
    }
    calls.push_back(call);
    connection.send(message.createReply(answer));
    // The callback receives a reference into `calls`, which a later append may invalidate; copy
    // the call to keep it.
    if (onCall_) onCall_(calls.back());
    return true;
}

void StandInNotificationServer::emitSignalOn(QDBusConnection& bus, const char* name, const QVariantList& arguments) {
    auto signal = QDBusMessage::createSignal(QString::fromLatin1(kNotificationsPath),
                                             QString::fromLatin1(kNotificationsInterface), QString::fromLatin1(name));
    signal.setArguments(arguments);
    bus.send(signal);
}

std::vector<StandInNotificationServer::Call> StandInNotificationServer::callsOf(const char* member) const {
    std::vector<Call> found;
    for (const auto& call : calls)
        if (call.member == QLatin1String(member)) found.push_back(call);
    return found;
}

}  // namespace velthor::app::dbus::testing
