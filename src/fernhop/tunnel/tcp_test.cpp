// The stack's TCP against a peer played by the test: every segment the peer
// sends is built here and handed to receive(), every segment the stack sends
// is read back from its packet sender. Time is a TestLoop's manual clock, so
// retransmissions and probes happen at exact times.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "fernhop/test_util.hpp"
#include "fernhop/tunnel/tunnel_test_support.hpp"
#include "fernhop/tunnel/ip_stack.hpp"
#include "fernhop/tunnel/packet.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::fernhop {
namespace {

using namespace std::chrono_literals;
using platform::async::spawn;
using platform::async::Task;
using platform::async::TestLoop;
using testing::addressBytes;
using testing::codeOf;
using testing::TunnelCode;
using testing::tunnelCode;
namespace flag = packet::tcp_flag;

using testing::kOwn;
using testing::kPeer;
constexpr std::uint16_t kPort = 7000;
constexpr std::uint16_t kPeerPort = 40000;

// One segment the stack sent, as the peer reads it.
struct Seen {
    packet::TCPSegmentFields fields;
    std::size_t headerLength = 0;
    Bytes payload;
    int mss = 0;
    double at = 0;  // seconds since the harness started
};

struct Harness {
    TestLoop loop;
    std::vector<Bytes> sent;
    std::shared_ptr<IPStack> stack;
    platform::async::Clock::TimePoint start = loop.clock().now();

    Harness() {
        stack = IPStack::make(Bytes(kOwn.begin(), kOwn.end()),
                              {.executor = loop.executor(),
                               .uptimeClock = loop.clock(),
                               .sendPacket = [this](Bytes p) { return testing::recordPacket(&sent, std::move(p)); }});
    }
    ~Harness() {
        stack->close();
        loop.runUntilIdle();
    }
    double now() { return std::chrono::duration<double>(loop.clock().now() - start).count(); }

    void inject(packet::TCPSegmentFields fields, const Bytes& payload = {}) {
        stack->receive(packet::makeTCPPacket(kPeer, kOwn, fields, payload));
        loop.runUntilIdle();
    }
    // Everything sent since the last call.
    std::vector<Seen> take() {
        loop.runUntilIdle();
        std::vector<Seen> out;
        for (const Bytes& p : sent) {
            const auto inbound = packet::parseInbound(p, kPeer);
            EXPECT_TRUE(inbound) << "a packet that the peer would drop";
            if (!inbound) continue;
            const auto header = packet::parseTCPHeader(inbound->upperLayer);
            EXPECT_TRUE(header);
            if (!header) continue;
            out.push_back({header->fields, header->headerLength, Bytes(header->payload.begin(), header->payload.end()),
                           packet::parseMSSOption(inbound->upperLayer, header->headerLength), now()});
        }
        sent.clear();
        return out;
    }
    Seen one() {
        auto all = take();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Seen{} : all.front();
    }
    void advance(std::chrono::milliseconds by) { loop.advance(by); }

};

// A harness listening on kPort.
struct Server : Harness {
    FernhopListener listener = stack->listen(kPort);

    // A passive open from the peer (its ISN 1000) announcing window: the
    // accepted handle and the stack's ISN.
    struct Open {
        FernhopConnection connection;
        std::uint32_t isn;
    };
    Open open(std::uint16_t window = 65535) {
        inject({kPeerPort, kPort, 1000, 0, flag::syn, 65535});
        const Seen synAck = one();
        inject({kPeerPort, kPort, 1001, synAck.fields.sequence + 1, flag::ack, window});
        auto accepted = spawn(loop.executor(), listener.accept());
        return {loop.finish(accepted), synAck.fields.sequence};
    }
};

// A sequence number near the top of the 32-bit space.
constexpr std::uint32_t below2To32(std::uint32_t distance) {
    return static_cast<std::uint32_t>(0x100000000ULL - distance);
}

TEST(TCPSegments, SequenceNumbersWrapPast2To32InBothDirections) {
    Harness h;
    IPStack::TCPState state;
    state.key = {kPeer, kPort, kPeerPort};
    state.phase = IPStack::Phase::established;
    state.sendUnacknowledged = state.sendNext = below2To32(1024);
    state.receiveNext = below2To32(512);
    state.windowSequence = state.receiveNext - 1;
    state.windowAck = state.sendNext;
    state.lastActivity = h.loop.clock().now();
    const SocketID id = h.stack->insertConnection(std::move(state));
    h.stack->startTimer();
    const FernhopConnection connection(kOwn, kPeer, kPort, kPeerPort, h.stack, id);

    // Ours: 3,000 bytes leave in three segments, the second one past the wrap.
    auto writing = spawn(h.loop.executor(), connection.write(Bytes(3000, 0x42)));
    const auto segments = h.take();
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].fields.sequence, below2To32(1024));
    EXPECT_EQ(segments[1].fields.sequence, 196u);
    EXPECT_EQ(segments[2].fields.sequence, 1416u);
    EXPECT_EQ(segments[2].payload.size(), 560u);
    // An acknowledgement past the wrap that covers part of the second segment
    // trims it; its retransmission carries the rest from the acknowledged
    // number on.
    h.inject({kPeerPort, kPort, below2To32(512), 296, flag::ack, 65535});
    EXPECT_FALSE(writing.isFinished());
    EXPECT_EQ(h.stack->connection(id)->sendUnacknowledged, 296u);
    h.advance(500ms);
    const Seen resent = h.one();
    EXPECT_EQ(resent.fields.sequence, 296u);
    EXPECT_EQ(resent.payload.size(), 1120u);
    h.inject({kPeerPort, kPort, below2To32(512), 1976, flag::ack, 65535});
    h.loop.finish(writing);
    EXPECT_TRUE(h.stack->connection(id)->segments.empty());

    // Theirs: the piece after the wrap arrives first and waits; the piece
    // across the wrap fills the gap, and the stream reads in order.
    h.inject({kPeerPort, kPort, 88, 1976, flag::ack, 65535}, Bytes(400, 2));
    const Seen gap = h.one();
    EXPECT_EQ(gap.fields.acknowledgement, below2To32(512)) << "the gap is acknowledged again";
    EXPECT_EQ(gap.fields.window, 65535 - 400);
    h.inject({kPeerPort, kPort, below2To32(512), 1976, flag::ack, 65535}, Bytes(600, 1));
    EXPECT_EQ(h.one().fields.acknowledgement, 488u);
    Bytes expected(600, 1);
    expected.insert(expected.end(), 400, 2);
    EXPECT_EQ(h.loop.finish(spawn(h.loop.executor(), connection.read(2000))), expected);
}

