// The network transport against a scripted UDP channel and relay, in virtual
// time: lifecycle, peers and sending.

#include "network_transport_fixture.hpp"

#include <nlohmann/json.hpp>

#include "crypto/curve25519.hpp"
#include "fakes/broker/drive.hpp"
#include "fakes/relay/fake_relay.hpp"
#include "fernhop/discovery/discovery.hpp"
#include "fernhop/engine/system_services.hpp"
#include "platform/testing/raised_exceptions.hpp"

namespace velthor::fernhop {
namespace {

// ---- Lifecycle ----

TEST_F(NetworkTransportTest, ConcurrentStartsShareOneStartAndLaterOnesReturnAtOnce) {
    auto first = async::spawn(loop_.executor(), transport_->start());
    auto second = async::spawn(loop_.executor(), transport_->start());
    loop_.runUntilIdle();
    ASSERT_TRUE(first.isFinished() && second.isFinished());
    first.result();
    second.result();
    EXPECT_EQ(channelsOpened_, 1);
    EXPECT_EQ(relay_->connects, 1);
    start();
    EXPECT_EQ(relay_->connects, 1);
    EXPECT_TRUE(transport_->view().started);
}

TEST_F(NetworkTransportTest, AFailedRelayConnectUndoesTheUDPSideAndALaterStartTriesAgain) {
    relay_->failConnect = true;
    EXPECT_EQ(transportCode([&] { start(); }), Code::connectionFailed);
    auto view = transport_->view();
    EXPECT_FALSE(view.started);
    EXPECT_FALSE(view.udpOpen);
    EXPECT_TRUE(channel_->closed);
    relay_->failConnect = false;
    start();
    EXPECT_EQ(channelsOpened_, 2);
    EXPECT_EQ(relay_->connects, 2);
    EXPECT_TRUE(transport_->view().udpOpen);

    failOpen_ = true;  // a channel that cannot open fails the start with its error
    auto other = make({relayNode_});
    EXPECT_EQ(transportCode([&] { loop_.run(other->start()); }), Code::connectionFailed);
    EXPECT_FALSE(other->view().udpOpen);
    loop_.run(other->close());
}

TEST_F(NetworkTransportTest, CloseIsFinalEndsThePacketStreamAndRefusesStartAndSend) {
    start();
    auto reader = async::spawn(loop_.executor(), transport_->packets().next());
    loop_.runUntilIdle();
    EXPECT_FALSE(reader.isFinished());
    const auto raised = platform::testing::raisedExceptions();
    loop_.run(transport_->close());
    loop_.run(transport_->close());
    loop_.runUntilIdle();
    EXPECT_EQ(platform::testing::raisedExceptions() - raised, 0u) << "its loops end quietly";
    ASSERT_TRUE(reader.isFinished());
    EXPECT_FALSE(reader.result().has_value());
    EXPECT_TRUE(relay_->closed);
    EXPECT_TRUE(channel_->closed);
    EXPECT_EQ(transportCode([&] { start(); }), Code::closed);
    EXPECT_EQ(transportCode([&] { loop_.run(transport_->send(Bytes(10), Bytes(32, 1))); }), Code::closed);
}

TEST_F(NetworkTransportTest, RelayPacketsReachTheStreamUnlessTheyAreDisco) {
    const Keys peer = Keys::make();
    addPeer(peer);
    start();
    relay_->pair.writer.yield(DERPPacket{peer.node, {1, 2, 3}});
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
    channel_->handler(Bytes(2048, 0x11), ep("192.0.2.7:5000"));
    channel_->handler(Bytes(2049, 0x22), ep("192.0.2.7:5000"));
    loop_.runUntilIdle();
    const auto packets = drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload.size(), 2048u);
    EXPECT_FALSE(packets[0].viaRelay);
}

TEST_F(NetworkTransportTest, DatagramsAreHandedOnInArrivalOrderAndAtOnceWhenNothingWaits) {
    const Keys peer = Keys::make();
    addPeer(peer);
    start();
    // A ping and a payload from a new endpoint, arriving together: the ping
    // lets the endpoint in, so the payload must not overtake it.
    channel_->handler(pingTo(peer), ep("192.0.2.7:5000"));
    channel_->handler(Bytes{1}, ep("192.0.2.7:5000"));
    EXPECT_EQ(transport_->packets().bufferedCount(), 0u) << "the payload waits behind the ping";
    loop_.runUntilIdle();
    auto packets = drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload, (Bytes{1}));
    EXPECT_EQ(packets[0].source, peer.node);

