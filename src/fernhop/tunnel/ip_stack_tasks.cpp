// The stack's tasks: the output task (plain steps on the strand while the
// sender takes each packet in place, a coroutine for a packet it cannot),
// the timer task and the UDP send and receive that suspend. Kept apart from
// the table code so that each unit stays cheap to compile.

#include <boost/asio/post.hpp>

#include "fernhop/tunnel/ip_stack.hpp"
#include "fernhop/tunnel/packet.hpp"
#include "platform/async/detach.hpp"
#include "fernhop/fernhop_log.hpp"

namespace velthor::fernhop {

namespace {
using Code = FernhopTransportErrorCode;
}  // namespace

bool IPStack::sentInPlace(Bytes& packet) {
    try {
        return sendPacketInPlace_ && sendPacketInPlace_(packet);
    } catch (const std::exception&) {
        return true;  // lost, as a failed send loses it
    }
}

void IPStack::drainOutput() {
    for (std::size_t inPlace = 0; inPlace < kInPlaceSendsPerStep; ++inPlace) {
        if (output_.empty()) {
            outputRunning_ = false;
            return;
        }
        Bytes packet = std::move(output_.front());
        output_.pop_front();
        if (sentInPlace(packet)) continue;
        auto send = [self = shared_from_this(), packet = std::move(packet)]() mutable {
            return sendWaiting(std::move(self), std::move(packet));
        };
        platform::async::detach(strand(), fernhopLog(), "stack output", std::move(send));
        return;
    }
    // Leave the strand to what waits on it, among it the sender's own batch:
    // the packets taken so far go out while the rest of the queue is
    // prepared, rather than a whole window at the end.
    asio::post(strand(), [self = shared_from_this()] { self->drainOutput(); });
}

asio::awaitable<void> IPStack::sendWaiting(std::shared_ptr<IPStack> stack, Bytes packet) {
    for (;;) {
        try {
            co_await stack->sendPacket_(std::move(packet));
        } catch (const std::exception&) {
            // A failed send loses this packet only; TCP recovers it by
            // retransmission and the queue goes on.
        }
        if (stack->output_.empty()) {
            stack->outputRunning_ = false;
            co_return;
        }
        packet = std::move(stack->output_.front());
        stack->output_.pop_front();
        if (stack->sentInPlace(packet)) {
            stack->drainOutput();  // plain steps again
            co_return;
        }
    }
}

asio::awaitable<void> IPStack::runTimer(std::weak_ptr<IPStack> weak, platform::async::Clock& clock) {
    for (;;) {
        // Cancellation ends the task here; a failing timer fails it.
        const bool due = co_await clock.sleepForUnlessCancelled(kTickInterval);
        if (!due) co_return;
        const auto stack = weak.lock();
        if (!stack) co_return;
        stack->tick();
    }
}

asio::awaitable<void> IPStack::sendUDP(SocketID id, Bytes data, Bytes peer, std::uint16_t port) {
    if (closed_) throw FernhopTransportError(Code::closed);
    if (address_.size() != 16 || peer.size() != 16) throw FernhopTransportError(Code::invalidAddress);
    if (port == 0) throw FernhopTransportError(Code::invalidPort);
    const auto found = udpSockets_.find(id);
    if (found == udpSockets_.end()) throw FernhopTransportError(terminalError(id));
    if (data.size() > packet::kMaximumUDPPayload) throw FernhopTransportError(Code::datagramTooLarge);
    co_await platform::async::throwIfCancelled();
    TunnelAddress source{};
    TunnelAddress destination{};
    std::copy(address_.begin(), address_.end(), source.begin());
    std::copy(peer.begin(), peer.end(), destination.begin());
    Bytes built = packet::makeUDPPacket(source, destination, found->second.port, port, data);
    found->second.activity = clock_.now();
    co_await sendPacket_(std::move(built));
}

asio::awaitable<FernhopDatagram> IPStack::receiveUDP(SocketID id) {
    const auto found = udpSockets_.find(id);
    if (found == udpSockets_.end()) throw FernhopTransportError(terminalError(id));
    UDPState& socket = found->second;
    if (!socket.pending.empty()) {
        FernhopDatagram datagram = std::move(socket.pending.front());
        socket.pending.pop_front();
        co_return datagram;
    }
    const SocketID waiter = SocketID::random();
    auto enter = [&socket, waiter](platform::async::Continuation<FernhopDatagram> continuation) {
        socket.waiters.emplace_back(waiter, std::move(continuation));
    };
    // Runs on the waiter's executor after the wait ended with TaskCancelled:
    // drops the entry on the actor, if the stack is still there.
    std::weak_ptr<IPStack> weak = weak_from_this();
    auto onCancel = [weak, id, waiter] {
        if (const auto stack = weak.lock()) {
            asio::post(stack->strand(), [weak, id, waiter] {
                if (const auto live = weak.lock()) live->cancelUDPReceive(id, waiter);
            });
        }
    };
    co_return co_await platform::async::withCancellableContinuation<FernhopDatagram>(std::move(enter),
                                                                                     std::move(onCancel));
}

}  // namespace velthor::fernhop
