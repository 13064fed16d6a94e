// The engine's housekeeping step. One call takes the time once and, in this
// order: forgets TCP handler choices 60 s old; drops records still not
// authenticated 30 s after admission; on a server removes authenticated
// peers silent for 300 s; drops the cipher contexts of peers that sent and
// received nothing for 2 s; shuts down forward targets idle for longer than
// max(300 s, udpIdleTimeout) that hold no TCP connection; on a client repeats
// the admission request (at most once a second) until acknowledged; and for
// every acknowledged peer starts, retries (every 5 s) and renews handshakes
// and sends keepalives after 25 s without a send.
//
// Failures: a server goes on with the next peer; a client's first failure
// in the admission request or a handshake or keepalive ends the step. Time
// stamps are written before the send suspends and stay after a failure.

#include <algorithm>

#include "fernhop/engine/fernhop_engine.hpp"
#include "fernhop/fernhop_error.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"

namespace velthor::fernhop::engine {

namespace asio = boost::asio;
namespace async = platform::async;

asio::awaitable<void> FernhopEngine::tick() {
    return onActor([this] { return tickOnStrand(); });
}

asio::awaitable<void> FernhopEngine::tickOnStrand() {
    if (closed_) throw FernhopError(FernhopErrorCode::closed);
    const double time = now();

    std::erase_if(selectedTCPHandlers_,
                  [time](const auto& item) { return time - item.second.at >= kSelectedHandlerLifetime; });

    std::vector<NodeKeyBytes> unauthenticated;
    for (const auto& [key, peer] : peers_) {
        if (!peer.authenticated && time - peer.admittedAt >= kAdmissionDeadline) unauthenticated.push_back(key);
    }
    for (const auto& key : unauthenticated) {
        peers_.erase(key);
        network_->removePeer(key);
    }

    if (server_) {
        std::vector<NodeKeyBytes> idle;
        for (const auto& [key, peer] : peers_) {
            if (peer.authenticated && time - peer.lastReceived >= kIdlePeer) idle.push_back(key);
        }
        for (const auto& key : idle) co_await removeOnStrand(NodePublicKey(key));
    }

    for (auto& [key, peer] : peers_) {
        if (time - peer.lastSend >= kQuietCiphers && time - peer.lastReceived >= kQuietCiphers) {
            peer.wireguard.releaseCiphers();
        }
    }

    co_await expireTargets(time);

    if (!server_) {
        const NodeKeyBytes serverKey = address_.serverPublicKey.rawValue();
        if (auto it = peers_.find(serverKey);
            it != peers_.end() && !it->second.acknowledged && time - it->second.lastMeow >= kMeowRepeat) {
            it->second.lastMeow = time;
            Bytes request(kMagic.begin(), kMagic.end());
            request.push_back(0x01);
            const ByteView own = publicKey_.bytes();
            request.insert(request.end(), own.begin(), own.end());
            const Bytes& disco = discoPublicKey();
            request.insert(request.end(), disco.begin(), disco.end());
            Bytes to(serverKey.begin(), serverKey.end());
            co_await network_->send(std::move(request), std::move(to));
        }
    }

    std::vector<NodeKeyBytes> keys;
    keys.reserve(peers_.size());
    for (const auto& [key, peer] : peers_) keys.push_back(key);
    for (const auto& key : keys) {
        auto it = peers_.find(key);
        if (it == peers_.end() || !it->second.acknowledged) continue;
        Peer& peer = it->second;
        const auto& current = peer.wireguard.current();
        const bool due = !current || current->sendCounter >= kSendCounterLimit ||
                         time - current->created >= (current->initiator ? kInitiatorRenewal : kResponderRenewal);
        if (due && time - peer.lastHandshake >= kHandshakeRepeat && server_ && !current) continue;
        std::exception_ptr failure;
        try {
            if (due && time - peer.lastHandshake >= kHandshakeRepeat) {
                Bytes initiation = peer.wireguard.createInitiation(time);
                peer.lastHandshake = time;
                Bytes to(key.begin(), key.end());
                co_await network_->send(std::move(initiation), std::move(to));
            } else if (peer.wireguard.canSend(time) && time - peer.lastSend >= kKeepalive) {
                Bytes keepalive;
                co_await sendOnStrand(std::move(keepalive), key);
            }
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        // A server goes on with the next peer; a client's step ends with the failure.
        if (failure) {
            co_await platform::rethrowIfOwnCancellation(failure);
            if (!server_) std::rethrow_exception(failure);
        }
    }
}

asio::awaitable<void> FernhopEngine::expireTargets(double time) {
    const double limit = std::max(kIdleTarget, configuration_.udpIdleTimeout);
    const auto activity = targetActivity_;
    for (const auto& [address, at] : activity) {
        if (!(time - at > limit)) continue;
        auto target = targets_.find(address);
        if (target == targets_.end()) continue;
        auto stack = target->second;
        const std::size_t connections = co_await stack->isolated([&stack] { return stack->connectionCount(); });
        if (connections != 0) continue;
        std::vector<HandlerKey> keys;
        for (const auto& [key, task] : handlerTasks_) {
            if (key.address == address) keys.push_back(key);
        }
        for (const auto& key : keys) {
            if (auto task = handlerTasks_.find(key); task != handlerTasks_.end()) {
                task->second.cancel();
                handlerTasks_.erase(task);
            }
            if (auto tcp = handlerTCP_.find(key); tcp != handlerTCP_.end()) {
                FernhopListener listener = tcp->second;
                handlerTCP_.erase(tcp);
                co_await listener.close();
            }
            if (auto udp = handlerUDP_.find(key); udp != handlerUDP_.end()) {
                FernhopUDPListener listener = udp->second;
                handlerUDP_.erase(udp);
                co_await listener.close();
            }
        }
        co_await stack->isolated([&stack] { stack->close(); });
        targets_.erase(address);
        targetActivity_.erase(address);
    }
}

}  // namespace velthor::fernhop::engine
