// Inbound packets: the admission messages ("meow" request and
// acknowledgement), admission with its limits and eviction, WireGuard
// messages of known peers, and the checks before an inner packet is
// delivered. Every packet that cannot be used is dropped without a word.

#include <algorithm>

#include "base/byte_cursor.hpp"
#include "fernhop/engine/fernhop_engine.hpp"
#include "fernhop/fernhop_error.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"

namespace velthor::fernhop::engine {

namespace asio = boost::asio;
namespace async = platform::async;

namespace {

bool beginsWithMagic(ByteView payload) {
    return payload.size() >= 4 && std::equal(FernhopEngine::kMagic.begin(), FernhopEngine::kMagic.end(),
                                             payload.begin());
}

Bytes acknowledgement() {
    return Bytes{'m', 'e', 'o', 'w', 0x02};
}

Bytes zeroKey() { return Bytes(kKeySize, 0); }

}  // namespace

asio::awaitable<void> FernhopEngine::handle(TransportPacket packet) {
    return onActor([this, packet = std::move(packet)]() mutable { return handleOnStrand(std::move(packet)); });
}

asio::awaitable<void> FernhopEngine::handleOnStrand(TransportPacket packet) {
    if (closed_) co_return;
    if (beginsWithMagic(packet.payload)) {
        if (!packet.viaRelay) co_return;
        if (server_) {
            co_await handleRequest(packet);
        } else {
            co_await handleAcknowledgement(packet);
        }
        co_return;
    }
    co_await handleWireGuard(packet);
}

// Order of checks: length and type, the embedded node key against the
// sender, a non-zero disco key, a known node (acknowledged again only with
// its own disco key), then the limits of the admission and peer tables.
asio::awaitable<void> FernhopEngine::handleRequest(const TransportPacket& packet) {
    const ByteView payload = packet.payload;
    if (payload.size() < kRequestSize || payload[4] != 0x01) co_return;
    const ByteView node = payload.subspan(5, kKeySize);
    const ByteView disco = payload.subspan(5 + kKeySize, kKeySize);
    if (!std::equal(node.begin(), node.end(), packet.source.begin(), packet.source.end())) co_return;
    if (isAllZero(disco)) co_return;
    const NodeKeyBytes key = *nodeKeyBytes(node);
    if (auto it = peers_.find(key); it != peers_.end()) {
        if (std::equal(disco.begin(), disco.end(), it->second.disco.begin(), it->second.disco.end())) {
            // A failed send is dropped: the client asks again.
            co_await platform::failureOf(network_->send(acknowledgement(), packet.source));
        }
        co_return;
    }
    if (admitting_.size() > kAdmissionLimit - 1 || admitting_.contains(key)) co_return;
    if (peers_.size() > kPeerLimit - 1) {
        const bool room = co_await makeRoomForClient();
        // Checked again: admissions ran while the removal suspended.
        if (!room || closed_ || peers_.contains(key) || admitting_.size() > kAdmissionLimit - 1 ||
            admitting_.contains(key)) {
            co_return;
        }
    }
    const std::uint64_t id = ++nextAdmission_;
    std::weak_ptr<FernhopEngine> weak = weak_from_this();
    auto body = [weak, key, discoKey = Bytes(disco.begin(), disco.end()), id]() -> asio::awaitable<void> {
        if (auto engine = weak.lock()) co_await engine->admit(NodePublicKey(key), discoKey, id);
    };
    admitting_.emplace(key, Admission{id, async::spawn(strand(), std::move(body))});
}

asio::awaitable<void> FernhopEngine::admit(NodePublicKey key, Bytes disco, std::uint64_t id) {
    const NodeKeyBytes bytes = key.rawValue();
    bool admitted = true;
    if (configuration_.allowClient) {
        std::exception_ptr refused;
        try {
            admitted = co_await configuration_.allowClient(key);
        } catch (const std::exception&) {
            refused = std::current_exception();
            admitted = false;
        }
        co_await platform::rethrowIfOwnCancellation(refused);
    }
    // The entry is this admission's own unless removal or close took it.
    auto entry = admitting_.find(bytes);
    if (entry == admitting_.end() || entry->second.id != id) co_return;
    admitting_.erase(entry);
    if (!admitted || closed_ || co_await async::isCancelled()) co_return;
    if (peers_.contains(bytes)) co_return;

    const auto unauthenticated = std::count_if(peers_.begin(), peers_.end(),
                                               [](const auto& item) { return !item.second.authenticated; });
    if (static_cast<std::size_t>(unauthenticated) > kUnauthenticatedLimit - 1 || peers_.size() >= kPeerLimit) {
        // The victim: the unauthenticated record admitted earliest, the first
        // one met among equal times.
        auto victim = peers_.end();
        for (auto it = peers_.begin(); it != peers_.end(); ++it) {
            if (it->second.authenticated) continue;
            if (victim == peers_.end() || it->second.admittedAt < victim->second.admittedAt) victim = it;
        }
        if (victim != peers_.end()) {
            const NodeKeyBytes victimKey = victim->first;
            peers_.erase(victim);
            network_->removePeer(victimKey);
        } else if (!co_await makeRoomForClient()) {
            co_return;
        }
    }
    if (closed_ || co_await async::isCancelled() || peers_.size() > kPeerLimit - 1) co_return;

    const Bytes presharedKey = address_.presharedKey
                                   ? Bytes(address_.presharedKey->rawValue().span().begin(),
                                           address_.presharedKey->rawValue().span().end())
                                   : zeroKey();
    std::optional<WireGuard> wireguard;
    try {
        wireguard.emplace(key_.rawValue(), publicKey_.bytes(), key.bytes(), presharedKey);
    } catch (const std::exception&) {
        peers_.erase(bytes);
        network_->removePeer(bytes);
        co_return;
    }
    const double time = now();
    peers_.emplace(bytes, Peer{.wireguard = std::move(*wireguard),
                               .disco = disco,
                               .acknowledged = true,
                               .lastSend = time,
                               .admittedAt = time,
                               .lastReceived = time});
    const Bytes keyBytes(bytes.begin(), bytes.end());
    bool registered = true;
    try {
        std::vector<std::string> noEndpoints;
        co_await network_->addPeer(keyBytes, disco, std::move(noEndpoints));
    } catch (const std::exception&) {
        registered = false;
    }
    if (!registered) {
        peers_.erase(bytes);
        network_->removePeer(bytes);
        co_return;
    }
    if (closed_ || !peers_.contains(bytes)) co_return;
    // A failed acknowledgement keeps the record. While this send waited (a
    // relay reconnecting retries it for seconds), a repeated request may have
    // been acknowledged from the record already, and an acknowledged client
    // never asks again: forgetting it here would drop its handshakes until
    // its connect times out. A client that heard nothing asks again and is
    // acknowledged from the record; one that never comes back is removed by
    // the admission deadline.
    co_await platform::failureOf(network_->send(acknowledgement(), keyBytes));
}

// Clients that come and go (one connection each) leave authenticated
// records that the idle limit keeps for 300 s; without this a steady stream
// of them fills the table and every later client is refused without a word.
asio::awaitable<bool> FernhopEngine::makeRoomForClient() {
    const double time = now();
    auto victim = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        if (!it->second.authenticated || time - it->second.lastReceived < kSilentPeer) continue;
        if (victim == peers_.end() || it->second.lastReceived < victim->second.lastReceived) victim = it;
    }
    if (victim == peers_.end()) co_return peers_.size() < kPeerLimit;
    const NodePublicKey key(victim->first);
    co_await removeOnStrand(key);
    co_return peers_.size() < kPeerLimit;
}