    // With nothing queued, a payload of a known endpoint is handed on at
    // once, and a datagram for no peer is dropped the same way.
    channel_->handler(Bytes{2}, ep("192.0.2.7:5000"));
    channel_->handler(Bytes{3}, ep("192.0.2.99:5000"));
    EXPECT_EQ(transport_->packets().bufferedCount(), 1u);
    loop_.runUntilIdle();
    packets = drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload, (Bytes{2}));

    // Behind a ping that is still being handled, payloads keep their place.
    channel_->handler(pingTo(peer), ep("192.0.2.7:5000"));
    channel_->handler(Bytes{4}, ep("192.0.2.7:5000"));
    channel_->handler(Bytes{5}, ep("192.0.2.7:5000"));
    EXPECT_EQ(transport_->packets().bufferedCount(), 0u);
    loop_.runUntilIdle();
    packets = drain();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].payload, (Bytes{4}));
    EXPECT_EQ(packets[1].payload, (Bytes{5}));
    channel_->handler(Bytes{6}, ep("192.0.2.7:5000"));
    EXPECT_EQ(transport_->packets().bufferedCount(), 1u) << "at once again once the reader is done";
}

TEST_F(NetworkTransportTest, RefusedDiscoKeysAndFailingRelaySendsEndNeitherTheReadersNorTheMaintenanceLoop) {
    // A peer registered with a disco key of low order (u = 1): the box of every
    // packet from it, or to it, has an all-zero shared secret, which the NaCl
    // box refuses.
    Bytes lowOrder(32, 0);
    lowOrder[0] = 1;
    const Bytes lowNode = crypto::randomBytes(32);
    loop_.run(transport_->addPeer(lowNode, lowOrder, {}));
    const Keys peer = Keys::make();
    addPeer(peer);
    // Every relay send fails with an error that is not the transport's own,
    // as the handshake's JSON parser's would.
    relay_->sendFailure = std::make_exception_ptr(std::runtime_error("server info is not JSON"));
    start();  // the first step invites both peers: a refused seal, a failed send
    EXPECT_EQ(relay_->sendsTried, 1);
    EXPECT_EQ(stunRequestsSent(), 1u);

    // 78 bytes as the low-order peer would send them: magic, its disco key, a
    // nonce and a tag.
    Bytes refused(Discovery::magic.begin(), Discovery::magic.end());
    refused.insert(refused.end(), lowOrder.begin(), lowOrder.end());
    const Bytes noise = crypto::randomBytes(40);
    refused.insert(refused.end(), noise.begin(), noise.end());
    ASSERT_EQ(refused.size(), 78u);

    // Over UDP: the reader goes on with the next datagram, and its queue count
    // is back to zero (a payload is handed on at once again).
    channel_->handler(refused, ep("192.0.2.8:6000"));
    channel_->handler(pingTo(peer), ep("192.0.2.7:5000"));
    loop_.runUntilIdle();
    EXPECT_TRUE(peerView(peer).inbound.contains("192.0.2.7:5000")) << "the ping after it was handled";
    channel_->handler(Bytes{6}, ep("192.0.2.7:5000"));
    EXPECT_EQ(transport_->packets().bufferedCount(), 1u);
    drain();

    // Through the relay: the packet after it is delivered.
    relay_->pair.writer.yield(DERPPacket{lowNode, refused});
    relay_->pair.writer.yield(DERPPacket{peer.node, {1, 2, 3}});
    loop_.runUntilIdle();
    const auto packets = drain();
    EXPECT_EQ(packets.size(), 1u);
    EXPECT_TRUE(!packets.empty() && packets.back().payload == (Bytes{1, 2, 3}));

    // The maintenance loop goes on: the next STUN sweep 30 s later, and
    // invitations that fail again.
    loop_.advance(30s);
    EXPECT_EQ(stunRequestsSent(), 2u);
    EXPECT_GE(relay_->sendsTried, 2);
}

