// The network transport against a scripted UDP channel and a scripted relay, in
// virtual time: lifecycle, peers and sending, datagram intake and disco
// handling, probing, invitations, maintenance, STUN servers and path changes.

#include "peer-transport/transport/fernhop_network_transport.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "crypto/random.hpp"
#include "peer-transport/discovery/discovery.hpp"
#include "peer-transport/discovery/stun.hpp"
#include "peer-transport/keys/nacl_box.hpp"
#include "peer-transport/transport_error.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::fernhop {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using namespace std::chrono_literals;
using Code = TransportErrorCode;

DiscoveryEndpoint ep(std::string_view text) { return DiscoveryEndpoint::parse(text); }

struct Sent {
    Bytes payload;
    DiscoveryEndpoint to;
};

// Stands in for the UDP socket: sends are recorded instead of leaving, and the two flags choose
// how a send fails. A closed channel reports closed even while failSends is set. The handler stays
// public so that a test can push datagrams in as the socket would.
class ScriptedChannel final : public DatagramChannel {
public:
    explicit ScriptedChannel(Handler handler) : handler(std::move(handler)) {}
    std::uint16_t port() const override { return 41641; }
    asio::awaitable<void> send(Bytes payload, DiscoveryEndpoint to) override {
        if (closed) throw TransportError(Code::closed);
        if (failSends) throw TransportError(Code::connectionFailed, "UDP send: 101");
        sent.push_back({std::move(payload), std::move(to)});
        co_return;
    }
    void close() override { closed = true; }
    std::vector<DiscoveryEndpoint> localInterfaceAddresses() const override { return interfaces; }

    Handler handler;
    std::vector<Sent> sent;
    // The node's one local endpoint by default; localEndpoints and the invitations list it, and a
    // test may clear it to have none.
    std::vector<DiscoveryEndpoint> interfaces{ep("192.0.2.10:41641")};
    bool failSends = false;
    bool closed = false;
};

// Stands in for the relay connection. Outgoing frames are recorded with their destination node
// key, and a test feeds incoming packets through pair.writer.
class ScriptedRelay final : public RelayLink {
public:
    ScriptedRelay() : pair(async::makeStream<DERPPacket>()) {}
    asio::awaitable<void> ensureConnected() override {
        // Counted before the failure check, so a refused connect adds to the number as well.
        ++connects;
        if (failConnect) throw TransportError(Code::connectionFailed, "DERP connect: refused");
        co_return;
    }
    asio::awaitable<void> send(Bytes packet, Bytes destination) override {
        if (closed) throw TransportError(Code::closed);
        sent.push_back({std::move(packet), std::move(destination)});
        co_return;
    }
    asio::awaitable<void> close() override {
        closed = true;
        // Finishing the writer ends the packet stream, so a task that reads from the relay is not
        // left waiting.
        pair.writer.finish();
        co_return;
    }
    async::AsyncStream<DERPPacket> packets() const override { return pair.stream; }

    struct Frame {
        Bytes payload;
        Bytes to;
    };
    async::StreamPair<DERPPacket> pair;
    std::vector<Frame> sent;
    int connects = 0;
    bool failConnect = false;
    bool closed = false;
};

// Puts the transport's callback into a slot that the fixture owns, so a test can report a path
// change itself although the transport holds the monitor. cancel empties the slot again.
class ScriptedMonitor final : public PathMonitor {
public:
    explicit ScriptedMonitor(Update* slot) : slot_(slot) {}
    void start(Update update) override { *slot_ = std::move(update); }
    void cancel() override { *slot_ = nullptr; }

private:
    Update* slot_;
};

// The identity of a remote peer. The node key is plain random bytes because these tests use it as
// a name and nothing more; the disco pair has to match, since messages are sealed and opened with
// it.
struct Keys {
    Bytes node;
    Bytes discoPrivate;
    Bytes disco;
    static Keys make() {
        Keys keys;
        keys.node = crypto::randomBytes(32);
        keys.discoPrivate = crypto::randomBytes(32);
        keys.disco = NaClBox::publicKey(keys.discoPrivate);
        return keys;
    }
};