asio::awaitable<void> FernhopEngine::handleAcknowledgement(const TransportPacket& packet) {
    const ByteView payload = packet.payload;
    if (payload.size() < kAcknowledgementSize || payload[4] != 0x02) co_return;
    const ByteView server = address_.serverPublicKey.bytes();
    if (!std::equal(server.begin(), server.end(), packet.source.begin(), packet.source.end())) co_return;
    if (auto it = peers_.find(address_.serverPublicKey.rawValue()); it != peers_.end()) {
        it->second.acknowledged = true;
    }
    // A failed step is dropped: the timer tries again.
    co_await platform::failureOf(tickOnStrand());
}

// Only a data message of the current session is taken here: it can neither
// complete a handshake nor ask for an answer, so it needs no wait. The checks
// before the receive are those of handleWireGuard, in its order.
FernhopEngine::InPlace FernhopEngine::handleInPlace(TransportPacket& packet) {
    if (closed_) return {.handled = true};
    if (beginsWithMagic(packet.payload)) return {};
    const auto type = WireGuard::messageType(packet.payload);
    if (!type || *type != 4u || packet.payload.size() < WireGuard::kMinimumTransportSize) return {};
    const auto source = nodeKeyBytes(packet.source);
    if (!source) return {.handled = true};
    auto it = peers_.find(*source);
    if (it == peers_.end()) return {.handled = true};
    Peer& peer = it->second;
    const std::uint32_t index = base::loadU32LE(packet.payload.data() + 4);
    const auto& current = peer.wireguard.current();
    const auto& next = peer.wireguard.next();
    if (!current || current->localIndex != index || (next && next->localIndex == index)) return {};
    // Handled from here on whatever comes of it: the message is handed
    // over and opened where it lies.
    WireGuard::ReceiveResult result;
    const double time = now();
    try {
        result = peer.wireguard.receive(std::move(packet.payload), time, std::nullopt, false);
    } catch (const std::exception&) {
        return {.handled = true};
    }
    peer.authenticated = true;
    peer.lastReceived = time;
    if (!result.plaintext || result.plaintext->empty()) return {.handled = true};
    return {.handled = true, .route = deliverInPlace(std::move(*result.plaintext), *source)};
}

