#pragma once
// The user-notification centre on the desktop: D-Bus org.freedesktop.Notifications
// on the session bus.
//
// - add(): presentation options from the delegate first, then Notify with the
//   computed summary, body, actions ("default" and the category's actions)
//   and hints; a request whose identifier is delivered replaces that
//   notification (replaces_id). The answered id goes into the registry.
// - ActionInvoked(id, key) of a registered id reaches the delegate's
//   didReceive with the request and the action key ("default" when the user
//   opened the notification itself).
// - NotificationClosed(id, reason) drops the id from the registry, whatever
//   the reason: the server has forgotten it.
// - removeDelivered(): drops the entries and asks the server to close them
//   (CloseNotification); a notification that is already gone is no error.
// - authorized(): true when org.freedesktop.Notifications has an owner
//   (NameHasOwner) or, failing that, when the bus can start a server for it
//   on the first notification (ListActivatableNames).
//
// Signals count only when they come from the server that gave the ids (its
// unique bus name is recorded in the registry); a server that leaves the bus
// or is replaced (NameOwnerChanged) takes its entries with it. A registry that cannot be read starts empty and is logged; a
// registry that cannot be written is logged and kept in memory.
//
// Every call to the server is asynchronous: nothing blocks the GUI thread,
// and a stand-in server may live in the same process. Create and use on the
// thread of the Qt event loop. Destroying the centre drops the callbacks of
// calls still under way (they are never called).

#include <filesystem>
#include <memory>

#include "app/dbus/user_notification_center.hpp"

class QDBusConnection;

namespace velthor::app::dbus {

inline constexpr const char* kNotificationsService = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
inline constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsAppName = "Velthor";

class DBusUserNotificationCenter final : public UserNotificationCenter {
public:
    // `registryFile`: <runtime dir>/kDeliveredRegistryFileName in the app.
    DBusUserNotificationCenter(const QDBusConnection& sessionBus, std::filesystem::path registryFile);
    ~DBusUserNotificationCenter() override;
    DBusUserNotificationCenter(const DBusUserNotificationCenter&) = delete;
    DBusUserNotificationCenter& operator=(const DBusUserNotificationCenter&) = delete;

    void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) override;
    void setCategories(std::set<NotificationCategory> categories) override;
    void authorized(std::function<void(bool)> done) override;
    void add(NotificationRequest request, AddDone done) override;
    std::vector<NotificationRequest> delivered() const override;
    std::vector<NotificationRequest> pending() const override { return {}; }
    void removeDelivered(const std::vector<std::string>& identifiers) override;
    void removePending(const std::vector<std::string>&) override {}

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velthor::app::dbus
