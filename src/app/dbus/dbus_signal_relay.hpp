#pragma once
// Hands D-Bus signals to a plain function: QtDBus delivers signals only to
// slots, and this is the one slot the D-Bus layers share. Internal to the
// D-Bus layers.

#include <QDBusMessage>
#include <QObject>

#include <functional>
#include <utility>

namespace velthor::app::dbus {

class DBusSignalRelay : public QObject {
    Q_OBJECT

public:
    explicit DBusSignalRelay(std::function<void(const QDBusMessage&)> handler);

public Q_SLOTS:
    void deliver(const QDBusMessage& message);

private:
    std::function<void(const QDBusMessage&)> handler_;
};

}  // namespace velthor::app::dbus