// Past each limit a SYN is answered with RST+ACK acknowledging its sequence
// + 1: 128 connections of a listener waiting for accept, 256 live
// connections of a listener (accepted or not), 1,024 connections of the
// stack, where a connect fails with resourceLimit.
TEST(TCPSegments, TheListenerAndStackLimitsRefuseWhatIsBeyondThem) {
    Server s;
    std::uint16_t nextPeerPort = 10000;
    // A SYN from a new peer port: the answer.
    auto syn = [&](std::uint16_t to) {
        s.inject({nextPeerPort++, to, 5000, 0, flag::syn, 65535});
        return s.one();
    };
    auto establish = [&](std::uint16_t to) {
        const std::uint16_t from = nextPeerPort;
        const Seen synAck = syn(to);
        ASSERT_EQ(synAck.fields.flags, flag::syn | flag::ack);
        s.inject({from, to, 5001, synAck.fields.sequence + 1, flag::ack, 65535});
    };
    auto expectRefused = [&](std::uint16_t to, const char* why) {
        const Seen reset = syn(to);
        EXPECT_EQ(reset.fields.flags, flag::rst | flag::ack) << why;
        EXPECT_EQ(reset.fields.acknowledgement, 5001u) << why;
    };
    std::vector<FernhopConnection> accepted;
    auto acceptOne = [&] { accepted.push_back(s.loop.finish(spawn(s.loop.executor(), s.listener.accept()))); };

    for (int i = 0; i < 128; ++i) establish(kPort);
    expectRefused(kPort, "128 wait for accept");
    acceptOne();
    establish(kPort);
    for (int i = 0; i < 128; ++i) acceptOne();
    for (int i = 0; i < 127; ++i) establish(kPort);
    ASSERT_EQ(s.stack->connectionCount(), 256u);
    expectRefused(kPort, "256 live connections of the listener, 127 of them waiting");
    s.loop.finish(spawn(s.loop.executor(), accepted.front().abort()));
    s.take();
    EXPECT_EQ(syn(kPort).fields.flags, flag::syn | flag::ack) << "one gone, one more taken";

    // The stack: 1,024 in all, half-open ones counted.
    for (const std::uint16_t port : {7001, 7002, 7003}) {
        s.stack->listen(port);
        for (int i = 0; i < 256; ++i) ASSERT_EQ(syn(port).fields.flags, flag::syn | flag::ack);
    }
    ASSERT_EQ(s.stack->connectionCount(), 1024u);
    s.stack->listen(7004);
    expectRefused(7004, "1,024 connections in the stack");
    EXPECT_EQ(tunnelCode([&] { s.loop.finish(spawn(s.loop.executor(), s.stack->connect(addressBytes(kPeer), 80))); }),
              TunnelCode::resourceLimit);
    EXPECT_TRUE(s.take().empty()) << "no SYN for a refused connect";
}

// A connection whose peer half-closed and whose application then closed it
// waits for the acknowledgement of its own FIN; a peer that left never sends
// one. Such connections stay in the stack, where they count, but they no
// longer take the listener's places.
TEST(TCPSegments, ConnectionsTheApplicationClosedLeaveTheListenersPlaces) {
    Server s;
    std::uint16_t nextPeerPort = 10000;
    // A SYN from a new peer port: the answer.
    auto syn = [&] {
        s.inject({nextPeerPort++, kPort, 5000, 0, flag::syn, 65535});
        return s.one();
    };
    // One message's connection: established, the peer's FIN, accepted.
    // Whether the listener took it.
    std::vector<FernhopConnection> open;
    auto message = [&] {
        const std::uint16_t from = nextPeerPort;
        const Seen synAck = syn();
        if (synAck.fields.flags != (flag::syn | flag::ack)) return false;
        s.inject({from, kPort, 5001, synAck.fields.sequence + 1, flag::fin | flag::ack, 65535});
        s.take();
        open.push_back(s.loop.finish(spawn(s.loop.executor(), s.listener.accept())));
        return true;
    };
    for (std::size_t i = 0; i < IPStack::kListenerConnectionLimit; ++i) ASSERT_TRUE(message()) << i;
    const Seen refused = syn();
    EXPECT_EQ(refused.fields.flags, flag::rst | flag::ack) << "256 connections the application holds";

    for (const FernhopConnection& connection : open) s.loop.finish(spawn(s.loop.executor(), connection.close()));
    const auto sent = s.take();
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(),
                                                     [](const Seen& seen) { return (seen.fields.flags & flag::fin) != 0; })),
              IPStack::kListenerConnectionLimit)
        << "each close sends its FIN";
    ASSERT_EQ(s.stack->connectionCount(), IPStack::kListenerConnectionLimit) << "unanswered, they linger";
    for (std::size_t i = 0; i < IPStack::kListenerConnectionLimit; ++i) {
        ASSERT_TRUE(message()) << "a place after " << i << " new ones, with 256 closed ones lingering";
    }
    EXPECT_EQ(s.stack->connectionCount(), 2 * IPStack::kListenerConnectionLimit);
    EXPECT_EQ(syn().fields.flags, flag::rst | flag::ack) << "the new ones fill the listener again";
}

// Two stacks back to back on the test loop: each hands its packets to the
// other's receive on the other's strand, in place (the stack's fast road).
// The source ports of the SYNs that a sends are noted.
struct BackToBack {
    TestLoop loop;
    std::shared_ptr<IPStack> a;
    std::shared_ptr<IPStack> b;
    std::vector<std::uint16_t> synPorts;

    BackToBack() {
        a = make(kOwn, &b, true);
        b = make(kPeer, &a, false);
    }
    ~BackToBack() {
        a->close();
        b->close();
        loop.runUntilIdle();
    }
    std::shared_ptr<IPStack> make(const TunnelAddress& address, std::shared_ptr<IPStack>* to, bool noteSYNs) {
        auto handOver = [this, to, noteSYNs](Bytes& packet) {
            if (noteSYNs && packet.size() >= 60 && packet[40 + 13] == flag::syn) {
                synPorts.push_back(static_cast<std::uint16_t>(packet[40] << 8 | packet[41]));
            }
            auto target = *to;
            asio::post(target->strand(), [target, packet = std::move(packet)] { target->receive(packet); });
            return true;
        };
        return IPStack::make(addressBytes(address), {.executor = loop.executor(),
                                                     .uptimeClock = loop.clock(),
                                                     .sendPacket = [](Bytes) -> asio::awaitable<void> { co_return; },
                                                     .sendPacketInPlace = std::move(handOver)});
    }
    template <class T>
    T finish(asio::awaitable<T> operation) {
        return loop.finish(spawn(loop.executor(), std::move(operation)));
    }
};

