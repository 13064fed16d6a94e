// The outbound road: every packet of the engine's stacks finds its peer and
// leaves through the peer's current WireGuard session, or waits in the
// peer's pending queue (at most 262,144 bytes) until a handshake completes.

#include <boost/asio/post.hpp>

#include "fernhop/engine/fernhop_engine.hpp"
#include "fernhop/fernhop_error.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"
#include "platform/async/detach.hpp"
#include "fernhop/fernhop_log.hpp"

namespace velthor::fernhop::engine {

namespace asio = boost::asio;
namespace async = platform::async;

asio::awaitable<void> FernhopEngine::routeOutbound(Bytes packet) {
    return onActor([this, packet = std::move(packet)]() mutable { return routeOutboundOnStrand(std::move(packet)); });
}

NodeKeyBytes FernhopEngine::outboundPeer(const Bytes& packet) {
    if (closed_ || packet.size() < kMinimumInnerPacket) throw FernhopError(FernhopErrorCode::closed);
    NodeKeyBytes key{};
    if (server_) {
        TunnelAddress destination{};
        std::copy_n(packet.begin() + 24, destination.size(), destination.begin());
        const auto peer = peerKey(destination);
        if (!peer) throw FernhopError(FernhopErrorCode::peerRejected);
        key = peer->rawValue();
        TunnelAddress source{};
        std::copy_n(packet.begin() + 8, source.size(), source.begin());
        if (targets_.contains(source)) targetActivity_[source] = now();
    } else {
        key = address_.serverPublicKey.rawValue();
    }
    if (!peers_.contains(key)) throw FernhopError(FernhopErrorCode::peerRejected);
    return key;
}

bool FernhopEngine::queueOutbound(Bytes& packet) {
    const NodeKeyBytes key = outboundPeer(packet);
    auto it = peers_.find(key);
    // Without a session that can send (none yet, or one that expired) the
    // packet waits in the peer's queue; with the sender's queue full it waits
    // for the transport: both on the awaited road, and nothing is encrypted
    // here.
    const double time = now();
    if (!it->second.wireguard.canSend(time) || outbound_.size() >= kOutboundLimit) return false;
    // Taken from here on: sealed where it lies when it was built with room.
    Bytes message = it->second.wireguard.encrypt(std::move(packet), time);
    it->second.lastSend = time;
    outbound_.emplace_back(key, std::move(message));
    if (!sending_) {
        sending_ = true;
        asio::post(strand(), [self = shared_from_this()] { self->sendQueuedInPlace(); });
    }
    return true;
}

// What was queued meanwhile, in runs of messages to the same peer: each run
// the transport sends at once goes without a coroutine; the first it does
// not take whole, and everything behind it, goes to the sending task.
void FernhopEngine::sendQueuedInPlace() {
    while (!outbound_.empty()) {
        const NodeKeyBytes key = outbound_.front().first;
        std::size_t count = 0;
        while (count < outbound_.size() && outbound_[count].first == key) ++count;
        std::vector<Bytes> run;
        run.reserve(count);
        for (std::size_t i = 0; i < count; ++i) run.push_back(std::move(outbound_[i].second));
        const std::size_t sent = network_->sendBatchInPlace(run, Bytes(key.begin(), key.end()));
        for (std::size_t i = sent; i < count; ++i) outbound_[i].second = std::move(run[i]);
        outbound_.erase(outbound_.begin(), outbound_.begin() + static_cast<std::ptrdiff_t>(sent));
        if (sent < count) break;
    }
    if (outbound_.empty()) {
        sending_ = false;
        return;
    }
    auto self = shared_from_this();
    auto body = [self] { return sendQueued(self); };
    async::detach(strand(), fernhopLog(), "outbound send", std::move(body));
}

// One task at a time, holding the engine until the queue is empty: each
// batch is what was queued while the previous one was being sent, handed to
// the transport as one send per run of messages to the same peer.
asio::awaitable<void> FernhopEngine::sendQueued(std::shared_ptr<FernhopEngine> engine) {
    auto network = engine->network_;
    while (!engine->outbound_.empty()) {
        auto batch = std::move(engine->outbound_);
        engine->outbound_.clear();
        for (std::size_t first = 0; first < batch.size();) {
            const NodeKeyBytes& key = batch[first].first;
            std::vector<Bytes> run;
            run.reserve(batch.size() - first);
            std::size_t next = first;
            for (; next < batch.size() && batch[next].first == key; ++next) {
                run.push_back(std::move(batch[next].second));
            }
            Bytes to(key.begin(), key.end());
            first = next;
            try {
                co_await network->sendBatch(std::move(run), std::move(to));
            } catch (const std::exception&) {
                // These messages are lost; TCP sends its data again.
            }
        }
    }
    engine->sending_ = false;
}

// The awaited road: a packet of a peer with a session that can send is
// encrypted and sent, and the transport's failure is this call's failure (a
// UDP send through the stack reports it); without one (none yet, or an
// expired one, which the timer step renews) it waits in the peer's queue and
// a timer step runs.
asio::awaitable<void> FernhopEngine::routeOutboundOnStrand(Bytes packet) {
    const NodeKeyBytes key = outboundPeer(packet);
    if (peers_.at(key).wireguard.canSend(now())) {
        co_await sendOnStrand(std::move(packet), key);
        co_return;
    }
    Peer& peer = peers_.at(key);
    const auto size = static_cast<std::int64_t>(packet.size());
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
    Bytes message = it->second.wireguard.encrypt(std::move(payload), time);
    it->second.lastSend = time;
    Bytes to(key.begin(), key.end());
    co_await network_->send(std::move(message), std::move(to));
}

asio::awaitable<void> FernhopEngine::flushPending(NodeKeyBytes key) {
    return onActor([this, key] { return flushOnStrand(key); });
}

asio::awaitable<void> FernhopEngine::flushOnStrand(NodeKeyBytes key) {
    auto it = peers_.find(key);
    if (it == peers_.end() || !it->second.wireguard.canSend(now())) co_return;
    auto pending = std::move(it->second.pending);
    it->second.pending.clear();
    it->second.pendingBytes = 0;
    for (auto& packet : pending) {
        // A failed packet is skipped; the next one is tried.
        co_await platform::failureOf(sendOnStrand(std::move(packet), key));
    }
}

}  // namespace velthor::fernhop::engine