// A relay send that ends with a cancellation the transport never asked for
// (a joined connect another waiter cancelled) is that send's failure: the UDP
// reader and the maintenance loop go on.
TEST_F(NetworkTransportTest, ARelaySendEndingWithACancellationOfItsOwnEndsNeitherTheReaderNorTheSweeps) {
    const Keys peer = Keys::make();
    addPeer(peer);
    relay_->sendFailure = std::make_exception_ptr(async::TaskCancelled());
    start();  // the first step's invitation fails
    EXPECT_EQ(relay_->sendsTried, 1);
    ASSERT_EQ(stunRequestsSent(), 1u);
    // The STUN answer, through the UDP reader: the invitations it starts fail the same way.
    const auto request = std::find_if(channel_->sent.begin(), channel_->sent.end(), [](const Sent& sent) {
        return sent.payload.size() == 20 && sent.payload[0] == 0x00 && sent.payload[1] == 0x01;
    });
    ASSERT_NE(request, channel_->sent.end());
    const Bytes answer = stunAnswerTo(request->payload);
    loop_.advance(1500ms);
    channel_->handler(answer, ep("192.0.2.1:3478"));
    loop_.runUntilIdle();
    EXPECT_EQ(relay_->sendsTried, 2);
    relay_->sendFailure = nullptr;

    // A later ping is handled.
    channel_->handler(pingTo(peer), ep("192.0.2.7:5000"));
    loop_.runUntilIdle();
    EXPECT_TRUE(peerView(peer).inbound.contains("192.0.2.7:5000")) << "the later ping was handled";
    // The sweeps go on: the next one 30 s after the first.
    loop_.advance(30s);
    EXPECT_EQ(stunRequestsSent(), 2u);
}

TEST_F(NetworkTransportTest, AStepOfTheWallClockMovesNoneOfTheRelaysOrTheMaintenanceTimers) {
    velthor::testing::FakeRelay relay;
    // The wall clock stamps the tables; the loop's clock stands for the
    // continuous clock, on which everything sleeps.
    async::ManualClock wall(loop_.clock().now());
    auto dependencies = scriptedDependencies();
    dependencies.clock = &wall;
    dependencies.sleepClock = &loop_.clock();
    dependencies.relay = nullptr;  // the relay client itself, against the loopback relay
    dependencies.relayDependencies.trust = DERPTrust::testAnchors(relay.certificateAuthorityPEM());
    auto transport = FernhopNetworkTransport::make(base::SecretBytes(std::span<const std::uint8_t>(nodePrivate_)),
                                                   base::SecretBytes(std::span<const std::uint8_t>(discoPrivate_)),
                                                   {relay.nodeJSON(0).get<DERPNode>()}, std::move(dependencies));
    auto started = async::spawn(loop_.executor(), transport->start());
    velthor::testing::finishTask(loop_.context(), started);
    ASSERT_TRUE(velthor::testing::runUntil(loop_.context(), [&] { return stunRequestsSent() == 1; }));
    EXPECT_EQ(wall.sleeperCount(), 0u) << "nothing sleeps on the wall clock";

    // An hour's correction of the wall clock, forward: no maintenance step, no
    // ping of the relay's watchdog, no reconnection.
    wall.advance(1h);
    loop_.runUntilIdle();
    EXPECT_EQ(stunRequestsSent(), 1u);
    EXPECT_EQ(relay.counters().pingsReceived, 0u);

    // 30 s of the continuous clock: the watchdog's first ping, and the STUN
    // sweep of the maintenance step due then.
    loop_.advance(30s);
    EXPECT_TRUE(velthor::testing::runUntil(loop_.context(), [&] { return relay.counters().pingsReceived == 1; }));
    EXPECT_EQ(stunRequestsSent(), 2u);
    EXPECT_EQ(relay.counters().handshakes, 1u);
    EXPECT_EQ(wall.sleeperCount(), 0u);
    loop_.run(transport->close());
}