// Runs one transport between a recording channel and a recording relay in virtual time. Tests push
// datagrams and disco messages in through the helpers, move the clock by hand, and judge the
// outcome by what was sent and by view(). The helpers run the loop until their call is done, so
// its effects can be checked on the next line.
class NetworkTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        nodePrivate_ = crypto::randomBytes(32);
        discoPrivate_ = crypto::randomBytes(32);
        discoPublic_ = NaClBox::publicKey(discoPrivate_);
        relayNode_.hostName = "relay.fernhop.test";
        relayNode_.ipv4 = "192.0.2.1";
        relayNode_.stunPort = 3478;
        transport_ = make({relayNode_});
    }
    void TearDown() override {
        // Close is run to its end and the loop drained, so tasks still under way finish while the
        // fixture's members exist. A test may have closed the transport before, so this relies on
        // a second close being harmless.
        loop_.run(transport_->close());
        loop_.runUntilIdle();
    }

    std::shared_ptr<FernhopNetworkTransport> make(std::vector<DERPNode> nodes) {
        // relay_ now belongs to the transport being made. A test that makes a second one can no
        // longer reach the first one's relay through the fixture.
        relay_ = std::make_shared<ScriptedRelay>();
        FernhopNetworkTransport::Dependencies dependencies;
        dependencies.executor = loop_.executor();
        dependencies.clock = &loop_.clock();
        dependencies.relay = relay_;
        dependencies.openChannel = [this](DatagramChannel::Handler handler) {
            // Counted before the failure check, so the number includes opens that fail. channel_
            // changes just on success and otherwise keeps the earlier channel.
            ++channelsOpened_;
            if (failOpen_) throw TransportError(Code::connectionFailed, "UDP bind: 98");
            channel_ = std::make_shared<ScriptedChannel>(std::move(handler));
            return channel_;
        };
        dependencies.resolve = [this](std::string host, std::uint16_t port) -> asio::awaitable<std::vector<DiscoveryEndpoint>> {
            // The lookup is recorded as "host port" before it is answered. A colon marks an IPv6
            // literal and a leading digit an IPv4 one, and both come back unchanged; a name gives
            // one fixed address with the requested port.
            lookups_.push_back(host + " " + std::to_string(port));
            if (host.find(':') != std::string::npos) co_return std::vector{DiscoveryEndpoint{host, port}};
            if (host.front() >= '0' && host.front() <= '9') co_return std::vector{DiscoveryEndpoint{host, port}};
            co_return std::vector{DiscoveryEndpoint{"198.51.100.9", port}};
        };
        dependencies.pathMonitor = [this] { return std::make_unique<ScriptedMonitor>(&pathUpdate_); };
        return FernhopNetworkTransport::make(base::SecretBytes(std::span<const std::uint8_t>(nodePrivate_)),
                                             base::SecretBytes(std::span<const std::uint8_t>(discoPrivate_)),
                                             std::move(nodes), std::move(dependencies));
    }

    void start() { loop_.run(transport_->start()); }
    void addPeer(const Keys& peer, std::vector<std::string> endpoints = {}) {
        loop_.run(transport_->addPeer(peer.node, peer.disco, std::move(endpoints)));
    }
    FernhopNetworkTransport::PeerView peerView(const Keys& peer) { return transport_->view().peers.at(peer.node); }
    // Enters at handleDatagram, past the channel's handler and the size limit tested there. The
    // call runs to completion, so an answer already stands in channel_->sent.
    void datagram(Bytes payload, std::string_view from) {
        loop_.run(transport_->handleDatagram(UDPDatagram{std::move(payload), ep(from)}));
    }
    // A disco message from `peer` to this node, sealed as the peer would.
    Bytes disco(const Keys& peer, const DiscoveryMessage& message) {
        return Discovery::seal(message, discoPublic_, peer.discoPrivate);
    }
    // Each call draws a new 12-byte transaction and leaves out the optional node key.
    Bytes pingTo(const Keys& peer) { return disco(peer, DiscoveryMessage::ping(crypto::randomBytes(12))); }
    // No source endpoint and a node key instead: this is how a disco message looks when it came
    // through the relay.
    void fromRelay(const Keys& peer, Bytes payload) {
        loop_.run(transport_->handleDisco(std::move(payload), std::nullopt, peer.node));
    }
    // The transaction ids of the pings this node sent to `peer`, by endpoint text.
    std::vector<std::pair<std::string, Bytes>> pingsTo(const Keys& peer) {
        // The list covers everything sent since the channel was opened, in sending order. Tests
        // therefore compare counts before and after a step, and take back() for the latest ping.
        std::vector<std::pair<std::string, Bytes>> pings;
        for (const auto& sent : channel_->sent) {
            if (!Discovery::isMessage(sent.payload)) continue;
            std::optional<Discovery::Opened> opened;
            try {
                opened.emplace(Discovery::open(sent.payload, peer.discoPrivate));
            } catch (const TransportError&) {
                continue;  // sealed to another peer
            }
            if (const auto* ping = opened->message.asPing()) pings.emplace_back(sent.to.description(), ping->transaction);
        }
        return pings;
    }
    // Verifies a direct path to `peer` at `endpoint` through a probe and its pong.
    void verify(const Keys& peer, std::string_view endpoint) {
        loop_.run(transport_->probe(peer.node));
        const auto pings = pingsTo(peer);
        // Searched from the end because the first maintenance step may have pinged the same
        // endpoint already, and the pong should answer the newest ping. The pong must come from
        // the pinged address, or it verifies nothing.
        const auto last = std::find_if(pings.rbegin(), pings.rend(), [&](const auto& ping) { return ping.first == endpoint; });
        ASSERT_NE(last, pings.rend());
        datagram(disco(peer, DiscoveryMessage::pong(last->second, ep("203.0.113.5:41641"))), endpoint);
        ASSERT_EQ(transport_->directEndpoint(peer.node), endpoint);
    }
    // Counts disco frames by destination without opening them, so it takes a disco frame on the
    // relay to be an invitation.
    std::size_t callsTo(const Keys& peer) {
        std::size_t calls = 0;
        for (const auto& frame : relay_->sent) {
            if (frame.to == peer.node && Discovery::isMessage(frame.payload)) ++calls;
        }
        return calls;
    }
    // bufferedCount is asked first because next() on an empty open stream would wait for a packet.
    std::vector<TransportPacket> drain() {
        std::vector<TransportPacket> packets;
        while (transport_->packets().bufferedCount() > 0) packets.push_back(*loop_.run(transport_->packets().next()));
        return packets;
    }

    // Declared first and so destroyed last: the transport and the scripted objects below work with
    // this loop's executor and clock.
    async::TestLoop loop_;
    Bytes nodePrivate_, discoPrivate_, discoPublic_;
    DERPNode relayNode_;
    std::shared_ptr<ScriptedRelay> relay_;
    std::shared_ptr<ScriptedChannel> channel_;
    std::shared_ptr<FernhopNetworkTransport> transport_;
    PathMonitor::Update pathUpdate_;
    std::vector<std::string> lookups_;
    int channelsOpened_ = 0;
    bool failOpen_ = false;
};

// Runs the body and gives the code of the TransportError it throws. Other exception types pass
// through and fail the test by themselves.
template <class F>
Code transportCode(F body) {
    try {
        body();
    } catch (const TransportError& error) {
        return error.code();
    }
    // ADD_FAILURE is used because the fatal macros need a void function. The value returned after
    // it is a code that no test here expects.
    ADD_FAILURE() << "no TransportError";
    return Code::invalidNonce;
}

