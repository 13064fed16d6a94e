// velthor-notification-server: the stand-in notification server on the
// session bus (DBUS_SESSION_BUS_ADDRESS) for the end-to-end tests.
//
// Standard output: "ready" once the name is owned, then one JSON object per
// answered call: {"member", "id" (Notify: the id answered), "arguments"} with
// Notify's arguments named (app, replaces, icon, summary, body, actions, hints
// keys, timeout). Standard input, one command a line:
//   invoke <id> <action key>   emits ActionInvoked(id, key)
//   close <id> <reason>        emits NotificationClosed(id, reason)
// The program ends at the end of its input; exit 2 when the name is taken.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QVariantMap>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/dbus/testing/stand_in_notification_server.hpp"

namespace {

using velthor::app::dbus::testing::StandInNotificationServer;

void printLine(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QJsonObject describe(const StandInNotificationServer::Call& call) {
    QJsonObject object{{"member", call.member}};
    if (call.member == QLatin1String("Notify")) {
        const auto& a = call.arguments;
        object.insert("id", static_cast<qint64>(call.answeredID));
        object.insert("app", a.value(0).toString());
        object.insert("replaces", static_cast<qint64>(a.value(1).toUInt()));
        object.insert("summary", a.value(3).toString());
        object.insert("body", a.value(4).toString());
        object.insert("actions", QJsonArray::fromStringList(a.value(5).toStringList()));
        object.insert("hints", QJsonArray::fromStringList(a.value(6).toMap().keys()));
        object.insert("timeout", a.value(7).toInt());
    } else {
        QJsonArray arguments;
        for (const auto& argument : call.arguments) arguments.append(argument.toString());
        object.insert("arguments", arguments);
    }
    return object;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fputs("velthor-notification-server: no session bus\n", stderr);
        return 2;
    }
    StandInNotificationServer server(bus, [](const StandInNotificationServer::Call& call) {
        printLine(QJsonDocument(describe(call)).toJson(QJsonDocument::Compact));
    });
    if (!server.registered) {
        std::fputs("velthor-notification-server: org.freedesktop.Notifications is taken\n", stderr);
        return 2;
    }
    printLine("ready");

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[512];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const QStringList words = QString::fromStdString(pending.substr(0, end)).split(' ', Qt::SkipEmptyParts);
            pending.erase(0, end + 1);
            if (words.size() != 3) continue;
            const uint id = words[1].toUInt();
            if (words[0] == QLatin1String("invoke")) {
                server.emitSignal("ActionInvoked", {QVariant::fromValue<uint>(id), words[2]});
            } else if (words[0] == QLatin1String("close")) {
                server.emitSignal("NotificationClosed", {QVariant::fromValue<uint>(id), QVariant::fromValue<uint>(words[2].toUInt())});
            }
        }
    });
    return QCoreApplication::exec();
}
