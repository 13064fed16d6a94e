// The network transport against a scripted UDP channel and relay, in virtual
// time: datagram intake and disco handling, probing, invitations, maintenance,
// STUN servers and path changes.

#include "network_transport_fixture.hpp"

#include "crypto/curve25519.hpp"
#include "crypto/nacl_box.hpp"
#include "fernhop/discovery/discovery.hpp"
#include "fernhop/discovery/stun.hpp"

namespace velthor::fernhop {
namespace {

class NetworkTransportPathsTest : public NetworkTransportTest {};

// ---- Intake ----

TEST_F(NetworkTransportPathsTest, STUNLookingDatagramsNeverBecomeData) {
    const Keys peer = Keys::make();
    addPeer(peer);
    start();
    datagram(pingTo(peer), "192.0.2.7:5000");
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

TEST_F(NetworkTransportPathsTest, STUNAnswersCountOnlyFromTheServerWithinTenSeconds) {
    const Keys peer = Keys::make();
    addPeer(peer);
    start();  // discovery resolves 192.0.2.1:3478; the first step sends the request
    auto requests = [&] {
        std::vector<Sent> out;
        for (const auto& s : channel_->sent) {
            if (s.payload.size() == 20 && s.payload[0] == 0x00 && s.payload[1] == 0x01) out.push_back(s);
        }
        return out;
    };
    ASSERT_EQ(requests().size(), 1u);
    const auto request = requests()[0];
    EXPECT_EQ(request.to.description(), "192.0.2.1:3478");
    const Bytes response = stunAnswerTo(request.payload);

    const auto callsBefore = callsTo(peer);
    datagram(response, "192.0.2.99:3478");  // another address: dropped, entry kept
    EXPECT_EQ(transport_->view().stunRequests, 1u);
    EXPECT_TRUE(transport_->view().observed.empty());
    loop_.clock().advanceTo(loop_.clock().now() + 1500ms);
    datagram(response, "192.0.2.1:3478");
    const auto view = transport_->view();
    EXPECT_EQ(view.stunRequests, 0u);
    EXPECT_EQ(view.observed.count("203.0.113.9:4242"), 1u);
    EXPECT_EQ(callsTo(peer), callsBefore + 1);  // every peer invited once
    const auto local = transport_->localEndpoints();
    EXPECT_EQ(local, (std::vector<std::string>{"192.0.2.10:41641", "203.0.113.9:4242"}));

    // 119 s later the observed endpoint is still listed, at 120 s it is not.
    loop_.clock().advanceTo(view.observed.at("203.0.113.9:4242") + 119s);
    EXPECT_EQ(transport_->localEndpoints().size(), 2u);
    loop_.clock().advanceTo(view.observed.at("203.0.113.9:4242") + 120s);
    EXPECT_EQ(transport_->localEndpoints().size(), 1u);
}

TEST_F(NetworkTransportPathsTest, DataIsAcceptedFor120SecondsAfterAPingOncePerPeerThatKnowsTheEndpoint) {
    const Keys a = Keys::make();
    const Keys b = Keys::make();
    addPeer(a);
    addPeer(b);
    start();
    datagram(Bytes{9}, "192.0.2.7:5000");
    EXPECT_TRUE(drain().empty());
    datagram(pingTo(a), "192.0.2.7:5000");
    // The ping is answered with a pong to its source.
    const auto answer = std::find_if(channel_->sent.begin(), channel_->sent.end(),
                                     [](const Sent& s) { return Discovery::isMessage(s.payload); });
    ASSERT_NE(answer, channel_->sent.end());
    const auto pong = Discovery::open(answer->payload, a.discoPrivate);
    ASSERT_NE(pong.message.asPong(), nullptr);
    EXPECT_EQ(pong.message.asPong()->observed.description(), "192.0.2.7:5000");
    EXPECT_EQ(answer->to.description(), "192.0.2.7:5000");
    EXPECT_EQ(peerView(a).endpoints.size(), 1u);  // the source became a candidate

    const auto pinged = loop_.clock().now();
    datagram(pingTo(b), "192.0.2.7:5000");
    datagram(Bytes{1}, "192.0.2.7:5000");
    EXPECT_EQ(drain().size(), 2u);  // once under each node key
    loop_.clock().advanceTo(pinged + 119s);
    datagram(Bytes{2}, "192.0.2.7:5000");
    EXPECT_EQ(drain().size(), 2u);
    loop_.clock().advanceTo(pinged + 120s);
    datagram(Bytes{3}, "192.0.2.7:5000");
    EXPECT_TRUE(drain().empty());
}

TEST_F(NetworkTransportPathsTest, APongFromAnotherPortIsDroppedAndConsumesItsProbe) {
    const Keys peer = Keys::make();
    addPeer(peer, {"192.0.2.7:41641"});
    start();
    loop_.run(transport_->probe(peer.node));
    const auto transaction = pingsTo(peer).back().second;
    const Bytes pong = disco(peer, DiscoveryMessage::pong(transaction, ep("203.0.113.5:1")));
    datagram(pong, "192.0.2.7:41642");
    datagram(pong, "192.0.2.7:41641");
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);

    loop_.run(transport_->probe(peer.node));  // through the relay: verifies nothing
    const auto second = pingsTo(peer).back().second;
    fromRelay(peer, disco(peer, DiscoveryMessage::pong(second, ep("203.0.113.5:1"))));
    datagram(disco(peer, DiscoveryMessage::pong(second, ep("203.0.113.5:1"))), "192.0.2.7:41641");
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);

