/*
 * Carries SSH agent requests from the wire bridge to the core and runs the exchange through which
 * the core asks for sockets per setup. The wire callbacks check their arguments and post to the
 * strand, where accept, forward and cancel share pending_ and cancelled_. run uses the same state,
 * so it must be spawned on that strand too; it shakes hands, reports a staged result, then polls
 * for setups. endpoints_ joins the two halves: a request's context selects the setup id sent with
 * it, and a socket with a pending request is not evicted. Context 0 is the main socket and has no
 * entry there.
 */
#include "VelthorSSHAgent/ssh_adapter_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "VelthorMacIPC/mac_core_identity.hpp"
#include "base/base64.hpp"
#include "platform/async/errors.hpp"
#include "schema/json_codec.hpp"

namespace velthor::sshagent {

using namespace std::chrono_literals;
using ipc::MacCoreIPCError;
using ipc::MacCoreIPCErrorCode;
using ipc::MacSSHCoreRequest;
namespace operation = ipc::ssh_operation;

namespace {

constexpr auto handshakeTimeout = 5s;
constexpr auto pollTimeout = 10s;
constexpr auto forwardTimeout = 905s;
constexpr auto failurePause = 2s;
constexpr std::int32_t listKind = 1;
constexpr std::int32_t signKind = 2;

// The body of a sign request as the wire bridge writes it; other members are
// ignored. nullopt for a missing member, a wrong type, bad base64 or flags
// beyond 32 bits.
std::optional<operation::Sign> decodeSign(const SecretBytes& body) {
    // Exceptions are switched off for the parse, so malformed text comes back as a discarded value
    // and is refused like any other bad body.
    const auto document = nlohmann::json::parse(body.view(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    const auto key = document.find("public_key");
    const auto payload = document.find("payload");
    const auto flags = document.find("flags");
    // The unsigned test turns away -1 and 2.5 before any conversion. The range is checked at 64
    // bits, so 4294967296 is refused here rather than cut to 0 by the 32-bit read below.
    if (key == document.end() || payload == document.end() || flags == document.end() || !key->is_string() ||
        !payload->is_string() || !flags->is_number_unsigned() ||
        flags->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    auto keyBytes = base::decodeBase64(key->get_ref<const std::string&>());
    auto payloadBytes = base::decodeBase64(payload->get_ref<const std::string&>());
    if (!keyBytes || !payloadBytes) return std::nullopt;
    return operation::Sign{.publicKey = std::move(*keyBytes),
                           .payload = std::move(*payloadBytes),
                           .flags = flags->get<std::uint32_t>()};
}

std::string_view textOf(const Bytes& bytes) { return base::asText(bytes); }

// An exception_ptr can't be inspected directly, so it is rethrown to read its type. Errors other
// than MacCoreIPCError count as no deadline.
bool isDeadline(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MacCoreIPCError& failure) {
        return failure.code() == MacCoreIPCErrorCode::deadline;
    } catch (...) {
        return false;
    }
}

}  // namespace

// The 16 bytes of a UUID are 128 bits, which unpadded base64url writes as 22 characters (128 / 6,
// rounded up), none of them a slash.
std::string setupDirectoryName() {
    const schema::Uuid uuid = schema::Uuid::random();  // named: bytes() refers into it
    const auto& bytes = uuid.bytes();
    return base::encodeBase64URL(base::ByteView(bytes.data(), bytes.size()));
}

std::filesystem::path keyporterSocketPath(const std::filesystem::path& runtimeDirectory) {
    return runtimeDirectory / "keyporter" / "agent.sock";
}

SSHAdapterRuntime::SSHAdapterRuntime(const asio::any_io_executor& executor, Dependencies dependencies)
    : Actor(executor), dependencies_(std::move(dependencies)), adapterEpoch_(schema::Uuid::random()) {}

// The wire's C callbacks carry no object pointer, so they find the runtime here. Returning a
// reference lets the owner set and clear it; while it is null, both callbacks return without
// acting.
SSHAdapterRuntime*& SSHAdapterRuntime::shared() noexcept {
    static SSHAdapterRuntime* instance = nullptr;
    return instance;
}

void SSHAdapterRuntime::handleWireRequest(std::uintptr_t context, std::uint64_t id, std::int32_t kind,
                                          const std::uint8_t* bytes, std::int64_t length) {
    if (SSHAdapterRuntime* runtime = shared()) runtime->arrive(context, id, kind, bytes, length);
}

void SSHAdapterRuntime::handleWireCancel(std::uintptr_t, std::uint64_t id) {
    if (SSHAdapterRuntime* runtime = shared()) runtime->cancelArrived(id);
}

void SSHAdapterRuntime::fail(std::uint64_t id) const { dependencies_.wire.complete(id, 1, nullptr, 0); }

void SSHAdapterRuntime::arrive(std::uintptr_t context, std::uint64_t id, std::int32_t kind,
                               const std::uint8_t* bytes, std::int64_t length) {
    // The cast turns a negative length into a huge one, so -1 fails the same limit check. This
    // refusal completes inside the callback, without a trip through the strand.
    if (static_cast<std::uint64_t>(length) > maximumRequestBody || (length != 0 && bytes == nullptr)) {
        fail(id);
        return;
    }
    SecretBytes body = length == 0 ? SecretBytes() : SecretBytes(bytes, static_cast<std::size_t>(length));
    auto step = [this, id, context, kind, body = std::move(body)]() mutable {
        accept(id, static_cast<std::size_t>(context), kind, std::move(body));
    };
    asio::post(strand(), std::move(step));
}

void SSHAdapterRuntime::cancelArrived(std::uint64_t id) {
    asio::post(strand(), [this, id] { cancel(id); });
}

void SSHAdapterRuntime::accept(std::uint64_t id, std::size_t context, std::int32_t kind, SecretBytes body) {
    // The cancellation overtook its request. Its mark is used up here and the request ends without
    // a completion.
    if (cancelled_.erase(id) == 1) return;
    std::optional<std::string> setupID;
    if (context != 0) {
        const auto endpoint = endpoints_.find(context);
        if (endpoint == endpoints_.end()) {
            fail(id);
            return;
        }
        setupID = endpoint->second.requestID;
    }
    // The closure holds the body through a pointer, so copying the closure does not duplicate the
    // secret bytes; forward takes them out when it starts.
    auto body_ = std::make_shared<SecretBytes>(std::move(body));
    auto work = [this, kind, body_, setupID, id]() -> asio::awaitable<void> {
        co_await forward(kind, std::move(*body_), setupID, id);
    };
    // The context is kept with the task because stage looks through pending_ to see which sockets
    // are busy.
    pending_[id] = Pending{context, platform::async::spawn(strand(), std::move(work))};
}

// Ends in one completion whichever way it goes: an unknown kind, an undecodable sign body, a
// failed call and a cancelled one all leave reply empty and so become status 1.
asio::awaitable<void> SSHAdapterRuntime::forward(std::int32_t kind, SecretBytes body,
                                                 std::optional<std::string> setupID, std::uint64_t id) {
    std::optional<Bytes> reply;
    std::optional<MacSSHCoreRequest::Operation> chosen;
    if (kind == signKind) {
        if (auto sign = decodeSign(body)) chosen = std::move(*sign);
    } else if (kind == listKind) {
        chosen = operation::List{};
    }
    // Lets go of the request body before the wait on the core, which may last up to
    // forwardTimeout.
    body = SecretBytes();
    if (chosen) {
        try {
            Bytes request = MacSSHCoreRequest(std::move(*chosen), std::move(setupID)).encoded();
            Bytes answer = co_await dependencies_.perform(std::move(request), forwardTimeout);
            // The core may still answer after a cancellation; such a reply is dropped.
            if (!(co_await platform::async::isCancelled())) reply = std::move(answer);
        } catch (const std::exception&) {
            // Every failure of the call, cancellation included, is a failed request.
        }
    }
    if (reply) {
        static const std::uint8_t none = 0;
        dependencies_.wire.complete(id, 0, reply->empty() ? &none : reply->data(),
                                    static_cast<std::int64_t>(reply->size()));
        // Wiped only after complete has returned, so the bridge must be done with the pointer by
        // then.
        base::secureWipe(*reply);
    } else {
        fail(id);
    }
    pending_.erase(id);
}

// A running request is not completed here: forward notices the cancellation and completes it with
// status 1. The entry goes first, so forward's own erase then finds nothing. An unknown id is
// remembered, up to the limit, in case its request is still on the way.
void SSHAdapterRuntime::cancel(std::uint64_t id) {
    const auto found = pending_.find(id);
    if (found != pending_.end()) {
        const platform::async::Task<void> task = found->second.task;
        pending_.erase(found);
        task.cancel();
        return;
    }
    if (cancelled_.size() < maximumRememberedCancellations) cancelled_.insert(id);
}

// The handshake tells the core which setups were evicted and learns the core's epoch. A changed
// epoch also drops the staged result, so it is never reported to a core that did not ask for it.
asio::awaitable<MacSSHAdapterSession> SSHAdapterRuntime::ready() {
    const Bytes request = MacSSHCoreRequest(operation::AdapterReady{.epoch = adapterEpoch_, .retired = retired_}).encoded();
    const Bytes reply = co_await dependencies_.perform(request, handshakeTimeout);
    const auto session = schema::decodeJsonText<MacSSHAdapterSession>(textOf(reply));
    if (coreEpoch_ != session.core) {
        // A new core: none of its setups is ours any more.
        std::vector<std::size_t> contexts;
        // The contexts are collected first because retire erases from endpoints_, which would
        // break a loop over it.
        for (const auto& [context, endpoint] : endpoints_) contexts.push_back(context);
        for (const std::size_t context : contexts) retire(context);
        staged_.reset();
    }
    coreEpoch_ = session.core;
    // Cleared only once a reply was decoded; if the call throws, the same ids go out with the next
    // handshake.
    retired_.clear();
    co_return session;
}

// staged_ is reset only after a Boolean answer. Any exception leaves it in place, and run reports
// it again after the next handshake. An answer of false means the core refuses the setup, so its
// socket is taken down.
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
        for (const auto& [context, endpoint] : endpoints_) {
            if (endpoint.requestID == report.requestID) {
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

std::string SSHAdapterRuntime::stage(const std::string& requestID, const std::string& mainSocketPath) {
    // At the limit, the first socket without a pending request makes room, and its setup id is
    // queued for the next handshake. If all are busy, the new setup is refused instead.
    if (endpoints_.size() >= maximumSetupSockets) {
        std::optional<std::size_t> victim;
        for (const auto& [context, endpoint] : endpoints_) {
            bool busy = false;
            for (const auto& [id, pending] : pending_) busy = busy || pending.context == context;
            if (!busy) {
                victim = context;
                break;
            }
        }
        if (!victim) throw MacCoreIPCError(MacCoreIPCErrorCode::unavailable);
        retired_.push_back(endpoints_.at(*victim).requestID);
        retire(*victim);
    }
    const std::filesystem::path base = std::filesystem::path(mainSocketPath).parent_path();
    const std::filesystem::path directory = base / setupDirectoryName();
    const std::string socketPath = (directory / "s").string();
    ipc::MacCoreIdentity::validateSSHSocketPath(socketPath);
    // Another increment would wrap to 0, the context that stands for the main socket.
    if (nextContext_ == std::numeric_limits<std::size_t>::max()) throw MacCoreIPCError(MacCoreIPCErrorCode::unavailable);
    const std::size_t context = ++nextContext_;
    if (::mkdir(directory.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), "mkdir");
    const std::uint64_t handle =
        dependencies_.wire.start(reinterpret_cast<const std::uint8_t*>(socketPath.data()),
                                 static_cast<std::int64_t>(socketPath.size()), context, &handleWireRequest,
                                 &handleWireCancel);
    // A zero handle means the server did not start. The lock file has to go first, since rmdir
    // removes only empty directories.
    if (handle == 0) {
        ::unlink((directory / "daemon.lock").c_str());
        ::rmdir(directory.c_str());
        throw MacCoreIPCError(MacCoreIPCErrorCode::unavailable);
    }
    endpoints_[context] = Endpoint{requestID, directory, handle};
    return socketPath;
}

// Requests already pending on this context are left to finish; new ones are refused by accept,
// because the entry is gone. An unknown context is ignored.
void SSHAdapterRuntime::retire(std::size_t context) {
    const auto found = endpoints_.find(context);
    if (found == endpoints_.end()) return;
    const Endpoint endpoint = found->second;
    endpoints_.erase(found);
    dependencies_.wire.stop(endpoint.handle);
    ::unlink((endpoint.directory / "daemon.lock").c_str());
    ::rmdir(endpoint.directory.c_str());
}

std::vector<std::string> SSHAdapterRuntime::setupSocketRequestIDs() const {
    std::vector<std::string> ids;
    for (const auto& [context, endpoint] : endpoints_) ids.push_back(endpoint.requestID);
    return ids;
}

// Loops until its task is cancelled. A failure in any call leads back to the handshake, which
// renews the session before anything else is sent.
asio::awaitable<void> SSHAdapterRuntime::run(std::string mainSocketPath) {
    enum class Step { handshake, report, poll };
    Step step = Step::handshake;
    MacSSHAdapterSession session;
    for (;;) {
        if (co_await platform::async::isCancelled()) co_return;
        // The exception is carried out of the handler because co_await is not allowed inside a
        // catch block.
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
            staged_ = Staged{setupID, path};
            co_await reportStaged(session);
            // Staging evicted a socket, so the core is told at once rather than after the next
            // poll.
            if (!retired_.empty()) session = co_await ready();
            continue;
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        step = Step::handshake;
        // A deadline has already used up its waiting time, so there is no extra pause. This is
        // also the normal end of a poll with no setup waiting.
        if (isDeadline(failure)) continue;
        try {
            co_await dependencies_.clock.sleepFor(failurePause);
        } catch (const platform::async::TaskCancelled&) {
            // A pause cut short by cancellation counts as finished.
        }
    }
}

}  // namespace velthor::sshagent
