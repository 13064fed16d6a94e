#pragma once
// MacCoreLifecycle: before the UI talks to the core, makes sure the core is
// registered with the service manager, and registered for the executable that is
// actually installed.
//
// The identity of the installed artifact (platform::artifactIdentity over the
// core's files) is recorded in the user defaults when a registration ends with
// the service enabled; a different identity (an updated program) makes the next
// start unregister the service, which stops the old core, and register it again.
//
// ensureStarted, on the lifecycle's actor (its strand, the app's main actor):
//  1. started: return at once;
//  2. a start in flight: await it and share its outcome (a waiter changes nothing);
//  3. otherwise spawn the start as a task on the actor, keep it as the start in
//     flight and await it. The task sets started on success and clears the start
//     in flight either way, so a later call after a failure starts anew. A waiter
//     whose own task is cancelled stops waiting; the start goes on.
//
// The start:
//  1. take the agent service and the executable; without an executable:
//     MacCoreIPCError(unavailable), no diagnostic line;
//  2. the artifact lists from the executable's file name EXE (bundle-relative):
//     required "bin/EXE", "share/velthor/systemd/velthor-core.service";
//     optional "bin/EXE.debug" (a split debug file, taken only when present);
//  3. the registration; when it throws, the diagnostic line is written and the
//     same error rethrown.
//
// The registration (status read afresh at every test):
//  1. status requiresApproval: MacCoreLifecycleError(requiresApproval);
//  2. the identity, computed off the actor (a thread of its own live); its error
//     is thrown;
//  3. cancellation check; 4. requiresApproval again as in 1;
//  5. enabled: a stored identity (artifactKey) equal to it ends the registration
//     with nothing written and the service untouched; otherwise the identity is
//     written to pendingKey and the service unregistered (its error thrown, the
//     pending value stays);
//  6. cancellation check; status notRegistered or notFound: register (its error
//     thrown);
//  7. enabled now: the identity to artifactKey, pendingKey removed; otherwise
//     MacCoreIPCError(unavailable).
//
// Diagnostic line: "VelthorCoreStartup phase=failed domain=<domain> code=<code>
// status=<status read at that moment>" (macCoreStartupDiagnostic).
//
// The component never retries, waits or sleeps by itself; every failure reaches
// the caller at once and leaves it idle.
//
// coreUnreachable: the app found the core not running after a start had
// succeeded (it died, and no service manager brought it back, or is still
// doing so). The component goes back to idle, so the next ensureStarted (the
// app's reconnect: Retry Connection, its next activation) runs the
// registration again: an enabled service with the recorded artifact is left as
// it is, a service that is no longer running is registered, which starts it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/typed_error.hpp"
#include "platform/service_manager/service_manager.hpp"
#include "platform/user_defaults.hpp"

namespace velthor::app::lifecycle {

namespace asio = boost::asio;

enum class MacCoreLifecycleErrorCode { requiresApproval };
const char* errorText(MacCoreLifecycleErrorCode code) noexcept;

class MacCoreLifecycleError : public base::TypedError<MacCoreLifecycleErrorCode> {
public:
    using TypedError::TypedError;
};

namespace MacCoreLifecycleKeys {
inline constexpr std::string_view artifactKey = "me.qlx.velthor.core.artifact.v1";
inline constexpr std::string_view pendingKey = "me.qlx.velthor.core.artifact.v1.pending";
}  // namespace MacCoreLifecycleKeys

// The files whose identity a registration records, relative to the bundle root.
struct MacCoreArtifact {
    std::filesystem::path bundleRoot;
    std::vector<std::string> required;
    std::vector<std::string> optional;
};
MacCoreArtifact macCoreArtifact(std::filesystem::path bundleRoot, const std::string& executableName);

// The agent service as the start uses it: status numbers as
// platform::ServiceStatus, a synchronous register and an asynchronous unregister.
struct MacCoreAgent {
    std::function<int()> status;
    std::function<void()> registerAgent;
    std::function<asio::awaitable<void>()> unregisterAgent;
};
// Over a managed service; unregister (which waits for the old core to stop) runs
// on a thread of its own.
MacCoreAgent macCoreAgent(std::shared_ptr<platform::ManagedService> service);

struct MacCoreLifecycleDependencies {
    // The agent service, taken once per start.
    std::function<MacCoreAgent()> agent;
    std::filesystem::path bundleRoot;
    // The core's executable (inside the bundle); nullopt when there is none.
    std::function<std::optional<std::filesystem::path>()> executable;
    // The identity of an artifact; live: platform::artifactIdentity on a thread.
    std::function<asio::awaitable<std::string>(MacCoreArtifact)> identity;
    std::shared_ptr<platform::UserDefaults> defaults;
    // Receives the diagnostic line without its line break; live: standard output.
    std::function<void(const std::string&)> diagnostic;
};

// platform::artifactIdentity of the artifact, computed on a thread of its own.
asio::awaitable<std::string> detachedArtifactIdentity(MacCoreArtifact artifact);

// The diagnostic line for a failed start (without line break). Domains and codes:
// MacCoreLifecycleError "me.qlx.velthor.core.lifecycle" (requiresApproval 1),
// MacCoreIPCError its wire domain and raw value, ServiceManagerError
// "me.qlx.velthor.service-manager" (case number + 1), ArtifactIdentityError
// "me.qlx.velthor.artifact" (errno), UserDefaultsError "me.qlx.velthor.defaults"
// (case number + 1), a cancellation "me.qlx.velthor.cancellation" 1, anything
// else "me.qlx.velthor.unknown" 0.
std::string macCoreStartupDiagnostic(const std::exception_ptr& error, int status);

class MacCoreLifecycle : public std::enable_shared_from_this<MacCoreLifecycle> {
public:
    // `mainActor`: the executor whose strand all state lives on.
    static std::shared_ptr<MacCoreLifecycle> make(const asio::any_io_executor& mainActor,
                                                  MacCoreLifecycleDependencies dependencies);

    // The live component for a bundle: the core `executable` started with
    // `arguments` (the app passes its own executable and {"--core"}), under the
    // service manager chosen for `directories` (systemd user units where a user
    // manager runs, else direct spawn with its lock in the runtime directory),
    // the identity on a thread, the diagnostic line on standard output.
    static std::shared_ptr<MacCoreLifecycle> live(const asio::any_io_executor& mainActor,
                                                  std::filesystem::path bundleRoot,
                                                  std::filesystem::path executable, std::vector<std::string> arguments,
                                                  std::shared_ptr<platform::UserDefaults> defaults,
                                                  const platform::UserDirectories& directories);

    asio::awaitable<void> ensureStarted();
    // Back to idle after a successful start (nothing while a start is in flight).
    asio::awaitable<void> coreUnreachable();
    // Whether a start has succeeded (read on the actor).
    asio::awaitable<bool> started();

    ~MacCoreLifecycle();

private:
    struct State;
    explicit MacCoreLifecycle(std::unique_ptr<State> state);
    asio::awaitable<void> start();
    std::unique_ptr<State> state_;
};

}  // namespace velthor::app::lifecycle
