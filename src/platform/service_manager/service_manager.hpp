#pragma once
// Background services of the bundle (the core, keyporter) under the user's
// service manager, with the status numbers of a registration:
//
//   0 notRegistered     the service is not registered (not running, for direct spawn)
//   1 enabled           registered and running (or starting)
//   2 requiresApproval  registered, but the user has blocked it (a masked unit)
//   3 notFound          the bundle lacks the service's unit file or executable
//
// Two backends, chosen at run time (chooseServiceManager):
// - systemd user units, where a user manager runs: registering enables and starts
//   the bundle's unit file (`systemctl --user enable --now <unit file>`),
//   unregistering disables and stops it (`systemctl --user disable --now <unit>`).
// - direct spawn, elsewhere (containers, CI): registering starts the executable
//   detached (double fork, new session, /dev/null on 0-2, no shell: execve with an
//   argument vector); one instance per user, guarded by an exclusive flock(2) on
//   the service's lock file, which the service process takes before it executes
//   the program and keeps for its whole life. Unregistering stops the holder.
//   With a keeper program in the definition, the process that takes the lock runs
//   the keeper, which starts the program as its child (the lock inherited) and
//   starts it again when it fails, as a unit's Restart=on-failure does (see
//   service_keeper.hpp); the lock file then names both processes.
//
// Every step runs synchronously on the caller's thread; unregister waits for the
// old instance to stop, so callers on an event loop run it on a thread of its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/user_directories.hpp"

namespace velthor::platform {

enum class ServiceStatus : int { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

enum class ServiceManagerErrorCode {
    invalidDefinition,  // no name, or an executable, unit or lock path that is not absolute
    spawnFailed,        // the service or systemctl could not be started; systemError() holds errno
    commandFailed,      // systemctl ended with a non-zero exit status; systemError() holds it
    stopFailed,         // the running instance still held its lock after SIGTERM and SIGKILL
    io,                 // the lock file or the runtime directory; systemError() holds errno
};

class ServiceManagerError : public PlatformError<ServiceManagerErrorCode> {
public:
    using PlatformError::PlatformError;
};

// One background service of the bundle.
struct ServiceDefinition {
    std::string name;                   // "velthor-core": the unit "velthor-core.service"
    std::filesystem::path unitFile;     // the bundle's unit file (systemd backend)
    std::filesystem::path executable;   // absolute path of the program (direct spawn)
    std::vector<std::string> arguments; // after argv[0], e.g. {"--core"}
    std::filesystem::path lockFile;     // the single-instance lock (direct spawn)
    // The program that keeps the service running (direct spawn): started with the
    // lock, it runs the executable and restarts it when it fails. Empty: the
    // executable itself takes the lock and nothing restarts it.
    std::filesystem::path keeper{};
};

// The bundle's service keeper: <bundle>/libexec/velthor/service-keeper.
std::filesystem::path serviceKeeperPath(const std::filesystem::path& bundleRoot);

// The core: "velthor-core", <bundle>/share/velthor/systemd/velthor-core.service,
// the given executable and arguments, <runtime directory>/core.lock, kept
// running by <bundle>/libexec/velthor/service-keeper.
ServiceDefinition coreServiceDefinition(const std::filesystem::path& bundleRoot,
                                        std::filesystem::path executable, std::vector<std::string> arguments,
                                        const std::filesystem::path& runtimeDirectory);

// One service under one service manager.
class ManagedService {
public:
    virtual ~ManagedService() = default;
    // Read afresh at each call. Never throws: a state that cannot be read counts
    // as notRegistered, so that the register that follows reports the failure.
    virtual ServiceStatus status() noexcept = 0;
    // Throws ServiceManagerError.
    virtual void registerService() = 0;
    // Returns once the service is unregistered and its running instance stopped.
    // Throws ServiceManagerError.
    virtual void unregisterService() = 0;
};

enum class ServiceManagerKind { systemdUser, directSpawn };

// A user manager runs when <$XDG_RUNTIME_DIR>/systemd/private is a socket owned by
// us (the user manager's private control socket).
bool userManagerRunning(const UserDirectories& directories);
// systemdUser where a user manager runs and systemctl exists, else directSpawn.
ServiceManagerKind chooseServiceManager(const UserDirectories& directories);

std::unique_ptr<ManagedService> makeManagedService(ServiceManagerKind kind, ServiceDefinition definition);

// ---- direct spawn ----

struct DirectSpawnOptions {
    // The environment of the started program, "NAME=value" entries; the
    // environment of this process when not given.
    std::vector<std::string> environment;
    bool inheritEnvironment = true;
    // How long unregister waits for the lock after SIGTERM, then after SIGKILL.
    std::chrono::milliseconds termWait{5000};
    std::chrono::milliseconds killWait{2000};
    // The keeper's first restart delay (it doubles after each quick failure).
    std::chrono::milliseconds restartDelay{2000};
};

class DirectSpawnService final : public ManagedService {
public:
    // Throws ServiceManagerError(invalidDefinition) for relative paths or no name.
    explicit DirectSpawnService(ServiceDefinition definition, DirectSpawnOptions options = {});