    loop_.run(transport_->probe(peer.node));  // too late at 10 s
    const auto third = pingsTo(peer).back().second;
    loop_.clock().advanceTo(loop_.clock().now() + 10s);
    datagram(disco(peer, DiscoveryMessage::pong(third, ep("203.0.113.5:1"))), "192.0.2.7:41641");
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);
}

TEST_F(NetworkTransportPathsTest, PingsThroughTheRelayAndCallMeMaybeOverUDPAreIgnored) {
    const Keys peer = Keys::make();
    const Keys stranger = Keys::make();
    addPeer(peer);
    start();
    const auto sentBefore = channel_->sent.size();
    fromRelay(peer, pingTo(peer));
    EXPECT_EQ(channel_->sent.size(), sentBefore);  // never answered through the relay
    const Bytes call = disco(peer, DiscoveryMessage::callMeMaybe({ep("192.0.2.50:1")}));
    datagram(call, "192.0.2.7:5000");
    EXPECT_TRUE(peerView(peer).endpoints.empty());
    loop_.run(transport_->handleDisco(call, std::nullopt, stranger.node));  // sender is not the owner
    EXPECT_TRUE(peerView(peer).endpoints.empty());
    // Too short, or from a disco key that no peer has: dropped without a reply.
    const Bytes ping = pingTo(peer);
    datagram(Bytes(ping.begin(), ping.begin() + 77), "192.0.2.7:5000");
    datagram(disco(stranger, DiscoveryMessage::ping(crypto::randomBytes(12))), "192.0.2.7:5000");
    EXPECT_EQ(channel_->sent.size(), sentBefore);
}

TEST_F(NetworkTransportPathsTest, CallMeMaybeAddsAtMost128EndpointsAndProbesOncePerSecond) {
    const Keys peer = Keys::make();
    addPeer(peer);
    start();
    std::vector<DiscoveryEndpoint> listed;
    listed.push_back(ep("192.0.2.1:1"));
    listed.back().port = 0;  // skipped
    for (int i = 1; i < 128; ++i) listed.push_back(DiscoveryEndpoint{"192.0.2.2", static_cast<std::uint16_t>(i)});
    const Bytes call = disco(peer, DiscoveryMessage::callMeMaybe(listed));
    const auto pingsBefore = pingsTo(peer).size();
    fromRelay(peer, call);
    EXPECT_EQ(peerView(peer).endpoints.size(), 127u);
    EXPECT_EQ(pingsTo(peer).size(), pingsBefore + 127);
    fromRelay(peer, disco(peer, DiscoveryMessage::callMeMaybe({ep("192.0.2.3:1"), ep("192.0.2.3:2")})));
    EXPECT_EQ(peerView(peer).endpoints.size(), 128u);  // one more while the set held 127
    EXPECT_EQ(pingsTo(peer).size(), pingsBefore + 127);  // within 1 s: no second sweep
}

