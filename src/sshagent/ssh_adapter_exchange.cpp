// The standing exchange of the adapter with the core's SSH core controller:
// the handshake with epochs, the reports of staged sockets, the long poll for
// setups, and the per-setup sockets it makes and retires.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "protocol/mac_core_identity.hpp"
#include "sshagent/ssh_adapter_runtime.hpp"
#include "platform/async/errors.hpp"
#include "schema/json_codec.hpp"
#include "platform/failure.hpp"

namespace velthor::sshagent {

using namespace std::chrono_literals;
using protocol::MacCoreIPCError;
using protocol::MacCoreIPCErrorCode;
using protocol::MacSSHCoreRequest;
namespace operation = protocol::ssh_operation;

namespace {

constexpr auto handshakeTimeout = 5s;
// Bounds one long poll; running out is the ordinary end of a quiet poll, and `run` goes on without
// a pause.
constexpr auto pollTimeout = 10s;
constexpr auto failurePause = 2s;

std::string_view textOf(const Bytes& bytes) { return base::asText(bytes); }

bool isDeadline(const std::exception_ptr& error) {
    return platform::codeOf<MacCoreIPCError>(error) == MacCoreIPCErrorCode::deadline;
}

}  // namespace

// Sends our epoch with the ids of evicted setups and takes the core's epoch from the reply. State
// changes only once the reply has decoded, so after a failure `retired_` is still whole and goes
// out again with the next handshake.
asio::awaitable<MacSSHAdapterSession> SSHAdapterRuntime::ready() {
    const Bytes request = MacSSHCoreRequest(operation::AdapterReady{.epoch = adapterEpoch_, .retired = retired_}).encoded();
    const Bytes reply = co_await dependencies_.perform(request, handshakeTimeout);
    const auto session = schema::decodeJsonText<MacSSHAdapterSession>(textOf(reply));
    if (coreEpoch_ != session.core) {
        // A new core: none of its setups is ours any more.
        std::vector<std::size_t> contexts;
        // `retire` erases from `endpoints_`, so the contexts are gathered first rather than
        // retired inside this loop.
        for (const auto& [context, endpoint] : endpoints_) contexts.push_back(context);
        for (const std::size_t context : contexts) retire(context);
        staged_.reset();
    }
    coreEpoch_ = session.core;
    retired_.clear();
    co_return session;
}

// Tells the core how the last setup went, with no path when staging failed. `staged_` is cleared
// only after a boolean reply; on any exception it stays and is reported again after the next
// handshake, unless that handshake finds a new core.
asio::awaitable<void> SSHAdapterRuntime::reportStaged(const MacSSHAdapterSession& session) {
    if (!staged_) co_return;
    const Staged report = *staged_;
    const Bytes request = MacSSHCoreRequest(operation::SetupResult{
                                                .session = session,
                                                .requestID = report.requestID,
                                                .socketPath = report.path,
                                            })
                              .encoded();
    const Bytes reply = co_await dependencies_.perform(request, handshakeTimeout);
    const auto document = schema::parseJsonText(textOf(reply));
    if (!document.is_boolean()) throw MacCoreIPCError(MacCoreIPCErrorCode::unavailable);
    if (!document.get<bool>()) {
        // A false reply retires the socket without adding its id to
        // `retired_`: that is this agent's own rule, and it holds although the
        // core's account of the agent has the id added to the retired list.
        for (const auto& [context, endpoint] : endpoints_) {
            if (endpoint.requestID == report.requestID) {
                // This erases the entry the loop stands on, so the loop must end here.
                retire(context);
                break;
            }
        }
    }
    staged_.reset();
}

asio::awaitable<std::string> SSHAdapterRuntime::nextSetup(const MacSSHAdapterSession& session) {
    const Bytes request = MacSSHCoreRequest(operation::NextSetup{.session = session}).encoded();
    const Bytes reply = co_await dependencies_.perform(request, pollTimeout);
    const auto document = schema::parseJsonText(textOf(reply));
    if (!document.is_string()) throw MacCoreIPCError(MacCoreIPCErrorCode::unavailable);
    co_return document.get<std::string>();
}

// Makes room if needed, creates a private directory beside the main socket and starts a listener
// in it. Throws when any step fails, and `run` then reports the setup without a path. An eviction
// made first is not undone by a later failure.
std::string SSHAdapterRuntime::stage(const std::string& requestID, const std::string& mainSocketPath) {
    if (endpoints_.size() >= maximumSetupSockets) {
        std::optional<std::size_t> victim;
        for (const auto& [context, endpoint] : endpoints_) {
            bool busy = false;
            // A socket with a request still pending is not evicted; if all of them are busy, the
            // new setup fails instead.
            for (const auto& [id, pending] : pending_) busy = busy || pending.context == context;
            if (!busy) {
                victim = context;
                break;
            }
        }
        if (!victim) throw MacCoreIPCError(MacCoreIPCErrorCode::unavailable);
        // The id must be read before `retire` erases the entry. `run` sees the list is not empty
        // and handshakes again to pass it on.
        retired_.push_back(endpoints_.at(*victim).requestID);
        retire(*victim);
    }
    const std::filesystem::path base = std::filesystem::path(mainSocketPath).parent_path();
    const std::filesystem::path directory = base / setupDirectoryName();
    const std::string socketPath = (directory / "s").string();
    // Checked before `mkdir`, so a refused path leaves no directory behind.
    protocol::MacCoreIdentity::validateSSHSocketPath(socketPath);
    // Contexts are never reused, so the counter stops at its maximum instead of wrapping to a
    // number an earlier socket had.
    if (nextContext_ == std::numeric_limits<std::size_t>::max()) throw MacCoreIPCError(MacCoreIPCErrorCode::unavailable);
    const std::size_t context = ++nextContext_;
    // Fails if the name already exists, so an existing directory is never taken over. `Listen`
    // also demands exactly mode 0700 of a socket's directory.
    if (::mkdir(directory.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), "mkdir");
    const std::uint64_t handle =
        dependencies_.wire.start(reinterpret_cast<const std::uint8_t*>(socketPath.data()),
                                 static_cast<std::int64_t>(socketPath.size()), context, &handleWireRequest,
                                 &handleWireCancel);
    // Zero means the listener did not start. The lock file may exist by then, and `rmdir` removes
    // only an empty directory, so the file goes first.
    if (handle == 0) {
        ::unlink((directory / "daemon.lock").c_str());
        ::rmdir(directory.c_str());
        throw MacCoreIPCError(MacCoreIPCErrorCode::unavailable);
    }
    endpoints_[context] = Endpoint{requestID, directory, handle};
    return socketPath;
}

// Stops one socket and removes its directory; an unknown context does nothing. It leaves
// `retired_` alone, so a caller that wants the core told must add the id itself.
void SSHAdapterRuntime::retire(std::size_t context) {
    const auto found = endpoints_.find(context);
    if (found == endpoints_.end()) return;
    // Copied because the erase destroys the entry, while the handle and directory are needed
    // afterwards.
    const Endpoint endpoint = found->second;
    endpoints_.erase(found);
    // The listener must stop before the clean-up, since a socket file left in the directory would
    // make `rmdir` fail.
    dependencies_.wire.stop(endpoint.handle);
    ::unlink((endpoint.directory / "daemon.lock").c_str());
    ::rmdir(endpoint.directory.c_str());
}

std::vector<std::string> SSHAdapterRuntime::setupSocketRequestIDs() const {
    std::vector<std::string> ids;
    for (const auto& [context, endpoint] : endpoints_) ids.push_back(endpoint.requestID);
    return ids;
}

// Handshakes, delivers any report left over, then polls for setups one at a time until cancelled.
// Any error leads back to the handshake, which is where a changed core is noticed.
asio::awaitable<void> SSHAdapterRuntime::run(std::string mainSocketPath) {
    enum class Step { handshake, report, poll };
    Step step = Step::handshake;
    MacSSHAdapterSession session;
    for (;;) {
        if (co_await platform::async::isCancelled()) co_return;
        // The error is carried out of the handler because C++ does not allow `co_await` inside a
        // catch block, and the pause below needs one.
        std::exception_ptr failure;
        try {
            if (step == Step::handshake) {
                session = co_await ready();
                co_await reportStaged(session);
                step = Step::poll;
                continue;
            }
            const std::string setupID = co_await nextSetup(session);
            std::optional<std::string> path;
            try {
                path = stage(setupID, mainSocketPath);
            } catch (const std::exception&) {
                // Reported without a socket path.
            }
            // Set before the report goes out, so a report that fails is still there to repeat
            // after the next handshake.
            staged_ = Staged{setupID, path};
            co_await reportStaged(session);
            // `stage` may have evicted a socket; without this handshake the core would not hear of
            // it until some later error.
            if (!retired_.empty()) session = co_await ready();
            continue;
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        step = Step::handshake;
        // A quiet poll that runs its 10 s goes straight to a new handshake. Other errors wait 2 s
        // first, so an unreachable core is not retried in a tight loop.
        if (isDeadline(failure)) continue;
        try {
            co_await dependencies_.clock.sleepFor(failurePause);
        } catch (const platform::async::TaskCancelled&) {
            // A pause cut short by cancellation counts as finished.
        }
    }
}

}  // namespace velthor::sshagent