// More connections than there are ephemeral ports, each opened and reset or
// refused in turn, while three connections hold their ports in the states
// of a connection that is closing: half-closed, closed by the application,
// finished and lingering. Every connect gets a port, a refused one fails
// alone, none of the held ports is handed out, and every other port is.
TEST(TCPStack, ConnectionsOutnumberingTheEphemeralPortsSkipEveryPortAFlowHolds) {
    BackToBack pair;
    const FernhopListener listener = pair.b->listen(kPort);
    auto open = [&] { return pair.finish(pair.a->connect(addressBytes(kPeer), kPort)); };
    auto accept = [&] { return pair.finish(listener.accept()); };
    std::vector<FernhopConnection> held;
    std::vector<FernhopConnection> peers;
    for (int kind = 0; kind < 3; ++kind) {
        held.push_back(open());
        peers.push_back(accept());
        if (kind == 1) {
            pair.finish(held.back().close());
        } else {
            pair.finish(held.back().closeWrite());
        }
        if (kind == 2) pair.finish(peers.back().closeWrite());
    }
    std::set<std::uint16_t> heldPorts;
    for (const FernhopConnection& connection : held) heldPorts.insert(connection.localPort());
    pair.synPorts.clear();

    const int rounds = IPStack::kEphemeralPorts + 100;
    for (int round = 0; round < rounds; ++round) {
        if (round % 8 == 0) {
            pair.a->abort(open().id(), TunnelCode::closed, true);
        } else {
            // No listener on this port: the peer refuses, and only this
            // connect fails.
            EXPECT_EQ(tunnelCode([&] { pair.finish(pair.a->connect(addressBytes(kPeer), kPort + 1)); }),
                      TunnelCode::connectionRefused);
        }
        pair.loop.runUntilIdle();
    }
    ASSERT_EQ(pair.synPorts.size(), static_cast<std::size_t>(rounds)) << "one SYN per connect";
    const std::set<std::uint16_t> used(pair.synPorts.begin(), pair.synPorts.end());
    EXPECT_EQ(used.size(), static_cast<std::size_t>(IPStack::kEphemeralPorts) - heldPorts.size());
    for (const std::uint16_t port : heldPorts) EXPECT_FALSE(used.contains(port)) << port;
    EXPECT_EQ(pair.a->connectionCount(), 3u) << "only the held ones left";
    EXPECT_EQ(pair.b->connectionCount(), 3u);

    // The held connections are untouched: the half-closed one still reads.
    pair.finish(peers[0].write(Bytes{7, 7}));
    EXPECT_EQ(pair.finish(held[0].read(10)), (Bytes{7, 7}));
}

TEST(TCPSegments, RepliesToSegmentsWithoutAConnection) {
    const struct {
        const char* name;
        std::uint8_t flags;
        std::size_t length;
        std::optional<std::uint8_t> replyFlags;  // none: no reply
        std::uint32_t replySequence;
        std::uint32_t replyAck;
    } rows[] = {
        {"ACK: RST from its acknowledgement", flag::ack, 0, flag::rst, 777, 0},
        {"FIN: RST+ACK past the FIN", flag::fin, 0, flag::rst | flag::ack, 0, 501},
        {"FIN with 10 bytes", flag::fin | flag::psh, 10, flag::rst | flag::ack, 0, 511},
        {"SYN to a port without listener", flag::syn, 0, flag::rst | flag::ack, 0, 501},
        {"SYN+ACK", flag::syn | flag::ack, 0, flag::rst, 777, 0},
        {"data without ACK", flag::psh, 5, flag::rst | flag::ack, 0, 505},
        {"data with ACK", flag::psh | flag::ack, 5, flag::rst, 777, 0},
        {"RST: never answered", flag::rst, 0, std::nullopt, 0, 0},
        {"RST+ACK: never answered", flag::rst | flag::ack, 0, std::nullopt, 0, 0},
    };
    for (const auto& row : rows) {
        Harness h;
        h.inject({kPeerPort, 9000, 500, 777, row.flags, 1000}, Bytes(row.length, 0x55));
        const auto replies = h.take();
        if (!row.replyFlags) {
            EXPECT_TRUE(replies.empty()) << row.name;
            continue;
        }
        ASSERT_EQ(replies.size(), 1u) << row.name;
        const Seen& reply = replies.front();
        EXPECT_EQ(reply.fields.flags, *row.replyFlags) << row.name;
        EXPECT_EQ(reply.fields.sequence, row.replySequence) << row.name;
        EXPECT_EQ(reply.fields.acknowledgement, row.replyAck) << row.name;
        EXPECT_EQ(reply.fields.sourcePort, 9000) << row.name;
        EXPECT_EQ(reply.fields.destinationPort, kPeerPort) << row.name;
        EXPECT_EQ(reply.fields.window, 0) << row.name;
        EXPECT_TRUE(reply.payload.empty()) << row.name;
    }

    // The engine's refusal of forwarded traffic: the same reset, and nothing
    // for a segment whose checksum fails or whose peer is multicast.
    Harness h;
    const Bytes good = packet::makeTCPPacket(kPeer, kOwn, {kPeerPort, 22, 9, 0, flag::syn, 100}, {});
    const ByteView segment = ByteView(good).subspan(40);
    h.stack->refuseSegment(ByteView(kPeer), segment);
    EXPECT_EQ(h.one().fields.acknowledgement, 10u);
    Bytes broken(segment.begin(), segment.end());
    broken[16] ^= 1;
    h.stack->refuseSegment(ByteView(kPeer), broken);
    TunnelAddress multicast = kPeer;
    multicast[0] = 0xFF;
    h.stack->refuseSegment(ByteView(multicast), segment);
    EXPECT_TRUE(h.take().empty());
}

TEST(TCPSegments, PassiveOpenAnnouncesMSSAndTakesThePeers) {
    const struct {
        const char* name;
        std::optional<std::uint16_t> announced;
        int mss;
    } rows[] = {
        {"no option", std::nullopt, 1220}, {"0 gives 1", 0, 1}, {"536", 536, 536}, {"9000 bounded", 9000, 1220}};
    for (const auto& row : rows) {
        Server s;
        Bytes syn = packet::makeTCPPacket(kPeer, kOwn, {kPeerPort, kPort, 1000, 0, flag::syn, 65535}, {});
        if (row.announced) {
            // Rebuild the SYN with the peer's own MSS value.
            syn[40 + 22] = static_cast<std::uint8_t>(*row.announced >> 8);
            syn[40 + 23] = static_cast<std::uint8_t>(*row.announced);
        } else {
            syn = packet::makeTCPPacket(kPeer, kOwn, {kPeerPort, kPort, 1000, 0, flag::syn | flag::ack, 65535}, {});
            syn[40 + 13] = flag::syn;
            syn[40 + 12] = 0x50;  // 20-byte header: the option bytes become payload
            syn.resize(60);
            syn[5] = 20;
        }
        syn[40 + 16] = syn[40 + 17] = 0;
        const std::uint16_t sum = packet::transportChecksum(kPeer, kOwn, 6, ByteView(syn).subspan(40));
        packet::putUInt16(syn, 40 + 16, sum);
        s.stack->receive(syn);
        const Seen synAck = s.one();
        EXPECT_EQ(synAck.fields.flags, flag::syn | flag::ack) << row.name;
        EXPECT_EQ(synAck.fields.acknowledgement, 1001u) << row.name;
        EXPECT_EQ(synAck.headerLength, 24u) << row.name;
        EXPECT_EQ(synAck.mss, 1220) << row.name;
        s.inject({kPeerPort, kPort, 1001, synAck.fields.sequence + 1, flag::ack, 65535});
        auto accepted = spawn(s.loop.executor(), s.listener.accept());
        const FernhopConnection connection = s.loop.finish(accepted);
        const auto* state = s.stack->connection(connection.id());
        ASSERT_TRUE(state) << row.name;
        EXPECT_EQ(state->mss, row.mss) << row.name;
        EXPECT_EQ(state->congestionWindow, 4881) << row.name << ": the SYN's acknowledgement counts one byte";
        EXPECT_EQ(connection.remotePort(), kPeerPort);
    }
}