TEST_F(NetworkTransportPathsTest, InboundKeeps128EndpointsAndEvictsTheOldest) {
    const Keys peer = Keys::make();
    addPeer(peer);
    start();
    for (int i = 0; i < 128; ++i) {
        datagram(pingTo(peer), "192.0.2.1:" + std::to_string(1000 + i));
        loop_.clock().advanceTo(loop_.clock().now() + 10ms);
    }
    EXPECT_EQ(peerView(peer).inbound.size(), 128u);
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

TEST_F(NetworkTransportPathsTest, ASweepPingsTheFirst128EndpointsAndStopsOnANewGeneration) {
    const Keys peer = Keys::make();
    std::vector<std::string> endpoints;
    for (int i = 0; i < 128; ++i) endpoints.push_back("192.0.2.4:" + std::to_string(3000 + i));
    addPeer(peer, endpoints);
    start();
    const auto before = pingsTo(peer).size();
    loop_.run(transport_->probe(peer.node));
    EXPECT_EQ(pingsTo(peer).size(), before + 128);
    EXPECT_EQ(transport_->view().probes, before + 128);

    // A ping that is never answered goes with the first step 10 s later.
    loop_.clock().advanceTo(loop_.clock().now() + 10s);
    loop_.run(transport_->maintain());
    EXPECT_LE(transport_->view().probes, 128u);  // only the step's own fresh pings remain

    const Keys lonely = Keys::make();
    addPeer(lonely);
    loop_.run(transport_->probe(lonely.node));
    EXPECT_EQ(peerView(lonely).lastProbe, loop_.clock().now());
    EXPECT_TRUE(pingsTo(lonely).empty());

    // A sweep waiting in the send of its first ping stops before the next one
    // when the peer's path state changes (a new generation), the peer goes, or
    // the transport closes.
    Keys sealedTo = peer;  // the disco key the sweep seals to
    struct Change {
        const char* name;
        std::function<void()> apply;
        std::function<void()> restore;
    };
    const Change changes[] = {
        {"paths reset", [&] { transport_->resetPaths(); }, nullptr},
        {"direct path forgotten", [&] { transport_->forgetDirectPath(peer.node); }, nullptr},
        {"peer removed", [&] { transport_->removePeer(peer.node); }, [&] { addPeer(peer, endpoints); }},
        {"registered again with a new disco key",
         [&] {
             sealedTo = Keys::make();
             sealedTo.node = peer.node;
             (void)async::spawn(loop_.executor(), transport_->addPeer(peer.node, sealedTo.disco, endpoints));
             loop_.runUntilIdle();
         },
         nullptr},
        {"transport closed",
         [&] {
             (void)async::spawn(loop_.executor(), transport_->close());
             loop_.runUntilIdle();
         },
         nullptr},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        const Keys swept = sealedTo;
        const auto sent = pingsTo(swept).size();
        channel_->sendTime = 1ms;
        auto sweep = async::spawn(loop_.executor(), transport_->probe(peer.node));
        loop_.runUntilIdle();
        ASSERT_EQ(pingsTo(swept).size(), sent + 1) << "the first ping's send is under way";
        change.apply();
        loop_.advance(1s);  // every send under way ends
        EXPECT_TRUE(sweep.isFinished());
        EXPECT_EQ(pingsTo(swept).size(), sent + 1);
        channel_->sendTime = {};
        if (change.restore) change.restore();
    }
}

// A newly admitted client has no endpoints yet, so the sweep that its
// admission starts pings nothing. Its first ping must still be answered by a
// sweep towards its source, or this side's traffic to a peer that has just
// shown a working path stays on the relay for a second.
TEST_F(NetworkTransportPathsTest, APingAfterASweepThatPingedNothingIsProbedAtOnce) {
    const Keys peer = Keys::make();
    addPeer(peer);
    start();
    loop_.run(transport_->probe(peer.node));
    ASSERT_TRUE(pingsTo(peer).empty());
    const auto swept = peerView(peer).lastProbe;

    datagram(pingTo(peer), "192.0.2.7:5000");  // within 1 s of that sweep
    const auto pings = pingsTo(peer);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].first, "192.0.2.7:5000");
    datagram(disco(peer, DiscoveryMessage::pong(pings[0].second, ep("203.0.113.5:41641"))), "192.0.2.7:5000");
    EXPECT_EQ(transport_->directEndpoint(peer.node), "192.0.2.7:5000");

    // That sweep pinged something, so the guard holds again: a ping from a
    // second source within 1 s is answered and added, and sweeps nothing.
    EXPECT_LT(peerView(peer).lastProbe - swept, 1s);
    datagram(pingTo(peer), "192.0.2.8:5000");
    EXPECT_EQ(peerView(peer).endpoints.size(), 2u);
    EXPECT_EQ(pingsTo(peer).size(), 1u);
    loop_.clock().advanceTo(peerView(peer).lastProbe + 1s);
    datagram(pingTo(peer), "192.0.2.8:5000");
    EXPECT_EQ(pingsTo(peer).size(), 3u);  // both endpoints
}