// The single-relay-node form relays through that node: its relay client
// connects to it and to no other of the region.
TEST_F(NetworkTransportTest, TheSingleRelayNodeFormRelaysThroughThatNode) {
    velthor::testing::FakeRelay relay({.nodes = 2});
    relay.setFault(0, velthor::testing::RelayFault::down);
    auto dependencies = scriptedDependencies();
    dependencies.relay = nullptr;  // the relay client itself, against the loopback relay
    dependencies.relayDependencies.trust = DERPTrust::testAnchors(relay.certificateAuthorityPEM());
    const DERPNode node = relay.nodeJSON(1).get<DERPNode>();
    auto transport = FernhopNetworkTransport::make(base::SecretBytes(std::span<const std::uint8_t>(nodePrivate_)),
                                                   base::SecretBytes(std::span<const std::uint8_t>(discoPrivate_)), node,
                                                   std::move(dependencies));
    auto started = async::spawn(loop_.executor(), transport->start());
    velthor::testing::finishTask(loop_.context(), started);
    EXPECT_TRUE(velthor::testing::runUntil(loop_.context(), [&] { return relay.counters().handshakes == 1; }));
    EXPECT_EQ(relay.counters().connectionsAccepted, 1u);
    loop_.run(transport->close());
}

// The program's transport takes the node's public key from the engine: its
// relay client announces it and its probes name it, and the only key the
// transport derives is its disco key's.
TEST_F(NetworkTransportTest, TheProgramsTransportUsesTheNodesPublicKeyItIsGiven) {
    velthor::testing::FakeRelay relay;
    auto services = engine::systemFernhopServices(
        loop_.executor(), {.relayTrust = DERPTrust::testAnchors(relay.certificateAuthorityPEM())});
    const Bytes nodePublic = NaClBox::publicKey(nodePrivate_);
    const Keys peer = Keys::make();
    const std::size_t before = crypto::x25519PublicKeysDerived();
    auto transport = services.makeTransport(base::SecretBytes(std::span<const std::uint8_t>(nodePrivate_)),
                                            nodePublic,
                                            base::SecretBytes(std::span<const std::uint8_t>(discoPrivate_)),
                                            {relay.nodeJSON(0).get<DERPNode>()});
    auto started = async::spawn(loop_.executor(), transport->start());
    velthor::testing::finishTask(loop_.context(), started);
    ASSERT_TRUE(velthor::testing::runUntil(loop_.context(), [&] { return relay.isConnected(nodePublic); }));
    auto* const network = static_cast<FernhopNetworkTransport*>(transport.get());
    // A peer with no endpoint: its probe sends nothing, but it takes the node's key.
    loop_.run(network->addPeer(peer.node, peer.disco, {}));
    loop_.run(network->probe(peer.node));
    EXPECT_EQ(crypto::x25519PublicKeysDerived() - before, 1u) << "the disco key alone";
    EXPECT_EQ(transport->keptDiscoPublicKey(), discoPublic_);
    loop_.run(transport->close());
}