// ---- Lifecycle ----

TEST_F(NetworkTransportTest, ConcurrentStartsShareOneStartAndLaterOnesReturnAtOnce) {
    // Both tasks are spawned before the loop runs, so the second start meets the first one under
    // way.
    auto first = async::spawn(loop_.executor(), transport_->start());
    auto second = async::spawn(loop_.executor(), transport_->start());
    loop_.runUntilIdle();
    ASSERT_TRUE(first.isFinished() && second.isFinished());
    first.result();
    second.result();
    EXPECT_EQ(channelsOpened_, 1);
    EXPECT_EQ(relay_->connects, 1);
    start();
    // The third start finds the transport running and returns without a connect of its own.
    EXPECT_EQ(relay_->connects, 1);
    EXPECT_TRUE(transport_->view().started);
}

TEST_F(NetworkTransportTest, AFailedRelayConnectUndoesTheUDPSideAndALaterStartTriesAgain) {
    // The channel opens before the relay connects, so this failure comes when there is already a
    // UDP side to undo.
    relay_->failConnect = true;
    EXPECT_EQ(transportCode([&] { start(); }), Code::connectionFailed);
    auto view = transport_->view();
    EXPECT_FALSE(view.started);
    EXPECT_FALSE(view.udpOpen);
    // channel_ still names the channel of the failed start, since the next open is what replaces
    // it.
    EXPECT_TRUE(channel_->closed);
    relay_->failConnect = false;
    start();
    // Both counts include the failed attempt: one open and one connect then, and one of each in
    // the retry.
    EXPECT_EQ(channelsOpened_, 2);
    EXPECT_EQ(relay_->connects, 2);
    EXPECT_TRUE(transport_->view().udpOpen);

    failOpen_ = true;  // a channel that cannot open fails the start with its error
    auto other = make({relayNode_});
    EXPECT_EQ(transportCode([&] { loop_.run(other->start()); }), Code::connectionFailed);
    EXPECT_FALSE(other->view().udpOpen);
    // TearDown closes transport_ and nothing else, so the second transport has to be closed here.
    loop_.run(other->close());
}

TEST_F(NetworkTransportTest, CloseIsFinalEndsThePacketStreamAndRefusesStartAndSend) {
    start();
    // The reader is left waiting before the close, which shows that closing wakes a pending next()
    // with no value and does not leave it suspended.
    auto reader = async::spawn(loop_.executor(), transport_->packets().next());
    loop_.runUntilIdle();
    EXPECT_FALSE(reader.isFinished());
    loop_.run(transport_->close());
    // The second close has to return quietly; TearDown adds a third.
    loop_.run(transport_->close());
    loop_.runUntilIdle();
    ASSERT_TRUE(reader.isFinished());
    EXPECT_FALSE(reader.result().has_value());
    EXPECT_TRUE(relay_->closed);
    EXPECT_TRUE(channel_->closed);
    EXPECT_EQ(transportCode([&] { start(); }), Code::closed);
    // The key has a valid length and is not zero, so the refusal comes from the closed state and
    // not from the key check.
    EXPECT_EQ(transportCode([&] { loop_.run(transport_->send(Bytes(10), Bytes(32, 1))); }), Code::closed);
}

TEST_F(NetworkTransportTest, RelayPacketsReachTheStreamUnlessTheyAreDisco) {
    const Keys peer = Keys::make();
    addPeer(peer);
    start();
    relay_->pair.writer.yield(DERPPacket{peer.node, {1, 2, 3}});
    // The ping takes the same road as the data packet, yet it is consumed as disco, which leaves
    // one packet in the stream.
    relay_->pair.writer.yield(DERPPacket{peer.node, pingTo(peer)});
    loop_.runUntilIdle();
    const auto packets = drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].source, peer.node);
    EXPECT_EQ(packets[0].payload, (Bytes{1, 2, 3}));
    EXPECT_TRUE(packets[0].viaRelay);
}

TEST_F(NetworkTransportTest, TheChannelHandlerDropsDatagramsOver2048Bytes) {
    const Keys peer = Keys::make();
    addPeer(peer);
    start();
    datagram(pingTo(peer), "192.0.2.7:5000");  // authenticates the endpoint
    // Called directly because the size limit sits in this handler, which the datagram helper goes
    // around. 2048 bytes is the largest size let through, and 2049 the first one dropped.
    channel_->handler(Bytes(2048, 0x11), ep("192.0.2.7:5000"));
    channel_->handler(Bytes(2049, 0x22), ep("192.0.2.7:5000"));
    loop_.runUntilIdle();
    const auto packets = drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload.size(), 2048u);
    EXPECT_FALSE(packets[0].viaRelay);
}

// ---- Peers and sending ----

TEST_F(NetworkTransportTest, AddPeerRefusesBadKeysSharedDiscoKeysAndTooManyEndpoints) {
    const Keys peer = Keys::make();
    struct Case {
        const char* name;
        Bytes node;
        Bytes disco;
        std::vector<std::string> endpoints;
        Code code;
    };
    std::vector<std::string> many;
    // The loop gives 129 different endpoints: i stays below 250, so the last address number and
    // the port both grow with i. Repeats would merge and miss the limit.
    for (int i = 0; i < 129; ++i) many.push_back("192.0.2." + std::to_string(i % 250) + ":" + std::to_string(1000 + i));
    const std::vector<Case> cases = {
        {"31-byte node key", Bytes(31, 1), peer.disco, {}, Code::invalidKey},
        {"zero node key", Bytes(32, 0), peer.disco, {}, Code::invalidKey},
        {"zero disco key", peer.node, Bytes(32, 0), {}, Code::invalidKey},
        {"host name endpoint", peer.node, peer.disco, {"relay.example:3478"}, Code::invalidEndpoint},
        {"129 endpoints", peer.node, peer.disco, many, Code::oversizedPacket},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transportCode([&] { loop_.run(transport_->addPeer(c.node, c.disco, c.endpoints)); }), c.code);
    }
    // A refused call leaves no record behind, not even for the cases whose node key was good.
    EXPECT_TRUE(transport_->view().peers.empty());

    many.pop_back();
    addPeer(peer, many);  // 128 are fine
    EXPECT_EQ(peerView(peer).endpoints.size(), 128u);
    const Keys other = Keys::make();
    // A disco key belongs to one node, because an incoming disco message is matched to its peer by
    // that key.
    EXPECT_EQ(transportCode([&] { loop_.run(transport_->addPeer(other.node, peer.disco, {})); }), Code::invalidKey);
}

