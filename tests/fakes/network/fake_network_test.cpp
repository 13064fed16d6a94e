// The fake network alone (keys, relay or direct, close), then two tunnel
// nodes over it: WireGuard between the transports and an IP stack on each
// side, with UDP datagrams carried under each impairment.

#include "fakes/network/fake_network.hpp"

#include <gtest/gtest.h>

#include "crypto/error.hpp"
#include "fernhop/keys/fernhop_crypto.hpp"
#include "fernhop/keys/node_keys.hpp"
#include "fernhop/transport_error.hpp"
#include "fernhop/tunnel/ip_stack.hpp"
#include "fernhop/tunnel/wireguard.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::fernhop::testing {
namespace {

using namespace std::chrono_literals;
using platform::async::spawn;
using platform::async::TestLoop;

// A 32-byte key of one repeated byte; different fill values give different nodes.
Bytes key(std::uint8_t fill) {
    return Bytes(32, fill);
}

TEST(FakeNetwork, CarriesByKeyThroughRelayOrDirectPath) {
    TestLoop loop;
    FakeNetwork network({.executor = loop.executor(), .clock = loop.clock()});
    auto a = network.join(key(1));
    auto b = network.join(key(2));
    loop.finish(spawn(loop.executor(), a->send(Bytes{'m', 'e', 'o', 'w', 1}, key(2))));
    loop.finish(spawn(loop.executor(), a->send(Bytes{9}, key(2))));
    loop.finish(spawn(loop.executor(), a->addPeer(key(2), key(3), {})));
    loop.finish(spawn(loop.executor(), a->send(Bytes{10}, key(2))));
    loop.finish(spawn(loop.executor(), a->send(Bytes{'m', 'e', 'o', 'w'}, key(2))));
    loop.finish(spawn(loop.executor(), a->send(Bytes{11}, key(7))));  // nobody holds that key
    EXPECT_TRUE(a->isStarted()) << "a send starts the transport";
    EXPECT_EQ(*a->directEndpoint(key(2)), "127.0.0.1:41641");
    // One entry for each packet b receives, in sending order. The first two went out before a knew
    // b as a peer, so both were relayed; {10} followed addPeer() and went direct; the bare "meow"
    // was relayed despite the known peer. The send to key(7) reached nobody and is the one drop
    // counted below.
    const bool expectedRelay[] = {true, true, false, true};
    for (const bool relay : expectedRelay) {
        const auto packet = loop.finish(spawn(loop.executor(), b->packets().next()));
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->source, key(1));
        EXPECT_EQ(packet->viaRelay, relay);
    }
    EXPECT_EQ(network.dropped(), 1u);

    // Runs an operation that is expected to fail and returns its error code. An operation that
    // succeeds yields connectionFailed, which none of the expectations below asks for, so an
    // unexpected success still fails the test.
    const auto error = [&](auto operation) {
        auto task = spawn(loop.executor(), std::move(operation));
        try {
            loop.finish(task);
        } catch (const TransportError& e) {
            return e.code();
        }
        return TransportErrorCode::connectionFailed;
    };
    // One byte short of a key.
    EXPECT_EQ(error(a->send(Bytes{1}, Bytes(31, 2))), TransportErrorCode::invalidKey);
    EXPECT_EQ(error(a->addPeer(Bytes(32, 0), key(3), {})), TransportErrorCode::invalidKey);
    loop.finish(spawn(loop.executor(), b->close()));
    // The loop above took all four packets, so this read meets the end of the stream.
    EXPECT_FALSE(loop.finish(spawn(loop.executor(), b->packets().next()))) << "the stream ends normally";
    EXPECT_EQ(error(b->send(Bytes{1}, key(1))), TransportErrorCode::closed);
    EXPECT_EQ(error(b->start()), TransportErrorCode::closed);
}

// One tunnel node: its WireGuard toward the other node, its transport and its
// stack, glued the way the engine glues them.
struct Node {
    NodePrivateKey privateKey = NodePrivateKey::generate();
    std::shared_ptr<FakeNetworkTransport> transport;
    // Optional because it can only be built in wire(), once the other node's public key is at
    // hand.
    std::optional<WireGuard> wireguard;
    std::shared_ptr<IPStack> stack;
    Bytes peerKey;
    platform::async::Clock* clock = nullptr;
    // Packets that WireGuard rejected with an exception; the duplication row reads it to see that
    // copies really arrived.
    int refused = 0;

    // Seconds on the test loop's clock, the one the network's delays use too.
    double now() const { return std::chrono::duration<double>(clock->now().time_since_epoch()).count(); }
};

// Takes the packet by value, so the bytes stay valid however long the coroutine is suspended.
asio::awaitable<void> sendThrough(Node* node, Bytes packet) {
    co_await node->transport->send(node->wireguard->encrypt(packet, node->now()), node->peerKey);
}

// The node's packet reader: every transport packet through WireGuard, its
// answer back out, its inner packet to the stack. Unusable packets are
// dropped without a word.
asio::awaitable<void> pump(Node* node) {
    // The loop ends when the transport is closed and its stream runs out.
    while (auto packet = co_await node->transport->packets().next()) {
        // Stays empty when receive() throws, so a refused packet is counted and skipped while the
        // pump carries on.
        std::optional<WireGuard::ReceiveResult> result;
        try {
            result = node->wireguard->receive(packet->payload, node->now());
        } catch (const WireGuard::Error&) {
            ++node->refused;
        } catch (const crypto::CryptoError&) {
            ++node->refused;
        }
        if (!result) continue;
        // This is how handshake replies travel, without either test sending them itself.
        if (result->response) co_await node->transport->send(*result->response, node->peerKey);
        if (result->plaintext) node->stack->receive(*result->plaintext);
    }
}

