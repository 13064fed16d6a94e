#pragma once
// The SSH agent keyporter as a background service of the bundle, kept in step
// with the core's own SSH switch.
//
// MacSSHAgentService (one per process, used on the app's main actor) reads the
// registration of keyporter's service afresh on every use, turns the agent on
// (core switch first, then registration; the core switch rolled back when that
// fails and it was off before) and off (core switch first, then unregistration),
// asks the core for the SSH status, and re-registers the service after the
// helper's files changed (reconcileUpdate). `busy` is its only guard: setEnabled
// refuses to start while set (SSHCLIError authentication_busy), reconcileUpdate
// returns at once, refresh skips the reconciliation; fetchStatus is never refused.
//
// The files are identified by platform::artifactIdentity over the bundle root
// with keyporter's program and unit file (and its split debug file when present);
// the identity last applied is kept under the user defaults key
// "me.qlx.velthor.keyporter.registration.v1" as MacSSHAgentUpdateRecord.
//
// Registration from the service manager's status numbers: 0 and 3 disabled,
// 1 enabled, 2 requiresApproval, any other unavailable.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/clients/core_request.hpp"
#include "app/store/dependencies.hpp"
#include "protocol/ssh_management.hpp"
#include "platform/service_manager/artifact_identity.hpp"

namespace velthor::app::settings {

namespace asio = boost::asio;

enum class MacSSHRegistration { enabled, requiresApproval, disabled, unavailable };
MacSSHRegistration macSSHRegistration(int systemStatus) noexcept;

struct MacSSHSnapshot {
    protocol::SSHStatus status;
    MacSSHRegistration registration = MacSSHRegistration::unavailable;
    bool updateNeedsRetry = false;
    bool operator==(const MacSSHSnapshot&) const = default;
};
std::ostream& operator<<(std::ostream& out, const MacSSHSnapshot& snapshot);

// What the app knows about keyporter's registration. JSON object with the
// optional members "appliedIdentity", "pendingIdentity" (text) and
// "pendingFromUpdate" (Bool); absent members are left out.
struct MacSSHAgentUpdateRecord {
    std::optional<std::string> appliedIdentity;
    std::optional<std::string> pendingIdentity;
    std::optional<bool> pendingFromUpdate;
    bool operator==(const MacSSHAgentUpdateRecord&) const = default;

    static constexpr std::string_view defaultsKey = "me.qlx.velthor.keyporter.registration.v1";
    static constexpr std::size_t maximumBytes = 1024;
    std::string encoded() const;
    // The empty record for more than maximumBytes, text that is not a JSON
    // object, or a member of the wrong type.
    static MacSSHAgentUpdateRecord decode(std::string_view text);
};

// A file of an artifact is empty or longer than the limit: the case
// artifactUnavailable of the shared artifact identity's error.
using MacSSHAgentUpdateError = platform::ArtifactIdentityError;

struct MacSSHAgentUpdateTracking {
    std::function<asio::awaitable<std::string>()> identity;
    std::function<MacSSHAgentUpdateRecord()> load;
    std::function<void(MacSSHAgentUpdateRecord)> save;
};

class MacSSHAgentService : public std::enable_shared_from_this<MacSSHAgentService> {
public:
    struct Dependencies {
        std::function<MacSSHRegistration()> registration;
        std::function<void()> registerAgent;                    // throws on failure
        std::function<asio::awaitable<void>()> unregisterAgent;  // throws on failure
        std::function<asio::awaitable<protocol::SSHManagementResponse>(protocol::SSHManagementRequest)> execute;
        std::function<asio::awaitable<void>(bool)> setCoreEnabled;
        MacSSHAgentUpdateTracking updates;
    };

    static std::shared_ptr<MacSSHAgentService> make(Dependencies dependencies);
    // The process's one service over the live dependencies, made on first use.
    static std::shared_ptr<MacSSHAgentService> shared();

    asio::awaitable<MacSSHSnapshot> refresh();
    asio::awaitable<protocol::SSHStatus> fetchStatus();
    asio::awaitable<void> setEnabled(bool enabled);
    // Never fails; a failure only sets updateFailed.
    asio::awaitable<void> reconcileUpdate();

    bool busy() const noexcept { return busy_; }
    bool updateFailed() const noexcept { return updateFailed_; }

private:
    explicit MacSSHAgentService(Dependencies dependencies);
    asio::awaitable<void> turnOn();
    asio::awaitable<void> turnOff();
    asio::awaitable<void> reconcile();
    void clearPending();

    Dependencies dependencies_;
    bool busy_ = false;
    bool updateFailed_ = false;
};

// The two core requests of the service over `perform` (60 s, role ui):
// execute accepts only the commands status and vaults without vault id or lease
// (else SSHManagementError invalidRequest, nothing sent) and decodes the reply;
// setCoreEnabled sends enabled with the Bool and reads nothing of the reply.
std::function<asio::awaitable<protocol::SSHManagementResponse>(protocol::SSHManagementRequest)> macSSHExecute(
    clients::CorePerform perform);
std::function<asio::awaitable<void>(bool)> macSSHSetCoreEnabled(clients::CorePerform perform);

// The files whose identity keyporter's registration records, bundle-relative.
struct MacSSHAgentArtifact {
    static constexpr std::string_view program = "libexec/velthor/keyporter";
    static constexpr std::string_view unit = "share/velthor/systemd/velthor-keyporter.service";
    static constexpr std::string_view debugFile = "libexec/velthor/keyporter.debug";
};

struct MacSSHAgentClient {
    using Value = MacSSHAgentClient;
    static constexpr std::string_view name = "macSSHAgent";

    std::function<asio::awaitable<MacSSHSnapshot>()> refresh;
    std::function<asio::awaitable<void>(bool enabled)> setEnabled;

    static MacSSHAgentClient over(std::function<std::shared_ptr<MacSSHAgentService>()> service);
    static MacSSHAgentClient liveValue();
    static MacSSHAgentClient previewValue() { return liveValue(); }
    // Reports "Unimplemented: 'MacSSHAgentClient.<endpoint>'" and fails.
    static MacSSHAgentClient testValue();
};

namespace MacSSHAgentLifecycle {
// The launch-time reconciliation of the process's service.
asio::awaitable<void> reconcileUpdate();
}  // namespace MacSSHAgentLifecycle

}  // namespace velthor::app::settings