TEST_F(NetworkTransportTest, ReAddingMergesEndpointsUpTo128AndANewDiscoKeyReplacesTheRecord) {
    const Keys peer = Keys::make();
    std::vector<std::string> first, second;
    for (int i = 0; i < 100; ++i) {
        first.push_back("192.0.2.1:" + std::to_string(2000 + i));
        second.push_back("192.0.2.2:" + std::to_string(2000 + i));
    }
    addPeer(peer, first);
    // The known endpoint merges and the new one is added: 100 + 1 = 101.
    addPeer(peer, {"192.0.2.1:2000", "192.0.2.3:1"});  // one known, one new
    EXPECT_EQ(peerView(peer).endpoints.size(), 101u);
    // 101 + 100 would make 201, over the limit of 128. The call is refused as a whole, so none of
    // the new endpoints is kept.
    EXPECT_EQ(transportCode([&] { loop_.run(transport_->addPeer(peer.node, peer.disco, second)); }),
              Code::oversizedPacket);
    EXPECT_EQ(peerView(peer).endpoints.size(), 101u);

    start();
    // A direct path is set up first, so that the checks after the key change show it being
    // dropped.
    verify(peer, "192.0.2.1:2000");
    ASSERT_TRUE(transport_->directEndpoint(peer.node));
    Keys renewed = peer;
    renewed.discoPrivate = crypto::randomBytes(32);
    renewed.disco = NaClBox::publicKey(renewed.discoPrivate);
    // Same node key, new disco key: the record starts afresh with the one endpoint given here, and
    // the 101 older ones go with the old key.
    addPeer(renewed, {"192.0.2.9:9"});
    const auto view = peerView(renewed);
    EXPECT_EQ(view.endpoints.size(), 1u);
    EXPECT_FALSE(view.direct);
    EXPECT_TRUE(view.inbound.empty());
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);
}

TEST_F(NetworkTransportTest, ADirectPathIsUsedFor29SecondsAndNotAt30) {
    const Keys peer = Keys::make();
    addPeer(peer, {"[2001:db8::7]:41641"});
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);  // no UDP channel yet
    start();
    verify(peer, "[2001:db8::7]:41641");
    EXPECT_EQ(transport_->directEndpoint(peer.node), "[2001:db8::7]:41641");
    // Advancing the clock also runs maintenance steps and their pings, but no pong answers them,
    // so the age of the path still counts from verify.
    loop_.clock().advanceTo(loop_.clock().now() + 29s);
    EXPECT_EQ(transport_->directEndpoint(peer.node), "[2001:db8::7]:41641");
    // 29 s + 1 s reaches the limit of 30 s exactly, at which the path no longer counts.
    loop_.clock().advanceTo(loop_.clock().now() + 1s);
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);
    // A node key without a record gives no endpoint and is not an error.
    EXPECT_EQ(transport_->directEndpoint(Keys::make().node), std::nullopt);
}

TEST_F(NetworkTransportTest, SendChoosesDirectOrRelayBySizeControlPrefixAndFreshness) {
    const Keys peer = Keys::make();
    addPeer(peer, {"192.0.2.7:41641"});
    start();
    verify(peer, "192.0.2.7:41641");
    struct Case {
        const char* name;
        Bytes payload;
        bool direct;
    };
    // Payloads that begin with these four letters are treated as control messages and keep to the
    // relay even when a fresh direct path exists.
    Bytes meow = {'m', 'e', 'o', 'w', 1, 2};
    const std::vector<Case> cases = {
        {"2048 bytes go direct", Bytes(2048, 7), true},
        {"2049 bytes go through the relay", Bytes(2049, 7), false},
        {"control messages go through the relay", meow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto udpBefore = channel_->sent.size();
        const auto relayBefore = relay_->sent.size();
        loop_.run(transport_->send(c.payload, peer.node));
        // The payload is compared as well as the count, because a send through the relay can start
        // a probe whose ping also lands in the channel.
        const bool wentDirect = channel_->sent.size() == udpBefore + 1 && channel_->sent.back().payload == c.payload;
        EXPECT_EQ(wentDirect, c.direct);
        if (!c.direct) {
            ASSERT_GT(relay_->sent.size(), relayBefore);
            // The frame is looked up by its index, not with back(): an invitation may follow it in
            // the same send.
            EXPECT_EQ(relay_->sent[relayBefore].payload, c.payload);
        } else {
            EXPECT_EQ(relay_->sent.size(), relayBefore);
        }
    }
    // A meow payload never starts discovery: nothing more than the one frame.
    const auto relayBefore = relay_->sent.size();
    loop_.run(transport_->send(meow, peer.node));
    EXPECT_EQ(relay_->sent.size(), relayBefore + 1);

    channel_->failSends = true;  // a failed direct send falls back and forgets the path
    // The control message above took index relayBefore, so the payload that falls back to the
    // relay stands at relayBefore + 1.
    loop_.run(transport_->send(Bytes(100, 3), peer.node));
    EXPECT_EQ(relay_->sent[relayBefore + 1].payload, Bytes(100, 3));
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);
}