    // notFound when the executable (or the keeper, when there is one) is not an
    // executable regular file; enabled while some process holds the lock (with a
    // keeper: also while it waits to start the program again); notRegistered
    // otherwise.
    ServiceStatus status() noexcept override;
    // Checks the lock's directory (ours, 0700, no link), then starts the program
    // detached. The started process opens the lock file (created 0600), takes the
    // lock without waiting, writes its pid into the file and executes the program
    // (or the keeper, which runs the program); when another instance holds the
    // lock it ends without executing anything and register succeeds (the service
    // runs). Failures of the steps before execve (execve's own included) come back
    // as spawnFailed with their errno.
    void registerService() override;
    // When the lock is held: SIGTERM to the keeper recorded in the lock file (which
    // stops the program and restarts nothing), else to the recorded pid, a wait for
    // the lock, then SIGKILL to both and another wait; stopFailed when it is still
    // held.
    // The pid is opened as a pidfd and the lock and file are read again before
    // signalling, so a recycled pid is never signalled. Nothing to do when no
    // instance holds the lock.
    void unregisterService() override;

    const ServiceDefinition& definition() const noexcept { return definition_; }
    // The program's pid recorded in the lock file while the lock is held, else 0
    // (also 0 while a keeper waits to start the program again).
    int runningPid() const noexcept;

private:
    ServiceDefinition definition_;
    DirectSpawnOptions options_;
};

// ---- systemd user units ----

struct CommandResult {
    int exitStatus = 0;   // the exit status, or 128 + signal number
    std::string output;   // standard output, at most maximumCommandOutput bytes kept
};
inline constexpr std::size_t maximumCommandOutput = 64 * 1024;

// Runs argv[0] (an absolute path, no shell) with argv, this process's environment,
// standard input and error on /dev/null, and collects standard output.
// Throws ServiceManagerError(spawnFailed).
using CommandRunner = std::function<CommandResult(const std::vector<std::string>& argv)>;
CommandResult runCommand(const std::vector<std::string>& argv);

inline constexpr std::string_view systemctlPath = "/usr/bin/systemctl";

// The command that lifts the user's block on a user unit (the mask behind a
// requiresApproval status): systemctl --user unmask <unit>. The app runs it
// when the user asks to allow the service.
std::vector<std::string> unmaskUserUnitCommand(std::string_view unit);

class SystemdUserService final : public ManagedService {
public:
    explicit SystemdUserService(ServiceDefinition definition, CommandRunner runner = runCommand);

    // notFound without the bundle's unit file; from
    // `systemctl --user show <unit> --property=LoadState,UnitFileState,ActiveState`:
    // requiresApproval when masked; enabled when the unit file state is enabled
    // (or enabled-runtime) and the unit active, activating or reloading;
    // notRegistered otherwise, and when systemctl fails.
    ServiceStatus status() noexcept override;
    // `systemctl --user enable --now <unit file>`.
    void registerService() override;
    // `systemctl --user disable --now <unit>`.
    void unregisterService() override;

    std::string unitName() const { return definition_.name + ".service"; }

private:
    void run(const std::vector<std::string>& argv);
    ServiceDefinition definition_;
    CommandRunner runner_;
};

}  // namespace velthor::platform