TEST_F(NetworkTransportPathsTest, InvitationsAreGuardedForOneSecondAndListTheLocalEndpoints) {
    const Keys peer = Keys::make();
    addPeer(peer);
    start();
    const auto calls = callsTo(peer);
    loop_.clock().advanceTo(loop_.clock().now() + 2s);
    loop_.run(transport_->invite(peer.node));
    loop_.run(transport_->invite(peer.node));
    EXPECT_EQ(callsTo(peer), calls + 1);
    const auto opened = Discovery::open(relay_->sent.back().payload, peer.discoPrivate);
    ASSERT_NE(opened.message.asCallMeMaybe(), nullptr);
    EXPECT_EQ(opened.message.asCallMeMaybe()->endpoints, (std::vector{ep("192.0.2.10:41641")}));

    channel_->interfaces.clear();  // no local endpoint at all: sent with an empty list
    loop_.clock().advanceTo(loop_.clock().now() + 1s);
    loop_.run(transport_->invite(peer.node));
    const auto empty = Discovery::open(relay_->sent.back().payload, peer.discoPrivate);
    EXPECT_TRUE(empty.message.asCallMeMaybe()->endpoints.empty());
}

TEST_F(NetworkTransportPathsTest, OwnPublicKeysAreDerivedOnceAndEveryDiscoPacketCarriesThem) {
    const Keys peer = Keys::make();
    // What the peer sends is sealed before counting: its sealing derives its own key.
    const Bytes ping = pingTo(peer);
    const Bytes call = disco(peer, DiscoveryMessage::callMeMaybe({ep("192.0.2.60:41641")}));
    const Bytes nodePublic = NaClBox::publicKey(nodePrivate_);
    addPeer(peer, {"192.0.2.7:41641", "192.0.2.8:41641"});

    EXPECT_EQ(transport_->keptDiscoPublicKey(), std::nullopt);
    const std::size_t before = crypto::x25519PublicKeysDerived();
    start();  // the disco key's check, then the first step: a sweep (the node key) and an invitation
    EXPECT_EQ(crypto::x25519PublicKeysDerived() - before, 2u) << "the disco and the node public key, once each";
    EXPECT_EQ(transport_->keptDiscoPublicKey(), discoPublic_) << "for the engine's admission requests";
    const std::size_t started = crypto::x25519PublicKeysDerived();
    const auto t0 = loop_.clock().now();
    loop_.clock().advanceTo(t0 + 2s);
    datagram(ping, "192.0.2.9:41641");  // a pong, then a sweep
    loop_.clock().advanceTo(t0 + 4s);
    fromRelay(peer, call);  // a sweep
    loop_.clock().advanceTo(t0 + 6s);
    loop_.run(transport_->invite(peer.node));
    loop_.clock().advanceTo(t0 + 40s);  // maintenance steps: sweeps and invitations
    EXPECT_EQ(crypto::x25519PublicKeysDerived(), started) << "sealing and sweeping derived a public key again";

    // Every packet still names this node's disco key and every ping its node key.
    std::size_t pings = 0, pongs = 0, calls = 0;
    auto check = [&](const Bytes& packet) {
        if (!Discovery::isMessage(packet)) return;
        const auto opened = Discovery::open(packet, peer.discoPrivate);
        EXPECT_EQ(opened.sender, discoPublic_);
        if (const auto* sentPing = opened.message.asPing()) {
            ++pings;
            EXPECT_EQ(sentPing->nodeKey, nodePublic);
        }
        pongs += opened.message.asPong() != nullptr ? 1 : 0;
        calls += opened.message.asCallMeMaybe() != nullptr ? 1 : 0;
    };
    for (const auto& sent : channel_->sent) check(sent.payload);
    for (const auto& frame : relay_->sent) check(frame.payload);
    EXPECT_GE(pings, 2u * 5);
    EXPECT_EQ(pongs, 1u);
    EXPECT_GE(calls, 3u);
}

