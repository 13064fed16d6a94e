// The outbound road: every packet of the engine's stacks finds its peer and
// leaves through the peer's current WireGuard session, or waits in the
// peer's pending queue (at most 262,144 bytes) until a handshake completes.

#include "peer-transport/engine/fernhop_engine.hpp"
#include "peer-transport/fernhop_error.hpp"
#include "platform/async/errors.hpp"

namespace velthor::fernhop {

namespace asio = boost::asio;
namespace async = platform::async;

// The packet moves into the lambda, which owns it until onActor runs it; mutable is needed to move
// it on into the strand method.
asio::awaitable<void> FernhopEngine::routeOutbound(Bytes packet) {
    return onActor([this, packet = std::move(packet)]() mutable { return routeOutboundOnStrand(std::move(packet)); });
}

asio::awaitable<void> FernhopEngine::routeOutboundOnStrand(Bytes packet) {
    if (closed_ || packet.size() < kMinimumInnerPacket) throw FernhopError(FernhopErrorCode::closed);
    NodeKeyBytes key{};
    if (server_) {
        TunnelAddress destination{};
        // In an IPv6 header the source starts at byte 8 and the destination at byte 24. A server
        // picks the peer by destination, while a client sends everything to its server.
        std::copy_n(packet.begin() + 24, destination.size(), destination.begin());
        const auto peer = peerKey(destination);
        if (!peer) throw FernhopError(FernhopErrorCode::peerRejected);
        key = peer->rawValue();
        TunnelAddress source{};
        std::copy_n(packet.begin() + 8, source.size(), source.begin());
        // Stamped before the peer lookup and the queue limit below, so a packet refused there
        // still counts as activity of its source.
        if (targets_.contains(source)) targetActivity_[source] = now();
    } else {
        key = address_.serverPublicKey.rawValue();
    }
    auto it = peers_.find(key);
    if (it == peers_.end()) throw FernhopError(FernhopErrorCode::peerRejected);
    if (it->second.wireguard.current()) {
        co_await sendOnStrand(std::move(packet), key);
        co_return;
    }
    Peer& peer = it->second;
    const auto size = static_cast<std::int64_t>(packet.size());
    // The limit is inclusive: with 261,144 bytes waiting, a packet of 1,000 still fits and one of
    // 1,001 throws, leaving the queue as it was.
    if (peer.pendingBytes + size > kPendingLimit) throw FernhopError(FernhopErrorCode::bufferFull);
    peer.pending.push_back(std::move(packet));
    peer.pendingBytes += size;
    co_await tickOnStrand();
}

asio::awaitable<void> FernhopEngine::sendPacket(Bytes payload, NodeKeyBytes key) {
    return onActor([this, payload = std::move(payload), key]() mutable { return sendOnStrand(std::move(payload), key); });
}

asio::awaitable<void> FernhopEngine::sendOnStrand(Bytes payload, NodeKeyBytes key) {
    auto it = peers_.find(key);
    if (it == peers_.end()) throw FernhopError(FernhopErrorCode::peerRejected);
    const double time = now();
    Bytes message = it->second.wireguard.encrypt(payload, time);
    // Set before the send is awaited, so a send that fails moves lastSend too. The iterator is not
    // used after the await, during which peers_ may change.
    it->second.lastSend = time;
    Bytes to(key.begin(), key.end());
    co_await network_->send(std::move(message), std::move(to));
}

asio::awaitable<void> FernhopEngine::flushPending(NodeKeyBytes key) {
    return onActor([this, key] { return flushOnStrand(key); });
}

asio::awaitable<void> FernhopEngine::flushOnStrand(NodeKeyBytes key) {
    auto it = peers_.find(key);
    if (it == peers_.end() || !it->second.wireguard.current()) co_return;
    // The queue is taken out whole before the first await, so packets that arrive while a send is
    // suspended go into a new queue with its own byte count. clear() is needed because a
    // moved-from container has unspecified content.
    auto pending = std::move(it->second.pending);
    it->second.pending.clear();
    it->second.pendingBytes = 0;
    for (auto& packet : pending) {
        try {
            co_await sendOnStrand(std::move(packet), key);
        } catch (const async::TaskCancelled&) {
            // Cancellation ends the flush, and packets not yet sent go away with the local queue.
            throw;
        } catch (const std::exception&) {
            // Skipped; the next packet is tried.
        }
    }
}

}  // namespace velthor::fernhop
