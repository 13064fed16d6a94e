#pragma once
// The server side of the local socket protocol: accept loops over a set of
// named service sockets and one protocol state machine per connection.
//
// Per connection, in this order:
// 1. The peer is checked with the PeerPolicy before a single byte is read; a
//    refused peer is closed without a reply.
// 2. Frames are read one after the other for as long as the connection lives,
//    also while a request is being handled. A header that does not parse (unknown
//    kind, length over the hard cap) or a frame that is no request closes the
//    connection without a reply.
// 3. Each request gets exactly one reply, data or error, with the request's id:
//    - while a request of the connection is running: refused (busy);
//    - over the request limit: its body is read and thrown away, then refused
//      (tooLarge); the stream stays in step;
//    - before the handshake: equal to the handshake bytes, it is echoed and the
//      connection is authenticated; anything else is refused (unauthorized) and a
//      later correct handshake still authenticates;
//    - after it: handed to the handler, which runs in a task of its own; its
//      reply over the service's reply limit is refused (replyTooLarge).
// 4. End of stream, or any read or write failure, cancels the running handler;
//    its outcome is then dropped (the peer is gone).
//
// What one local peer can make the server hold is bounded (ServerOptions):
// - a frame's payload is kept only as its bytes arrive, never allocated whole
//   from the length its header announces; before the handshake only a frame of
//   the handshake's length is kept at all (any other is skipped as it arrives
//   and refused as unauthorized);
// - the handshake must be accepted within `handshakeLimit` of the connection's
//   start, and a frame, once its first byte is in, must be complete within
//   `frameLimit`; a peer that misses either is closed without a reply;
// - replies (and refusals) queued for a peer that does not read stay under
//   `maximumQueuedReplyBytes` beyond the frame being written (one frame is always
//   taken); a frame that would go past it closes the connection;
// - each frame must be written within `writeLimit`, and before the handshake
//   by the handshake's deadline (refusals included); a peer that does not take
//   it in time is closed;
// - after the handshake, a connection that sits between frames with no request
//   running for `idleLimit` is closed (a client opens a connection per call and
//   sends its request at once); while a request runs, it stays open however long
//   the request takes, and its idle time counts from the request's end;
// - the frames still being read, over every connection of the server, hold at
//   most `maximumBufferedBytes`; a connection whose frame would take the total
//   past it is closed without a reply;
// - a listening socket serves at most `maximumConnections` connections at once;
//   one beyond that is closed as soon as it is accepted, before anything is read.
//
// Every refusal and every failure of the handler is turned into the error that is
// sent by `ServerOptions::failureReply`, which also does the logging; the server
// itself knows nothing of what the bytes mean.
//
// Writes go through Asio's stream sockets, which send with MSG_NOSIGNAL: a peer
// that is gone gives EPIPE, never SIGPIPE. Accept loops and connections are
// children of one TaskScope; stop() cancels them all, stopped() waits for them.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_scope.hpp"
#include "platform/error.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/ipc/frame.hpp"
#include "platform/ipc/unix_socket.hpp"
#include "platform/logger.hpp"