TEST_F(NetworkTransportTest, SendStartsTheTransportAndRelaySendsProbeAtMostEveryFiveSeconds) {
    const Keys peer = Keys::make();
    addPeer(peer, {"192.0.2.7:41641"});
    EXPECT_EQ(transportCode([&] { loop_.run(transport_->send(Bytes(4), Bytes(31, 1))); }), Code::invalidKey);
    // The transport was not started by hand; this send has to do it before the packet can leave.
    loop_.run(transport_->send(Bytes(4, 1), peer.node));
    EXPECT_TRUE(transport_->view().started);
    // The first send's probe step: one ping and one call-me-maybe (the
    // maintenance loop's first step may have run one too: count from here).
    const auto pings = pingsTo(peer).size();
    const auto calls = callsTo(peer);
    // One second after the last probe step lies inside the five-second guard, so the send carries
    // its payload and adds no ping or invitation.
    loop_.clock().advanceTo(loop_.clock().now() + 1s);
    loop_.run(transport_->send(Bytes(4, 2), peer.node));
    EXPECT_EQ(pingsTo(peer).size(), pings);
    EXPECT_EQ(callsTo(peer), calls);
    // 1 s + 4 s reaches the guard's limit exactly, and the next step is due. Maintenance probes at
    // ten-second intervals, so the new ping comes from the send.
    loop_.clock().advanceTo(loop_.clock().now() + 4s);
    loop_.run(transport_->send(Bytes(4, 3), peer.node));
    EXPECT_EQ(pingsTo(peer).size(), pings + 1);
    EXPECT_EQ(callsTo(peer), calls + 1);
}

TEST_F(NetworkTransportTest, ResetPathsForgetsPathsAndMakesEveryPeerDue) {
    const Keys peer = Keys::make();
    addPeer(peer, {"192.0.2.7:41641"});
    start();
    verify(peer, "192.0.2.7:41641");
    // Returns without the loop being run, so the view below shows the reset itself and no probing
    // that may follow it.
    transport_->resetPaths();
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);
    const auto view = peerView(peer);
    EXPECT_EQ(view.lastProbe, FernhopNetworkTransport::distantPast());
    EXPECT_EQ(view.lastCall, FernhopNetworkTransport::distantPast());
    EXPECT_TRUE(view.inbound.empty());
    // The candidate endpoints survive the reset. They are what the next probe pings to find a path
    // again.
    EXPECT_EQ(view.endpoints.size(), 1u);
    EXPECT_EQ(transport_->view().lastSTUN, FernhopNetworkTransport::distantPast());
}

// ---- Intake ----

TEST_F(NetworkTransportTest, STUNLookingDatagramsNeverBecomeData) {
    const Keys peer = Keys::make();
    addPeer(peer);
    start();
    // The ping makes the source an accepted one. Without it the datagrams below would be dropped
    // as unknown data, and the test would say nothing about their STUN form.
    datagram(pingTo(peer), "192.0.2.7:5000");
    // Just what marks a STUN success response is filled in: the type 0x0101 in bytes 0 and 1 and
    // the cookie from byte 4. The rest stays zero.
    Bytes stunLike(20, 0);
    stunLike[0] = 0x01;
    stunLike[1] = 0x01;
    std::copy(STUN::magicCookie.begin(), STUN::magicCookie.end(), stunLike.begin() + 4);
    datagram(stunLike, "192.0.2.7:5000");  // unknown transaction: dropped
    Bytes short19(stunLike.begin(), stunLike.begin() + 19);
    datagram(short19, "192.0.2.7:5000");  // too short for STUN: data
    const auto packets = drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload.size(), 19u);
}

TEST_F(NetworkTransportTest, STUNAnswersCountOnlyFromTheServerWithinTenSeconds) {
    const Keys peer = Keys::make();
    addPeer(peer);
    start();  // discovery resolves 192.0.2.1:3478; the first step sends the request
    auto requests = [&] {
        std::vector<Sent> out;
        for (const auto& s : channel_->sent) {
            // A binding request is 20 bytes long, the bare header, with type 0x0001.
            if (s.payload.size() == 20 && s.payload[0] == 0x00 && s.payload[1] == 0x01) out.push_back(s);
        }
        return out;
    };
    ASSERT_EQ(requests().size(), 1u);
    const auto request = requests()[0];
    EXPECT_EQ(request.to.description(), "192.0.2.1:3478");
    // The transaction identifier fills bytes 8 to 19, the end of the request; an answer without it
    // would match no entry.
    const Bytes transaction(request.payload.begin() + 8, request.payload.end());
    // A success response carrying XOR-MAPPED-ADDRESS 203.0.113.9:4242.
    Bytes response = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
    response.insert(response.end(), transaction.begin(), transaction.end());
    // 4242 is 0x1092, and masked with 0x2112 it goes out as 0x3180. The address bytes are masked
    // with the four cookie bytes in the same way.
    const std::uint16_t port = 4242 ^ 0x2112;
    const Bytes attribute = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(port >> 8),
                             static_cast<std::uint8_t>(port), 203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4, 9 ^ 0x42};
    // The attribute has 4 header bytes and 8 value bytes, which gives the length 0x000C in the
    // response header.
    response.insert(response.end(), attribute.begin(), attribute.end());

    const auto callsBefore = callsTo(peer);
    datagram(response, "192.0.2.99:3478");  // another address: dropped, entry kept
    EXPECT_EQ(transport_->view().stunRequests, 1u);
    EXPECT_TRUE(transport_->view().observed.empty());
    // 1.5 s is past the one-second guard on invitations, so the one expected below can go out. It
    // is also short of the next maintenance step at 5 s and of the ten seconds in which an answer
    // counts.
    loop_.clock().advanceTo(loop_.clock().now() + 1500ms);
    datagram(response, "192.0.2.1:3478");
    const auto view = transport_->view();
    EXPECT_EQ(view.stunRequests, 0u);
    EXPECT_EQ(view.observed.count("203.0.113.9:4242"), 1u);
    EXPECT_EQ(callsTo(peer), callsBefore + 1);  // every peer invited once
    const auto local = transport_->localEndpoints();
    // Interface addresses come first, followed by those learned through STUN.
    EXPECT_EQ(local, (std::vector<std::string>{"192.0.2.10:41641", "203.0.113.9:4242"}));

    // 119 s later the observed endpoint is still listed, at 120 s it is not.
    loop_.clock().advanceTo(view.observed.at("203.0.113.9:4242") + 119s);
    EXPECT_EQ(transport_->localEndpoints().size(), 2u);
    loop_.clock().advanceTo(view.observed.at("203.0.113.9:4242") + 120s);
    EXPECT_EQ(transport_->localEndpoints().size(), 1u);
}

