#pragma once
// The notifications the app delivered to the desktop's notification server,
// with the id the server gave each one.
//
// The server knows its notifications only by number and tells every client
// about every action and closing; this registry maps those numbers back to
// the app's requests (identifier and content), so a click reaches the right
// request and "delivered" means what the app still shows. It is kept in the
// runtime directory (0600, replaced atomically after every change): it
// outlives a restart of the app, and is gone with the session, as the
// server's numbers are. The ids belong to one server process: the registry
// records the server's unique bus name, and entries of another server are
// dropped (adoptServer).
//
// At most kMaxDelivered entries are kept; beyond that the oldest is dropped
// (a server that never reports closings cannot grow the file without bound).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notification_support/user_notifications.hpp"
#include "platform/error.hpp"

namespace velthor::app::dbus {

using notification_support::NotificationRequest;

inline constexpr std::string_view kDeliveredRegistryFileName = "me.qlx.velthor.app.notifications.json";
inline constexpr std::size_t kMaxDelivered = 64;
inline constexpr std::size_t kMaxRegistryBytes = 1u << 20;

enum class DeliveredRegistryErrorCode {
    io,         // the file could not be read or written; systemError() holds errno
    tooLarge,   // the file is larger than kMaxRegistryBytes
    malformed,  // the file is not a registry this code wrote
};

class DeliveredRegistryError : public platform::PlatformError<DeliveredRegistryErrorCode> {
public:
    using PlatformError::PlatformError;
};

struct DeliveredNotification {
    std::uint32_t serverID = 0;
    NotificationRequest request;

    bool operator==(const DeliveredNotification&) const = default;
};

class DeliveredRegistry {
public:
    // An empty registry kept in `file` (not written until it changes).
    explicit DeliveredRegistry(std::filesystem::path file) : file_(std::move(file)) {}
    // The registry in `file`; empty when the file does not exist.
    // Throws DeliveredRegistryError.
    static DeliveredRegistry load(std::filesystem::path file);

    const std::string& server() const noexcept { return server_; }
    // Makes `uniqueName` the registry's server; when it differs from the
    // recorded one, every entry (the old server's ids) is dropped.
    void adoptServer(std::string uniqueName);

    // Records a delivered notification, replacing one with the same identifier.
    void add(std::uint32_t serverID, NotificationRequest request);
    // Drops the entry of `identifier`; answers its server id.
    std::optional<std::uint32_t> removeIdentifier(std::string_view identifier);
    // Drops the entry with this server id; false when there was none.
    bool removeServerID(std::uint32_t serverID);

    const NotificationRequest* findServerID(std::uint32_t serverID) const noexcept;
    std::optional<std::uint32_t> serverIDOf(std::string_view identifier) const noexcept;
    // In the order they were delivered.
    std::vector<NotificationRequest> delivered() const;
    const std::vector<DeliveredNotification>& entries() const noexcept { return entries_; }

private:
    // Writes the file; throws DeliveredRegistryError(io). Every mutator saves.
    void save() const;

    std::filesystem::path file_;
    std::string server_;
    std::vector<DeliveredNotification> entries_;
};

}  // namespace velthor::app::dbus
