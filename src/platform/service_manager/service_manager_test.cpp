// The service manager backends without a real service: systemd's answers mapped
// to status numbers and the exact systemctl commands (a scripted command runner),
// the choice of backend, the command runner itself, and direct spawn's status,
// lock and failure reports. Real services run in the lifecycle's process tests.

#include "platform/service_manager/service_manager.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_descriptor.hpp"
#include "platform/testing/expect_error.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::platform {
namespace {
namespace service_manager_test {

using testing::TempDirectory;
using testing::expectError;

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

ServiceDefinition definitionIn(const TempDirectory& dir) {
    return ServiceDefinition{
        .name = "velthor-core",
        .unitFile = dir / "bundle/share/velthor/systemd/velthor-core.service",
        .executable = dir / "bundle/bin/Velthor",
        .arguments = {"--core"},
        .lockFile = dir / "core.lock",
    };
}

// A command runner that answers from a script and records every command.
struct ScriptedSystemctl {
    std::vector<std::vector<std::string>> commands;
    CommandResult answer;
    bool fails = false;

    CommandRunner runner() {
        return [this](const std::vector<std::string>& argv) {
            commands.push_back(argv);
            if (fails) throw ServiceManagerError(ServiceManagerErrorCode::spawnFailed, "scripted", ENOENT);
            return answer;
        };
    }
};

struct SystemdStatusCase {
    const char* name;
    bool unitFilePresent;
    int exitStatus;
    std::string output;
    bool runnerFails;
    ServiceStatus expected;
};

TEST(SystemdUserService, StatusFromTheUnitsStateTable) {
    const std::vector<SystemdStatusCase> cases = {
        {"enabled and active", true, 0, "LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n", false,
         ServiceStatus::enabled},
        {"enabled and starting", true, 0, "ActiveState=activating\nLoadState=loaded\nUnitFileState=enabled\n", false,
         ServiceStatus::enabled},
        {"enabled for this boot only", true, 0, "LoadState=loaded\nUnitFileState=enabled-runtime\nActiveState=active",
         false, ServiceStatus::enabled},
        {"enabled but stopped", true, 0, "LoadState=loaded\nUnitFileState=enabled\nActiveState=inactive\n", false,
         ServiceStatus::notRegistered},
        {"linked, not enabled", true, 0, "LoadState=loaded\nUnitFileState=linked\nActiveState=active\n", false,
         ServiceStatus::notRegistered},
        {"masked by the user", true, 0, "LoadState=masked\nUnitFileState=masked\nActiveState=inactive\n", false,
         ServiceStatus::requiresApproval},
        {"unknown to the manager", true, 0, "LoadState=not-found\nUnitFileState=\nActiveState=inactive\n", false,
         ServiceStatus::notRegistered},
        {"systemctl fails", true, 1, "", false, ServiceStatus::notRegistered},
        {"systemctl cannot start", true, 0, "", true, ServiceStatus::notRegistered},
        {"no unit file in the bundle", false, 0, "LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n",
         false, ServiceStatus::notFound},
    };
    for (const auto& row : cases) {
        TempDirectory dir;
        ServiceDefinition definition = definitionIn(dir);
        if (row.unitFilePresent) writeText(definition.unitFile, "[Service]\n");
        ScriptedSystemctl systemctl{.commands = {}, .answer = {row.exitStatus, row.output}, .fails = row.runnerFails};
        SystemdUserService service(definition, systemctl.runner());
        EXPECT_EQ(service.status(), row.expected) << row.name;
        if (row.unitFilePresent) {
            ASSERT_EQ(systemctl.commands.size(), 1u) << row.name;
            EXPECT_EQ(systemctl.commands[0],
                      (std::vector<std::string>{"/usr/bin/systemctl", "--user", "show", "velthor-core.service",
                                                "--property=LoadState,UnitFileState,ActiveState"}))
                << row.name;
        } else {
            EXPECT_TRUE(systemctl.commands.empty()) << row.name << ": nothing asked without a unit file";
        }
    }
}

TEST(SystemdUserService, RegisterEnablesTheBundlesUnitFileAndUnregisterDisablesTheUnit) {
    TempDirectory dir;
    ServiceDefinition definition = definitionIn(dir);
    ScriptedSystemctl systemctl;
    SystemdUserService service(definition, systemctl.runner());

    service.registerService();
    service.unregisterService();
    ASSERT_EQ(systemctl.commands.size(), 2u);
    EXPECT_EQ(systemctl.commands[0], (std::vector<std::string>{"/usr/bin/systemctl", "--user", "enable", "--now",
                                                               definition.unitFile.string()}));
    EXPECT_EQ(systemctl.commands[1], (std::vector<std::string>{"/usr/bin/systemctl", "--user", "disable", "--now",
                                                               "velthor-core.service"}));

    systemctl.answer.exitStatus = 4;
    auto failed = expectError<ServiceManagerError>([&] { service.registerService(); },
                                                   ServiceManagerErrorCode::commandFailed, "register");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->systemError(), 4);
    expectError<ServiceManagerError>([&] { service.unregisterService(); }, ServiceManagerErrorCode::commandFailed,
                                     "unregister");
}

// A Unix socket bound at `path` for the life of the object.
struct BoundSocket {
    FileDescriptor fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    explicit BoundSocket(const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("bind failed");
        }
    }
};

