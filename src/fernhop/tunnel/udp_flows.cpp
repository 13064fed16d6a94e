// UDP flows: the flow queue of one remote endpoint, and the listener and
// connection handles. The hub is in udp_flow_hub.cpp.

#include "fernhop/tunnel/udp_flows.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "fernhop/fernhop_error.hpp"
#include "fernhop/tunnel/fernhop_transport_error.hpp"
#include "fernhop/tunnel/packet.hpp"
#include "fernhop/tunnel/waiter_list.hpp"

namespace velthor::fernhop {

namespace asio = boost::asio;
using base::Bytes;
using platform::async::Continuation;

using detail::postToOwner;
using detail::takeWaiter;

std::exception_ptr detail::flowClosed() {
    return std::make_exception_ptr(FernhopError(FernhopErrorCode::closed));
}

// ---- UDPFlow ----

UDPFlow::UDPFlow(const asio::any_io_executor& executor, platform::async::Clock& wallClock)
    : Actor(executor), clock_(wallClock), lastActivity_(wallClock.now()) {}

// Hands the payload to the oldest live reader, else queues it. Readers wait only when the queue
// was empty, so a direct handover does not overtake queued payloads.
void UDPFlow::deliverNow(Bytes payload) {
    if (closed_) return;
    lastActivity_ = clock_.now();  // also when the payload is dropped below
    while (!readers_.empty()) {
        auto reader = std::move(readers_.front());
        readers_.erase(readers_.begin());
        // Passed without a move, so a refused payload is still whole for the next reader or the
        // queue.
        if (reader.second.tryResume(payload)) return;  // else cancelled meanwhile
    }
    // Either bound drops the new payload and keeps the old ones. With 1,232-byte payloads the byte
    // bound comes first: 212 make 261,184 bytes, and one more would make 262,416, over 262,144.
    if (queue_.size() >= kQueueLimit || queuedBytes_ + payload.size() > kQueuedBytesLimit) return;
    // Counted before the move below, which leaves the payload's size unspecified.
    queuedBytes_ += payload.size();
    queue_.push_back(std::move(payload));
}

// Queued payloads are discarded, not left for a last read: read() tests closed_ before the queue.
void UDPFlow::closeNow() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    // Moved out first, so a cancelRead() that arrives later finds no entry and resumes nobody
    // twice.
    auto readers = std::move(readers_);
    readers_.clear();
    for (auto& [id, reader] : readers) reader.resumeThrowing(detail::flowClosed());
}

void UDPFlow::cancelRead(const SocketID& readerID) {
    if (auto reader = takeWaiter(readers_, readerID)) {
        reader->second.resumeThrowing(std::make_exception_ptr(platform::async::TaskCancelled()));
    }
}

asio::awaitable<void> UDPFlow::deliver(Bytes payload) {
    auto self = shared_from_this();
    auto step = [self, payload = std::move(payload)]() mutable { self->deliverNow(std::move(payload)); };
    co_await isolated(std::move(step));
}

asio::awaitable<void> UDPFlow::close() {
    auto self = shared_from_this();
    auto step = [self] { self->closeNow(); };
    co_await isolated(std::move(step));
}

// The test and the new time are one step on the actor, so a close() cannot fall between them.
asio::awaitable<void> UDPFlow::touchForSend() {
    auto self = shared_from_this();
    auto step = [self] {
        if (self->closed_) return false;
        self->lastActivity_ = self->clock_.now();
        return true;
    };
    if (!co_await isolated(std::move(step))) throw FernhopError(FernhopErrorCode::closed);
}

// Holds only a raw pointer to the flow, so the caller must keep it alive until the result is
// there; the hub does so with its shared_ptr. Both values come from one step and belong together.
asio::awaitable<std::pair<bool, platform::async::Clock::TimePoint>> UDPFlow::idleState() const {
    const UDPFlow* self = this;
    auto step = [self] { return std::make_pair(self->closed_, self->lastActivity_); };
    co_return co_await isolated(std::move(step));
}

// Takes the oldest queued payload or waits for deliverNow() to hand one over.
asio::awaitable<Bytes> UDPFlow::read() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<Bytes> {
        // Tested first, so a cancelled reader does not remove a payload that nobody would see.
        co_await platform::async::throwIfCancelled();
        if (self->closed_) throw FernhopError(FernhopErrorCode::closed);
        // Only the call counts as activity, not the waiting: a reader that waits past the idle
        // timeout is failed when the hub closes the flow.
        self->lastActivity_ = self->clock_.now();
        if (!self->queue_.empty()) {
            Bytes payload = std::move(self->queue_.front());
            self->queue_.pop_front();
            // The size is that of the payload just taken out; deliverNow() relies on this sum for
            // its byte bound.
            self->queuedBytes_ -= payload.size();
            co_return payload;
        }
        const SocketID reader = SocketID::random();
        std::function<void(Continuation<Bytes>)> enter = [self, reader](Continuation<Bytes> continuation) {
            self->readers_.emplace_back(reader, std::move(continuation));
        };
        auto onCancel = postToOwner<UDPFlow>(self, [reader](UDPFlow& flow) { flow.cancelRead(reader); });
        co_return co_await platform::async::withCancellableContinuation<Bytes>(std::move(enter), std::move(onCancel));
    };
    co_return co_await onActor(std::move(body));
}

// ---- Handles ----

FernhopUDPConnection::FernhopUDPConnection(Bytes remoteAddress, std::uint16_t remotePort, FernhopUDPSocket socket,
                                           std::shared_ptr<UDPFlow> flow)
    : remoteAddress_(std::move(remoteAddress)),
      remotePort_(remotePort),
      socket_(std::move(socket)),
      flow_(std::move(flow)) {}

asio::awaitable<void> FernhopUDPConnection::send(Bytes payload) const {
    if (payload.size() > packet::kMaximumUDPPayload) {
        throw FernhopTransportError(FernhopTransportErrorCode::datagramTooLarge);
    }
    // Keeps a flow that only sends from expiring, and stops a send on a closed one before it
    // reaches the socket.
    if (flow_) co_await flow_->touchForSend();
    co_await socket_.send(std::move(payload), remoteAddress_, remotePort_);
}

// A hub has already sorted the datagrams of a flow. Without one, this loop sorts them itself, by
// address and port.
asio::awaitable<Bytes> FernhopUDPConnection::read() const {
    if (flow_) co_return co_await flow_->read();
    for (;;) {
        FernhopDatagram datagram = co_await socket_.receive();
        if (datagram.peer == remoteAddress_ && datagram.port == remotePort_) co_return std::move(datagram.data);
    }
}

// With a flow, the socket belongs to the hub and serves other endpoints too, so it stays open. The
// closed flow stays in the hub's map until an expiry pass removes it or a new datagram replaces
// it.
asio::awaitable<void> FernhopUDPConnection::close() const {
    if (flow_) {
        co_await flow_->close();
    } else {
        co_await socket_.close();
    }
}

asio::awaitable<FernhopUDPConnection> FernhopUDPListener::accept() const {
    co_return co_await hub_->accept();
}

// Ends the whole hub, so connections accepted earlier are closed as well.
asio::awaitable<void> FernhopUDPListener::close() const {
    co_await hub_->close();
}

}  // namespace velthor::fernhop
