/*
 * Each message reaches the stored handler synchronously, on the thread running the slot; an empty
 * handler ignores it.
 */
#include "app/dbus/dbus_signal_relay.hpp"

namespace velthor::app::dbus {

DBusSignalRelay::DBusSignalRelay(std::function<void(const QDBusMessage&)> handler) : handler_(std::move(handler)) {}

void DBusSignalRelay::deliver(const QDBusMessage& message) {
    if (handler_) handler_(message);
}

}  // namespace velthor::app::dbus
