#pragma once
// The desktop's notification server (org.freedesktop.Notifications), as far as
// the app uses it: it records every call, answers Notify with a fresh id (or
// the id it replaces), GetCapabilities with actions, body and body-markup, and
// CloseNotification with the NotificationClosed signal (reason 3), and
// refuses anything else. Signals
// such as ActionInvoked are sent with emitSignal. Serves the D-Bus layer tests
// and the stand-in server program of the end-to-end tests.

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <vector>

namespace velthor::app::dbus::testing {

class StandInNotificationServer final : public QDBusVirtualObject {
public:
    struct Call {
        QString member;
        QVariantList arguments;
        uint answeredID = 0;  // Notify: the id answered
    };

    // Registers the object and the service name on `bus` (`registered` tells
    // whether the name was had). `onCall` (may be empty) hears each call after
    // it was answered.
    explicit StandInNotificationServer(QDBusConnection bus, std::function<void(const Call&)> onCall = {});
    ~StandInNotificationServer() override;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

    void emitSignal(const char* name, const QVariantList& arguments) { emitSignalOn(bus_, name, arguments); }
    static void emitSignalOn(QDBusConnection& bus, const char* name, const QVariantList& arguments);

    std::vector<Call> callsOf(const char* member) const;

    bool registered = false;
    std::vector<Call> calls;
    uint nextID = 41;

private:
    QDBusConnection bus_;
    std::function<void(const Call&)> onCall_;
};

}  // namespace velthor::app::dbus::testing
