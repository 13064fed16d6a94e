/*
 * Passes packets between transports in one process. A transport's send() checks the request and
 * picks relay or direct path, then carry() draws loss, duplication and reordering, deliver()
 * applies the delay, and arrive() puts the packet into the receiver's stream or counts it as
 * dropped. The transports share the network's node map, its random generator and a single slot for
 * a held-back packet. The map holds weak references, so whoever called join() keeps the transport
 * alive.
 */
#include "fakes/network/fake_network.hpp"

#include <utility>
#include <algorithm>

#include "fernhop/transport_error.hpp"
#include "platform/async/task.hpp"

namespace velthor::fernhop::testing {

namespace {

bool validKey(base::ByteView key) {
    return key.size() == 32 && std::any_of(key.begin(), key.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace

// A static coroutine that owns its packet and holds the target weakly, so a pending delay does not
// prolong a transport's life. The network pointer is used only once the target is known to be
// alive.
boost::asio::awaitable<void> FakeNetwork::arriveLater(platform::async::Clock& clock, std::chrono::milliseconds delay,
                                         std::weak_ptr<FakeNetworkTransport> target, TransportPacket packet,
                                         FakeNetwork* network) {
    co_await clock.sleepFor(delay);
    if (const auto live = target.lock()) network->arrive(live->nodeKey(), packet);
}

// The generator takes its seed from impairment_, which must therefore stay declared before
// random_.
FakeNetwork::FakeNetwork(Dependencies dependencies)
    : executor_(std::move(dependencies.executor)), clock_(dependencies.clock), random_(impairment_.seed) {}

// Reseeding restarts the random sequence, so what follows does not depend on how much traffic went
// before. The counters and a held-back packet are left as they are.
void FakeNetwork::setImpairment(const Impairment& impairment) {
    impairment_ = impairment;
    random_.seed(impairment.seed);
}

std::shared_ptr<FakeNetworkTransport> FakeNetwork::join(base::Bytes nodeKey) {
    auto transport = std::make_shared<FakeNetworkTransport>(*this, nodeKey);
    // Joining again under the same key redirects that key's traffic to the newer transport.
    nodes_[nodeKey] = transport;
    return transport;
}

void FakeNetwork::carry(const base::Bytes& to, TransportPacket packet) {
    ++carried_;
    std::uniform_real_distribution<double> chance(0, 1);
    // The draws are in [0, 1), so a probability of 0 never hits and 1 always does. A lost payload
    // uses one draw and a surviving one three; changing their number or order changes the outcome
    // for a given seed.
    if (chance(random_) < impairment_.loss) {
        ++dropped_;
        return;
    }
    const int copies = chance(random_) < impairment_.duplicate ? 2 : 1;
    // The draw comes before the test of the slot, so it is made even when the slot is taken. In
    // that case the payload goes straight through and releases the one held.
    if (chance(random_) < impairment_.reorder && !heldBack_) {
        heldBack_.emplace(to, std::move(packet));
        return;
    }
    deliver(to, packet, copies);
    // Reached only by a payload that is delivered: if the next one is lost, the held packet goes
    // on waiting. With packet 1 held and packet 2 delivered, the receiver sees 2, then 1.
    if (heldBack_) {
        auto held = std::move(*heldBack_);
        heldBack_.reset();
        deliver(held.first, held.second, 1);  // behind the one that overtook it
    }
}

void FakeNetwork::deliver(const base::Bytes& to, const TransportPacket& packet, int copies) {
    const auto found = nodes_.find(to);
    const std::weak_ptr<FakeNetworkTransport> target =
        found == nodes_.end() ? std::weak_ptr<FakeNetworkTransport>() : found->second;
    for (int i = 0; i < copies; ++i) {
        // Without a delay the packet is in the receiver's stream before send() completes;
        // otherwise each copy waits in a task of its own.
        if (impairment_.delay.count() == 0) {
            arrive(to, packet);
        } else {
            (void)platform::async::spawn(executor_, arriveLater(clock_, impairment_.delay, target, packet, this));
        }
    }
}

void FakeNetwork::arrive(const base::Bytes& to, const TransportPacket& packet) {
    const auto found = nodes_.find(to);
    const auto target = found == nodes_.end() ? nullptr : found->second.lock();
    if (!target || target->closed_) {
        ++dropped_;
        return;
    }
    target->stream_.writer.yield(packet);
}

FakeNetworkTransport::FakeNetworkTransport(FakeNetwork& network, base::Bytes nodeKey)
    : network_(network),
      nodeKey_(std::move(nodeKey)),
      stream_(platform::async::makeStream<TransportPacket>(
          platform::async::StreamBuffering::keepingNewest(kPacketBuffer))) {}

boost::asio::awaitable<void> FakeNetworkTransport::start() {
    if (closed_) throw TransportError(TransportErrorCode::closed);
    started_ = true;
    co_return;
}

boost::asio::awaitable<void> FakeNetworkTransport::addPeer(base::Bytes nodeKey, base::Bytes discoKey,
                                                           std::vector<std::string>) {
    if (!validKey(nodeKey) || !validKey(discoKey)) throw TransportError(TransportErrorCode::invalidKey);
    peers_.insert(std::move(nodeKey));
    co_return;
}

boost::asio::awaitable<void> FakeNetworkTransport::send(base::Bytes payload, base::Bytes to) {
    if (closed_) throw TransportError(TransportErrorCode::closed);
    if (to.size() != 32) throw TransportError(TransportErrorCode::invalidKey);
    // Tested before failNextSend, so a send to an unreachable key leaves a prepared failure in
    // place for a later send.
    if (failing_.contains(to)) {
        ++failedSends_;
        throw TransportError(TransportErrorCode::connectionFailed, "unreachable");
    }
    // Both fields are cleared before the wait, so another send started during the stall does not
    // fail with the same exception.
    if (const std::exception_ptr failure = std::exchange(failNextSend, nullptr)) {
        const auto stall = std::exchange(failNextSendAfter, std::chrono::milliseconds{0});
        if (stall.count() > 0) co_await network_.clock_.sleepFor(stall);
        std::rethrow_exception(failure);
    }
    started_ = true;
    // The size test guards the four-byte comparison against shorter payloads.
    const bool admission = payload.size() >= 4 && std::equal(payload.begin(), payload.begin() + 4, "meow");
    // All four conditions must hold for a direct path: a payload of 2049 bytes goes by relay even
    // to a known peer.
    const bool direct = network_.directPaths_ && !admission && payload.size() <= 2048 && peers_.contains(to);
    network_.carry(to, TransportPacket{nodeKey_, std::move(payload), !direct});
    co_return;
}

void FakeNetworkTransport::removePeer(base::ByteView nodeKey) {
    peers_.erase(base::Bytes(nodeKey.begin(), nodeKey.end()));
}

std::optional<std::string> FakeNetworkTransport::directEndpoint(base::ByteView nodeKey) const {
    if (!network_.directPaths_ || !peers_.contains(base::Bytes(nodeKey.begin(), nodeKey.end()))) return std::nullopt;
    return "127.0.0.1:41641";
}

boost::asio::awaitable<void> FakeNetworkTransport::close() {
    // A second close() does nothing, so the stream is finished once.
    if (!closed_) {
        closed_ = true;
        stream_.writer.finish();
    }
    co_return;
}

}  // namespace velthor::fernhop::testing