TEST_F(NetworkTransportPathsTest, TheBoxKeyWithAPeerIsDerivedOnceAndGoesWithItsDiscoKey) {
    const Keys peer = Keys::make();
    // The peer's packets are sealed before counting: its sealing derives keys too.
    const Bytes ping = pingTo(peer);
    const Bytes call = disco(peer, DiscoveryMessage::callMeMaybe({ep("192.0.2.60:41641")}));
    const Bytes forged = Discovery::seal(DiscoveryMessage::ping(crypto::randomBytes(12)), discoPublic_,
                                         Keys::make().discoPrivate, peer.disco);  // names the peer, sealed by another key
    addPeer(peer, {"192.0.2.7:41641", "192.0.2.8:41641"});

    const std::size_t before = crypto::naclBoxKeysDerived();
    start();  // a sweep and an invitation: sealed to the peer
    const auto t0 = loop_.clock().now();
    loop_.clock().advanceTo(t0 + 2s);
    datagram(ping, "192.0.2.9:41641");  // opened, answered with a pong, then a sweep
    loop_.clock().advanceTo(t0 + 4s);
    fromRelay(peer, call);
    datagram(forged, "192.0.2.66:41641");  // refused by the tag
    loop_.clock().advanceTo(t0 + 40s);  // maintenance: sweeps and invitations
    EXPECT_EQ(crypto::naclBoxKeysDerived() - before, 1u) << "every disco message with the peer derived its box key";
    EXPECT_EQ(peerView(peer).endpoints.size(), 4u) << "the ping's source and the call's endpoint, not the forged one's";
    EXPECT_EQ(peerView(peer).inbound.size(), 1u);

    // What was sealed with the kept key opens with the peer's private key, as a
    // box sealed by the keys does; the pong answers the ping.
    std::size_t sealedToPeer = 0, pongs = 0;
    for (const auto& sent : channel_->sent) {
        if (!Discovery::isMessage(sent.payload)) continue;
        const auto opened = Discovery::open(sent.payload, peer.discoPrivate);
        EXPECT_EQ(opened.sender, discoPublic_);
        ++sealedToPeer;
        pongs += opened.message.asPong() != nullptr ? 1 : 0;
    }
    for (const auto& frame : relay_->sent) {
        if (!Discovery::isMessage(frame.payload)) continue;
        EXPECT_NO_THROW((void)Discovery::open(frame.payload, peer.discoPrivate));
        ++sealedToPeer;
    }
    EXPECT_GE(sealedToPeer, 10u);
    EXPECT_EQ(pongs, 1u);

    // The same node with a new disco key: the next messages are sealed to the
    // new key, and one from the old key is not opened any more.
    Keys renewed = Keys::make();
    renewed.node = peer.node;
    const std::size_t renewedAt = crypto::naclBoxKeysDerived();
    const std::size_t sentBefore = channel_->sent.size();
    addPeer(renewed, {"192.0.2.7:41641"});  // probes and invites
    loop_.clock().advanceTo(loop_.clock().now() + 20s);
    loop_.run(transport_->probe(renewed.node));
    EXPECT_EQ(crypto::naclBoxKeysDerived() - renewedAt, 1u);
    ASSERT_GT(channel_->sent.size(), sentBefore);
    for (std::size_t index = sentBefore; index < channel_->sent.size(); ++index) {
        if (!Discovery::isMessage(channel_->sent[index].payload)) continue;
        EXPECT_NO_THROW((void)Discovery::open(channel_->sent[index].payload, renewed.discoPrivate));
        EXPECT_THROW((void)Discovery::open(channel_->sent[index].payload, peer.discoPrivate), TransportError);
    }
    const auto pongsBefore = channel_->sent.size();
    datagram(ping, "192.0.2.9:41641");  // the old disco key: no peer has it
    EXPECT_EQ(channel_->sent.size(), pongsBefore);
}