TEST(ServiceManagerChoice, SystemdOnlyWhereTheUserManagersControlSocketIsOurs) {
    TempDirectory dir;
    UserDirectories directories;
    EXPECT_FALSE(userManagerRunning(directories)) << "no runtime directory";
    EXPECT_EQ(chooseServiceManager(directories), ServiceManagerKind::directSpawn);

    directories.xdgRuntimeDir = dir.path().string();
    EXPECT_FALSE(userManagerRunning(directories)) << "no systemd/private";

    writeText(dir / "systemd/private", "not a socket");
    EXPECT_FALSE(userManagerRunning(directories)) << "a regular file";

    std::filesystem::remove(dir / "systemd/private");
    BoundSocket control(dir / "systemd/private");
    EXPECT_TRUE(userManagerRunning(directories));

    directories.xdgRuntimeDir = "relative/run";
    EXPECT_FALSE(userManagerRunning(directories)) << "a relative runtime directory";
}

TEST(RunCommand, CollectsOutputAndExitStatusWithoutAShell) {
    CommandResult echoed = runCommand({"/bin/echo", "a  b;", "$HOME"});
    EXPECT_EQ(echoed.exitStatus, 0);
    EXPECT_EQ(echoed.output, "a  b; $HOME\n") << "arguments reach the program unchanged";
    EXPECT_EQ(runCommand({"/bin/false"}).exitStatus, 1);

    expectError<ServiceManagerError>([] { runCommand({"echo"}); }, ServiceManagerErrorCode::invalidDefinition,
                                     "relative program");
    auto missing = expectError<ServiceManagerError>([] { runCommand({"/nonexistent/systemctl"}); },
                                                    ServiceManagerErrorCode::spawnFailed, "missing program");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->systemError(), ENOENT);
}

TEST(DirectSpawnService, StatusFollowsTheExecutableAndTheLockHolder) {
    TempDirectory dir;
    ServiceDefinition definition = definitionIn(dir);
    DirectSpawnService service(definition);
    EXPECT_EQ(service.status(), ServiceStatus::notFound) << "no executable";

    writeText(definition.executable, "#!/bin/false\n");
    EXPECT_EQ(service.status(), ServiceStatus::notFound) << "not executable";
    std::filesystem::permissions(definition.executable, std::filesystem::perms::owner_all);
    EXPECT_EQ(service.status(), ServiceStatus::notRegistered) << "no lock file";

    writeText(definition.lockFile, "4242\n");
    EXPECT_EQ(service.status(), ServiceStatus::notRegistered) << "a stale lock file";
    EXPECT_EQ(service.runningPid(), 0);
    service.unregisterService();  // nobody to stop

    FileDescriptor holder(::open(definition.lockFile.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    EXPECT_EQ(service.status(), ServiceStatus::enabled);
    EXPECT_EQ(service.runningPid(), 4242);
    holder.reset();
    EXPECT_EQ(service.status(), ServiceStatus::notRegistered);
}

TEST(DirectSpawnService, FailuresBeforeTheProgramRunsReachTheCaller) {
    TempDirectory dir;
    ServiceDefinition definition = definitionIn(dir);

    auto missing = expectError<ServiceManagerError>([&] { DirectSpawnService(definition).registerService(); },
                                                    ServiceManagerErrorCode::spawnFailed, "no executable");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->systemError(), ENOENT) << "execve's errno comes back from the detached process";
    EXPECT_EQ(DirectSpawnService(definition).runningPid(), 0) << "the lock went with the failed process";

    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    expectError<ServiceManagerError>([&] { DirectSpawnService(definition).registerService(); },
                                     ServiceManagerErrorCode::io, "lock directory readable by others");

    ServiceDefinition relative = definition;
    relative.executable = "bin/Velthor";
    expectError<ServiceManagerError>([&] { DirectSpawnService service(relative); },
                                     ServiceManagerErrorCode::invalidDefinition, "relative executable");
}

TEST(CoreServiceDefinition, NamesTheBundlesUnitAndTheLockInTheRuntimeDirectory) {
    ServiceDefinition core = coreServiceDefinition("/opt/velthor", "/opt/velthor/bin/Velthor", {"--core"}, "/run/user/1/velthor");
    EXPECT_EQ(core.name, "velthor-core");
    EXPECT_EQ(core.unitFile, "/opt/velthor/share/velthor/systemd/velthor-core.service");
    EXPECT_EQ(core.lockFile, "/run/user/1/velthor/core.lock");
    EXPECT_EQ(core.arguments, std::vector<std::string>{"--core"});
    EXPECT_EQ(core.keeper, "/opt/velthor/libexec/velthor/service-keeper");
}

}  // namespace service_manager_test
}  // namespace
}  // namespace velthor::platform