asio::awaitable<void> FernhopEngine::handleWireGuard(const TransportPacket& packet) {
    const auto source = nodeKeyBytes(packet.source);
    if (!source) co_return;
    auto it = peers_.find(*source);
    if (it == peers_.end()) co_return;
    Peer& peer = it->second;
    // A data message on the `next` session confirms it. WireGuard promotes
    // the session before it reads the inner packet, so a message whose
    // inner packet is malformed is refused with the session promoted (the
    // record is changed in place): the completion is then reported here, or
    // it never would be, and only the packet is dropped.
    const auto type = WireGuard::messageType(packet.payload);
    const auto onNext = [&peer, &packet, &type] {
        const auto& next = peer.wireguard.next();
        return type == 4u && packet.payload.size() >= 8 && next &&
               next->localIndex == base::loadU32LE(packet.payload.data() + 4);
    };
    const bool confirming = onNext();
    WireGuard::ReceiveResult result;
    bool refused = false;
    try {
        result = peer.wireguard.receive(packet.payload, now(), std::nullopt, false);
    } catch (const std::exception&) {
        if (!confirming || onNext()) co_return;
        refused = true;
        result = {};
        result.handshakeCompleted = true;
    }
    if (!refused && type == 4u && peer.wireguard.current()) {
        peer.authenticated = true;
        peer.lastReceived = now();
    }
    if (result.response) {
        const std::exception_ptr unsent = co_await platform::failureOf(network_->send(std::move(*result.response), packet.source));
        if (unsent) co_return;
    }
    if (result.handshakeCompleted) {
        Bytes keepalive;
        const std::exception_ptr unsent = co_await platform::failureOf(sendOnStrand(std::move(keepalive), *source));
        if (unsent) co_return;
        co_await flushOnStrand(*source);
    }
    // A client's wait for its session returns as soon as the server's session
    // is current (after the keepalive that confirms a new one).
    if (!sessionWaiters_.empty() && *source == address_.serverPublicKey.rawValue()) {
        if (auto server = peers_.find(*source); server != peers_.end() && server->second.wireguard.current()) {
            wakeSessionWaiters();
        }
    }
    if (result.plaintext && !result.plaintext->empty()) co_await deliver(std::move(*result.plaintext), *source);
}

// Order of checks: IPv6 header present, the sender's own source address
// (server), the total length from the header (at most 1,280, cut to it),
// then the client's own destination address.
asio::awaitable<void> FernhopEngine::deliver(Bytes inner, const NodeKeyBytes& source) {
    auto route = deliverInPlace(std::move(inner), source);
    if (route) co_await routeInboundOnStrand(std::move(*route));
}

std::optional<Bytes> FernhopEngine::deliverInPlace(Bytes inner, const NodeKeyBytes& source) {
    if (inner.size() < kMinimumInnerPacket || (inner[0] >> 4) != 6) return std::nullopt;
    if (server_) {
        const TunnelAddress expected = tunnelAddress(source);
        if (!std::equal(expected.begin(), expected.end(), inner.begin() + 8)) return std::nullopt;
    }
    const std::size_t total = kMinimumInnerPacket + ((std::size_t{inner[4]} << 8) | inner[5]);
    if (inner.size() < total || total > kMaximumInnerPacket) return std::nullopt;
    inner.resize(total);
    if (server_) {
        if (routeInboundInPlace(inner)) return std::nullopt;
        return inner;
    }
    if (!std::equal(ownAddress_.begin(), ownAddress_.end(), inner.begin() + 24)) return std::nullopt;
    receiveOn(stack_, std::move(inner));
    return std::nullopt;
}

}  // namespace velthor::fernhop::engine