TEST(TCPSegments, ActiveOpenRefusedOrRetransmittedUntilTimedOut) {
    // RST+ACK acknowledging the SYN refuses; a RST without ACK is ignored.
    {
        Harness h;
        auto connecting = spawn(h.loop.executor(), h.stack->connect(Bytes(kPeer.begin(), kPeer.end()), 80));
        const Seen syn = h.one();
        EXPECT_EQ(syn.fields.flags, flag::syn);
        EXPECT_EQ(syn.headerLength, 24u);
        h.inject({80, syn.fields.sourcePort, 0, 0, flag::rst, 0});
        h.inject({80, syn.fields.sourcePort, 0, syn.fields.sequence + 7, flag::rst | flag::ack, 0});
        EXPECT_FALSE(connecting.isFinished());
        h.inject({80, syn.fields.sourcePort, 0, syn.fields.sequence + 1, flag::rst | flag::ack, 0});
        EXPECT_EQ(tunnelCode([&] { h.loop.finish(connecting); }), TunnelCode::connectionRefused);
        EXPECT_TRUE(h.take().empty()) << "no reset of our own";
    }
    // A cancelled connect aborts its half-open connection with a reset.
    {
        Harness h;
        auto connecting = spawn(h.loop.executor(), h.stack->connect(Bytes(kPeer.begin(), kPeer.end()), 80));
        const Seen syn = h.one();
        connecting.cancel();
        EXPECT_THROW(h.loop.finish(connecting), platform::async::TaskCancelled);
        const Seen reset = h.one();
        EXPECT_EQ(reset.fields.flags, flag::rst | flag::ack);
        EXPECT_EQ(reset.fields.sequence, syn.fields.sequence + 1);
        EXPECT_EQ(h.stack->connectionCount(), 0u);
    }
    // Nobody answers: the SYN again at 0.5, 1.5, 3.5, 7.5, 15.5, 23.5, 31.5
    // and 39.5 s, then timedOut at 47.5 s.
    Harness h;
    auto connecting = spawn(h.loop.executor(), h.stack->connect(Bytes(kPeer.begin(), kPeer.end()), 80));
    EXPECT_EQ(h.one().at, 0.0) << "the first SYN";
    std::vector<double> times;
    std::optional<TunnelCode> failure;
    while (h.now() < 60 && !failure) {
        h.advance(100ms);
        for (const Seen& seen : h.take()) {
            EXPECT_EQ(seen.fields.flags, flag::syn);
            times.push_back(seen.at);
        }
        if (connecting.isFinished()) failure = tunnelCode([&] { connecting.takeResult(); });
        if (failure) {
            EXPECT_NEAR(h.now(), 47.5, 1e-9);
        }
    }
    const std::vector<double> expected{0.5, 1.5, 3.5, 7.5, 15.5, 23.5, 31.5, 39.5};
    ASSERT_EQ(times.size(), expected.size());
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], expected[i], 1e-9) << i;
    EXPECT_EQ(failure, TunnelCode::timedOut);
}

TEST(TCPSegments, ThreeDuplicateACKsResendTheOldestOnce) {
    Server s;
    const auto [connection, isn] = s.open();
    auto writing = spawn(s.loop.executor(), connection.write(Bytes(10000, 0x61)));
    auto first = s.take();
    ASSERT_EQ(first.size(), 5u) << "4,881 bytes of window: four full segments and one byte";
    EXPECT_EQ(first[4].payload.size(), 1u);
    const std::uint32_t una = isn + 1;
    for (int i = 1; i <= 4; ++i) {
        s.inject({kPeerPort, kPort, 1001, una, flag::ack, 65535});
        const auto resent = s.take();
        const auto* state = s.stack->connection(connection.id());
        if (i < 3) {
            EXPECT_TRUE(resent.empty()) << i;
        }
        if (i == 3) {
            ASSERT_EQ(resent.size(), 1u);
            EXPECT_EQ(resent[0].fields.sequence, una);
            EXPECT_EQ(resent[0].payload.size(), 1220u);
            EXPECT_EQ(state->congestionWindow, 2440);
            EXPECT_EQ(state->slowStartThreshold, 2440);
        }
        if (i == 4) {
            EXPECT_TRUE(resent.empty()) << "the fourth changes nothing";
        }
    }
    // A partial acknowledgement trims the oldest segment: its retransmission
    // carries only the rest.
    s.inject({kPeerPort, kPort, 1001, una + 600, flag::ack, 65535});
    s.take();
    s.advance(500ms);
    const auto retransmitted = s.take();
    ASSERT_FALSE(retransmitted.empty());
    EXPECT_EQ(retransmitted[0].fields.sequence, una + 600);
    EXPECT_EQ(retransmitted[0].payload.size(), 620u);
    EXPECT_EQ(s.stack->connection(connection.id())->congestionWindow, 1220) << "an RTO: one MSS";
    writing.cancel();
    s.loop.runUntilIdle();
    EXPECT_EQ(s.take().back().fields.flags, flag::rst | flag::ack) << "a cancelled write aborts with a reset";
    EXPECT_THROW(writing.takeResult(), platform::async::TaskCancelled);
}

TEST(TCPSegments, ZeroWindowProbesThenSilenceTimesOut) {
    Server s;
    const auto [connection, isn] = s.open(0);
    auto writing = spawn(s.loop.executor(), connection.write(Bytes(100, 1)));
    EXPECT_TRUE(s.take().empty()) << "nothing fits a closed window";
    std::vector<double> probes;
    while (s.now() < 130 && !writing.isFinished()) {
        s.advance(100ms);
        for (const Seen& seen : s.take()) {
            EXPECT_EQ(seen.fields.flags, flag::ack);
            EXPECT_EQ(seen.fields.sequence, isn);  // sendNext - 1
            EXPECT_TRUE(seen.payload.empty());
            probes.push_back(seen.at);
        }
        if (probes.size() == 3) {
            // The peer opens the window a little and closes it again: data
            // goes out, and the silence clock restarts.
            s.inject({kPeerPort, kPort, 1001, isn + 1, flag::ack, 0});
        }
    }
    ASSERT_GE(probes.size(), 120u);
    EXPECT_NEAR(probes[1] - probes[0], 1.0, 1e-9);
    EXPECT_EQ(tunnelCode([&] { writing.takeResult(); }), TunnelCode::timedOut);
    EXPECT_GT(s.now(), 120.0);
}

