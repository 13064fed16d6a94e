#pragma once
// The app's own login item: whether the app starts when the user logs in.
//
// MacLoginItemService is the only code that talks to the login item system (on
// Linux an XDG autostart entry, login_item_autostart.hpp). It reads the status
// afresh on every call, registers and unregisters the app, remembers the last
// failed attempt until the status shows that it no longer matters, and applies
// the one-time default: launch at login is turned on the first time the app
// starts, and never again after that.
//
// snapshot: read the status; a `registration` failure is cleared once the status
//   is enabled, an `unregistration` failure once it is notRegistered; answer both.
// initialize: when the default has not been applied: mark it applied; when the
//   status is notRegistered, answer setEnabled(true). Else answer snapshot.
// setEnabled(on): mark the default applied; read the status; on: register only
//   from notRegistered; off: unregister only from enabled or requiresApproval; a
//   failing call becomes the failure (its error text is dropped), which replaces
//   the earlier one (also with none); answer snapshot.
//
// MacLoginItemClient (dependency "macLoginItem") reaches the process's one
// service from effects; none of its endpoints fails.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>

#include "app/store/dependencies.hpp"

namespace velthor::app::settings {

namespace asio = boost::asio;

enum class MacLoginItemStatus { enabled, requiresApproval, notRegistered, notFound, unavailable };

// The status numbers of the login item system: 0 notRegistered, 1 enabled,
// 2 requiresApproval, 3 notFound; any other number unavailable.
MacLoginItemStatus macLoginItemStatus(int systemStatus) noexcept;

struct MacLoginItemSnapshot {
    enum class Failure { registration, unregistration };
    MacLoginItemStatus status = MacLoginItemStatus::unavailable;
    std::optional<Failure> failure;
    bool operator==(const MacLoginItemSnapshot&) const = default;
};
std::ostream& operator<<(std::ostream& out, const MacLoginItemSnapshot& snapshot);

class MacLoginItemService {
public:
    struct Dependencies {
        std::function<MacLoginItemStatus()> status;
        std::function<void()> registerItem;    // throws on failure
        std::function<void()> unregisterItem;  // throws on failure
        std::function<bool()> defaultApplied;
        std::function<void()> markDefaultApplied;
    };
    // The user defaults key of the one-time default.
    static constexpr std::string_view defaultAppliedKey = "me.qlx.velthor.loginItem.defaultApplied.v1";

    explicit MacLoginItemService(Dependencies dependencies);

    // The process's one service over the XDG autostart entry of this app, made on
    // first use (thread safe) and kept until the process ends.
    static MacLoginItemService& shared();

    MacLoginItemSnapshot snapshot();
    MacLoginItemSnapshot refresh() { return snapshot(); }
    MacLoginItemSnapshot initialize();
    MacLoginItemSnapshot setEnabled(bool enabled);

    std::optional<MacLoginItemSnapshot::Failure> failure() const noexcept { return failure_; }

private:
    Dependencies dependencies_;
    std::optional<MacLoginItemSnapshot::Failure> failure_;
};

// Opens the desktop's login item settings: the autostart folder in the file
// manager (xdg-open by absolute path, no shell, on a thread of its own; nothing
// when xdg-open is missing).
void openLoginItemSettings();

struct MacLoginItemClient {
    using Value = MacLoginItemClient;
    static constexpr std::string_view name = "macLoginItem";

    std::function<asio::awaitable<MacLoginItemSnapshot>()> initialize;
    std::function<asio::awaitable<MacLoginItemSnapshot>()> refresh;
    std::function<asio::awaitable<MacLoginItemSnapshot>(bool enabled)> setEnabled;
    std::function<asio::awaitable<void>()> openSystemSettings;

    // Over one service (the live value uses MacLoginItemService::shared, made on
    // the first call) and an opener of the desktop's login item settings.
    static MacLoginItemClient over(std::function<MacLoginItemService&()> service,
                                   std::function<void()> openSystemSettings);

    static MacLoginItemClient liveValue();
    static MacLoginItemClient previewValue() { return liveValue(); }
    // Reports "Unimplemented: 'MacLoginItemClient.<endpoint>'" for initialize,
    // refresh and setEnabled and answers {unavailable, no failure};
    // openSystemSettings does nothing.
    static MacLoginItemClient testValue();
};

}  // namespace velthor::app::settings
