#pragma once
// The handles through which applications use a stack: a TCP connection, a TCP
// listener and a bound UDP socket, and the value of a received datagram. A
// handle names its stack (held strongly: the stack lives as long as any of
// its handles) and the random id of its entry there. Every operation hops
// onto the stack's actor and calls the stack's operation for that id; the
// stack's result or FernhopTransportError comes back unchanged. Dropping a
// handle closes nothing.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "fernhop/tunnel/endpoint.hpp"
#include "fernhop/tunnel/socket_id.hpp"

namespace velthor::fernhop {

class IPStack;

struct FernhopDatagram {
    base::Bytes data;
    base::Bytes peer;  // the sender's 16-byte tunnel address
    std::uint16_t port = 0;
    friend bool operator==(const FernhopDatagram&, const FernhopDatagram&) = default;
};

class FernhopConnection final {
public:
    FernhopConnection(const TunnelAddress& localAddress, const TunnelAddress& remoteAddress, std::uint16_t localPort,
                      std::uint16_t remotePort, std::shared_ptr<IPStack> stack, const SocketID& id);

    const TunnelAddress& localAddress() const noexcept { return localAddress_; }
    const TunnelAddress& remoteAddress() const noexcept { return remoteAddress_; }
    std::uint16_t localPort() const noexcept { return localPort_; }
    std::uint16_t remotePort() const noexcept { return remotePort_; }
    const SocketID& id() const noexcept { return id_; }

    // At most maximumBytes (at least 1: invalidReadSize) of what arrived;
    // empty at the end of the stream.
    boost::asio::awaitable<base::Bytes> read(std::int64_t maximumBytes) const;
    // Completes when the peer has acknowledged the end of the stream.
    boost::asio::awaitable<void> closeWrite() const;
    // Completes when the peer has acknowledged the last byte; cancelling it
    // aborts the connection.
    boost::asio::awaitable<void> write(base::Bytes data) const;
    // Orderly close: unread data is dropped, queued data and the FIN still
    // go out. Never fails.
    boost::asio::awaitable<void> close() const;
    // Completes when all data written before the call is acknowledged.
    boost::asio::awaitable<void> drain() const;
    // Aborts with closed as the reason, with a reset to the peer unless the
    // connection had finished both ways; nothing for a connection the stack
    // no longer holds. Never fails.
    boost::asio::awaitable<void> abort() const;

private:
    TunnelAddress localAddress_;
    TunnelAddress remoteAddress_;
    std::uint16_t localPort_;
    std::uint16_t remotePort_;
    std::shared_ptr<IPStack> stack_;
    SocketID id_;
};

class FernhopListener final {
public:
    FernhopListener(std::uint16_t port, base::Bytes localAddress, std::shared_ptr<IPStack> stack, const SocketID& id);

    std::uint16_t port() const noexcept { return port_; }
    const base::Bytes& localAddress() const noexcept { return localAddress_; }
    const SocketID& id() const noexcept { return id_; }

    // The next established connection of the port.
    boost::asio::awaitable<FernhopConnection> accept() const;
    // Pending accepts fail with closed. Never fails.
    boost::asio::awaitable<void> close() const;

private:
    std::uint16_t port_;
    base::Bytes localAddress_;
    std::shared_ptr<IPStack> stack_;
    SocketID id_;
};

class FernhopUDPSocket final {
public:
    FernhopUDPSocket(std::uint16_t port, std::shared_ptr<IPStack> stack, const SocketID& id);

    std::uint16_t port() const noexcept { return port_; }
    const SocketID& id() const noexcept { return id_; }

    boost::asio::awaitable<void> send(base::Bytes data, base::Bytes peer, std::uint16_t port) const;
    boost::asio::awaitable<FernhopDatagram> receive() const;
    // Pending receives fail with closed. Never fails.
    boost::asio::awaitable<void> close() const;

private:
    std::uint16_t port_;
    std::shared_ptr<IPStack> stack_;
    SocketID id_;
};

// Joins two connections: each direction reads at most 65,536 bytes at a time
// and writes them on, half-closing its destination at the end of its source.
// Both directions run to their end (a failing one does not stop the other);
// then a and b are closed, and the first failure, if any, is thrown.
// Cancelling the caller cancels both directions (a write cut short aborts
// its destination).
boost::asio::awaitable<void> relay(FernhopConnection a, FernhopConnection b);

}  // namespace velthor::fernhop