// The zero-window probes when the window really opens for a while: the data
// that fits goes out, the probes resume once it closes again, and the
// connection times out at the first probe more than 120 s after the last
// segment from the peer.
TEST(TCPSegments, AWindowThatOpensSendsWhatFitsAndTheSilenceCountsFromTheLastSegment) {
    Server s;
    const auto [connection, isn] = s.open(0);
    auto writing = spawn(s.loop.executor(), connection.write(Bytes(100, 1)));
    EXPECT_TRUE(s.take().empty());
    std::vector<double> probes;
    double lastFromPeer = s.now();
    while (s.now() < 140 && !writing.isFinished()) {
        s.advance(100ms);
        for (const Seen& seen : s.take()) {
            if (!seen.payload.empty()) {
                ADD_FAILURE() << "data at " << seen.at << " into a closed window";
                continue;
            }
            probes.push_back(seen.at);
        }
        if (probes.size() == 3 && lastFromPeer < probes.back()) {
            // Ten bytes of window: exactly those go out.
            s.inject({kPeerPort, kPort, 1001, isn + 1, flag::ack, 10});
            const Seen data = s.one();
            EXPECT_EQ(data.fields.sequence, isn + 1);
            EXPECT_EQ(data.payload, Bytes(10, 1));
            // Acknowledged, and the window closes again.
            s.inject({kPeerPort, kPort, 1001, isn + 11, flag::ack, 0});
            lastFromPeer = s.now();
            EXPECT_TRUE(s.take().empty());
        }
    }
    ASSERT_TRUE(writing.isFinished());
    EXPECT_EQ(tunnelCode([&] { writing.takeResult(); }), TunnelCode::timedOut);
    // The probe that found the silence too long is the last one, the first
    // more than 120 s after the peer's last segment; the one before it was not.
    ASSERT_GE(probes.size(), 2u);
    EXPECT_GT(probes.back() - lastFromPeer, 120.0);
    EXPECT_LE(probes[probes.size() - 2] - lastFromPeer, 120.0);
    EXPECT_NEAR(probes.back() - probes[probes.size() - 2], 1.0, 1e-9);
    EXPECT_EQ(s.stack->connection(connection.id()), nullptr);
}

// Resets and a repeated SYN: a reset that is not at receiveNext is answered
// with an acknowledgement and changes nothing, one at receiveNext removes the
// connection without a reply, and a SYN the peer repeats during the handshake
// is answered with the same SYN+ACK.
TEST(TCPSegments, ResetsAndARepeatedSYN) {
    {
        Server s;
        const auto [connection, isn] = s.open();
        for (const std::uint32_t early : {1005u, 1000u}) {
            s.inject({kPeerPort, kPort, early, isn + 1, flag::rst, 0});
            const Seen ack = s.one();
            EXPECT_EQ(ack.fields.flags, flag::ack) << early;
            EXPECT_EQ(ack.fields.sequence, isn + 1) << early;
            EXPECT_EQ(ack.fields.acknowledgement, 1001u) << early;
            EXPECT_NE(s.stack->connection(connection.id()), nullptr) << early;
        }
        s.inject({kPeerPort, kPort, 1001, isn + 1, flag::rst, 0});
        EXPECT_EQ(s.stack->connection(connection.id()), nullptr);
        EXPECT_TRUE(s.take().empty());
    }
    {
        Server s;
        s.inject({kPeerPort, kPort, 1000, 0, flag::syn, 65535});
        const Seen synAck = s.one();
        s.inject({kPeerPort, kPort, 1000, 0, flag::syn, 65535});
        const Seen again = s.one();
        EXPECT_EQ(again.fields.flags, flag::syn | flag::ack);
        EXPECT_EQ(again.fields.sequence, synAck.fields.sequence);
        EXPECT_EQ(again.fields.acknowledgement, 1001u);
        EXPECT_EQ(again.mss, 1220);
    }
}

