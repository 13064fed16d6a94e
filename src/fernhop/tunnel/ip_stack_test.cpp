// The IP stack core on a TestLoop: ports, endpoint validation, the output
// queue and its single task, the timer, the terminal-error memory, shutdown,
// peer teardown, inbound dispatch to UDP sockets and the socket handles.
// Synchronous stack operations are called straight from the test thread:
// the loop runs only when the test asks it to, so nothing runs beside them.

#include "fernhop/tunnel/ip_stack.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <cmath>
#include <set>
#include <thread>
#include <unordered_set>

#include "fernhop/test_util.hpp"
#include "fernhop/tunnel/tunnel_test_support.hpp"
#include "fernhop/tunnel/packet.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/testing/raised_exceptions.hpp"

namespace velthor::fernhop {
namespace {

using namespace std::chrono_literals;
using platform::async::spawn;
using platform::async::TestLoop;
using testing::codeOf;
using testing::TunnelCode;
using testing::addressBytes;
using testing::tunnelCode;

// The three addresses differ in byte 6 (0xa, 0xb, 0xc) and in the last byte. The tests rely on
// byte 6 to tell the peers apart, both as a payload marker and inside a sent packet's header.
const TunnelAddress kAddressA{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0xa, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const TunnelAddress kAddressB{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0xb, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const TunnelAddress kAddressC{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0xc, 0, 0, 0, 0, 0, 0, 0, 0, 3};

// The packet sender of a test stack: records every packet, optionally after
// a pause on the manual clock, optionally failing, optionally handing it to
// another stack's actor.
struct Wire {
    // May stay null while pause is zero, since carry reads it only for a pause. makeStack sets it;
    // a test that calls IPStack::make itself and wants a pause has to set it first.
    platform::async::Clock* clock = nullptr;
    std::chrono::milliseconds pause{0};
    // The packet is recorded before the failure is thrown, so sent counts attempts, failed ones
    // included.
    bool failing = false;
    std::shared_ptr<IPStack> deliverTo;
    std::vector<Bytes> sent;
};

// The order matters: the pause comes first, so a packet appears in sent only once its send is
// through, and recording comes before the failure and the delivery. The wire is a raw pointer and
// must outlive every send of the stack that uses it.
asio::awaitable<void> carry(Wire* wire, Bytes packet) {
    if (wire->pause.count() > 0) co_await wire->clock->sleepFor(wire->pause);
    wire->sent.push_back(packet);
    if (wire->failing) throw std::runtime_error("the sender fails");
    if (auto target = wire->deliverTo) {
        // Posted rather than called, because receive has to run on the target's own strand and
        // this coroutine runs for the sending stack. The lambda keeps the target alive until then.
        asio::post(target->strand(), [target, packet] { target->receive(packet); });
    }
}

// Leaves sendPacketInPlace empty, so sentInPlace returns false and each packet takes the coroutine
// path through sendWaiting and carry. The stack keeps a pointer to the wire, which is why the
// tests declare the wire before the stack.
std::shared_ptr<IPStack> makeStack(TestLoop& loop, Wire& wire, Bytes address = addressBytes(kAddressA)) {
    wire.clock = &loop.clock();
    return IPStack::make(std::move(address),
                         {.executor = loop.executor(),
                          .uptimeClock = loop.clock(),
                          .sendPacket = [w = &wire](Bytes packet) { return carry(w, std::move(packet)); }});
}

// The phase keeps its default, established, so no handshake is needed. The id is left to
// insertConnection. The values 1000 and 2000 come back as the sequence and acknowledgement numbers
// of a reset.
IPStack::TCPState connectionTo(const TunnelAddress& peer, std::uint16_t localPort, std::uint16_t remotePort) {
    IPStack::TCPState state;
    state.key = {peer, localPort, remotePort};
    state.sendNext = 1000;
    state.receiveNext = 2000;
    return state;
}

// Ids come from a per-thread batch: across several refills and from another
// thread at the same time, none repeats.
TEST(IPStackCore, SocketIDsNeverRepeatAcrossBatchesOrThreads) {
    constexpr int kEach = 1000;
    std::vector<SocketID> other;
    // Draws beside the main thread's own loop; the vector it fills is read only after the join.
    std::thread drawing([&other] {
        for (int i = 0; i < kEach; ++i) other.push_back(SocketID::random());
    });
    std::vector<SocketID> here;
    for (int i = 0; i < kEach; ++i) here.push_back(SocketID::random());
    drawing.join();
    std::unordered_set<SocketID> seen(here.begin(), here.end());
    seen.insert(other.begin(), other.end());
    // The set reaches 2,000 entries only if no id repeats within one thread or between the two.
    EXPECT_EQ(seen.size(), 2u * kEach);
}

// allocatePort reserves nothing, so with no sockets open consecutive calls walk through the whole
// range one port at a time.
TEST(IPStackCore, EphemeralPortsCountUpAndWrap) {
    TestLoop loop;
    Wire wire;
    auto stack = makeStack(loop, wire);
    std::set<std::uint16_t> seen;
    std::uint16_t previous = stack->allocatePort(true);
    EXPECT_GE(previous, 49152);
    seen.insert(previous);
    int wraps = 0;
    // Starts at 1 because the first port is already drawn; the remaining 16,383 calls complete
    // exactly one cycle. From 60000, for example, 5,536 ports lead up to 65535 and the other
    // 10,848 run from 49152 to 59999.
    for (int i = 1; i < IPStack::kEphemeralPorts; ++i) {
        const std::uint16_t port = stack->allocatePort(true);
        ASSERT_GE(port, 49152);
        if (port < previous) {
            ++wraps;
            EXPECT_EQ(previous, 65535);
            EXPECT_EQ(port, 49152);
        } else {
            EXPECT_EQ(port, previous + 1);
        }
        seen.insert(port);
        previous = port;
    }
    // A random start of 49152 ends the cycle at 65535 without any wrap, so zero is as valid as
    // one.
    EXPECT_LE(wraps, 1);
    EXPECT_EQ(seen.size(), 16384u);

    // Every UDP port taken: a UDP bind to 0 fails; TCP has its own ports.
    for (std::uint32_t port = 49152; port <= 65535; ++port) stack->bindUDP(static_cast<std::uint16_t>(port));
    // Port 0 asks for an ephemeral port, and the search gives up after one full cycle of 16,384
    // taken candidates.
    EXPECT_EQ(tunnelCode([&] { stack->bindUDP(0); }), TunnelCode::addressInUse);
    const std::uint16_t tcp = stack->allocatePort(false);
    EXPECT_GE(tcp, 49152);

    // A TCP candidate is skipped for a listener and for a connection's local port.
    const auto next = [](std::uint16_t p) { return p == 65535 ? std::uint16_t{49152} : std::uint16_t(p + 1); };
    // With tcp at 50000, the listener takes 50001 and the connection 50002, so the next call has
    // to pass both and return 50003. The helper next repeats the wrap-around, so this holds at the
    // top of the range too.
    stack->listen(next(tcp));
    stack->insertConnection(connectionTo(kAddressB, next(next(tcp)), 80));
    EXPECT_EQ(stack->allocatePort(false), next(next(next(tcp))));
    stack->close();
}

// Where an input breaks several rules at once, the expected code shows which check comes first:
// closed, then the addresses, then the port.
TEST(IPStackCore, EndpointValidationOrder) {
    TestLoop loop;
    Wire wire;
    auto stack = makeStack(loop, wire);
    EXPECT_NO_THROW(stack->validateEndpoint(addressBytes(kAddressB), 1));
    EXPECT_EQ(tunnelCode([&] { stack->validateEndpoint(Bytes(15, 1), 1); }), TunnelCode::invalidAddress);
    EXPECT_EQ(tunnelCode([&] { stack->validateEndpoint(addressBytes(kAddressB), 0); }), TunnelCode::invalidPort);
    Wire otherWire;
    auto malformed = makeStack(loop, otherWire, Bytes(4, 1));
    // Both the stack's own 4-byte address and port 0 are wrong here; the address is reported.
    EXPECT_EQ(tunnelCode([&] { malformed->validateEndpoint(addressBytes(kAddressB), 0); }), TunnelCode::invalidAddress);
    // Port 0 is no error for a bind, so the only thing left to refuse is the stack's own address.
    EXPECT_EQ(tunnelCode([&] { malformed->bindUDP(0); }), TunnelCode::invalidAddress);
    EXPECT_EQ(tunnelCode([&] { stack->bindUDP(0, 0.0); }), TunnelCode::invalidTimeout);
    // NaN is not finite, so it is refused like the zero above.
    EXPECT_EQ(tunnelCode([&] { stack->bindUDP(0, std::nan("")); }), TunnelCode::invalidTimeout);
    stack->close();
    // Address and port are both bad as well, yet a closed stack answers closed before it looks at
    // either.
    EXPECT_EQ(tunnelCode([&] { stack->validateEndpoint(Bytes(3, 1), 0); }), TunnelCode::closed);
    EXPECT_EQ(tunnelCode([&] { stack->listen(80); }), TunnelCode::closed);
    EXPECT_EQ(tunnelCode([&] { stack->bindUDP(80); }), TunnelCode::closed);
}

TEST(IPStackCore, OutputQueueIsBoundedAndDrainsInOrder) {
    TestLoop loop;
    Wire wire;
    wire.pause = 1ms;  // the sender stalls until time moves
    auto stack = makeStack(loop, wire);
    // The bound is inclusive, so this makes 1,025 packets. Each carries its index as two bytes,
    // high byte first: 1,024 becomes 04 00. The loop does not run meanwhile, so nothing leaves the
    // queue and the last packet finds it full.
    for (int i = 0; i <= 1024; ++i) stack->enqueueOutput(Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
    EXPECT_EQ(stack->queuedOutput(), 1024u) << "the 1,025th packet is dropped";
    // The output task pops packet 0 and then sleeps in carry. The clock stands still, so it gets
    // no further.
    loop.runUntilIdle();
    EXPECT_EQ(stack->queuedOutput(), 1023u) << "one task took the first packet";
    // The packet in flight no longer counts towards the limit, so there is room for exactly this
    // one.
    stack->enqueueOutput(Bytes{0xAA, 0xAA});
    // One packet leaves per millisecond, because each pause starts only after the previous send
    // ended. 1,025 sends are due: the one in flight and 1,024 queued.
    for (int i = 0; i < 1100; ++i) loop.advance(1ms);
    ASSERT_EQ(wire.sent.size(), 1025u);
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(wire.sent[static_cast<std::size_t>(i)], (Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
    }
    // It stands at index 1,024, the place the dropped packet would have had.
    EXPECT_EQ(wire.sent.back(), (Bytes{0xAA, 0xAA}));

    Wire failing;
    // carry now throws for each packet; sendWaiting catches that and takes the next one from the
    // queue.
    failing.failing = true;
    auto other = makeStack(loop, failing);
    for (int i = 0; i < 5; ++i) other->enqueueOutput(Bytes(40, static_cast<std::uint8_t>(i)));
    loop.runUntilIdle();
    EXPECT_EQ(failing.sent.size(), 5u) << "failures do not stop the task";
    EXPECT_EQ(other->queuedOutput(), 0u);
    // This works only because the task cleared outputRunning_ when it found the queue empty;
    // otherwise enqueueOutput would take it for still running and the packet would stay queued.
    other->enqueueOutput(Bytes(40, 9));
    loop.runUntilIdle();
    EXPECT_EQ(failing.sent.size(), 6u) << "a new task starts for a later packet";
}

// Checks that drainOutput posts its next step instead of emptying the queue in one go, by letting
// a second job compete for the strand.
TEST(IPStackCore, InPlaceSendsGiveTheStrandBackBetweenSteps) {
    TestLoop loop;
    Wire wire;
    std::vector<Bytes> taken;
    auto stack = IPStack::make(addressBytes(kAddressA),
                               {.executor = loop.executor(),
                                .uptimeClock = loop.clock(),
                                .sendPacket = [w = &wire](Bytes packet) { return carry(w, std::move(packet)); },
                                .sendPacketInPlace = [&taken](Bytes& packet) {
                                    // Moving the packet out is what taking it means; true tells
                                    // drainOutput to go on to the next one.
                                    taken.push_back(std::move(packet));
                                    return true;
                                }});
    constexpr std::size_t step = IPStack::kInPlaceSendsPerStep;
    // With 16 packets per step this is 35, so the steps take 16, 16 and 3, and the last one ends
    // on an empty queue rather than on its limit.
    const std::size_t total = 2 * step + 3;
    for (std::size_t i = 0; i < total; ++i) stack->enqueueOutput(Bytes(40, static_cast<std::uint8_t>(i)));
    // Other work on the strand, queued behind the output task: each time it
    // runs it notes how far the queue got, and comes back until it is empty.
    std::vector<std::size_t> seen;
    // Captures by reference, also itself, which is fine because the loop runs to idle before these
    // locals go away. It stops posting itself at 35 packets; without that end runUntilIdle would
    // never return.
    std::function<void()> other = [&] {
        seen.push_back(taken.size());
        if (taken.size() < total) asio::post(stack->strand(), other);
    };
    asio::post(stack->strand(), other);
    loop.runUntilIdle();
    // The two jobs alternate: a step takes 16, the job notes 16, the next step brings it to 32,
    // then to 35. A queue drained in a single step would show 35 alone.
    EXPECT_EQ(seen, (std::vector<std::size_t>{step, 2 * step, total}));
    ASSERT_EQ(taken.size(), total);
    for (std::size_t i = 0; i < total; ++i) EXPECT_EQ(taken[i], Bytes(40, static_cast<std::uint8_t>(i)));
    EXPECT_TRUE(wire.sent.empty()) << "every packet was taken in place";
    EXPECT_EQ(stack->queuedOutput(), 0u);
    stack->close();
}

TEST(IPStackCore, PacketsKeepTheirOrderAcrossInPlaceAndWaitingSends) {
    TestLoop loop;
    Wire wire;
    // This stack is not built by makeStack, so the wire needs its clock here for the pause to
    // work.
    wire.clock = &loop.clock();
    wire.pause = 1ms;
    // Every third packet the in-place sender leaves to the suspending one;
    // both record into the same list, so it shows the order on the wire.
    auto stack = IPStack::make(addressBytes(kAddressA),
                               {.executor = loop.executor(),
                                .uptimeClock = loop.clock(),
                                .sendPacket = [w = &wire](Bytes packet) { return carry(w, std::move(packet)); },
                                .sendPacketInPlace = [w = &wire](Bytes& packet) {
                                    // The packet is declined before anything is moved from it,
                                    // since sendWaiting goes on to send the same bytes.
                                    if (packet[0] % 3 == 0) return false;
                                    w->sent.push_back(std::move(packet));
                                    return true;
                                }});
    std::vector<Bytes> expected;
    const auto enqueue = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            expected.push_back(Bytes{static_cast<std::uint8_t>(i)});
            stack->enqueueOutput(expected.back());
        }
    };
    enqueue(0, 40);
    // Packet 0 is declined and waits in carry for the clock. Packets 1 and 2 could go in place at
    // once but must not overtake it.
    loop.runUntilIdle();
    // Packet 0 goes out, and sendWaiting then finds packet 1 taken in place and returns to
    // drainOutput. That takes packet 2 and starts a new waiting send for packet 3, which is the
    // one under way below.
    loop.advance(1ms);
    enqueue(40, 60);  // while a waiting send is under way
    // Of the numbers 0 to 59, 20 are multiples of 3 and each costs a millisecond; one is done, so
    // 40 steps are ample.
    for (int i = 0; i < 40; ++i) loop.advance(1ms);
    EXPECT_EQ(wire.sent, expected);
    EXPECT_EQ(stack->queuedOutput(), 0u);
    // Packet 60 waits and 61 goes in place behind it, so the restarted task passes through both
    // paths again.
    enqueue(60, 62);  // a new task after the queue ran empty
    for (int i = 0; i < 5; ++i) loop.advance(1ms);
    EXPECT_EQ(wire.sent, expected);
    stack->close();
}

// Aborts one connection more than the memory holds, so exactly the oldest entry falls out.
TEST(IPStackCore, TerminalErrorsRememberTheLast1024) {
    TestLoop loop;
    Wire wire;
    auto stack = makeStack(loop, wire);
    std::vector<SocketID> ids;
    for (int i = 0; i < 1025; ++i) {
        // The local port alone makes each flow distinct, from 1000 to 2024.
        ids.push_back(stack->insertConnection(connectionTo(kAddressB, static_cast<std::uint16_t>(1000 + i), 80)));
        EXPECT_TRUE(stack->hasConnection(addressBytes(kAddressB), static_cast<std::uint16_t>(1000 + i), 80));
    }
    for (const SocketID& id : ids) stack->abort(id, TunnelCode::connectionReset, false);
    // An id that is no longer remembered reads as closed, which is why the aborts use a different
    // code.
    EXPECT_EQ(stack->terminalError(ids.front()), TunnelCode::closed) << "forgotten";
    EXPECT_EQ(stack->terminalError(ids[1]), TunnelCode::connectionReset);
    EXPECT_EQ(stack->terminalError(ids.back()), TunnelCode::connectionReset);
    EXPECT_FALSE(stack->hasConnection(addressBytes(kAddressB), 1000, 80));
    loop.runUntilIdle();
    EXPECT_TRUE(wire.sent.empty()) << "no resets were asked for";

    // UDP sockets share the memory.
    const FernhopUDPSocket socket = stack->bindUDP(5000);
    stack->closeUDP(socket.id(), TunnelCode::timedOut);
    EXPECT_EQ(stack->terminalError(socket.id()), TunnelCode::timedOut);
    // After the first eviction ids[1] was the oldest entry, so the socket's record takes its
    // place.
    EXPECT_EQ(stack->terminalError(ids[1]), TunnelCode::closed) << "pushed out by the socket";
    EXPECT_FALSE(stack->hasUDPSocket(5000));
    // sendUDP finds no socket for the id and throws the recorded code. The stack must still be
    // open here, since a closed one would answer closed before looking the socket up.
    auto send = spawn(loop.executor(), socket.send(Bytes{1}, addressBytes(kAddressB), 9));
    EXPECT_EQ(tunnelCode([&] { loop.finish(send); }), TunnelCode::timedOut);
}

TEST(IPStackCore, ShutdownAbortsEverythingAndStillSendsResets) {
    TestLoop loop;
    Wire wire;
    auto stack = makeStack(loop, wire);
    const SocketID live = stack->insertConnection(connectionTo(kAddressB, 7000, 50000));
    IPStack::TCPState done = connectionTo(kAddressB, 7000, 50001);
    // End of stream read and own FIN acknowledged means finished both ways, so the shutdown owes
    // this connection no reset.
    done.readEOF = done.finAcknowledged = true;
    const SocketID finished = stack->insertConnection(std::move(done));
    const SocketID waitingID = stack->insertConnection(connectionTo(kAddressC, 7000, 50002));
    // The connection was inserted directly, so its handle is put together by hand from the same
    // addresses, ports and id.
    const FernhopConnection waiting(kAddressA, kAddressC, 7000, 50002, stack, waitingID);
    auto pendingRead = spawn(loop.executor(), waiting.read(100));
    // Established connections on local port 7000 do not stand in the way of a listener there; a
    // second listener does.
    const FernhopListener listener = stack->listen(7000);
    EXPECT_TRUE(stack->hasListener(7000));
    EXPECT_EQ(tunnelCode([&] { stack->listen(7000); }), TunnelCode::addressInUse);
    const FernhopUDPSocket socket = stack->bindUDP(0);
    auto receive = spawn(loop.executor(), socket.receive());
    // Lets the read and the receive reach their waiters, so that close has suspended calls to
    // fail.
    loop.runUntilIdle();

    stack->close();
    // The second call must change nothing; the count of resets below would show any extra output.
    stack->close();
    EXPECT_EQ(tunnelCode([&] { loop.finish(pendingRead); }), TunnelCode::closed);
    EXPECT_FALSE(stack->hasListener(7000));
    EXPECT_FALSE(stack->hasUDPSocket(socket.port()));
    EXPECT_EQ(stack->terminalError(live), TunnelCode::closed);
    EXPECT_EQ(tunnelCode([&] { loop.finish(receive); }), TunnelCode::closed);
    loop.runUntilIdle();
    ASSERT_EQ(wire.sent.size(), 2u) << "resets of the two connections not finished both ways";
    for (const Bytes& reset : wire.sent) {
        // The destination starts at byte 24 of the IPv6 header, so byte 30 is its byte 6: 0xb
        // means B, otherwise C. parseInbound needs the address the packet is meant for.
        const auto inbound = packet::parseInbound(reset, reset[24] == 0xfd && reset[30] == 0xb ? kAddressB : kAddressC);
        ASSERT_TRUE(inbound);
        const auto header = packet::parseTCPHeader(inbound->upperLayer);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->fields.flags, packet::tcp_flag::rst | packet::tcp_flag::ack);
        // These are sendNext and receiveNext as connectionTo set them.
        EXPECT_EQ(header->fields.sequence, 1000u);
        EXPECT_EQ(header->fields.acknowledgement, 2000u);
        EXPECT_EQ(header->fields.window, 0);
        EXPECT_EQ(header->fields.sourcePort, 7000);
    }
    EXPECT_EQ(stack->terminalError(finished), TunnelCode::closed);
    (void)listener;
}

// Traffic for B and C is mixed in the output queue, the connections and the unread datagrams, and
// only B's share may go.
TEST(IPStackCore, PeerTeardownKeepsOtherTraffic) {
    TestLoop loop;
    Wire wire;
    wire.pause = 1ms;
    auto stack = makeStack(loop, wire);
    const FernhopUDPSocket socket = stack->bindUDP(6000);
    // Datagrams from B and C wait unread.
    for (const auto& from : {kAddressB, kAddressC}) {
        // The payload is the sender's byte 6. B's datagram arrives first and so stands at the
        // front of the socket's queue.
        stack->receive(packet::makeUDPPacket(from, kAddressA, 1234, 6000, Bytes{from[6]}));
    }
    stack->enqueueOutput(Bytes(40, 0x01));  // taken by the output task at once
    // The task now sleeps with that packet, so everything enqueued from here on stays in the queue
    // for the teardown to sort.
    loop.runUntilIdle();
    const Bytes toB = packet::makeUDPPacket(kAddressA, kAddressB, 1, 2, Bytes{0xB});
    const Bytes toC = packet::makeUDPPacket(kAddressA, kAddressC, 1, 2, Bytes{0xC});
    // One byte short of an IPv6 header, so it holds no full destination to compare and has to be
    // kept.
    const Bytes shortPacket(39, 0xfd);
    // B's packet is queued at both ends, so the purge has to search the whole queue and not just
    // its front.
    for (const Bytes* p : {&toB, &toC, &shortPacket, &toB}) stack->enqueueOutput(*p);
    stack->insertConnection(connectionTo(kAddressB, 7000, 40000));
    const SocketID toCConnection = stack->insertConnection(connectionTo(kAddressC, 7000, 40001));

    // The purge runs before the aborts. In the opposite order B's reset, itself addressed to B,
    // would be purged too.
    stack->closeConnections(addressBytes(kAddressB));
    EXPECT_FALSE(stack->hasConnection(addressBytes(kAddressB), 7000, 40000));
    EXPECT_TRUE(stack->hasConnection(addressBytes(kAddressC), 7000, 40001));
    EXPECT_EQ(stack->queuedOutput(), 3u) << "to C, the short packet and B's reset";
    for (int i = 0; i < 10; ++i) loop.advance(1ms);
    // The packet already in flight plus the three that were left in the queue.
    ASSERT_EQ(wire.sent.size(), 4u);
    EXPECT_EQ(wire.sent[1], toC);
    EXPECT_EQ(wire.sent[2], shortPacket);
    // The flags are byte 13 of the TCP header, which follows the 40 bytes of the IPv6 header.
    EXPECT_EQ(wire.sent[3][13 + 40], packet::tcp_flag::rst | packet::tcp_flag::ack) << "the reset comes last";

    auto first = spawn(loop.executor(), socket.receive());
    EXPECT_EQ(loop.finish(first).peer, addressBytes(kAddressC)) << "B's datagram was dropped";
    stack->abort(toCConnection, TunnelCode::closed);
    stack->close();
}

TEST(IPStackCore, TimerTicksEvery100msUntilCloseOrDisposal) {
    TestLoop loop;
    Wire wire;
    auto stack = makeStack(loop, wire);
    loop.advance(1s);
    EXPECT_EQ(stack->ticks(), 0u) << "no timer before the first socket";
    // The first socket starts the timer, so ticks are counted from here. The idle limit falls
    // between the second tick at 200 ms and the third at 300 ms.
    const FernhopUDPSocket idle = stack->bindUDP(0, 0.25);
    const FernhopUDPSocket keeper = stack->bindUDP(0);
    loop.advance(99ms);
    EXPECT_EQ(stack->ticks(), 0u);
    loop.advance(1ms);
    EXPECT_EQ(stack->ticks(), 1u);
    loop.advance(200ms);
    EXPECT_EQ(stack->ticks(), 3u);
    // At the second tick the socket had been idle for 0.2 s, which is too short; the third tick at
    // 0.3 s closes it.
    EXPECT_FALSE(stack->hasUDPSocket(idle.port())) << "idle sweep after 0.25 s";
    EXPECT_EQ(stack->terminalError(idle.id()), TunnelCode::timedOut);
    stack->closeUDP(keeper.id(), TunnelCode::closed);
    loop.advance(1s);
    // One second adds ten ticks to the three before.
    EXPECT_EQ(stack->ticks(), 13u) << "ticks go on with nothing to serve";
    // The timer's sleep is cancelled as its ordinary end: no exception for it.
    auto raised = platform::testing::raisedExceptions();
    stack->close();
    loop.advance(1s);
    EXPECT_EQ(stack->ticks(), 13u);
    EXPECT_EQ(loop.clock().sleeperCount(), 0u) << "close cancelled the timer";
    EXPECT_EQ(platform::testing::raisedExceptions() - raised, 0u) << "close";

    Wire otherWire;
    auto disposed = makeStack(loop, otherWire);
    // The returned handle holds the stack strongly but is a temporary that dies with this
    // statement, so disposed remains the only owner.
    disposed->bindUDP(0);
    std::weak_ptr<IPStack> weak = disposed;
    raised = platform::testing::raisedExceptions();
    // runTimer locks its weak pointer only for the length of a tick, so this drops the last strong
    // reference and runs the destructor at once.
    disposed.reset();
    EXPECT_TRUE(weak.expired()) << "the timer holds the stack weakly";
    loop.advance(1s);
    EXPECT_EQ(loop.clock().sleeperCount(), 0u) << "disposal cancelled the timer";
    EXPECT_EQ(platform::testing::raisedExceptions() - raised, 0u) << "disposal";
}

TEST(IPStackCore, UDPBetweenTwoStacksThroughReceive) {
    TestLoop loop;
    Wire wireA;
    Wire wireB;
    auto a = makeStack(loop, wireA, addressBytes(kAddressA));
    auto b = makeStack(loop, wireB, addressBytes(kAddressB));
    // Each wire hands what its stack sends to the other stack, so a datagram passes through
    // makeUDPPacket, the sender and receive as it would between two hosts.
    wireA.deliverTo = b;
    wireB.deliverTo = a;
    const FernhopUDPSocket atA = a->bindUDP(0);
    const FernhopUDPSocket atB = b->bindUDP(53);

    auto waiting = spawn(loop.executor(), atB.receive());
    auto send = spawn(loop.executor(), atA.send(Bytes{'p', 'i', 'n', 'g'}, addressBytes(kAddressB), 53));
    // Ends when A's sender took the packet. Delivery to B is a separate job on B's strand, which
    // runs while the next line waits.
    loop.finish(send);
    const FernhopDatagram got = loop.finish(waiting);
    EXPECT_EQ(got, (FernhopDatagram{Bytes{'p', 'i', 'n', 'g'}, addressBytes(kAddressA), atA.port()}));
    EXPECT_FALSE((got == FernhopDatagram{got.data, addressBytes(kAddressC), got.port})) << "peers differ";

    const struct {
        const char* name;
        Bytes data;
        Bytes peer;
        std::uint16_t port;
        TunnelCode code;
    } refused[] = {
        {"peer of 15 bytes", Bytes{1}, Bytes(15, 1), 53, TunnelCode::invalidAddress},
        {"port 0", Bytes{1}, addressBytes(kAddressB), 0, TunnelCode::invalidPort},
        {"1,233 bytes", Bytes(1233, 1), addressBytes(kAddressB), 53, TunnelCode::datagramTooLarge},
    };
    // Each row breaks a single rule, and sendUDP throws before it builds a packet, so nothing of
    // these reaches B.
    for (const auto& row : refused) {
        auto task = spawn(loop.executor(), atA.send(row.data, row.peer, row.port));
        EXPECT_EQ(tunnelCode([&] { loop.finish(task); }), row.code) << row.name;
    }
    auto big = spawn(loop.executor(), atA.send(Bytes(1232, 7), addressBytes(kAddressB), 53));
    loop.finish(big);
    // 40 bytes of IPv6 header, 8 of UDP header and 1,232 of data make 1,280, the smallest MTU that
    // IPv6 allows.
    EXPECT_EQ(wireA.sent.back().size(), 1280u);
    // Also empties B's queue, so that the later receive can only be served by one of the packets
    // meant to be dropped.
    EXPECT_EQ(loop.finish(spawn(loop.executor(), atB.receive())).data.size(), 1232u);

    // Inbound packets that UDP cannot use are dropped without an answer.
    const std::size_t answered = wireB.sent.size();
    Bytes zeroChecksum = packet::makeUDPPacket(kAddressA, kAddressB, 9, 53, Bytes{1});
    // Bytes 46 and 47 are the UDP checksum, at offset 6 behind the 40-byte IPv6 header. Over IPv6
    // a zero checksum is not valid.
    zeroChecksum[46] = zeroChecksum[47] = 0;
    Bytes icmp = a->makePacket(addressBytes(kAddressB), 58, Bytes{128, 0, 0, 0, 0, 0, 0, 0});
    // (A TCP segment to a port without a listener gets a reset: tcp_test.cpp.)
    for (const Bytes& p : {zeroChecksum, packet::makeUDPPacket(kAddressA, kAddressB, 9, 54, Bytes{1}), icmp}) {
        b->receive(p);
    }
    loop.runUntilIdle();
    EXPECT_EQ(wireB.sent.size(), answered);
    auto none = spawn(loop.executor(), atB.receive());
    loop.runUntilIdle();
    // Still waiting, so none of the three packets was queued for the socket.
    EXPECT_FALSE(none.isFinished());
    none.cancel();
    EXPECT_THROW(loop.finish(none), platform::async::TaskCancelled);
    // The cancellation posts cancelUDPReceive to the strand; this run lets it remove the waiter,
    // so that the next receive starts with no stale entry ahead of it.
    loop.runUntilIdle();

    auto afterClose = spawn(loop.executor(), atB.receive());
    loop.runUntilIdle();
    loop.finish(spawn(loop.executor(), atB.close()));
    EXPECT_EQ(tunnelCode([&] { loop.finish(afterClose); }), TunnelCode::closed);
    // Closing a socket that is already gone must end normally.
    loop.finish(spawn(loop.executor(), atB.close()));
    a->close();
    b->close();
}

// A handle is only a way to reach the stack's entry: destroying it leaves the connection alone,
// and an operation on an ended id finds nothing to act on.
TEST(SocketHandles, AbortAndReleaseTouchOnlyWhatTheStackHolds) {
    TestLoop loop;
    Wire wire;
    auto stack = makeStack(loop, wire);
    const SocketID id = stack->insertConnection(connectionTo(kAddressB, 7000, 1234));
    {
        FernhopConnection dropped(kAddressA, kAddressB, 7000, 1234, stack, id);
    }
    EXPECT_TRUE(stack->hasConnection(addressBytes(kAddressB), 7000, 1234)) << "releasing a handle closes nothing";
    FernhopConnection handle(kAddressA, kAddressB, 7000, 1234, stack, id);
    loop.finish(spawn(loop.executor(), handle.abort()));
    EXPECT_FALSE(stack->hasConnection(addressBytes(kAddressB), 7000, 1234));
    loop.runUntilIdle();
    EXPECT_EQ(wire.sent.size(), 1u) << "one reset";
    // The first abort removed the connection, so its id names nothing live and no second reset is
    // queued.
    loop.finish(spawn(loop.executor(), handle.abort()));
    loop.runUntilIdle();
    EXPECT_EQ(wire.sent.size(), 1u) << "a second abort does nothing";

    const FernhopListener listener = stack->listen(7000);
    EXPECT_EQ(listener.port(), 7000);
    EXPECT_EQ(listener.localAddress(), addressBytes(kAddressA));
    loop.finish(spawn(loop.executor(), listener.close()));
    EXPECT_FALSE(stack->hasListener(7000));
    // Closing the listener has to clear its entry in listenPorts_ as well, or this bind would fail
    // with addressInUse.
    EXPECT_NO_THROW(stack->listen(7000)) << "the port is free again";
    stack->close();
}

}  // namespace
}  // namespace velthor::fernhop