// A disco packet is opened for the peer that holds its sender's disco key,
// whatever came and went before: a key stays with one peer at a time, goes
// with a removed peer and can then be another node's.
TEST_F(NetworkTransportPathsTest, ADiscoPacketFindsThePeerOfItsKeyThroughEveryChangeOfThePeers) {
    const Keys a = Keys::make();
    Keys b = Keys::make();
    addPeer(a);
    addPeer(b);
    start();
    const auto answered = [&](const Keys& from, std::string_view source) {
        const std::size_t before = channel_->sent.size();
        datagram(pingTo(from), source);
        return std::any_of(channel_->sent.begin() + static_cast<std::ptrdiff_t>(before), channel_->sent.end(),
                           [&](const Sent& sent) {
                               return Discovery::isMessage(sent.payload) && sent.to.description() == source;
                           });
    };
    EXPECT_TRUE(answered(a, "192.0.2.7:5000"));
    EXPECT_TRUE(answered(b, "192.0.2.8:5000"));

    Keys taker = Keys::make();  // another node with a's disco key
    taker.discoPrivate = a.discoPrivate;
    taker.disco = a.disco;
    EXPECT_THROW(addPeer(taker), TransportError) << "two peers with one disco key";
    transport_->removePeer(a.node);
    EXPECT_FALSE(answered(a, "192.0.2.7:5001")) << "the key went with its peer";
    addPeer(taker);
    EXPECT_TRUE(answered(taker, "192.0.2.7:5002"));
    EXPECT_EQ(peerView(taker).inbound.size(), 1u);
    EXPECT_EQ(peerView(b).inbound.count("192.0.2.8:5000"), 1u);

    const Keys oldB = b;  // b under a new disco key
    const Keys renewed = Keys::make();
    b.discoPrivate = renewed.discoPrivate;
    b.disco = renewed.disco;
    addPeer(b);
    EXPECT_FALSE(answered(oldB, "192.0.2.8:5001"));
    EXPECT_TRUE(answered(b, "192.0.2.8:5002"));
    Keys other = Keys::make();  // b's old key, free for another node
    other.discoPrivate = oldB.discoPrivate;
    other.disco = oldB.disco;
    addPeer(other);
    EXPECT_TRUE(answered(other, "192.0.2.8:5003"));
}

TEST_F(NetworkTransportPathsTest, MaintenanceProbesEveryTenInvitesEveryTwentyFiveAndSTUNsEveryThirtySeconds) {
    const Keys peer = Keys::make();
    addPeer(peer, {"192.0.2.7:41641"});
    start();  // discovery, then the first step: a STUN request, a probe, an invitation
    const auto t0 = loop_.clock().now();
    auto stunRequests = [&] {
        std::size_t n = 0;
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

TEST_F(NetworkTransportPathsTest, STUNServersComeFromTheRelayNodes) {
    struct Case {
        const char* name;
        std::int64_t stunPort;
        std::string ipv4, ipv6;
        std::vector<std::string> lookups;
    };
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
        lookups_.clear();
        loop_.run(transport->discoverSTUNServers());
        EXPECT_EQ(lookups_, c.lookups);
        EXPECT_EQ(transport->view().stunServers.size(), c.lookups.size());
    }
}

TEST_F(NetworkTransportPathsTest, ANewerSTUNDiscoveryStopsTheOneItOvertookWithoutWritingTheList) {
    DERPNode second = relayNode_;
    second.ipv4 = "192.0.2.2";
    auto transport = make({relayNode_, second});
    resolveTime_ = 1s;
    const auto t0 = loop_.clock().now();
    auto older = async::spawn(loop_.executor(), transport->discoverSTUNServers());
    loop_.runUntilIdle();
    loop_.clock().advanceTo(t0 + 500ms);
    auto newer = async::spawn(loop_.executor(), transport->discoverSTUNServers());
    loop_.runUntilIdle();
    // The older run's lookup ends at 1 s: overtaken, it stops before its next one.
    loop_.clock().advanceTo(t0 + 1200ms);
    EXPECT_TRUE(older.isFinished());
    // The newer one, cancelled in its first lookup, stops too: no run completed.
    newer.cancel();
    loop_.clock().advanceTo(t0 + 3s);
    ASSERT_TRUE(newer.isFinished());
    EXPECT_EQ(lookups_, (std::vector<std::string>{"192.0.2.1 3478", "192.0.2.1 3478"}));
    EXPECT_TRUE(transport->view().stunServers.empty());

    // Undisturbed, a run lists both servers.
    resolveTime_ = {};
    loop_.run(transport->discoverSTUNServers());
    EXPECT_EQ(transport->view().stunServers.size(), 2u);
    loop_.run(transport->close());
}

TEST_F(NetworkTransportPathsTest, APathChangeResetsPathsRediscoversAndRunsOneStep) {
    const Keys peer = Keys::make();
    addPeer(peer, {"192.0.2.7:41641"});
    start();
    ASSERT_TRUE(pathUpdate_);
    verify(peer, "192.0.2.7:41641");
    loop_.run(transport_->applyPathSignature("satisfied:false:false:wiredEthernet:eth0"));
    EXPECT_EQ(transport_->view().pathSignature, "satisfied:false:false:wiredEthernet:eth0");
    EXPECT_TRUE(transport_->directEndpoint(peer.node));  // the first signature only records
    const auto pings = pingsTo(peer).size();
    const auto lookups = lookups_.size();
    pathUpdate_("satisfied:true:false:wiredEthernet:eth0");  // the monitor's own path
    loop_.runUntilIdle();
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);
    EXPECT_EQ(lookups_.size(), lookups + 1);
    EXPECT_EQ(pingsTo(peer).size(), pings + 1);  // the step ran at once
}

