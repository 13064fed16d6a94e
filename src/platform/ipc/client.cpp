/*
 * Implements a client connection that carries one request and its reply at a time over a Unix
 * socket. open() connects and checks the peer before it hands out a connection; call() writes a
 * frame, reads the fixed-size header, judges it, and only then reads the payload.
 */
#include "platform/ipc/client.hpp"

#include <array>

#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/ipc/unix_socket.hpp"

namespace velthor::platform::ipc {
namespace {

const char* clientErrorText(ClientErrorCode code) noexcept {
    switch (code) {
        case ClientErrorCode::replyTooLarge: return "reply over the size limit";
        case ClientErrorCode::protocol: return "frame that answers no request";
    }
    return "client error";
}

}  // namespace

RemoteError::RemoteError(WireError error)
    : std::runtime_error("error reply from the service"), error_(std::move(error)) {}

ClientError::ClientError(ClientErrorCode code) : PlatformError(code, clientErrorText(code)) {}

asio::awaitable<ServiceConnection> ServiceConnection::open(std::filesystem::path path) {
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.native()), asio::use_awaitable);
    // Runs before a ServiceConnection exists, so no request can go to a service that fails the
    // check; if it throws, the local socket closes itself.
    checkServicePeer(socket.native_handle(), path);
    co_return ServiceConnection(std::move(socket));
}

asio::awaitable<Bytes> ServiceConnection::call(ByteView request, std::size_t maximumReplyBytes) {
    const std::uint64_t id = nextId_++;
    Bytes frame = encodeFrame(id, FrameKind::request, request);
    co_await asio::async_write(socket_, asio::buffer(frame), asio::use_awaitable);
    std::array<std::uint8_t, frameHeaderBytes> headerBytes{};
    co_await asio::async_read(socket_, asio::buffer(headerBytes), asio::use_awaitable);
    const FrameHeader header = parseFrameHeader(headerBytes);
    // The reply must carry the id just sent, so a late or foreign frame is not taken for the
    // answer.
    if (header.id != id || header.kind == FrameKind::request) {
        throw ClientError(ClientErrorCode::protocol);
    }
    // Tested before the payload is allocated, and for data replies only. The body stays unread in
    // the stream, so the connection cannot serve another call afterwards.
    if (header.kind == FrameKind::replyData && header.length > maximumReplyBytes) {
        throw ClientError(ClientErrorCode::replyTooLarge);
    }
    Bytes payload(header.length);
    co_await asio::async_read(socket_, asio::buffer(payload), asio::use_awaitable);
    if (header.kind == FrameKind::replyError) {
        throw RemoteError(parseErrorPayload(payload));
    }
    co_return payload;
}

void ServiceConnection::close() noexcept {
    boost::system::error_code ignored;
    // The error_code overloads do not throw, and a peer that is already gone is no reason to skip
    // the close.
    socket_.shutdown(asio::local::stream_protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

}  // namespace velthor::platform::ipc
