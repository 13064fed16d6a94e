/*
 * Sends one request to a core service over a fresh connection and returns its reply. perform opens
 * the connection, exchanges the handshake, sends the request and closes the connection again on
 * success and on failure. A failure on the way is kept until after the close and then translated
 * by rethrowAsCallFailure. performBlocking runs the same coroutine on an event loop of its own.
 */
#include "protocol/mac_core_connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "platform/async/deadline.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task.hpp"
#include "platform/failure.hpp"
#include "platform/ipc/client.hpp"
#include "platform/ipc/unix_socket.hpp"
#include "platform/runtime_dir.hpp"

namespace velthor::protocol {
namespace {

using platform::ipc::ClientError;
using platform::ipc::ClientErrorCode;
using platform::ipc::RemoteError;

// Bounds connecting and the handshake when the caller gives no timeout; the request itself then
// has no limit.
constexpr std::chrono::seconds handshakeLimit(60);

// The failure the caller sees for a failure of the call (see the header).
[[noreturn]] void rethrowAsCallFailure(const std::exception_ptr& error) {
    // A cancellation reaches the caller as TaskCancelled, whatever the operation
    // it interrupted reported (an Asio operation reports operation_aborted).
    if (platform::async::isCancellation(error)) {
        // This has to come before the system_error branch: an aborted Asio operation is itself a
        // system_error and would otherwise come out as unavailable.
        throw platform::async::TaskCancelled();
    }
    if (platform::failureIs<platform::async::DeadlineExceeded>(error)) {
        throwMacCoreIPCError(MacCoreIPCErrorCode::deadline);
    }
    // A remote error that enrollmentFailure does not recognise skips the remaining branches and
    // reaches the final rethrow.
    if (const auto* remote = platform::failureAs<RemoteError>(error)) {
        if (auto failure = enrollmentFailure(remote->error())) {
            throw schema::RealmEnrollmentFailureError(*failure);
        }
    } else if (const auto code = platform::codeOf<ClientError>(error)) {
        throwMacCoreIPCError(*code == ClientErrorCode::replyTooLarge ? MacCoreIPCErrorCode::invalidRequest
                                                                     : MacCoreIPCErrorCode::unavailable);
    } else if (platform::failureIs<boost::system::system_error, platform::ipc::SocketError,
                                   platform::RuntimeDirectoryError, platform::ipc::FrameError>(error)) {
        throwMacCoreIPCError(MacCoreIPCErrorCode::unavailable);
    }
    // Any other remote error, a MacCoreIPCError and every other failure as they are.
    std::rethrow_exception(error);
}

}  // namespace

asio::awaitable<Bytes> MacCoreConnection::perform(Bytes request,
                                                  std::optional<platform::async::Clock::Duration> timeout,
                                                  MacCoreClientRole role, std::filesystem::path runtimeDirectory,
                                                  platform::async::Clock& clock) {
    co_await platform::async::throwIfCancelled();
    if (request.size() > MacCoreIdentity::maximumMessageBytes) {
        throwMacCoreIPCError(MacCoreIPCErrorCode::invalidRequest);
    }
    // One absolute deadline covers both steps: with a timeout of 10 s and a handshake that takes 4
    // s, 6 s are left for the request.
    const auto deadline = clock.now() + (timeout ? *timeout : platform::async::Clock::Duration(handshakeLimit));
    const std::size_t replyLimit = MacCoreIdentity::maximumReplyBytes(role);
    // Declared outside open so that ask can use it and it can be closed after a failure; it stays
    // empty when opening fails.
    std::optional<platform::ipc::ServiceConnection> connection;
    auto open = [&]() -> asio::awaitable<void> {
        const auto path = platform::socketPath(runtimeDirectory, MacCoreIdentity::serviceFor(role));
        connection.emplace(co_await platform::ipc::ServiceConnection::open(path));
        // The echo must be checked before the request is sent, so a peer that answers wrongly does
        // not receive it.
        Bytes echo = co_await connection->call(MacCoreIdentity::handshake(), replyLimit);
        if (!MacCoreIdentity::isHandshake(echo)) {
            throwMacCoreIPCError(MacCoreIPCErrorCode::unauthorized);
        }
    };
    auto ask = [&]() -> asio::awaitable<Bytes> { co_return co_await connection->call(request, replyLimit); };
    std::exception_ptr failure;
    Bytes reply;
    try {
        co_await platform::async::withDeadline(clock, deadline, std::move(open));
        if (timeout) {
            reply = co_await platform::async::withDeadline(clock, deadline, std::move(ask));
        } else {
            reply = co_await ask();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (connection) {
        connection->close();
    }
    if (failure) {
        rethrowAsCallFailure(failure);
    }
    co_return reply;
}

Bytes MacCoreConnection::performBlocking(Bytes request, std::optional<platform::async::Clock::Duration> timeout,
                                         MacCoreClientRole role, std::filesystem::path runtimeDirectory) {
    asio::io_context context;
    // perform takes this clock by reference, so it must live until run() has returned.
    platform::async::ContinuousClock clock;
    auto task = platform::async::spawn(
        context.get_executor(), perform(std::move(request), timeout, role, std::move(runtimeDirectory), clock));
    // Drives the coroutine on the calling thread until no work is left, so the result is there
    // when it is taken.
    context.run();
    return task.takeResult();
}

}  // namespace velthor::protocol