TEST_F(NetworkTransportTest, TheProgramsTransportSleepsOnTheContinuousClockAndNeverOnTheWallClock) {
    velthor::testing::FakeRelay relay;
    auto services = engine::systemFernhopServices(
        loop_.executor(), {.relayTrust = DERPTrust::testAnchors(relay.certificateAuthorityPEM())});
    auto transport = services.makeTransport(base::SecretBytes(std::span<const std::uint8_t>(nodePrivate_)),
                                            NaClBox::publicKey(nodePrivate_),
                                            base::SecretBytes(std::span<const std::uint8_t>(discoPrivate_)),
                                            {relay.nodeJSON(0).get<DERPNode>()});
    auto started = async::spawn(loop_.executor(), transport->start());
    velthor::testing::finishTask(loop_.context(), started);
    // The relay's watchdog and the maintenance loop are asleep, on the
    // continuous clock's queue of this context.
    ASSERT_TRUE(velthor::testing::runUntil(loop_.context(), [&] {
        return async::ContinuousClock().queuedSleepers(loop_.context()) >= 2;
    }));
    EXPECT_EQ(async::WallClock().queuedSleepers(loop_.context()), 0u);
    loop_.run(transport->close());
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
    EXPECT_TRUE(transport_->view().peers.empty());

    many.pop_back();
    addPeer(peer, many);  // 128 are fine
    EXPECT_EQ(peerView(peer).endpoints.size(), 128u);
    const Keys other = Keys::make();
    EXPECT_EQ(transportCode([&] { loop_.run(transport_->addPeer(other.node, peer.disco, {})); }), Code::invalidKey);
    // The shared disco key is the first rule broken, before the endpoints are read.
    EXPECT_EQ(transportCode([&] { loop_.run(transport_->addPeer(other.node, peer.disco, {"relay.example:3478"})); }),
              Code::invalidKey);
    EXPECT_EQ(transportCode([&] { loop_.run(transport_->addPeer(other.node, peer.disco, many)); }), Code::invalidKey);
}

TEST_F(NetworkTransportTest, ReAddingMergesEndpointsUpTo128AndANewDiscoKeyReplacesTheRecord) {
    const Keys peer = Keys::make();
    std::vector<std::string> first, second;
    for (int i = 0; i < 100; ++i) {
        first.push_back("192.0.2.1:" + std::to_string(2000 + i));
        second.push_back("192.0.2.2:" + std::to_string(2000 + i));
    }
    addPeer(peer, first);
    addPeer(peer, {"192.0.2.1:2000", "192.0.2.3:1"});  // one known, one new
    EXPECT_EQ(peerView(peer).endpoints.size(), 101u);
    EXPECT_EQ(transportCode([&] { loop_.run(transport_->addPeer(peer.node, peer.disco, second)); }),
              Code::oversizedPacket);
    EXPECT_EQ(peerView(peer).endpoints.size(), 101u);

    start();
    verify(peer, "192.0.2.1:2000");
    ASSERT_TRUE(transport_->directEndpoint(peer.node));
    Keys renewed = peer;
    renewed.discoPrivate = crypto::randomBytes(32);
    renewed.disco = NaClBox::publicKey(renewed.discoPrivate);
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
    loop_.clock().advanceTo(loop_.clock().now() + 29s);
    EXPECT_EQ(transport_->directEndpoint(peer.node), "[2001:db8::7]:41641");
    loop_.clock().advanceTo(loop_.clock().now() + 1s);
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);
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
        const bool wentDirect = channel_->sent.size() == udpBefore + 1 && channel_->sent.back().payload == c.payload;
        EXPECT_EQ(wentDirect, c.direct);
        if (!c.direct) {
            ASSERT_GT(relay_->sent.size(), relayBefore);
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
    loop_.run(transport_->send(Bytes(100, 3), peer.node));
    EXPECT_EQ(relay_->sent[relayBefore + 1].payload, Bytes(100, 3));
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);
}