// Two path changes in a row (A, then B, then C): each resets the paths and
// starts a discovery; B's, overtaken by C's while its lookup runs, writes no
// server list and runs no step, and C's writes its list and runs the step.
TEST_F(NetworkTransportPathsTest, TwoPathChangesInARowEachResetAndOnlyTheLastDiscoveryWrites) {
    const Keys peer = Keys::make();
    addPeer(peer, {"192.0.2.7:41641"});
    start();
    ASSERT_TRUE(pathUpdate_);
    loop_.run(transport_->applyPathSignature("satisfied:false:false:wiredEthernet:eth0"));
    verify(peer, "192.0.2.7:41641");
    const auto lookups = lookups_.size();
    const auto pings = pingsTo(peer).size();
    const auto t0 = loop_.clock().now();
    resolveTime_ = 1s;

    resolvedAs_ = "203.0.113.2";
    pathUpdate_("satisfied:false:false:wifi:wlan0");  // B
    loop_.runUntilIdle();
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt);
    EXPECT_EQ(lookups_.size(), lookups + 1);
    verify(peer, "192.0.2.7:41641");  // a path found again meanwhile

    loop_.clock().advanceTo(t0 + 500ms);
    resolvedAs_ = "203.0.113.3";
    pathUpdate_("satisfied:false:false:cellular:wwan0");  // C
    loop_.runUntilIdle();
    EXPECT_EQ(transport_->directEndpoint(peer.node), std::nullopt) << "the second change resets again";
    EXPECT_EQ(lookups_.size(), lookups + 2);
    EXPECT_EQ(transport_->view().pathSignature, "satisfied:false:false:cellular:wwan0");

    // B's lookup ends at 1 s: overtaken, it writes nothing and steps nothing.
    loop_.clock().advanceTo(t0 + 1200ms);
    loop_.runUntilIdle();
    for (const auto& server : transport_->view().stunServers) {
        EXPECT_NE(server.host, "203.0.113.2");
    }
    const auto pingsAfterB = pingsTo(peer).size();
    EXPECT_EQ(lookups_.size(), lookups + 2);

    // C's ends at 1.5 s: its list, and one step.
    loop_.clock().advanceTo(t0 + 2s);
    loop_.runUntilIdle();
    ASSERT_EQ(transport_->view().stunServers.size(), 1u);
    EXPECT_EQ(transport_->view().stunServers[0].host, "203.0.113.3");
    EXPECT_EQ(pingsTo(peer).size(), pingsAfterB + 1);
    EXPECT_GE(pingsAfterB, pings);
}

}  // namespace
}  // namespace velthor::fernhop
