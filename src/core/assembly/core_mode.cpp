#include "core/assembly/core_mode.hpp"

#include <pwd.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>

#include "core/assembly/core_services.hpp"
#include "protocol/headless_process.hpp"
#include "protocol/mac_core_listener.hpp"
#include "core/runtime/realm_runtime.hpp"
#include "core/ssh/native_ssh.hpp"
#include "core/ssh/ssh_core_values.hpp"
#include "platform/atomic_file.hpp"
#include "platform/bundle.hpp"
#include "platform/failure.hpp"
#include "platform/ipc/socket_files.hpp"
#include "platform/ipc/unix_socket.hpp"
#include "platform/logger.hpp"
#include "platform/memory.hpp"
#include "platform/process_hardening.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"

namespace velthor::core::assembly {

namespace {

namespace step = core_start_step;

const platform::Logger& coreStartLog() {
    static const platform::Logger logger = [] {
        platform::describeCodesOf<protocol::MacCoreIPCError, platform::ProcessHardeningError,
                                  platform::ipc::SocketError, platform::RuntimeDirectoryError, platform::BundleError,
                                  platform::FileError, platform::UserDefaultsError, platform::SecretStoreError>();
        return platform::Logger(platform::kLogCategoryCore);
    }();
    return logger;
}

// The one line a start that ends here leaves: the step and the failure's type
// and code (never its text, which may name paths of the user or hold bytes of
// a request). Called inside a catch handler, or outside one for a step that
// found nothing.
int startFailed(std::string_view failedStep) noexcept {
    try {
        const std::exception_ptr failure = std::current_exception();
        coreStartLog().error("core did not start: " + std::string(failedStep) + ": " +
                             (failure ? platform::describeFailure(failure) : std::string("none found")));
    } catch (...) {  // out of memory while formatting: the line is lost, never the exit status
    }
    return 1;
}

int runCoreOf(const std::function<platform::Bundle()>& currentBundle) {
    try {
        protocol::MacHeadlessProcess::prepare();
        // The core holds the device keys, the service-account token, the
        // vault replica and the values of approved items: no process of the
        // user may read its memory.
        platform::hardenProcess();
        // The core runs for days and makes a Fernhop client, with its large
        // buffers, for every realm message: large buffers go back to the
        // system when freed, so its resident memory follows what it holds.
        platform::pinAllocatorThresholds();
    } catch (const std::exception&) {
        return startFailed(step::preparation);
    }
    // SIGTERM, SIGINT and SIGHUP still end the core, after the socket files it
    // bound are removed.
    platform::ipc::removeOwnSocketFilesOnTermination();
    std::map<std::string, platform::FileDescriptor> inherited;
    try {
        inherited = platform::ipc::inheritedServiceSockets();
    } catch (const std::exception&) {
        return startFailed(step::inheritedSockets);
    }
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') return startFailed(step::homeDirectory);

    std::string_view current = step::userDirectories;
    try {
        const platform::UserDirectories directories = platform::UserDirectories::fromProcess();
        current = step::runtimeDirectory;
        const std::filesystem::path runtimeDirectory = platform::runtimeDirectory(directories);
        current = step::bundle;
        const platform::Bundle bundle = currentBundle();
        // A bundle without settings runs on the defaults.
        std::optional<platform::InfoDictionary> info;
        try {
            info = bundle.info();
        } catch (const platform::BundleError&) {
        }

        current = step::services;
        boost::asio::io_context loop;
        platform::async::ContinuousClock continuous;
        platform::async::WallClock wall;
        platform::FileUserDefaults defaults(platform::FileUserDefaults::defaultDirectory(directories));
        platform::FileSecretStore keychain(platform::FileSecretStore::defaultDirectory(directories));
        const CoreEnvironment environment{
            .executor = loop.get_executor(),
            .directories = directories,
            .runtimeDirectory = runtimeDirectory,
            .defaults = defaults,
            .sshConfigurationPath = defaults.fileFor(core::ssh::sshCoreConfigurationDefaultsKey).string(),
            .keychain = keychain,
            .continuousClock = continuous,
            .wallClock = wall,
            .apnsEnvironment = "production",
            .enrollmentProgram = bundle.executable(platform::BundleExecutable::enrollment),
            .bundleInfo = info ? &*info : nullptr};
        const CoreServices services = assembleCoreServices(environment);
        services.realm->installNativeFunctions(core::ssh::cryptoBridgeSRP, core::ssh::cryptoBridgeSSH);
        current = step::coreHost;
        const auto host = host::MacBackgroundCore::start(
            loop.get_executor(),
            coreHostDependencies(services, protocol::bundlePeerPolicy(bundle), runtimeDirectory, std::move(inherited)));
        current = step::eventLoop;
        coreStartLog().info("core started");
        const auto work = boost::asio::make_work_guard(loop);
        for (;;) loop.run();
    } catch (const std::exception&) {
        return startFailed(current);
    }
}

}  // namespace

int runCore() { return runCoreOf([] { return platform::Bundle::current(); }); }

int runCore(const std::filesystem::path& executable) {
    return runCoreOf([&executable] { return platform::Bundle::containing(executable); });
}

}  // namespace velthor::core::assembly