// A batch takes the direct path whole, or else each payload goes as send()
// would send it; order is kept either way.
TEST_F(NetworkTransportTest, ABatchGoesDirectWholeOrEachPayloadAsSendWould) {
    const Keys peer = Keys::make();
    addPeer(peer, {"192.0.2.7:41641"});
    start();
    verify(peer, "192.0.2.7:41641");
    const auto payloadsOf = [](const auto& sent, std::size_t from) {
        std::vector<Bytes> payloads;
        for (std::size_t i = from; i < sent.size(); ++i) payloads.push_back(sent[i].payload);
        return payloads;
    };
    const std::vector<Bytes> small{Bytes(10, 1), Bytes(2048, 2), Bytes(1, 3)};
    auto udpBefore = channel_->sent.size();
    auto relayBefore = relay_->sent.size();
    loop_.run(transport_->sendBatch(small, peer.node));
    EXPECT_EQ(payloadsOf(channel_->sent, udpBefore), small);
    EXPECT_EQ(relay_->sent.size(), relayBefore);

    // One payload over 2,048 bytes: it alone goes through the relay.
    udpBefore = channel_->sent.size();
    relayBefore = relay_->sent.size();
    loop_.run(transport_->sendBatch({Bytes(5, 4), Bytes(2049, 5), Bytes(6, 6)}, peer.node));
    EXPECT_EQ(payloadsOf(channel_->sent, udpBefore), (std::vector<Bytes>{Bytes(5, 4), Bytes(6, 6)}));
    ASSERT_GT(relay_->sent.size(), relayBefore);
    EXPECT_EQ(relay_->sent[relayBefore].payload, Bytes(2049, 5));

    // Refused direct sends: the path is forgotten and every payload is relayed in order.
    channel_->failSends = true;
    relayBefore = relay_->sent.size();
    loop_.run(transport_->sendBatch({Bytes(7, 7), Bytes(8, 8)}, peer.node));
    ASSERT_GE(relay_->sent.size(), relayBefore + 2);
    EXPECT_EQ(relay_->sent[relayBefore].payload, Bytes(7, 7));
    EXPECT_EQ(relay_->sent[relayBefore + 1].payload, Bytes(8, 8));
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);
}

TEST_F(NetworkTransportTest, ABatchLeavesInPlaceOnlyByAVerifiedDirectPath) {
    const Keys peer = Keys::make();
    addPeer(peer, {"192.0.2.7:41641"});
    start();
    const std::vector<Bytes> small{Bytes(10, 1), Bytes(2048, 2)};
    EXPECT_EQ(transport_->sendBatchInPlace(small, peer.node), 0u) << "no verified path yet";
    verify(peer, "192.0.2.7:41641");
    const auto udpBefore = channel_->sent.size();
    const auto relayBefore = relay_->sent.size();
    EXPECT_EQ(transport_->sendBatchInPlace(small, peer.node), 2u);
    ASSERT_EQ(channel_->sent.size(), udpBefore + 2);
    EXPECT_EQ(channel_->sent[udpBefore].payload, small[0]);
    EXPECT_EQ(channel_->sent[udpBefore + 1].payload, small[1]);
    EXPECT_EQ(channel_->sent[udpBefore].to.description(), "192.0.2.7:41641");

    // Anything that may not take the direct path keeps the whole batch for
    // sendBatch(); so does a refusing socket, and nothing is forgotten here.
    Bytes meow(69, 0);
    std::copy_n("meow", 4, meow.begin());
    for (const auto& batch : {std::vector<Bytes>{Bytes(1, 1), Bytes(2049, 2)}, std::vector<Bytes>{meow},
                              small}) {
        channel_->failSends = batch == small;
        EXPECT_EQ(transport_->sendBatchInPlace(batch, peer.node), 0u);
    }
    EXPECT_EQ(transport_->sendBatchInPlace(small, Bytes(32, 9)), 0u) << "an unknown peer";
    EXPECT_EQ(channel_->sent.size(), udpBefore + 2);
    EXPECT_EQ(relay_->sent.size(), relayBefore);
    EXPECT_EQ(transport_->directEndpoint(peer.node), "192.0.2.7:41641");
    channel_->failSends = false;
    loop_.run(transport_->close());
    EXPECT_EQ(transport_->sendBatchInPlace(small, peer.node), 0u) << "closed";
}