namespace velthor::platform::ipc {

namespace asio = boost::asio;

// The server's own reasons to refuse a request.
enum class RefusalCode {
    busy,           // another request of the connection is still running
    tooLarge,       // the request is over the request limit
    unauthorized,   // the first request was not the handshake
    replyTooLarge,  // the handler's reply is over the service's reply limit
    cancelled,      // the connection ended while the handler ran
};

class RequestRefused : public PlatformError<RefusalCode> {
public:
    explicit RequestRefused(RefusalCode code);
};

// Every client call holds one connection for as long as it runs (a requester's
// for up to 905 s while the person decides), so this is how many calls through
// one socket may be open at once: far more than one person's agents start
// together, and the four sockets of the core stay well inside the default limit
// of 1024 descriptors.
inline constexpr std::size_t kMaximumConnectionsPerSocket = 128;
// A client sends its request right after the handshake and closes the
// connection once it has the reply; one that has sent nothing for this long,
// with no request of it running, is holding a connection it does not use.
inline constexpr async::Clock::Duration kIdleLimit = std::chrono::seconds(30);
// The partial frames the server may hold at once, over all its sockets: sixteen
// of the largest requests, far more than the clients of one person send at once,
// and little beside what hundreds of stalled ones would take.
inline constexpr std::size_t kMaximumBufferedBytes = 16 * 1024 * 1024;
// A client sends the handshake as soon as it is connected; a peer that has not
// been through it after this long is not speaking the protocol.
inline constexpr async::Clock::Duration kHandshakeLimit = std::chrono::seconds(10);
// From a frame's header to its last byte. The largest frame (a little over
// 1 MiB) crosses a local socket in milliseconds; this only ends a peer that
// announces a frame and then stalls.
inline constexpr async::Clock::Duration kFrameLimit = std::chrono::seconds(30);
// A local peer takes a reply frame (a little over 1 MiB at most) in
// milliseconds; one that has taken none of it for this long is not reading.
inline constexpr async::Clock::Duration kWriteLimit = std::chrono::seconds(5);
// What may wait for a peer behind the frame being written: a few of the
// largest replies, far more than a peer that reads its answers leaves queued.
inline constexpr std::size_t kMaximumQueuedReplyBytes = 4 * 1024 * 1024;

struct ServiceSocket {
    std::string name;
    // A listening Unix stream socket (bindServiceSocket or inheritedServiceSockets).
    FileDescriptor socket;
    std::size_t maximumReplyBytes = 0;
};

struct ServerOptions {
    Bytes handshake;
    std::size_t maximumRequestBytes = 0;
    // The error to send for a failure of a request of `service` (a RequestRefused
    // or whatever the handler threw), after logging it as it sees fit. Must not
    // throw.
    std::function<WireError(std::string_view service, std::exception_ptr error)> failureReply;
    // Failures of the server itself (an accept loop that could not go on). Must not throw.
    std::function<void(std::exception_ptr error)> serverFailure;
    // The bounds of the header's summary; the clock of the time limits (none:
    // the continuous clock), which must outlive the server.
    std::size_t maximumConnections = kMaximumConnectionsPerSocket;
    async::Clock::Duration handshakeLimit = kHandshakeLimit;
    async::Clock::Duration frameLimit = kFrameLimit;
    async::Clock::Duration writeLimit = kWriteLimit;
    async::Clock::Duration idleLimit = kIdleLimit;
    std::size_t maximumQueuedReplyBytes = kMaximumQueuedReplyBytes;
    std::size_t maximumBufferedBytes = kMaximumBufferedBytes;
    async::Clock* clock = nullptr;
};

// (service name, request bytes) -> reply bytes. Runs in a task of its own, one per
// request, cancelled when the connection ends; may throw anything.
using RequestHandler = std::function<asio::awaitable<Bytes>(std::string_view service, Bytes request)>;

class SocketServer {
public:
    SocketServer(asio::any_io_executor executor, std::shared_ptr<const PeerPolicy> policy, ServerOptions options,
                 RequestHandler handler);
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;
    // Cancels what still runs (see TaskScope); await stopped() first to wait for it.
    ~SocketServer();

    // Starts accepting on a service socket.
    void listen(ServiceSocket service);
    // Serves one connected socket as a connection of `service` (with that reply
    // limit), peer check included.
    void serve(std::string service, std::size_t maximumReplyBytes, asio::local::stream_protocol::socket socket);

    void stop();
    asio::awaitable<void> stopped();
    std::size_t runningCount() const { return scope_.runningCount(); }
    // Connections open now, over every socket.
    std::size_t connectionCount() const;
    // Connections closed at once because their socket was at its limit.
    std::size_t refusedConnectionCount() const;
    // Bytes held for frames still being read, over every connection (at most
    // ServerOptions::maximumBufferedBytes).
    std::size_t bufferedBytes() const;

    struct Shared;

private:
    asio::any_io_executor executor_;
    std::shared_ptr<Shared> shared_;
    async::TaskScope scope_;
};

namespace detail {
// The log of the connections' ends ("ipc" category): an unexpected failure by
// its type and code.
const Logger& ipcLog();
}  // namespace detail

}  // namespace velthor::platform::ipc
