/*
 * Carries out each enrollment request in a service process of its own. The named methods pack
 * their arguments into a request and pass it to call(), which encodes it, starts the program on
 * one end of a socketpair and exchanges handshake and request over the other end. A failure of
 * that exchange is held until the connection is closed and the child detached, then translated by
 * rethrowAsCallFailure(). Calls share only the program path, so no connection is reused.
 */
#include "enrollment/enrollment_connection.hpp"

#include <sys/socket.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>

#include "enrollment/enrollment_error.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task.hpp"
#include "platform/child_process.hpp"
#include "platform/failure.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/ipc/client.hpp"
#include "schema/json_codec.hpp"

namespace velthor::enrollment {
namespace {

using Code = EnrollmentAuthorizationErrorCode;
using platform::FileDescriptor;

// Starts the service with `connection` as its descriptor 3, /dev/null as 0 and
// 1, standard error shared, nothing else open. helperUnavailable on failure.
platform::ChildProcess startService(const std::filesystem::path& program, int connection) {
    // Called outside the try block of call(), so the error leaves call() directly, with no child
    // to detach.
    try {
        return platform::ChildProcess::start(platform::ChildCommand{
            .program = program,
            .error = platform::ChildStream::inherit,
            .passed = {{.source = connection, .target = MacEnrollmentProtocol::connectionDescriptor}},
        });
    } catch (const platform::ChildProcessError&) {
        throwEnrollmentError(Code::helperUnavailable);
    }
}

// The order of the tests matters: a cancellation and an error that already has its code, such as
// the helperUnavailable thrown inside call(), leave unchanged before the general cases can replace
// them.
[[noreturn]] void rethrowAsCallFailure(const std::exception_ptr& failure) {
    if (platform::isCancellation(failure) || platform::failureIs<EnrollmentAuthorizationError>(failure)) {
        std::rethrow_exception(failure);
    }
    if (const auto* remote = platform::failureAs<platform::ipc::RemoteError>(failure)) {
        // A code has meaning only within its domain. In errorDomain 6 becomes wrongRootKey; 12, or
        // a 6 from another domain, gives nullopt and so invalidCredential.
        const auto code = remote->error().domain == MacEnrollmentProtocol::errorDomain
                              ? enrollmentAuthorizationErrorCode(remote->error().code)
                              : std::nullopt;
        throwEnrollmentError(code.value_or(Code::invalidCredential));
    }
    // The connection failed or ended before a reply, or a frame was malformed.
    throwEnrollmentError(Code::helperUnavailable);
}

}  // namespace

// The coroutine reads program_ through `this` while it runs, so the connection object must outlive
// the awaited call. The request is taken by value and lives in the coroutine's frame.
asio::awaitable<std::string> MacEnrollmentConnection::call(MacEnrollmentRequest request) const {
    co_await platform::async::throwIfCancelled();
    // Encoded before anything is started, so a failure here leaves no process behind.
    const Bytes requestBytes = encodeRequest(request);
    int ends[2];
    // Close-on-exec keeps both ends out of other programs this process may start meanwhile; a
    // stray copy would hold the connection open.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throwEnrollmentError(Code::helperUnavailable);
    }
    FileDescriptor ours(ends[0]);
    FileDescriptor theirs(ends[1]);
    platform::ChildProcess service = startService(program_, theirs.get());
    // While this copy stayed open, the exit of the service would not end the stream, and a call
    // waiting for its reply would not notice.
    theirs.close();

    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code assigned;
    socket.assign(asio::local::stream_protocol(), ours.get(), assigned);
    // Once assigned, the socket owns the descriptor, and releasing it here prevents a second
    // close. After a failure `ours` still owns it and closes it.
    if (!assigned) {
        ours.release();
    }
    std::optional<platform::ipc::ServiceConnection> connection;
    if (!assigned) {
        connection.emplace(platform::ipc::ServiceConnection::adopt(std::move(socket)));
    }
    std::exception_ptr failure;
    Bytes reply;
    try {
        // Thrown inside the try, so that a failed assignment also reaches the detach below: the
        // service is already running.
        if (!connection) {
            throwEnrollmentError(Code::helperUnavailable);
        }
        const Bytes& handshake = MacEnrollmentProtocol::handshake();
        const Bytes echo = co_await connection->call(handshake, MacEnrollmentProtocol::maximumReplyBytes);
        if (echo != handshake) {
            throwEnrollmentError(Code::helperUnavailable);
        }
        // A cancellation that arrived during the handshake ends the call before the request is
        // sent.
        co_await platform::async::throwIfCancelled();
        reply = co_await connection->call(requestBytes, MacEnrollmentProtocol::maximumReplyBytes);
    } catch (...) {
        failure = std::current_exception();
    }
    if (connection) {
        connection->close();
    }
    // The service ends once its connection is closed; it is collected off the caller's thread.
    service.detach();
    if (failure) {
        rethrowAsCallFailure(failure);
    }
    co_return std::string(reply.begin(), reply.end());
}

asio::awaitable<void> MacEnrollmentConnection::checkCLI() const {
    MacEnrollmentRequest request = CheckCLIRequest();
    // The reply text is dropped; returning without an exception is the positive answer.
    co_await call(std::move(request));
}

asio::awaitable<std::vector<MacEnrollmentVault>> MacEnrollmentConnection::listVaults() const {
    MacEnrollmentRequest request = ListVaultsRequest();
    const std::string text = co_await call(std::move(request));
    // Decoding happens after call() has returned, so its errors do not pass through
    // rethrowAsCallFailure().
    co_return schema::decodeJsonText<std::vector<MacEnrollmentVault>>(text);
}

asio::awaitable<std::string> MacEnrollmentConnection::enrollRealm(std::string devicePublicKey, std::string vaultID,
                                                                  std::string itemTitle, bool canApprove) const {
    EnrollRealmRequest request{std::move(devicePublicKey), std::move(vaultID), std::move(itemTitle), canApprove};
    co_return co_await call(std::move(request));
}

asio::awaitable<std::string> MacEnrollmentConnection::enrollRealmRequester(std::string devicePublicKey,
                                                                           std::string vaultID,
                                                                           std::string itemTitle) const {
    co_return co_await enrollRealm(std::move(devicePublicKey), std::move(vaultID), std::move(itemTitle), false);
}

asio::awaitable<std::string> MacEnrollmentConnection::enrollDevice(std::string devicePublicKey, std::string realm,
                                                                   std::string origin, std::vector<std::string> roles,
                                                                   std::string vaultID, std::string itemTitle) const {
    // Filled by position: the order must follow the fields of EnrollDeviceRequest, and since five
    // of them are strings, a swap would still compile.
    EnrollDeviceRequest request{std::move(devicePublicKey), std::move(realm),   std::move(origin),
                                std::move(roles),           std::move(vaultID), std::move(itemTitle)};
    co_return co_await call(std::move(request));
}

}  // namespace velthor::enrollment
