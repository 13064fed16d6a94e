/*
 * Brings up the background core on the calling thread and then serves from it. Each stage needs
 * what the one before it made, and a std::exception in any of them ends in status 1 without a
 * message. The event loop, clocks and stores are locals that the services refer to, so they are
 * declared before the services and the host and destroyed after them.
 */
#include "VelthorMac/core_mode.hpp"

#include <pwd.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "VelthorMac/core_services.hpp"
#include "VelthorMacIPC/headless_process.hpp"
#include "VelthorMacIPC/mac_core_listener.hpp"
#include "VelthorRuntime/realm_runtime.hpp"
#include "VelthorSSHCore/native_ssh.hpp"
#include "VelthorSSHCore/ssh_core_values.hpp"
#include "platform/bundle.hpp"
#include "platform/ipc/unix_socket.hpp"
#include "platform/process_hardening.hpp"
#include "platform/runtime_dir.hpp"

namespace velthor::app {

// Returns only on failure; a started core stays in the loop at the end.
int runCore() {
    try {
        ipc::MacHeadlessProcess::prepare();
        // The core holds the device keys, the service-account token, the
        // vault replica and the values of approved items: no process of the
        // user may read its memory.
        platform::hardenProcess();
    } catch (const std::exception&) {
        return 1;
    }
    std::map<std::string, platform::FileDescriptor> inherited;
    try {
        inherited = platform::ipc::inheritedServiceSockets();
    } catch (const std::exception&) {
        return 1;
    }
    // An account without a home directory in the password database stops the start here, before
    // any store is opened.
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') return 1;

    try {
        const platform::UserDirectories directories = platform::UserDirectories::fromProcess();
        const std::filesystem::path runtimeDirectory = platform::runtimeDirectory(directories);
        const platform::Bundle bundle = platform::Bundle::current();
        // A bundle without settings runs on the defaults.
        std::optional<platform::InfoDictionary> info;
        // Only BundleError is absorbed, leaving info empty; any other exception reaches the outer
        // handler and ends the start.
        try {
            info = bundle.info();
        } catch (const platform::BundleError&) {
        }

        boost::asio::io_context loop;
        platform::async::ContinuousClock continuous;
        platform::async::WallClock wall;
        platform::FileUserDefaults defaults(platform::FileUserDefaults::defaultDirectory(directories));
        platform::FileSecretStore keychain(platform::FileSecretStore::defaultDirectory(directories));
        // Holds references to the locals above and a pointer into info, which is null when the
        // bundle has no settings. None of them may move or end before the services do.
        const CoreEnvironment environment{
            .executor = loop.get_executor(),
            .directories = directories,
            .runtimeDirectory = runtimeDirectory,
            .defaults = defaults,
            .sshConfigurationPath = defaults.fileFor(runtime::sshCoreConfigurationDefaultsKey).string(),
            .keychain = keychain,
            .continuousClock = continuous,
            .wallClock = wall,
            .apnsEnvironment = "production",
            .enrollmentProgram = bundle.executable(platform::BundleExecutable::enrollment),
            .bundleInfo = info ? &*info : nullptr};
        const CoreServices services = assembleCoreServices(environment);
        services.realm->installNativeFunctions(runtime::cryptoBridgeSRP, runtime::cryptoBridgeSSH);
        const auto host = MacBackgroundCore::start(
            loop.get_executor(),
            coreHostDependencies(services, ipc::bundlePeerPolicy(bundle), runtimeDirectory, std::move(inherited)));
        // Without the guard, run() would return as soon as no work was queued.
        const auto work = boost::asio::make_work_guard(loop);
        for (;;) loop.run();
    } catch (const std::exception&) {
        return 1;
    }
}

}  // namespace velthor::app
