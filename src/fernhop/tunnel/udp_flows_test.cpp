// UDP sockets at their bounds and UDP flows: the 128-datagram queue, the
// hub's limits (128 unaccepted connections, 1,024 flows, 256 payloads and
// 262,144 bytes a flow), idle expiry, peer removal, listener close and the
// client-side connection. Datagrams are handed to the stack's receive() as
// a peer would send them.

#include "fernhop/tunnel/udp_flows.hpp"

#include <gtest/gtest.h>

#include "fernhop/fernhop_error.hpp"
#include "fernhop/test_util.hpp"
#include "fernhop/tunnel/tunnel_test_support.hpp"
#include "fernhop/tunnel/ip_stack.hpp"
#include "fernhop/tunnel/packet.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::fernhop {
namespace {

using namespace std::chrono_literals;
using platform::async::spawn;
using platform::async::TestLoop;
using testing::TunnelCode;
using testing::addressBytes;

using testing::kOwn;

// Addresses that differ only in the last byte, so each n is a separate peer.
TunnelAddress peer(std::uint8_t n) {
    return {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0xb, 0, 0, 0, 0, 0, 0, 0, 0, n};
}
// One stack on a test loop whose clock moves only through the tests. The loop is declared first
// and so destroyed last, after the stack that uses its executor and clock.
struct Fixture {
    TestLoop loop;
    std::vector<Bytes> sent;
    std::shared_ptr<IPStack> stack = IPStack::make(
        addressBytes(kOwn), {.executor = loop.executor(),
                      .uptimeClock = loop.clock(),
                      .sendPacket = [this](Bytes p) { return testing::recordPacket(&sent, std::move(p)); }});
    // Closing the stack and then draining the loop lets waiting coroutines end while the members
    // they use still exist.
    ~Fixture() {
        stack->close();
        loop.runUntilIdle();
    }
    // Runs the loop until idle, so the hub has finished routing on return and its counts can be
    // tested directly.
    void datagram(const TunnelAddress& from, std::uint16_t fromPort, std::uint16_t to, const Bytes& data) {
        stack->receive(packet::makeUDPPacket(from, kOwn, fromPort, to, data));
        loop.runUntilIdle();
    }
    // Spawns the operation and drives the loop to its result; an error of the operation is thrown
    // here.
    template <class T>
    T finish(asio::awaitable<T> operation) {
        return loop.finish(spawn(loop.executor(), std::move(operation)));
    }
    // A started hub on port 53 with this idle timeout.
    std::shared_ptr<UDPFlowHub> startHub(double idleTimeout) {
        // Both clocks are the loop's, so one advance() moves the flows' idle time and the expiry
        // task's sleeps together.
        auto hub = UDPFlowHub::make(stack->bindUDP(53), idleTimeout,
                                    {.executor = loop.executor(), .wallClock = loop.clock(), .monotonicClock = loop.clock()});
        finish(hub->start());
        return hub;
    }
    FernhopErrorCode flowError(asio::awaitable<Bytes> operation) {
        return testing::codeOf<FernhopError>([&] { finish(std::move(operation)); });
    }
};

// The socket has a 10 s idle limit. The datagram at 9 s is dropped but moves the limit from 10 s
// to 19 s, so the socket is still there at 18 s. The 128 receives at 18 s do not move it again, so
// a receive waiting until 19.2 s times out.
TEST(UDPSockets, TheQueueHolds128AndTheIdleClockMovesAnyway) {
    Fixture f;
    const FernhopUDPSocket socket = f.stack->bindUDP(5000, 10.0);
    for (int i = 0; i < 128; ++i) f.datagram(peer(1), 9, 5000, Bytes{static_cast<std::uint8_t>(i)});
    f.loop.advance(9s);
    f.datagram(peer(1), 9, 5000, Bytes{128});  // dropped, but the idle clock moves
    f.loop.advance(9s);
    EXPECT_TRUE(f.stack->hasUDPSocket(5000)) << "idle since the 129th datagram only";
    for (int i = 0; i < 128; ++i) EXPECT_EQ(f.finish(socket.receive()).data, Bytes{static_cast<std::uint8_t>(i)});
    auto waiting = spawn(f.loop.executor(), socket.receive());
    f.loop.advance(1200ms);
    EXPECT_EQ(testing::codeOf<FernhopTransportError>([&] { f.loop.finish(waiting); }), TunnelCode::timedOut)
        << "receiving does not refresh it";

    // Two waiters in order; a cancelled one passes its datagram on.
    const FernhopUDPSocket other = f.stack->bindUDP(5001);
    auto first = spawn(f.loop.executor(), other.receive());
    auto cancelled = spawn(f.loop.executor(), other.receive());
    auto second = spawn(f.loop.executor(), other.receive());
    // All three must be waiting before the cancel, or the test would not show a waiter being
    // skipped in the middle of the line.
    f.loop.runUntilIdle();
    cancelled.cancel();
    f.datagram(peer(1), 9, 5001, Bytes{1});
    f.datagram(peer(1), 9, 5001, Bytes{2});
    EXPECT_EQ(f.loop.finish(first).data, Bytes{1});
    EXPECT_EQ(f.loop.finish(second).data, Bytes{2});
    EXPECT_THROW(f.loop.finish(cancelled), platform::async::TaskCancelled);
}

// Follows one hub through its whole life; the counts build on each other, so a datagram or accept
// added early shifts the later numbers.
TEST(UDPFlows, OneConnectionPerEndpointWithinTheHubsLimits) {
    Fixture f;
    auto hub = f.startHub(30.0);
    const FernhopUDPListener listener(53, hub);
    f.datagram(peer(1), 1000, 53, Bytes{'a'});
    f.datagram(peer(1), 1000, 53, Bytes{'b'});
    f.datagram(peer(1), 1001, 53, Bytes{'c'});
    // The second datagram from port 1000 joined the first one's flow, so three datagrams make two
    // connections.
    EXPECT_EQ(hub->pendingCount(), 2u) << "two ports of one address: two connections";
    const FernhopUDPConnection first = f.finish(listener.accept());
    EXPECT_EQ(first.remotePort(), 1000);
    EXPECT_EQ(f.finish(first.read()), Bytes{'a'});
    EXPECT_EQ(f.finish(first.read()), Bytes{'b'});
    f.finish(first.send(Bytes{'r'}));
    ASSERT_EQ(f.sent.size(), 1u);
    // 40 bytes of IPv6 header, 8 of UDP header and 1 of payload.
    EXPECT_EQ(f.sent.back().size(), 40u + 8u + 1u);
    EXPECT_EQ(testing::codeOf<FernhopTransportError>([&] { f.finish(first.send(Bytes(1233, 0))); }),
              TunnelCode::datagramTooLarge);
    EXPECT_NO_THROW(f.finish(first.send(Bytes(1232, 0))));

    // 128 unaccepted connections: a 129th endpoint is dropped until one is
    // accepted.
    for (std::uint16_t port = 2000; port < 2127; ++port) f.datagram(peer(2), port, 53, Bytes{1});
    // The connection from port 1001 is still unaccepted; the 127 ports from 2000 to 2126 fill the
    // queue to exactly 128.
    EXPECT_EQ(hub->pendingCount(), 128u);
    f.datagram(peer(2), 3000, 53, Bytes{1});
    EXPECT_EQ(hub->pendingCount(), 128u);
    // The 128 waiting flows and the accepted one from port 1000. Port 3000 left no flow behind.
    EXPECT_EQ(hub->flowCount(), 129u);
    // Accepting frees a place in the queue but keeps the flow, so port 3000 now gets in and the
    // flows rise from 129 to 130.
    f.finish(listener.accept());
    f.datagram(peer(2), 3000, 53, Bytes{1});
    EXPECT_EQ(hub->pendingCount(), 128u);
    EXPECT_EQ(hub->flowCount(), 130u);

    // After the server side closes a connection, its endpoint's next
    // datagram makes a new one (once the accept queue has room).
    f.finish(first.close());
    EXPECT_EQ(f.flowError(first.read()), FernhopErrorCode::closed);
    EXPECT_EQ(testing::codeOf<FernhopTransportError>([&] { f.finish(first.send(Bytes(1233, 0))); }),
              TunnelCode::datagramTooLarge) << "the size test comes first";
    EXPECT_EQ(testing::codeOf<FernhopError>([&] { f.finish(first.send(Bytes{1})); }), FernhopErrorCode::closed);
    // Brings the queue to 127. At 128 the datagram below would be dropped, as a closed flow's
    // endpoint must pass the same limits as a new one.
    f.finish(listener.accept());
    f.datagram(peer(1), 1000, 53, Bytes{'n'});
    EXPECT_EQ(hub->pendingCount(), 128u) << "a new connection for the closed flow's endpoint";

    // Closing the listener fails waiting accepts and reads and frees the port.
    auto accepting = spawn(f.loop.executor(), [&]() -> asio::awaitable<void> {
        // The first 128 rounds empty the queue and the next one waits; the error from close() is
        // what ends the loop.
        for (;;) co_await listener.accept();
    });
    f.loop.runUntilIdle();
    f.finish(listener.close());
    EXPECT_EQ(testing::codeOf<FernhopError>([&] { f.loop.finish(accepting); }), FernhopErrorCode::closed);
    EXPECT_FALSE(f.stack->hasUDPSocket(53));
    EXPECT_EQ(hub->flowCount(), 0u);
}

TEST(UDPFlows, QueueBoundsExpiryAndPeerRemoval) {
    Fixture f;
    auto hub = f.startHub(5.0);
    const FernhopUDPListener listener(53, hub);
    // Nobody reads yet, so payloads 0 to 255 fill the queue and the last 44 are dropped. The
    // values kept all fit one byte, so the loop below can tell each from the others.
    for (int i = 0; i < 300; ++i) f.datagram(peer(1), 7, 53, Bytes{static_cast<std::uint8_t>(i)});
    const FernhopUDPConnection counted = f.finish(listener.accept());
    for (int i = 0; i < 256; ++i) ASSERT_EQ(f.finish(counted.read()), Bytes{static_cast<std::uint8_t>(i)});
    // Large payloads on a second port reach the byte bound before the count of 256.
    for (int i = 0; i < 300; ++i) f.datagram(peer(1), 8, 53, Bytes(1232, 1));
    const FernhopUDPConnection sized = f.finish(listener.accept());
    int held = 0;
    // Reads until one has to wait, which means the queue is empty. That last read is cancelled so
    // that it does not stay behind as a waiter.
    for (;;) {
        auto read = spawn(f.loop.executor(), sized.read());
        f.loop.runUntilIdle();
        if (!read.isFinished()) {
            read.cancel();
            f.loop.runUntilIdle();
            break;
        }
        read.takeResult();
        ++held;
    }
    // Integer division gives 212, the number of whole payloads that fit.
    EXPECT_EQ(held, 262144 / 1232) << "the byte bound";
    // Idle expiry: a waiting reader of an idle flow gets closed, and an
    // unaccepted connection leaves the queue.
    f.datagram(peer(2), 9, 53, Bytes{1});
    // Both connections of peer 1 are accepted, so only the one of peer 2 is in the queue.
    EXPECT_EQ(hub->pendingCount(), 1u);
    auto waiting = spawn(f.loop.executor(), counted.read());
    // The timeout is 5 s and a pass runs every second, so 6 s leaves room for a pass after the
    // limit. The waiting read began before the advance and does not keep its flow alive.
    f.loop.advance(6s);
    EXPECT_EQ(testing::codeOf<FernhopError>([&] { f.loop.finish(waiting); }), FernhopErrorCode::closed);
    EXPECT_EQ(hub->pendingCount(), 0u);
    EXPECT_EQ(hub->flowCount(), 0u);
    // Peer removal closes every port of that address only.
    f.datagram(peer(3), 1, 53, Bytes{1});
    f.datagram(peer(3), 2, 53, Bytes{1});
    f.datagram(peer(4), 1, 53, Bytes{1});
    f.finish(hub->closeFlows(addressBytes(peer(3))));
    // Ports 1 and 2 of peer 3 are gone; peer 4 keeps its flow although it uses port 1 too.
    EXPECT_EQ(hub->flowCount(), 1u);
    EXPECT_EQ(hub->pendingCount(), 1u);
    f.finish(listener.close());
}

TEST(UDPFlows, AThousandAndTwentyFourFlowsAtMost) {
    Fixture f;
    auto hub = f.startHub(60.0);
    const FernhopUDPListener listener(53, hub);
    std::vector<FernhopUDPConnection> accepted;
    for (std::uint16_t port = 1; port <= 1024; ++port) {
        f.datagram(peer(5), port, 53, Bytes{1});
        // Emptying the queue at 100 keeps it below its own limit of 128, so only the flow limit
        // can stop an endpoint. After ten rounds, 24 connections stay unaccepted.
        if (hub->pendingCount() == 100) {
            while (hub->pendingCount() > 0) accepted.push_back(f.finish(listener.accept()));
        }
    }
    EXPECT_EQ(hub->flowCount(), 1024u);
    const std::size_t pending = hub->pendingCount();
    // The queue has room with 24 entries, so this drop comes from the 1,024 flows alone.
    f.datagram(peer(6), 1, 53, Bytes{1});
    EXPECT_EQ(hub->flowCount(), 1024u) << "a new endpoint is dropped";
    EXPECT_EQ(hub->pendingCount(), pending);
    // Port 1 was the first to be accepted, so its connection is accepted.front(). A known endpoint
    // is found before the limits are tested.
    f.datagram(peer(5), 1, 53, Bytes{2});
    EXPECT_EQ(f.finish(accepted.front().read()), Bytes{1}) << "known endpoints still deliver";
    EXPECT_EQ(f.finish(accepted.front().read()), Bytes{2});
    f.finish(listener.close());
}

// The error travels from the socket to the reader task, which starts close(), and from there to
// the waiting read and accept.
TEST(UDPFlows, AFailingSocketClosesTheWholeHub) {
    Fixture f;
    auto hub = f.startHub(60.0);
    const FernhopUDPListener listener(53, hub);
    f.datagram(peer(1), 1, 53, Bytes{1});
    const FernhopUDPConnection connection = f.finish(listener.accept());
    EXPECT_EQ(f.finish(connection.read()), Bytes{1});
    auto reading = spawn(f.loop.executor(), connection.read());
    auto accepting = spawn(f.loop.executor(), listener.accept());
    f.loop.runUntilIdle();
    // The two waiters get closed and not timedOut, because the hub's close() fails them with its
    // own error.
    f.stack->closeUDP(hub->socket().id(), TunnelCode::timedOut);  // as the idle sweep would
    f.loop.runUntilIdle();
    EXPECT_EQ(testing::codeOf<FernhopError>([&] { f.loop.finish(reading); }), FernhopErrorCode::closed);
    EXPECT_EQ(testing::codeOf<FernhopError>([&] { f.loop.finish(accepting); }), FernhopErrorCode::closed);
    EXPECT_EQ(hub->flowCount(), 0u);
}

// A connection without a flow has no hub in front of it, so it filters for itself and reports the
// socket's own errors.
TEST(UDPFlows, ClientConnectionReadsItsEndpointOnlyAndExpires) {
    Fixture f;
    const FernhopUDPSocket socket = f.stack->bindUDP(0, 120.0);
    const FernhopUDPConnection client(addressBytes(peer(1)), 53, socket);
    EXPECT_EQ(client.localPort(), socket.port());
    // One datagram with the wrong address and one with the wrong port come first; a single read()
    // must skip both to return the third.
    f.datagram(peer(2), 53, socket.port(), Bytes{'x'});
    f.datagram(peer(1), 54, socket.port(), Bytes{'y'});
    f.datagram(peer(1), 53, socket.port(), Bytes{'z'});
    EXPECT_EQ(f.finish(client.read()), Bytes{'z'});
    auto waiting = spawn(f.loop.executor(), client.read());
    // Just over the socket's 120 s idle limit, counted from the datagrams above.
    f.loop.advance(121s);
    EXPECT_EQ(testing::codeOf<FernhopTransportError>([&] { f.loop.finish(waiting); }), TunnelCode::timedOut);
}

}  // namespace
}  // namespace velthor::fernhop