TEST_F(NetworkTransportTest, DataIsAcceptedFor120SecondsAfterAPingOncePerPeerThatKnowsTheEndpoint) {
    const Keys a = Keys::make();
    const Keys b = Keys::make();
    addPeer(a);
    addPeer(b);
    start();
    // Before a ping has come from this endpoint no peer is known there, so the data is dropped.
    datagram(Bytes{9}, "192.0.2.7:5000");
    EXPECT_TRUE(drain().empty());
    datagram(pingTo(a), "192.0.2.7:5000");
    // The ping is answered with a pong to its source.
    const auto answer = std::find_if(channel_->sent.begin(), channel_->sent.end(),
                                     [](const Sent& s) { return Discovery::isMessage(s.payload); });
    ASSERT_NE(answer, channel_->sent.end());
    // Opening with a's private key also proves that the pong was sealed to a and not just sent to
    // the right address.
    const auto pong = Discovery::open(answer->payload, a.discoPrivate);
    ASSERT_NE(pong.message.asPong(), nullptr);
    EXPECT_EQ(pong.message.asPong()->observed.description(), "192.0.2.7:5000");
    EXPECT_EQ(answer->to.description(), "192.0.2.7:5000");
    EXPECT_EQ(peerView(a).endpoints.size(), 1u);  // the source became a candidate

    const auto pinged = loop_.clock().now();
    datagram(pingTo(b), "192.0.2.7:5000");
    datagram(Bytes{1}, "192.0.2.7:5000");
    // Both peers have pinged from this endpoint, and the address alone cannot tell which of them
    // sent the data. It is delivered under both node keys.
    EXPECT_EQ(drain().size(), 2u);  // once under each node key
    loop_.clock().advanceTo(pinged + 119s);
    datagram(Bytes{2}, "192.0.2.7:5000");
    EXPECT_EQ(drain().size(), 2u);
    // The limit is exclusive: data at 119 s is accepted, and data at exactly 120 s is not. The
    // data received in between does not extend the time.
    loop_.clock().advanceTo(pinged + 120s);
    datagram(Bytes{3}, "192.0.2.7:5000");
    EXPECT_TRUE(drain().empty());
}

TEST_F(NetworkTransportTest, APongFromAnotherPortIsDroppedAndConsumesItsProbe) {
    const Keys peer = Keys::make();
    addPeer(peer, {"192.0.2.7:41641"});
    start();
    loop_.run(transport_->probe(peer.node));
    const auto transaction = pingsTo(peer).back().second;
    const Bytes pong = disco(peer, DiscoveryMessage::pong(transaction, ep("203.0.113.5:1")));
    // The transaction is right but the port is off by one. This pong uses up the probe, so the
    // same pong from the correct port on the next line finds no entry.
    datagram(pong, "192.0.2.7:41642");
    datagram(pong, "192.0.2.7:41641");
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);

    loop_.run(transport_->probe(peer.node));  // through the relay: verifies nothing
    const auto second = pingsTo(peer).back().second;
    // A pong through the relay has no source endpoint that it could verify. It consumes the probe
    // too, which the repeat over UDP on the next line shows.
    fromRelay(peer, disco(peer, DiscoveryMessage::pong(second, ep("203.0.113.5:1"))));
    datagram(disco(peer, DiscoveryMessage::pong(second, ep("203.0.113.5:1"))), "192.0.2.7:41641");
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);

    loop_.run(transport_->probe(peer.node));  // too late at 10 s
    const auto third = pingsTo(peer).back().second;
    // Ten seconds is the first moment at which the answer is too late, although endpoint and
    // transaction are both right.
    loop_.clock().advanceTo(loop_.clock().now() + 10s);
    datagram(disco(peer, DiscoveryMessage::pong(third, ep("203.0.113.5:1"))), "192.0.2.7:41641");
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);
}