TEST_F(NetworkTransportTest, SendStartsTheTransportAndRelaySendsProbeAtMostEveryFiveSeconds) {
    const Keys peer = Keys::make();
    addPeer(peer, {"192.0.2.7:41641"});
    EXPECT_EQ(transportCode([&] { loop_.run(transport_->send(Bytes(4), Bytes(31, 1))); }), Code::invalidKey);
    loop_.run(transport_->send(Bytes(4, 1), peer.node));
    EXPECT_TRUE(transport_->view().started);
    // The first send's probe step: one ping and one call-me-maybe (the
    // maintenance loop's first step may have run one too: count from here).
    const auto pings = pingsTo(peer).size();
    const auto calls = callsTo(peer);
    loop_.clock().advanceTo(loop_.clock().now() + 1s);
    loop_.run(transport_->send(Bytes(4, 2), peer.node));
    EXPECT_EQ(pingsTo(peer).size(), pings);
    EXPECT_EQ(callsTo(peer), calls);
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
    transport_->resetPaths();
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);
    const auto view = peerView(peer);
    EXPECT_EQ(view.lastProbe, FernhopNetworkTransport::distantPast());
    EXPECT_EQ(view.lastCall, FernhopNetworkTransport::distantPast());
    EXPECT_TRUE(view.inbound.empty());
    EXPECT_EQ(view.endpoints.size(), 1u);
    EXPECT_EQ(transport_->view().lastSTUN, FernhopNetworkTransport::distantPast());
}

// A datagram from an endpoint goes to each peer whose recent pings came from
// it, in key order, through every change of those records: a removed peer, a
// record replaced by a new disco key, a reset of the paths, a ping past the
// 120 s window, and a ping after each of them.
TEST_F(NetworkTransportTest, ADatagramReachesThePeersThatPingedFromItsSourceThroughEveryChangeOfTheirRecords) {
    Keys first = Keys::make();
    Keys second = Keys::make();
    if (!base::BytesLess{}(first.node, second.node)) std::swap(first, second);
    addPeer(first);
    addPeer(second);
    start();
    const std::string shared = "192.0.2.7:5000";
    auto ownersOf = [&](std::uint8_t marker) {
        channel_->handler(Bytes{marker}, ep(shared));
        loop_.runUntilIdle();
        std::vector<Bytes> owners;
        for (const auto& packet : drain()) {
            EXPECT_EQ(packet.payload, Bytes{marker});
            owners.push_back(packet.source);
        }
        return owners;
    };
    auto ping = [&](const Keys& peer) {
        channel_->handler(pingTo(peer), ep(shared));
        loop_.runUntilIdle();
    };
    EXPECT_TRUE(ownersOf(1).empty()) << "no ping came from it yet";
    ping(first);
    ping(second);
    EXPECT_EQ(ownersOf(2), (std::vector<Bytes>{first.node, second.node}));

    transport_->removePeer(first.node);
    EXPECT_EQ(ownersOf(3), (std::vector<Bytes>{second.node}));
    addPeer(first);
    EXPECT_EQ(ownersOf(4), (std::vector<Bytes>{second.node})) << "a record added again has pinged from nowhere";

    Keys renewed = Keys::make();
    renewed.node = second.node;
    addPeer(renewed);  // a new disco key: a new record
    EXPECT_TRUE(ownersOf(5).empty());
    ping(renewed);
    ping(first);
    EXPECT_EQ(ownersOf(6), (std::vector<Bytes>{first.node, second.node}));

    transport_->resetPaths();
    EXPECT_TRUE(ownersOf(7).empty());
    ping(first);
    EXPECT_EQ(ownersOf(8), (std::vector<Bytes>{first.node}));

    loop_.advance(120s);
    EXPECT_TRUE(ownersOf(9).empty()) << "the ping is 120 s old";
    ping(renewed);
    EXPECT_EQ(ownersOf(10), (std::vector<Bytes>{second.node}));
}

}  // namespace
}  // namespace velthor::fernhop
