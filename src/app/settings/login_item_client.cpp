/*
 * Reads the login item's status, changes it on request and answers each time with a snapshot that
 * pairs the status with the last failed attempt. A call runs from a client endpoint to the
 * process's one service, through its callbacks to the autostart entry and the user defaults, and
 * back. The service keeps nothing between calls but the last failure; the status and the one-time
 * default's mark are asked for again when needed. Each action ends in a fresh read, so the answer
 * shows what the backend reports afterwards, not what was requested.
 */
#include "app/settings/login_item_client.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/settings/login_item_autostart.hpp"
#include "app/settings/live_defaults.hpp"
#include "platform/atomic_file.hpp"
#include "platform/bundle.hpp"
#include "platform/child_process.hpp"
#include "platform/user_defaults.hpp"

namespace velthor::app::settings {

// The numbers do not follow the enum's order: 0 means notRegistered, whose enumerator has the
// value 2. A cast could therefore not replace this switch.
MacLoginItemStatus macLoginItemStatus(int systemStatus) noexcept {
    switch (systemStatus) {
    case 0:
        return MacLoginItemStatus::notRegistered;
    case 1:
        return MacLoginItemStatus::enabled;
    case 2:
        return MacLoginItemStatus::requiresApproval;
    case 3:
        return MacLoginItemStatus::notFound;
    default:
        return MacLoginItemStatus::unavailable;
    }
}

std::ostream& operator<<(std::ostream& out, const MacLoginItemSnapshot& snapshot) {
    // Indexed by the enumerator's value, so the order must stay that of MacLoginItemStatus;
    // notRegistered, the third enumerator, picks index 2.
    static constexpr const char* statuses[] = {"enabled", "requiresApproval", "notRegistered", "notFound",
                                               "unavailable"};
    out << "{" << statuses[static_cast<int>(snapshot.status)];
    if (snapshot.failure) {
        out << ", " << (*snapshot.failure == MacLoginItemSnapshot::Failure::registration ? "registration"
                                                                                         : "unregistration");
    }
    return out << "}";
}

MacLoginItemService::MacLoginItemService(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

// Not a pure read: a failure that the status has overtaken is erased from the member, so it does
// not return when the status changes again later.
MacLoginItemSnapshot MacLoginItemService::snapshot() {
    const MacLoginItemStatus status = dependencies_.status();
    // An empty optional compares unequal to a value, so nothing happens without a failure.
    // requiresApproval clears neither kind.
    if (failure_ == MacLoginItemSnapshot::Failure::registration && status == MacLoginItemStatus::enabled) {
        failure_.reset();
    }
    if (failure_ == MacLoginItemSnapshot::Failure::unregistration && status == MacLoginItemStatus::notRegistered) {
        failure_.reset();
    }
    return MacLoginItemSnapshot{status, failure_};
}

MacLoginItemSnapshot MacLoginItemService::initialize() {
    if (!dependencies_.defaultApplied()) {
        // Marked before the attempt, so a failed registration is not repeated by a later
        // initialize once the mark is stored. A status other than notRegistered uses up the
        // default as well.
        dependencies_.markDefaultApplied();
        if (dependencies_.status() == MacLoginItemStatus::notRegistered) {
            return setEnabled(true);
        }
    }
    return snapshot();
}

MacLoginItemSnapshot MacLoginItemService::setEnabled(bool enabled) {
    // A choice made before the first initialize counts as the default; otherwise initialize would
    // turn on what the user has just turned off.
    dependencies_.markDefaultApplied();
    const MacLoginItemStatus status = dependencies_.status();
    std::optional<MacLoginItemSnapshot::Failure> failure;
    // The error itself is dropped: only which attempt failed is kept.
    try {
        if (enabled && status == MacLoginItemStatus::notRegistered) {
            // Set before the call and reset after it, so the value survives only when the call
            // throws.
            failure = MacLoginItemSnapshot::Failure::registration;
            dependencies_.registerItem();
            failure.reset();
        } else if (!enabled &&
                   (status == MacLoginItemStatus::enabled || status == MacLoginItemStatus::requiresApproval)) {
            failure = MacLoginItemSnapshot::Failure::unregistration;
            dependencies_.unregisterItem();
            failure.reset();
        }
    } catch (const std::exception&) {
    }
    // Assigned even when neither branch ran: asking for on while already enabled also wipes an
    // older failure.
    failure_ = failure;
    // The second status read can clear the failure just stored, for example when registering threw
    // but the entry now reads enabled.
    return snapshot();
}

namespace {

MacLoginItemService::Dependencies loginItemLiveDependencies() {
    const auto directories = platform::UserDirectories::fromProcess();
    std::filesystem::path executable;
    try {
        executable = platform::Bundle::current().executable(platform::BundleExecutable::app);
    } catch (const platform::BundleError&) {
        // Not in a bundle: the entry reads notFound and is never written.
    }
    // Shared because three callbacks use the same entry and std::function needs callables that can
    // be copied.
    auto entry = std::make_shared<AutostartEntry>(AutostartEntry::forUser(directories, executable));
    const std::shared_ptr<platform::UserDefaults> defaults = settingsUserDefaults(directories);
    const std::string key(MacLoginItemService::defaultAppliedKey);
    return MacLoginItemService::Dependencies{
        .status = [entry] { return macLoginItemStatus(entry->status()); },
        .registerItem = [entry] { entry->registerItem(); },
        .unregisterItem = [entry] { entry->unregisterItem(); },
        .defaultApplied =
            [defaults, key] {
                // A missing value or one of another type counts as not applied. The type check
                // comes first because get<bool> throws on, say, a JSON string.
                const auto value = defaults->get(key);
                return value && value->is_boolean() && value->get<bool>();
            },
        .markDefaultApplied =
            [defaults, key] {
                try {
                    defaults->set(key, true);
                } catch (const platform::UserDefaultsError&) {
                    // Unwritable defaults: the default is applied again next launch.
                }
            },
    };
}

}  // namespace

void openLoginItemSettings() {
    const auto directories = platform::UserDirectories::fromProcess();
    std::filesystem::path folder;
    try {
        folder = directories.configDirectory() / "autostart";
    } catch (const platform::FileError&) {
        return;
    }
    const std::filesystem::path opener = "/usr/bin/xdg-open";
    // With an error code, a failed check reads as a missing opener instead of throwing.
    std::error_code error;
    if (!std::filesystem::exists(opener, error)) return;
    // The opener runs on; a thread of its own collects its end.
    try {
        platform::ChildProcess::start(platform::ChildCommand{
                                          .program = opener,
                                          .arguments = {folder.string()},
                                      })
            .detach();
    } catch (const platform::ChildProcessError&) {
        // No opener could be started: the settings folder simply does not open.
    }
}

MacLoginItemService& MacLoginItemService::shared() {
    static MacLoginItemService service(loginItemLiveDependencies());
    return service;
}

// The service is asked for inside each coroutine, so building a client does not create it. A
// coroutine lambda reads its captures from the closure, not from the coroutine frame, so the
// client must outlive the awaitables it hands out.
MacLoginItemClient MacLoginItemClient::over(std::function<MacLoginItemService&()> service,
                                            std::function<void()> openSystemSettings) {
    MacLoginItemClient client;
    client.initialize = [service]() -> asio::awaitable<MacLoginItemSnapshot> { co_return service().initialize(); };
    client.refresh = [service]() -> asio::awaitable<MacLoginItemSnapshot> { co_return service().refresh(); };
    client.setEnabled = [service](bool enabled) -> asio::awaitable<MacLoginItemSnapshot> {
        co_return service().setEnabled(enabled);
    };
    client.openSystemSettings = [openSystemSettings]() -> asio::awaitable<void> {
        openSystemSettings();
        co_return;
    };
    return client;
}

MacLoginItemClient MacLoginItemClient::liveValue() {
    return over([]() -> MacLoginItemService& { return MacLoginItemService::shared(); }, openLoginItemSettings);
}

MacLoginItemClient MacLoginItemClient::testValue() {
    const MacLoginItemSnapshot fallback{MacLoginItemStatus::unavailable, std::nullopt};
    MacLoginItemClient client;
    client.initialize =
        store::unimplemented<asio::awaitable<MacLoginItemSnapshot>()>("MacLoginItemClient.initialize", fallback);
    client.refresh =
        store::unimplemented<asio::awaitable<MacLoginItemSnapshot>()>("MacLoginItemClient.refresh", fallback);
    client.setEnabled =
        store::unimplemented<asio::awaitable<MacLoginItemSnapshot>(bool)>("MacLoginItemClient.setEnabled", fallback);
    client.openSystemSettings = []() -> asio::awaitable<void> { co_return; };
    return client;
}

}  // namespace velthor::app::settings