TEST_F(NetworkTransportTest, PingsThroughTheRelayAndCallMeMaybeOverUDPAreIgnored) {
    const Keys peer = Keys::make();
    const Keys stranger = Keys::make();
    addPeer(peer);
    start();
    // The count is compared again at the end of the test, so it covers the pings below as well as
    // the first one.
    const auto sentBefore = channel_->sent.size();
    fromRelay(peer, pingTo(peer));
    EXPECT_EQ(channel_->sent.size(), sentBefore);  // never answered through the relay
    const Bytes call = disco(peer, DiscoveryMessage::callMeMaybe({ep("192.0.2.50:1")}));
    // Invitations count when they come through the relay. Over UDP the listed endpoint must not
    // become a candidate.
    datagram(call, "192.0.2.7:5000");
    EXPECT_TRUE(peerView(peer).endpoints.empty());
    // The box is sealed with the peer's disco key, but the relay names another node as the source.
    // The two have to belong to the same peer.
    loop_.run(transport_->handleDisco(call, std::nullopt, stranger.node));  // sender is not the owner
    EXPECT_TRUE(peerView(peer).endpoints.empty());
    // Too short, or from a disco key that no peer has: dropped without a reply.
    const Bytes ping = pingTo(peer);
    // 77 bytes keep the magic and the sender key intact, so it is the length alone that rules this
    // ping out.
    datagram(Bytes(ping.begin(), ping.begin() + 77), "192.0.2.7:5000");
    datagram(disco(stranger, DiscoveryMessage::ping(crypto::randomBytes(12))), "192.0.2.7:5000");
    EXPECT_EQ(channel_->sent.size(), sentBefore);
}

TEST_F(NetworkTransportTest, CallMeMaybeAddsAtMost128EndpointsAndProbesOncePerSecond) {
    const Keys peer = Keys::make();
    addPeer(peer);
    start();
    std::vector<DiscoveryEndpoint> listed;
    listed.push_back(ep("192.0.2.1:1"));
    listed.back().port = 0;  // skipped
    // Together with the skipped first entry this makes 128 listed endpoints, of which the 127 with
    // ports 1 to 127 are usable.
    for (int i = 1; i < 128; ++i) listed.push_back(DiscoveryEndpoint{"192.0.2.2", static_cast<std::uint16_t>(i)});
    const Bytes call = disco(peer, DiscoveryMessage::callMeMaybe(listed));
    const auto pingsBefore = pingsTo(peer).size();
    fromRelay(peer, call);
    EXPECT_EQ(peerView(peer).endpoints.size(), 127u);
    // The first sweep pings the 127 endpoints just added, one ping for each.
    EXPECT_EQ(pingsTo(peer).size(), pingsBefore + 127);
    // Two new endpoints meet one free place: the set grows from 127 to 128, and the second
    // endpoint is left out.
    fromRelay(peer, disco(peer, DiscoveryMessage::callMeMaybe({ep("192.0.2.3:1"), ep("192.0.2.3:2")})));
    EXPECT_EQ(peerView(peer).endpoints.size(), 128u);  // one more while the set held 127
    EXPECT_EQ(pingsTo(peer).size(), pingsBefore + 127);  // within 1 s: no second sweep
}

TEST_F(NetworkTransportTest, InboundKeeps128EndpointsAndEvictsTheOldest) {
    const Keys peer = Keys::make();
    addPeer(peer);
    start();
    for (int i = 0; i < 128; ++i) {
        datagram(pingTo(peer), "192.0.2.1:" + std::to_string(1000 + i));
        // The 10 ms step gives each entry its own time, so port 1000 is clearly the oldest. The
        // whole loop takes 1.28 s, well inside the 120 s for which an entry is valid.
        loop_.clock().advanceTo(loop_.clock().now() + 10ms);
    }
    EXPECT_EQ(peerView(peer).inbound.size(), 128u);
    // Port 1005 is already in the full set, so its time is renewed and nothing has to make room.
    datagram(pingTo(peer), "192.0.2.1:1005");  // known: refreshed only
    EXPECT_EQ(peerView(peer).inbound.size(), 128u);
    EXPECT_EQ(peerView(peer).inbound.count("192.0.2.1:1000"), 1u);
    datagram(pingTo(peer), "192.0.2.9:1");  // new: the earliest goes
    const auto inbound = peerView(peer).inbound;
    EXPECT_EQ(inbound.size(), 128u);
    EXPECT_EQ(inbound.count("192.0.2.1:1000"), 0u);
    EXPECT_EQ(inbound.count("192.0.2.9:1"), 1u);
}

// ---- Probing, invitations, maintenance ----

TEST_F(NetworkTransportTest, ASweepPingsTheFirst128EndpointsAndStopsOnANewGeneration) {
    const Keys peer = Keys::make();
    std::vector<std::string> endpoints;
    for (int i = 0; i < 128; ++i) endpoints.push_back("192.0.2.4:" + std::to_string(3000 + i));
    addPeer(peer, endpoints);
    start();
    // start has run a first step that may have pinged already, so the sweep is measured from here.
    const auto before = pingsTo(peer).size();
    loop_.run(transport_->probe(peer.node));
    EXPECT_EQ(pingsTo(peer).size(), before + 128);
    // The pings of both sweeps are still unanswered and younger than 10 s, so their entries are
    // all kept.
    EXPECT_EQ(transport_->view().probes, before + 128);

    // A ping that is never answered goes with the first step 10 s later.
    loop_.clock().advanceTo(loop_.clock().now() + 10s);
    loop_.run(transport_->maintain());
    EXPECT_LE(transport_->view().probes, 128u);  // only the step's own fresh pings remain

    const Keys lonely = Keys::make();
    // A peer without endpoints: the sweep sends nothing, yet lastProbe is set, so the peer is not
    // due again at once.
    addPeer(lonely);
    loop_.run(transport_->probe(lonely.node));
    EXPECT_EQ(peerView(lonely).lastProbe, loop_.clock().now());
    EXPECT_TRUE(pingsTo(lonely).empty());
}

