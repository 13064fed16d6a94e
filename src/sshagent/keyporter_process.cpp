// The process entry of `keyporter`.
#include <pwd.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "protocol/headless_process.hpp"
#include "protocol/mac_core_connection.hpp"
#include "protocol/mac_core_identity.hpp"
#include "sshagent/ssh_adapter_runtime.hpp"
#include "platform/ipc/socket_files.hpp"
#include "platform/runtime_dir.hpp"

namespace velthor::sshagent {

// Returns 1 when any step of the setup fails. Once the loop is entered it does not return, which
// is why the objects on this stack frame can be used by reference from the runtime.
int runKeyporter() {
    try {
        protocol::MacHeadlessProcess::prepare();
    } catch (const std::exception&) {
        return 1;
    }
    // The account entry serves only as a check here: without a home directory the process gives up
    // before it touches a socket.
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') return 1;

    std::filesystem::path runtimeDirectory;
    std::string mainSocketPath;
    try {
        runtimeDirectory = platform::runtimeDirectory(platform::UserDirectories::fromProcess());
        mainSocketPath = keyporterSocketPath(runtimeDirectory).string();
        protocol::MacCoreIdentity::validateSSHSocketPath(mainSocketPath);
    } catch (const std::exception&) {
        return 1;
    }

    asio::io_context loop;
    platform::async::ContinuousClock clock;
    // The directory is captured by value and the clock by reference, so the clock has to outlive
    // every call.
    auto perform = [runtimeDirectory, &clock](Bytes request,
                                               platform::async::Clock::Duration timeout) -> asio::awaitable<Bytes> {
        co_return co_await protocol::MacCoreConnection::perform(std::move(request), timeout,
                                                           protocol::MacCoreClientRole::sshAgent, runtimeDirectory, clock);
    };
    static SSHAdapterRuntime* runtime =
        new SSHAdapterRuntime(loop.get_executor(), {.perform = perform, .clock = clock, .wire = {}});
    // The wire callbacks are static and registered with context 0, so this must be set before
    // VelthorWireStart: a client may connect as soon as the socket listens.
    SSHAdapterRuntime::shared() = runtime;

    const std::uint64_t mainHandle =
        VelthorWireStart(reinterpret_cast<const std::uint8_t*>(mainSocketPath.data()),
                         static_cast<std::int64_t>(mainSocketPath.size()), 0, &SSHAdapterRuntime::handleWireRequest,
                         &SSHAdapterRuntime::handleWireCancel);
    if (mainHandle == 0) return 1;
    // SIGTERM, SIGINT and SIGHUP still end keyporter, after its agent socket is removed.
    platform::ipc::rememberOwnSocketFile(mainSocketPath);
    // Comes after the path is remembered, so that a signal handled from here on finds a file to
    // remove.
    platform::ipc::removeOwnSocketFilesOnTermination();

    auto exchange = [mainSocketPath]() -> asio::awaitable<void> {
        co_await SSHAdapterRuntime::shared()->run(mainSocketPath);
    };
    const auto task = platform::async::spawn(runtime->strand(), std::move(exchange));
    // Without the guard, run() would return whenever no work is left, and the endless loop below
    // would spin on a stopped context.
    const auto work = asio::make_work_guard(loop);
    for (;;) loop.run();
}

}  // namespace velthor::sshagent
