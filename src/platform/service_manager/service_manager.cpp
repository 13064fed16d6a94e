// Choice of backend, the core's definition, systemctl and the systemd backend.

#include "platform/service_manager/service_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <utility>

#include "platform/child_process.hpp"
#include "platform/file_descriptor.hpp"

namespace velthor::platform {

std::filesystem::path serviceKeeperPath(const std::filesystem::path& bundleRoot) {
    return bundleRoot / "libexec" / "velthor" / "service-keeper";
}

// Nothing is validated here; the backend's constructor does that. The name must equal the unit
// file's stem, because SystemdUserService enables the unit by its path but queries and disables it
// as name plus ".service".
ServiceDefinition coreServiceDefinition(const std::filesystem::path& bundleRoot,
                                        std::filesystem::path executable, std::vector<std::string> arguments,
                                        const std::filesystem::path& runtimeDirectory) {
    return ServiceDefinition{
        .name = "velthor-core",
        .unitFile = bundleRoot / "share" / "velthor" / "systemd" / "velthor-core.service",
        .executable = std::move(executable),
        .arguments = std::move(arguments),
        .lockFile = runtimeDirectory / "core.lock",
        .keeper = serviceKeeperPath(bundleRoot),
    };
}

bool userManagerRunning(const UserDirectories& directories) {
    // The tests run in this order because front() on an empty string is undefined. A relative
    // value is refused since it would be resolved against the current directory.
    if (!directories.xdgRuntimeDir || directories.xdgRuntimeDir->empty() || directories.xdgRuntimeDir->front() != '/') {
        return false;
    }
    const std::filesystem::path control = std::filesystem::path(*directories.xdgRuntimeDir) / "systemd" / "private";
    struct stat info {};
    // lstat does not follow a final symbolic link, so a link to a socket does not count, nor does
    // a socket owned by another user.
    return ::lstat(control.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid();
}

ServiceManagerKind chooseServiceManager(const UserDirectories& directories) {
    // access() needs a terminated C string, which a string_view does not promise, hence the copy.
    const std::string systemctl(systemctlPath);
    if (userManagerRunning(directories) && ::access(systemctl.c_str(), X_OK) == 0) {
        return ServiceManagerKind::systemdUser;
    }
    return ServiceManagerKind::directSpawn;
}

std::unique_ptr<ManagedService> makeManagedService(ServiceManagerKind kind, ServiceDefinition definition) {
    if (kind == ServiceManagerKind::systemdUser) {
        return std::make_unique<SystemdUserService>(std::move(definition));
    }
    return std::make_unique<DirectSpawnService>(std::move(definition));
}

// ---- runCommand ----

CommandResult runCommand(const std::vector<std::string>& argv) {
    // The emptiness tests must precede front(), and they also keep argv.begin() + 1 below within
    // range.
    if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
        throw ServiceManagerError(ServiceManagerErrorCode::invalidDefinition, "command path is not absolute");
    }
    // The optional lets the child be created inside the try block, where a start failure is
    // translated, and still be read from and awaited after it.
    std::optional<ChildProcess> command;
    try {
        command.emplace(ChildProcess::start(ChildCommand{
            .program = argv.front(),
            .arguments = std::vector<std::string>(argv.begin() + 1, argv.end()),
            .output = ChildStream::pipe,
        }));
    } catch (const ChildProcessError& error) {
        throw ServiceManagerError(ServiceManagerErrorCode::spawnFailed, "command could not be started",
                                  error.systemError());
    }
    const FileDescriptor reader = command->takeOutput();

    CommandResult result;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(reader.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // End of output and any read error other than EINTR both leave the loop with the bytes
        // kept so far.
        if (got <= 0) break;
        // The kept size never exceeds the maximum, so the subtraction cannot wrap. With 65000
        // bytes kept and 4096 read, 536 are appended to reach 65536; later reads append 0.
        std::size_t keep = std::min(static_cast<std::size_t>(got), maximumCommandOutput - result.output.size());
        result.output.append(buffer, keep);  // the rest is read and dropped so the command never blocks
    }
    try {
        // The wait comes after the output is drained: a command that fills the pipe would
        // otherwise block on its write and never exit.
        result.exitStatus = command->waitBlocking().shellStatus();
    } catch (const ChildProcessError& error) {
        throw ServiceManagerError(ServiceManagerErrorCode::spawnFailed, "command could not be awaited",
                                  error.systemError());
    }
    return result;
}

// ---- systemd user units ----

namespace {

void requireAbsolute(const ServiceDefinition& definition, const std::filesystem::path& path) {
    if (definition.name.empty() || definition.name.find('/') != std::string::npos || !path.is_absolute()) {
        throw ServiceManagerError(ServiceManagerErrorCode::invalidDefinition, "service name or path is not usable");
    }
}

// "Key=value" lines into a map; later lines win.
std::map<std::string, std::string, std::less<>> properties(std::string_view text) {
    std::map<std::string, std::string, std::less<>> values;
    while (!text.empty()) {
        auto end = text.find('\n');
        // On a last line without a newline, end is npos and substr takes the rest. The next
        // statement must then empty the text, because npos + 1 wraps to 0 and the same line would
        // be parsed forever.
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Only the first equals sign splits, so "A=b=c" stores "b=c" under "A"; a line without one
        // is skipped.
        auto equals = line.find('=');
        if (equals != std::string_view::npos) {
            values[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
        }
    }
    return values;
}

}  // namespace

SystemdUserService::SystemdUserService(ServiceDefinition definition, CommandRunner runner)
    : definition_(std::move(definition)), runner_(std::move(runner)) {
    // Checks the member, since the parameter has already been moved from.
    requireAbsolute(definition_, definition_.unitFile);
}

// A runner has to report its failures as ServiceManagerError: any other exception leaving this
// noexcept function ends the process.
ServiceStatus SystemdUserService::status() noexcept {
    try {
        std::error_code error;
        // The error_code overload turns a failed lookup into false instead of an exception, and
        // systemctl is not run for a missing unit file.
        if (!std::filesystem::is_regular_file(definition_.unitFile, error)) {
            return ServiceStatus::notFound;
        }
        CommandResult shown = runner_({std::string(systemctlPath), "--user", "show", unitName(),
                                       "--property=LoadState,UnitFileState,ActiveState"});
        if (shown.exitStatus != 0) return ServiceStatus::notRegistered;
        auto values = properties(shown.output);
        // A property absent from the output reads as an empty string, which matches none of the
        // states below.
        auto value = [&](std::string_view key) {
            auto found = values.find(key);
            return found == values.end() ? std::string() : found->second;
        };
        const std::string load = value("LoadState");
        const std::string file = value("UnitFileState");
        const std::string active = value("ActiveState");
        // Tested before the enabled check, which would report a masked unit as notRegistered and
        // hide that the user has blocked it.
        if (load == "masked" || file == "masked" || file == "masked-runtime") {
            return ServiceStatus::requiresApproval;
        }
        const bool fileEnabled = file == "enabled" || file == "enabled-runtime";
        const bool running = active == "active" || active == "activating" || active == "reloading";
        // All three must hold: loaded, enabled and activating gives enabled, while loaded, enabled
        // and failed gives notRegistered.
        return load == "loaded" && fileEnabled && running ? ServiceStatus::enabled : ServiceStatus::notRegistered;
    } catch (const ServiceManagerError&) {
        return ServiceStatus::notRegistered;  // systemctl could not be run: register reports why
    }
}

// Turns a non-zero exit status into commandFailed carrying that status; exceptions from the runner
// itself pass through unchanged.
void SystemdUserService::run(const std::vector<std::string>& argv) {
    CommandResult result = runner_(argv);
    if (result.exitStatus != 0) {
        throw ServiceManagerError(ServiceManagerErrorCode::commandFailed, "systemctl failed", result.exitStatus);
    }
}

// Only builds the argument vector, for the caller to run. The unit is passed on as given, so it
// needs its ".service" suffix, as unitName() supplies.
std::vector<std::string> unmaskUserUnitCommand(std::string_view unit) {
    return {std::string(systemctlPath), "--user", "unmask", std::string(unit)};
}

void SystemdUserService::registerService() {
    run({std::string(systemctlPath), "--user", "enable", "--now", definition_.unitFile.string()});
}

void SystemdUserService::unregisterService() {
    run({std::string(systemctlPath), "--user", "disable", "--now", unitName()});
}

}  // namespace velthor::platform