TEST_F(NetworkTransportTest, InvitationsAreGuardedForOneSecondAndListTheLocalEndpoints) {
    const Keys peer = Keys::make();
    addPeer(peer);
    start();
    const auto calls = callsTo(peer);
    // The first step of start has sent an invitation. Two seconds take the peer past its guard, so
    // the first call below is free to send and the second is held back.
    loop_.clock().advanceTo(loop_.clock().now() + 2s);
    loop_.run(transport_->invite(peer.node));
    loop_.run(transport_->invite(peer.node));
    EXPECT_EQ(callsTo(peer), calls + 1);
    const auto opened = Discovery::open(relay_->sent.back().payload, peer.discoPrivate);
    ASSERT_NE(opened.message.asCallMeMaybe(), nullptr);
    EXPECT_EQ(opened.message.asCallMeMaybe()->endpoints, (std::vector{ep("192.0.2.10:41641")}));

    channel_->interfaces.clear();  // no local endpoint at all: sent with an empty list
    // One second after the last invitation is just enough, since the guard ends at exactly 1 s. If
    // it still held, back() would be the earlier message with its one endpoint and the check would
    // fail.
    loop_.clock().advanceTo(loop_.clock().now() + 1s);
    loop_.run(transport_->invite(peer.node));
    const auto empty = Discovery::open(relay_->sent.back().payload, peer.discoPrivate);
    EXPECT_TRUE(empty.message.asCallMeMaybe()->endpoints.empty());
}

TEST_F(NetworkTransportTest, MaintenanceProbesEveryTenInvitesEveryTwentyFiveAndSTUNsEveryThirtySeconds) {
    const Keys peer = Keys::make();
    addPeer(peer, {"192.0.2.7:41641"});
    start();  // discovery, then the first step: a STUN request, a probe, an invitation
    // The first step has run by now, so this is the moment from which the three intervals count.
    const auto t0 = loop_.clock().now();
    auto stunRequests = [&] {
        std::size_t n = 0;
        // Length 20 and a second byte of 0x01 pick out binding requests. The clock stands still
        // within a step, so the number changes just when one falls due.
        for (const auto& s : channel_->sent) n += s.payload.size() == 20 && s.payload[1] == 0x01 ? 1 : 0;
        return n;
    };
    EXPECT_EQ(stunRequests(), 1u);
    EXPECT_EQ(pingsTo(peer).size(), 1u);
    EXPECT_EQ(callsTo(peer), 1u);
    struct Step {
        std::chrono::seconds at;
        std::size_t stun, pings, calls;
    };
    // The loop runs a step every 5 s; advancing the clock runs them.
    const std::vector<Step> steps = {
        {5s, 1, 1, 1},  {10s, 1, 2, 1}, {15s, 1, 2, 1}, {20s, 1, 3, 1},
        {25s, 1, 3, 2}, {30s, 2, 4, 2}, {35s, 2, 4, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        loop_.clock().advanceTo(t0 + step.at);
        EXPECT_EQ(stunRequests(), step.stun);
        EXPECT_EQ(pingsTo(peer).size(), step.pings);
        EXPECT_EQ(callsTo(peer), step.calls);
    }
}

TEST_F(NetworkTransportTest, STUNServersComeFromTheRelayNodes) {
    struct Case {
        const char* name;
        // Wider than a port so that the table can hold -1, which turns STUN off, and 70000, which
        // is out of range and falls back to 3478.
        std::int64_t stunPort;
        std::string ipv4, ipv6;
        std::vector<std::string> lookups;
    };
    // "none" and an empty text both add no lookup for their address family. The host name is
    // looked up when neither family has an address, as in the fourth row.
    const std::vector<Case> cases = {
        {"port -1: no STUN", -1, "192.0.2.1", "none", {}},
        {"port 0: 3478", 0, "192.0.2.1", "", {"192.0.2.1 3478"}},
        {"port 70000: 3478", 70000, "192.0.2.1", "none", {"192.0.2.1 3478"}},
        {"no addresses: the host name", 3479, "none", "none", {"relay.fernhop.test 3479"}},
        {"both addresses", 3479, "192.0.2.1", "2001:db8::1", {"192.0.2.1 3479", "2001:db8::1 3479"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DERPNode node = relayNode_;
        node.stunPort = c.stunPort;
        node.ipv4 = c.ipv4;
        node.ipv6 = c.ipv6;
        auto transport = make({node});
        // The record is shared by the fixture, so it is emptied before the next row.
        lookups_.clear();
        loop_.run(transport->discoverSTUNServers());
        EXPECT_EQ(lookups_, c.lookups);
        // The scripted resolver gives one endpoint for each lookup, and the endpoints in a row
        // differ, so the two counts agree.
        EXPECT_EQ(transport->view().stunServers.size(), c.lookups.size());
    }
}

TEST_F(NetworkTransportTest, APathChangeResetsPathsRediscoversAndRunsOneStep) {
    const Keys peer = Keys::make();
    addPeer(peer, {"192.0.2.7:41641"});
    start();
    // start has handed its callback to the scripted monitor. An empty slot would make the call
    // further down throw.
    ASSERT_TRUE(pathUpdate_);
    verify(peer, "192.0.2.7:41641");
    // Applied while no signature is known. There is nothing to compare with yet, so the verified
    // path stays.
    loop_.run(transport_->applyPathSignature("satisfied:false:false:wiredEthernet:eth0"));
    EXPECT_EQ(transport_->view().pathSignature, "satisfied:false:false:wiredEthernet:eth0");
    EXPECT_TRUE(transport_->directEndpoint(peer.node));  // the first signature only records
    const auto pings = pingsTo(peer).size();
    const auto lookups = lookups_.size();
    // One field differs from the recorded signature, which is enough to count as a change. The
    // callback starts the work, and runUntilIdle carries it through.
    pathUpdate_("satisfied:true:false:wiredEthernet:eth0");  // the monitor's own path
    loop_.runUntilIdle();
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);
    EXPECT_EQ(lookups_.size(), lookups + 1);
    // The reset made the peer due, so the step that follows pings its one endpoint without waiting
    // for the ten-second interval.
    EXPECT_EQ(pingsTo(peer).size(), pings + 1);  // the step ran at once
}

}  // namespace
}  // namespace velthor::fernhop