// Two nodes joined by a fake network. The member order matters: the network refers to the loop's
// clock and the transports to the network, so the nodes must be destroyed first and the loop last.
struct Tunnel {
    TestLoop loop;
    FakeNetwork network{{.executor = loop.executor(), .clock = loop.clock()}};
    Node a;
    Node b;

    // Each call needs just the other node's private key, which exists from construction, so the
    // two can run in either order.
    Tunnel() {
        wire(a, b);
        wire(b, a);
    }
    void wire(Node& self, Node& other) {
        const NodePublicKey own = self.privateKey.publicKey();
        const NodePublicKey peer = other.privateKey.publicKey();
        const Bytes ownKey(own.bytes().begin(), own.bytes().end());
        self.peerKey.assign(peer.bytes().begin(), peer.bytes().end());
        self.transport = network.join(ownKey);
        self.wireguard.emplace(self.privateKey.rawValue(), self.peerKey, Bytes(32, 0));
        self.clock = &loop.clock();
        const auto address = own.tunnelAddress();
        // The stack's callback and the pump started below both keep the node's address. It stays
        // valid because the nodes are members of a Tunnel, which cannot be copied or moved.
        self.stack = IPStack::make(Bytes(address.begin(), address.end()),
                                   {.executor = loop.executor(),
                                    .uptimeClock = loop.clock(),
                                    .sendPacket = [node = &self](Bytes p) { return sendThrough(node, std::move(p)); }});
        (void)spawn(loop.executor(), pump(&self));
    }
    // Sends a's initiation by hand; the two pumps carry the rest of the exchange while the loop
    // runs until idle.
    void handshake() {
        loop.finish(spawn(loop.executor(), a.transport->send(a.wireguard->createInitiation(a.now()), a.peerKey)));
        loop.runUntilIdle();
    }
    // Closing the transports ends both pumps' streams, and the last run lets the pumps return
    // while the nodes they point to still exist.
    ~Tunnel() {
        a.stack->close();
        b.stack->close();
        loop.finish(spawn(loop.executor(), a.transport->close()));
        loop.finish(spawn(loop.executor(), b.transport->close()));
        loop.runUntilIdle();
    }
};

TEST(FakeNetworkTunnel, DatagramsUnderEachImpairment) {
    // The bounds are in datagrams received. A loss of 30% leaves about 140 of 200, and 100 to 180
    // leaves ample room around that. Reordering may lose one: if the last payload is the one held
    // back, no later payload releases it, hence 49.
    const struct {
        const char* name;
        Impairment impairment;
        int sent;
        int minimum;
        int maximum;
    } rows[] = {
        {"clean", {}, 50, 50, 50},
        {"delay 20 ms", {.delay = 20ms, .seed = 2}, 50, 50, 50},
        {"loss 30%", {.loss = 0.3, .seed = 3}, 200, 100, 180},
        {"duplication 50%: the replay window drops the copies", {.duplicate = 0.5, .seed = 4}, 50, 50, 50},
        {"reordering 30%: the window accepts late counters", {.reorder = 0.3, .seed = 5}, 50, 49, 50},
    };
    for (const auto& row : rows) {
        Tunnel tunnel;
        tunnel.handshake();
        ASSERT_TRUE(tunnel.a.wireguard->current()) << row.name;
        ASSERT_TRUE(tunnel.b.wireguard->current()) << row.name << ": confirmed by the keepalive";
        // Set only after the handshake, so no handshake message can be lost, and each row starts
        // from its own seed.
        tunnel.network.setImpairment(row.impairment);

        const FernhopUDPSocket receiver = tunnel.b.stack->bindUDP(7000);
        // Port 0 leaves the choice to the stack; the port it picked is compared with each
        // datagram's sender below.
        const FernhopUDPSocket sender = tunnel.a.stack->bindUDP(0);
        const Bytes destination = tunnel.b.stack->address();
        // The index is the whole payload and has to fit one byte to be unique. 200 datagrams do;
        // beyond 256 the values would repeat and look like duplicates.
        for (int i = 0; i < row.sent; ++i) {
            tunnel.loop.finish(spawn(tunnel.loop.executor(), sender.send(Bytes{static_cast<std::uint8_t>(i)}, destination, 7000)));
        }
        // Far longer than the 20 ms delay, so every delayed packet has arrived before the count
        // starts.
        tunnel.loop.advance(1s);
        std::set<int> received;
        int deliveries = 0;
        // Drains the socket. A receive still pending once the loop is idle means nothing is left;
        // it is cancelled and the loop run again so that it can unwind before the tunnel is torn
        // down.
        for (;;) {
            auto next = spawn(tunnel.loop.executor(), receiver.receive());
            tunnel.loop.runUntilIdle();
            if (!next.isFinished()) {
                next.cancel();
                tunnel.loop.runUntilIdle();
                break;
            }
            const FernhopDatagram datagram = next.takeResult();
            EXPECT_EQ(datagram.peer, tunnel.a.stack->address());
            EXPECT_EQ(datagram.port, sender.port());
            received.insert(datagram.data.at(0));
            ++deliveries;
        }
        // The set keeps each value once, so a datagram delivered twice would make the count exceed
        // its size.
        EXPECT_EQ(deliveries, static_cast<int>(received.size())) << row.name << ": no datagram twice";
        EXPECT_GE(deliveries, row.minimum) << row.name;
        EXPECT_LE(deliveries, row.maximum) << row.name;
        // Shows that the copies did reach b and were turned away by WireGuard, rather than never
        // having been made.
        if (row.impairment.duplicate > 0) {
            EXPECT_GT(tunnel.b.refused, 0) << row.name << ": copies were replays";
        }
    }
}

}  // namespace
}  // namespace velthor::fernhop::testing