TEST(TCPSegments, DataInOrderOutOfOrderAndTheWindow) {
    Server s;
    const auto [connection, isn] = s.open();
    const std::uint32_t ack = isn + 1;
    // A gap: the later piece waits, the earlier one fills it, and a queued
    // FIN ends the stream once reached.
    s.inject({kPeerPort, kPort, 1006, ack, flag::ack | flag::fin, 65535}, Bytes{'w', 'o', 'r', 'l', 'd'});
    EXPECT_EQ(s.one().fields.acknowledgement, 1001u);
    EXPECT_EQ(IPStack::receiveWindow(*s.stack->connection(connection.id())), 65530u);
    s.inject({kPeerPort, kPort, 1001, ack, flag::ack, 65535}, Bytes{'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(s.one().fields.acknowledgement, 1012u) << "ten bytes and the FIN";
    for (const std::int64_t size : {4, 4, 65536}) {
        auto read = spawn(s.loop.executor(), connection.read(size));
        EXPECT_EQ(s.loop.finish(read).size(), static_cast<std::size_t>(size == 4 ? 4 : 2));
    }
    auto end = spawn(s.loop.executor(), connection.read(10));
    EXPECT_TRUE(s.loop.finish(end).empty()) << "end of stream";
    EXPECT_EQ(tunnelCode([&, &connection = connection] { s.loop.finish(spawn(s.loop.executor(), connection.read(0))); }),
              TunnelCode::invalidReadSize);

    // A full window: data at the expected sequence is acknowledged but not
    // taken; reading opens the window and says so at once.
    Server t;
    const auto [other, otherISN] = t.open();
    std::uint32_t seq = 1001;
    while (seq < 1001 + 65535) {
        const std::size_t size = std::min<std::size_t>(1220, 1001 + 65535 - seq);
        t.inject({kPeerPort, kPort, seq, otherISN + 1, flag::ack, 65535}, Bytes(size, 7));
        seq += static_cast<std::uint32_t>(size);
    }
    EXPECT_EQ(t.take().back().fields.window, 0);
    t.inject({kPeerPort, kPort, seq, otherISN + 1, flag::ack | flag::fin, 65535}, Bytes(10, 8));
    const Seen refused = t.one();
    EXPECT_EQ(refused.fields.acknowledgement, seq) << "nothing taken, no FIN";
    auto read = spawn(t.loop.executor(), other.read(65536));
    EXPECT_EQ(t.loop.finish(read).size(), 65535u);
    EXPECT_EQ(t.one().fields.window, 65535) << "the window update";
}

// Segments that arrive together (before the output queue runs) are each
// acknowledged, in order and with the window of that moment: the wire does
// not depend on when the output task gets to run; repeated acknowledgements
// of a gap all go out, as fast retransmit needs them.
TEST(TCPSegments, EverySegmentOfABurstIsAcknowledgedAndRepeatsAreKept) {
    const struct {
        const char* name;
        std::vector<std::uint32_t> sequences;  // 100 bytes each
        std::vector<std::uint32_t> acknowledgements;
        std::vector<std::uint16_t> windows;
    } rows[] = {
        {"in order",
         {1001, 1101, 1201, 1301, 1401},
         {1101, 1201, 1301, 1401, 1501},
         {65435, 65335, 65235, 65135, 65035}},
        {"after a gap", {1101, 1201, 1301}, {1001, 1001, 1001}, {65435, 65335, 65235}},
        {"a gap filled by the last", {1101, 1201, 1001}, {1001, 1001, 1301}, {65435, 65335, 65235}},
    };
    for (const auto& row : rows) {
        Server s;
        const auto [connection, isn] = s.open();
        for (const std::uint32_t sequence : row.sequences) {
            s.stack->receive(
                packet::makeTCPPacket(kPeer, kOwn, {kPeerPort, kPort, sequence, isn + 1, flag::ack, 65535}, Bytes(100, 3)));
        }
        const auto answers = s.take();
        ASSERT_EQ(answers.size(), row.acknowledgements.size()) << row.name;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            EXPECT_EQ(answers[i].fields.flags, flag::ack) << row.name << " " << i;
            EXPECT_EQ(answers[i].fields.sequence, isn + 1) << row.name << " " << i;
            EXPECT_EQ(answers[i].fields.acknowledgement, row.acknowledgements[i]) << row.name << " " << i;
            EXPECT_EQ(answers[i].fields.window, row.windows[i]) << row.name << " " << i;
        }
    }
}

TEST(TCPStream, CloseVersusAbort) {
    // Close: a waiting read fails with closed, the FIN follows the data, and
    // the peer's acknowledgement of it completes the write.
    Server s;
    const auto [connection, isn] = s.open();
    auto reading = spawn(s.loop.executor(), connection.read(10));
    auto writing = spawn(s.loop.executor(), connection.write(Bytes(100, 1)));
    ASSERT_EQ(s.take().size(), 1u);
    s.loop.finish(spawn(s.loop.executor(), connection.close()));
    s.loop.finish(spawn(s.loop.executor(), connection.close()));
    EXPECT_EQ(tunnelCode([&] { s.loop.finish(reading); }), TunnelCode::closed);
    auto sentAfterClose = s.take();
    ASSERT_FALSE(sentAfterClose.empty());
    EXPECT_EQ(sentAfterClose.back().fields.flags, flag::fin | flag::ack);
    EXPECT_EQ(sentAfterClose.back().fields.sequence, isn + 101);
    EXPECT_FALSE(writing.isFinished());
    EXPECT_EQ(tunnelCode([&, &connection = connection] { s.loop.finish(spawn(s.loop.executor(), connection.write(Bytes{1}))); }), TunnelCode::closed);
    s.inject({kPeerPort, kPort, 1001, isn + 102, flag::ack | flag::fin, 65535});
    s.loop.finish(writing);
    EXPECT_EQ(s.one().fields.acknowledgement, 1002u);
    // Finished both ways: an abort sends no reset, and the record lingers 120 s.
    s.advance(120s);
    EXPECT_NE(s.stack->connection(connection.id()), nullptr);
    s.advance(1s);
    EXPECT_EQ(s.stack->connection(connection.id()), nullptr);
    EXPECT_TRUE(s.take().empty());
    EXPECT_EQ(tunnelCode([&, &connection = connection] { s.loop.finish(spawn(s.loop.executor(), connection.read(1))); }), TunnelCode::closed);

    // Abort: a reset at once, every waiter fails with closed.
    Server t;
    const auto [aborted, abortedISN] = t.open();
    auto waiting = spawn(t.loop.executor(), aborted.read(10));
    auto draining = spawn(t.loop.executor(), aborted.write(Bytes(10, 2)));
    t.take();
    t.loop.finish(spawn(t.loop.executor(), aborted.abort()));
    const Seen reset = t.one();
    EXPECT_EQ(reset.fields.flags, flag::rst | flag::ack);
    EXPECT_EQ(reset.fields.sequence, abortedISN + 11);
    EXPECT_EQ(reset.fields.acknowledgement, 1001u);
    EXPECT_EQ(tunnelCode([&] { t.loop.finish(waiting); }), TunnelCode::closed);
    EXPECT_EQ(tunnelCode([&] { t.loop.finish(draining); }), TunnelCode::closed);

    // The peer's reset: later calls report connectionReset.
    Server u;
    const auto [reset2, resetISN] = u.open();
    u.inject({kPeerPort, kPort, 1001, resetISN + 1, flag::rst, 0});
    EXPECT_EQ(tunnelCode([&, &reset2 = reset2] { u.loop.finish(spawn(u.loop.executor(), reset2.read(1))); }),
              TunnelCode::connectionReset);
    EXPECT_TRUE(u.take().empty());
}

// The lingering ends: a connection the application closed whose peer took
// the FIN but never sent its own is removed with a reset once more than 120 s
// passed since the close; one finished both ways keeps its record while the
// bytes it received are unread, and goes at the next step after they are read.
TEST(TCPStream, AClosedConnectionGoesAfter120sAndAFinishedOneOnlyOnceRead) {
    {
        Server s;
        const auto [connection, isn] = s.open();
        auto closing = spawn(s.loop.executor(), connection.close());
        const auto sentOnClose = s.take();
        ASSERT_FALSE(sentOnClose.empty());
        EXPECT_EQ(sentOnClose.back().fields.flags, flag::fin | flag::ack);
        s.inject({kPeerPort, kPort, 1001, isn + 2, flag::ack, 65535});
        s.loop.finish(closing);
        s.advance(120s);
        EXPECT_NE(s.stack->connection(connection.id()), nullptr) << "120 s after the close";
        EXPECT_TRUE(s.take().empty());
        s.advance(100ms);
        EXPECT_EQ(s.stack->connection(connection.id()), nullptr);
        const Seen reset = s.one();
        EXPECT_EQ(reset.fields.flags, flag::rst | flag::ack);
        EXPECT_EQ(reset.fields.sequence, isn + 2);
    }
    {
        Server s;
        const auto [connection, isn] = s.open();
        s.inject({kPeerPort, kPort, 1001, isn + 1, flag::ack | flag::fin, 65535}, Bytes(10, 4));
        auto closing = spawn(s.loop.executor(), connection.closeWrite());
        s.take();
        s.inject({kPeerPort, kPort, 1012, isn + 2, flag::ack, 65535});
        s.loop.finish(closing);
        ASSERT_TRUE(s.stack->connection(connection.id())->finishedAt.has_value());
        s.advance(200s);
        EXPECT_NE(s.stack->connection(connection.id()), nullptr) << "kept while its bytes are unread";
        EXPECT_EQ(s.loop.finish(spawn(s.loop.executor(), connection.read(100))), Bytes(10, 4));
        for (const Seen& seen : s.take()) {
            EXPECT_EQ(seen.fields.flags, flag::ack) << "only a window update";
        }
        s.advance(100ms);
        EXPECT_EQ(s.stack->connection(connection.id()), nullptr);
        EXPECT_TRUE(s.take().empty()) << "removed without a reset";
    }
}

// A closed connection's record stays for its lingering time; it keeps no
// memory for received bytes, whether they were read or dropped unread, and
// takes none for data that arrives after the close.
TEST(TCPStream, AClosedConnectionHoldsNoReceiveBuffer) {
    const struct {
        const char* name;
        bool readToTheEnd;  // the peer's FIN comes with the data, and all is read
    } rows[] = {{"read to the end", true}, {"closed with bytes unread", false}};
    for (const auto& row : rows) {
        Server s;
        const auto [connection, isn] = s.open();
        std::uint32_t sequence = 1001;
        for (int piece = 0; piece < 4; ++piece) {
            const bool last = piece == 3;
            s.inject({kPeerPort, kPort, sequence, isn + 1,
                      static_cast<std::uint8_t>(flag::ack | (last && row.readToTheEnd ? flag::fin : 0)), 65535},
                     Bytes(1220, 5));
            sequence += 1220;
        }
        if (row.readToTheEnd) {
            std::size_t read = 0;
            for (;;) {
                auto chunk = spawn(s.loop.executor(), connection.read(65536));
                const std::size_t size = s.loop.finish(chunk).size();
                if (size == 0) break;
                read += size;
            }
            EXPECT_EQ(read, 4u * 1220u) << row.name;
        }
        EXPECT_GE(s.stack->connection(connection.id())->buffer.capacity(), 4u * 1220u) << row.name;
        s.loop.finish(spawn(s.loop.executor(), connection.close()));
        s.take();
        if (!row.readToTheEnd) {
            s.inject({kPeerPort, kPort, sequence, isn + 1, flag::ack, 65535}, Bytes(1220, 6));
            EXPECT_EQ(s.one().fields.acknowledgement, sequence + 1220) << row.name << ": acknowledged, not kept";
        }
        const auto* state = s.stack->connection(connection.id());
        ASSERT_NE(state, nullptr) << row.name << ": the record lingers";
        EXPECT_EQ(state->buffer.capacity(), 0u) << row.name;
    }
}

// A connection finished both ways keeps its record for the lingering time;
// its queues (retransmission, out of order, reads, writes) were all used and
// hold no memory meanwhile, whichever FIN was acknowledged last.
TEST(TCPStream, AFinishedConnectionHoldsNoQueueMemory) {
    const struct {
        const char* name;
        bool peerFINLast;
    } rows[] = {{"our FIN acknowledged last", false}, {"the peer's FIN last", true}};
    for (const auto& row : rows) {
        Server s;
        const auto [connection, isn] = s.open();
        s.inject({kPeerPort, kPort, 1011, isn + 1, flag::ack, 65535}, Bytes(10, 7));  // out of order
        auto reading = spawn(s.loop.executor(), connection.read(100));
        auto writing = spawn(s.loop.executor(), connection.write(Bytes(3000, 1)));
        ASSERT_GE(s.take().size(), 3u) << row.name;
        s.inject({kPeerPort, kPort, 1001, isn + 1, flag::ack, 65535}, Bytes(10, 6));  // fills the gap
        EXPECT_EQ(s.loop.finish(reading).size(), 20u) << row.name;
        s.inject({kPeerPort, kPort, 1021, isn + 3001, flag::ack, 65535});
        s.loop.finish(writing);
        s.loop.finish(spawn(s.loop.executor(), connection.close()));
        EXPECT_EQ(s.take().back().fields.flags, flag::fin | flag::ack) << row.name;
        if (row.peerFINLast) {
            s.inject({kPeerPort, kPort, 1021, isn + 3002, flag::ack, 65535});
            s.inject({kPeerPort, kPort, 1021, isn + 3002, flag::ack | flag::fin, 65535});
        } else {
            s.inject({kPeerPort, kPort, 1021, isn + 3001, flag::ack | flag::fin, 65535});
            s.inject({kPeerPort, kPort, 1022, isn + 3002, flag::ack, 65535});
        }
        const auto* state = s.stack->connection(connection.id());
        ASSERT_NE(state, nullptr) << row.name << ": the record lingers";
        EXPECT_TRUE(state->finishedAt.has_value()) << row.name;
        EXPECT_EQ(state->segments.capacity(), 0u) << row.name;
        EXPECT_EQ(state->incoming.capacity(), 0u) << row.name;
        EXPECT_EQ(state->reads.capacity(), 0u) << row.name;
        EXPECT_EQ(state->writes.capacity(), 0u) << row.name;
    }
}

TEST(TCPStream, ListenerClosedWithPendingAndHalfOpenConnections) {
    Server s;
    const auto [accepted, acceptedISN] = s.open();
    // One established but not accepted, one still in handshake.
    s.inject({kPeerPort + 1, kPort, 5000, 0, flag::syn, 65535});
    const Seen synAck = s.one();
    s.inject({kPeerPort + 1, kPort, 5001, synAck.fields.sequence + 1, flag::ack, 65535});
    s.inject({kPeerPort + 2, kPort, 6000, 0, flag::syn, 65535});
    s.take();
    EXPECT_EQ(s.stack->connectionCount(), 3u);
    auto waiting = spawn(s.loop.executor(), s.listener.accept());  // takes the queued one
    const FernhopConnection queued = s.loop.finish(waiting);
    EXPECT_EQ(queued.remotePort(), kPeerPort + 1);
    auto next = spawn(s.loop.executor(), s.listener.accept());
    s.loop.runUntilIdle();

    // Again one queued: a new connection established after the accept.
    s.inject({kPeerPort + 3, kPort, 7000, 0, flag::syn, 65535});
    const Seen third = s.one();
    s.inject({kPeerPort + 3, kPort, 7001, third.fields.sequence + 1, flag::ack, 65535});
    EXPECT_EQ(s.loop.finish(next).remotePort(), kPeerPort + 3) << "a waiting accept gets the next one";
    s.inject({kPeerPort + 4, kPort, 8000, 0, flag::syn, 65535});
    const Seen fourth = s.one();
    s.inject({kPeerPort + 4, kPort, 8001, fourth.fields.sequence + 1, flag::ack, 65535});
    s.take();

    s.loop.finish(spawn(s.loop.executor(), s.listener.close()));
    const auto resets = s.take();
    ASSERT_EQ(resets.size(), 2u) << "the queued one (port +4) and the half-open one (port +2)";
    for (const Seen& reset : resets) EXPECT_EQ(reset.fields.flags, flag::rst | flag::ack);
    EXPECT_FALSE(s.stack->hasListener(kPort));
    EXPECT_EQ(tunnelCode([&] { s.loop.finish(spawn(s.loop.executor(), s.listener.accept())); }), TunnelCode::closed);
    // The accepted connections keep working.
    auto writing = spawn(s.loop.executor(), accepted.write(Bytes{1, 2, 3}));
    EXPECT_EQ(s.one().payload, (Bytes{1, 2, 3}));
    s.inject({kPeerPort, kPort, 1001, acceptedISN + 4, flag::ack, 65535});
    s.loop.finish(writing);
    EXPECT_NO_THROW(s.stack->listen(kPort)) << "the port is free again";
}

TEST(TCPStream, ReadsDrainsAndCancellation) {
    Server s;
    const auto [connection, isn] = s.open();
    s.inject({kPeerPort, kPort, 1001, isn + 1, flag::ack | flag::psh, 65535}, Bytes(25, 9));
    s.take();
    for (const std::size_t expected : {10u, 10u, 5u}) {
        auto read = spawn(s.loop.executor(), connection.read(10));
        EXPECT_EQ(s.loop.finish(read).size(), expected);
    }
    // A cancelled read leaves the connection usable; the next data goes to
    // the next reader.
    auto cancelled = spawn(s.loop.executor(), connection.read(10));
    s.loop.runUntilIdle();
    cancelled.cancel();
    EXPECT_THROW(s.loop.finish(cancelled), platform::async::TaskCancelled);
    s.inject({kPeerPort, kPort, 1026, isn + 1, flag::ack | flag::psh, 65535}, Bytes{4, 2});
    s.take();
    EXPECT_EQ(s.loop.finish(spawn(s.loop.executor(), connection.read(10))), (Bytes{4, 2}));

    // Drain waits for the writes outstanding at its call only.
    s.loop.finish(spawn(s.loop.executor(), connection.drain()));
    EXPECT_EQ(s.one().fields.window, 65535) << "reading opened the window";
    auto w1 = spawn(s.loop.executor(), connection.write(Bytes(100, 1)));
    auto w2 = spawn(s.loop.executor(), connection.write(Bytes(100, 2)));
    s.loop.runUntilIdle();
    auto draining = spawn(s.loop.executor(), connection.drain());
    s.loop.runUntilIdle();
    auto w3 = spawn(s.loop.executor(), connection.write(Bytes(100, 3)));
    EXPECT_EQ(s.take().size(), 3u);
    s.inject({kPeerPort, kPort, 1028, isn + 101, flag::ack, 65535});
    EXPECT_TRUE(w1.isFinished());
    EXPECT_FALSE(draining.isFinished());
    s.inject({kPeerPort, kPort, 1028, isn + 201, flag::ack, 65535});
    EXPECT_TRUE(draining.isFinished()) << "the third write does not hold it";
    EXPECT_FALSE(w3.isFinished());
    s.inject({kPeerPort, kPort, 1028, isn + 301, flag::ack, 65535});
    s.loop.finish(w3);
    s.loop.finish(w2);
    // Half-close: returns on the FIN's acknowledgement; a second one at once.
    auto half = spawn(s.loop.executor(), connection.closeWrite());
    EXPECT_EQ(s.one().fields.flags, flag::fin | flag::ack);
    s.inject({kPeerPort, kPort, 1028, isn + 302, flag::ack, 65535});
    s.loop.finish(half);
    s.loop.finish(spawn(s.loop.executor(), connection.closeWrite()));
    EXPECT_EQ(tunnelCode([&, &connection = connection] { s.loop.finish(spawn(s.loop.executor(), connection.write(Bytes{1}))); }), TunnelCode::closed);
}

// A task whose cancellation ended its wait and that then calls `call` (the
// cleanup of a cancelled task): the call starts with the task cancelled.
asio::awaitable<void> callAfterCancellation(platform::async::Clock& clock, std::function<asio::awaitable<void>()> call) {
    try {
        co_await clock.sleepFor(std::chrono::hours(1));
    } catch (const platform::async::TaskCancelled&) {
    }
    co_await call();
}

// A call through a handle from a task that is cancelled already fails at
// once with the cancellation and sends or queues nothing: the handle's hop
// onto the stack hands the cancellation on before the stack's operation
// runs. The connection (or listener) stays as it was.
TEST(TCPStream, ACallFromACancelledTaskFailsAtOnceAndChangesNothing) {
    const struct {
        const char* name;
        std::function<asio::awaitable<void>(Server&, const FernhopConnection&)> call;
    } rows[] = {
        {"write", [](Server&, const FernhopConnection& c) { return c.write(Bytes(100, 1)); }},
        {"closeWrite", [](Server&, const FernhopConnection& c) { return c.closeWrite(); }},
        {"read", [](Server&, const FernhopConnection& c) -> asio::awaitable<void> { co_await c.read(10); }},
        {"accept", [](Server& s, const FernhopConnection&) -> asio::awaitable<void> { co_await s.listener.accept(); }},
        {"connect", [](Server& s, const FernhopConnection&) -> asio::awaitable<void> {
             auto stack = s.stack;
             auto open = [stack] { return stack->connect(addressBytes(kPeer), 80); };
             co_await stack->onActor(std::move(open));
         }},
    };
    for (const auto& row : rows) {
        Server s;
        const auto [connection, isn] = s.open();
        s.inject({kPeerPort, kPort, 1001, isn + 1, flag::ack | flag::psh, 65535}, Bytes{4, 2});
        s.take();
        const FernhopConnection& handle = connection;
        auto call = [&s, &handle, &row] { return row.call(s, handle); };
        auto task = spawn(s.loop.executor(), callAfterCancellation(s.loop.clock(), call));
        s.loop.runUntilIdle();
        task.cancel();
        s.loop.runUntilIdle();
        ASSERT_TRUE(task.isFinished()) << row.name;
        EXPECT_THROW(task.takeResult(), platform::async::TaskCancelled) << row.name;
        EXPECT_TRUE(s.take().empty()) << row.name << ": nothing sent";
        const auto* state = s.stack->connection(connection.id());
        ASSERT_NE(state, nullptr) << row.name;
        EXPECT_FALSE(state->writeClosed) << row.name;
        EXPECT_TRUE(state->writes.empty() && state->closeWaiters.empty() && state->reads.empty()) << row.name;
        EXPECT_EQ(s.stack->connectionCount(), 1u) << row.name;
        // Everything still works: the buffered bytes are read, a write goes
        // out, and the next connection reaches the next accept.
        EXPECT_EQ(s.loop.finish(spawn(s.loop.executor(), connection.read(10))), (Bytes{4, 2})) << row.name;
        s.take();  // the window update
        auto writing = spawn(s.loop.executor(), connection.write(Bytes{9}));
        EXPECT_EQ(s.one().payload, Bytes{9}) << row.name;
        s.inject({kPeerPort, kPort, 1003, isn + 2, flag::ack, 65535});
        s.loop.finish(writing);
        s.inject({kPeerPort + 1, kPort, 3000, 0, flag::syn, 65535});
        const Seen synAck = s.one();
        s.inject({kPeerPort + 1, kPort, 3001, synAck.fields.sequence + 1, flag::ack, 65535});
        EXPECT_EQ(s.loop.finish(spawn(s.loop.executor(), s.listener.accept())).remotePort(), kPeerPort + 1) << row.name;
    }
}

TEST(TCPStream, AReadCancelledBeforeItReachesTheStrandLeavesTheBytes) {
    Server s;
    const auto [connection, isn] = s.open();
    // The reader on an executor of its own, so that its cancellation can
    // land between the read's entry being posted to the stack's strand and
    // the strand running it.
    TestLoop callers;
    std::uint32_t sequence = 1001;
    for (const bool cancelFirst : {true, false}) {
        const Bytes data{cancelFirst ? std::uint8_t{1} : std::uint8_t{2}, 0xAB};
        s.inject({kPeerPort, kPort, sequence, isn + 1, flag::ack | flag::psh, 65535}, data);
        sequence += static_cast<std::uint32_t>(data.size());
        s.take();
        auto early = spawn(callers.executor(), connection.read(10));
        callers.runUntilIdle();  // suspended; its entry waits on the strand
        if (cancelFirst) {
            early.cancel();
            callers.runUntilIdle();
            EXPECT_THROW(early.takeResult(), platform::async::TaskCancelled);
            s.loop.runUntilIdle();  // the entry, then the cancellation step
            EXPECT_EQ(s.loop.finish(spawn(s.loop.executor(), connection.read(10))), data)
                << "the bytes stay for the next reader";
        } else {
            s.loop.runUntilIdle();  // the entry takes the bytes
            early.cancel();
            callers.runUntilIdle();
            EXPECT_EQ(early.takeResult(), data) << "taken before the cancellation: the read has them";
        }
        s.take();
    }
}

}  // namespace
}  // namespace velthor::fernhop
