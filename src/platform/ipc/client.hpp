#pragma once
// The client side of the local socket protocol: one connection to a service,
// checked (checkServicePeer) before anything is sent, and calls that send one
// request and wait for its reply.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "base/bytes.hpp"
#include "platform/ipc/frame.hpp"

namespace velthor::platform::ipc {

namespace asio = boost::asio;

// An error reply of the service, as it arrived.
class RemoteError : public std::runtime_error {
public:
    explicit RemoteError(WireError error);
    const WireError& error() const noexcept { return error_; }

private:
    WireError error_;
};

enum class ClientErrorCode {
    replyTooLarge,  // the reply announced more than the caller's limit
    protocol,       // a frame that is no reply to the request
};

class ClientError : public PlatformError<ClientErrorCode> {
public:
    explicit ClientError(ClientErrorCode code);
};

class ServiceConnection {
public:
    // Connects to the socket at `path` and checks the service (checkServicePeer).
    // Connection failures are boost::system::system_error; a refused service is a
    // SocketError or a RuntimeDirectoryError.
    static asio::awaitable<ServiceConnection> open(std::filesystem::path path);

    // A connection on a socket whose peer is known by construction (one end of
    // a socketpair handed to a child that this process started): no check.
    static ServiceConnection adopt(asio::local::stream_protocol::socket socket) {
        return ServiceConnection(std::move(socket));
    }

    // Sends `request` and answers the reply's bytes. Throws RemoteError for an
    // error reply, ClientError(replyTooLarge) when the reply announces more than
    // `maximumReplyBytes` (its body is not read), ClientError(protocol) for a frame
    // that does not answer this request, FrameError for a malformed one, and
    // boost::system::system_error when the connection fails. One call at a time.
    asio::awaitable<Bytes> call(ByteView request, std::size_t maximumReplyBytes);

    // Closes the connection; the service sees the end of the stream.
    void close() noexcept;

private:
    explicit ServiceConnection(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}

    asio::local::stream_protocol::socket socket_;
    std::uint64_t nextId_ = 1;
};

}  // namespace velthor::platform::ipc
