/*
 * Forwards each operation on a connection, listener or UDP socket to the stack that owns the real
 * state, using the entry's id. Operations whose outcome is awaited or returned, such as write,
 * accept and receive, pass a body to the stack's onActor; the closing and aborting ones pass a
 * step without a result to isolated; read awaits the stack directly. The handles share nothing but
 * the stack pointer and keep no record of being closed, so a call after close still reaches the
 * stack, which decides the outcome.
 */
#include "fernhop/tunnel/socket_handles.hpp"

#include "fernhop/tunnel/ip_stack.hpp"

namespace velthor::fernhop {

FernhopConnection::FernhopConnection(const TunnelAddress& localAddress, const TunnelAddress& remoteAddress,
                                     std::uint16_t localPort, std::uint16_t remotePort,
                                     std::shared_ptr<IPStack> stack, const SocketID& id)
    : localAddress_(localAddress),
      remoteAddress_(remoteAddress),
      localPort_(localPort),
      remotePort_(remotePort),
      stack_(std::move(stack)),
      id_(id) {}

// These coroutines start only when awaited and read the handle's members then, so the handle must
// still exist at that moment.
asio::awaitable<Bytes> FernhopConnection::read(std::int64_t maximumBytes) const {
    const auto stack = stack_;  // held for the whole read
    co_return co_await stack->read(id_, maximumBytes);
}

asio::awaitable<void> FernhopConnection::closeWrite() const {
    auto stack = stack_;
    // The body carries its own copies of the stack pointer and id, so it never reaches back
    // through this.
    const SocketID id = id_;
    auto body = [stack, id] { return stack->closeWrite(id); };
    co_await stack_->onActor(std::move(body));
}

asio::awaitable<void> FernhopConnection::write(Bytes data) const {
    auto stack = stack_;
    const SocketID id = id_;
    // The lambda is mutable because it moves the bytes out of its own capture; it can therefore
    // deliver them only once.
    auto body = [stack, id, data = std::move(data)]() mutable { return stack->write(id, std::move(data)); };
    co_await stack_->onActor(std::move(body));
}

asio::awaitable<void> FernhopConnection::close() const {
    auto stack = stack_;
    const SocketID id = id_;
    auto step = [stack, id] { stack->close(id); };
    co_await stack_->isolated(std::move(step));
}

asio::awaitable<void> FernhopConnection::drain() const {
    auto stack = stack_;
    const SocketID id = id_;
    auto body = [stack, id] { return stack->drain(id); };
    co_await stack_->onActor(std::move(body));
}

asio::awaitable<void> FernhopConnection::abort() const {
    auto stack = stack_;
    const SocketID id = id_;
    auto step = [stack, id] { stack->abort(id, FernhopTransportErrorCode::closed, true); };
    co_await stack_->isolated(std::move(step));
}

FernhopListener::FernhopListener(std::uint16_t port, Bytes localAddress, std::shared_ptr<IPStack> stack,
                                 const SocketID& id)
    : port_(port), localAddress_(std::move(localAddress)), stack_(std::move(stack)), id_(id) {}

asio::awaitable<FernhopConnection> FernhopListener::accept() const {
    auto stack = stack_;
    const SocketID id = id_;
    auto body = [stack, id] { return stack->accept(id); };
    co_return co_await stack_->onActor(std::move(body));
}

asio::awaitable<void> FernhopListener::close() const {
    auto stack = stack_;
    const SocketID id = id_;
    // Only the listener's id is passed; connections already accepted have ids of their own.
    auto step = [stack, id] { stack->closeListener(id); };
    co_await stack_->isolated(std::move(step));
}

FernhopUDPSocket::FernhopUDPSocket(std::uint16_t port, std::shared_ptr<IPStack> stack, const SocketID& id)
    : port_(port), stack_(std::move(stack)), id_(id) {}

asio::awaitable<void> FernhopUDPSocket::send(Bytes data, Bytes peer, std::uint16_t port) const {
    auto stack = stack_;
    const SocketID id = id_;
    // Here port is the destination's, passed along with peer; the socket's own port_ is not sent,
    // as the id already names the socket.
    auto body = [stack, id, data = std::move(data), peer = std::move(peer), port]() mutable {
        return stack->sendUDP(id, std::move(data), std::move(peer), port);
    };
    co_await stack_->onActor(std::move(body));
}

asio::awaitable<FernhopDatagram> FernhopUDPSocket::receive() const {
    auto stack = stack_;
    const SocketID id = id_;
    auto body = [stack, id] { return stack->receiveUDP(id); };
    co_return co_await stack_->onActor(std::move(body));
}

asio::awaitable<void> FernhopUDPSocket::close() const {
    auto stack = stack_;
    const SocketID id = id_;
    auto step = [stack, id] { stack->closeUDP(id, FernhopTransportErrorCode::closed); };
    co_await stack_->isolated(std::move(step));
}

}  // namespace velthor::fernhop
