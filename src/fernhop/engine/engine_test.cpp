// Engines over the in-memory network in virtual time: a client dials a
// server, is admitted, completes the handshake and carries a message over
// TCP port 7000; a silent server; the admission table; eviction; the
// step's timings; the pending queue's cap; a closed engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "crypto/curve25519.hpp"
#include "fernhop/engine/engine_test_support.hpp"
#include "fernhop/engine/fernhop_client.hpp"
#include "fernhop/engine/fernhop_engine.hpp"
#include "fernhop/engine/fernhop_server.hpp"
#include "fernhop/fernhop_error.hpp"
#include "fernhop/transport_error.hpp"
#include "fernhop/tunnel/packet.hpp"
#include "platform/async/deadline.hpp"
#include "platform/testing/raised_exceptions.hpp"

namespace velthor::fernhop::engine {

namespace {
namespace engine_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::async::spawn;
using testing::FakeFernhop;
using fernhop::testing::FakeNetworkTransport;
using Access = FernhopEngineTestAccess;

FernhopErrorCode fernhopCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const FernhopError& error) {
        return error.code();
    }
    ADD_FAILURE() << "no FernhopError";
    return FernhopErrorCode::unsupported;
}

asio::awaitable<Bytes> readToEnd(FernhopConnection connection) {
    Bytes all;
    for (;;) {
        Bytes chunk = co_await connection.read(65536);
        if (chunk.empty()) co_return all;
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
}

asio::awaitable<void> sendAll(std::shared_ptr<FernhopClient> client, std::uint16_t port, Bytes message) {
    FernhopConnection connection = co_await client->connect(port);
    co_await connection.write(std::move(message));
    co_await connection.closeWrite();
    co_await connection.close();
}

// A request as a client sends it.
Bytes admissionRequest(const NodePrivateKey& key) {
    Bytes request{'m', 'e', 'o', 'w', 0x01};
    const auto own = key.publicKey().rawValue();
    request.insert(request.end(), own.begin(), own.end());
    const Bytes disco = key.discoPublicKey();
    request.insert(request.end(), disco.begin(), disco.end());
    return request;
}

Bytes bytesOf(const NodePublicKey& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

struct ServerFixture {
    FakeFernhop fernhop;
    std::shared_ptr<FernhopServer> server;
    std::shared_ptr<FernhopEngine> engine;

    explicit ServerFixture(FernhopServerConfiguration configuration = FakeFernhop::serverConfiguration(),
                           const std::function<void(FernhopServerConfiguration&, FakeFernhop&)>& adjust = {}) {
        if (adjust) adjust(configuration, fernhop);
        server = FernhopServer::make(std::move(configuration), fernhop.services());
        fernhop.loop.run(server->start());
        engine = fernhop.loop.run(server->engine());
    }
    ~ServerFixture() {
        fernhop.loop.run(server->close());
        fernhop.loop.runUntilIdle();
    }
    // A client node on the network: its transport collects what the server sends.
    struct Node {
        NodePrivateKey key = NodePrivateKey::generate();
        std::shared_ptr<FakeNetworkTransport> transport;
        std::size_t acknowledgements = 0;
    };
    Node node() {
        Node n;
        n.transport = fernhop.network.join(bytesOf(n.key.publicKey()));
        return n;
    }
    void deliver(const Node& from, Bytes payload, bool viaRelay = true) {
        fernhop.loop.run(engine->handle(TransportPacket{bytesOf(from.key.publicKey()), std::move(payload), viaRelay}));
        fernhop.loop.runUntilIdle();
    }
    // The payloads that reached the node, taken without waiting.
    std::vector<Bytes> received(const Node& node) {
        std::vector<Bytes> payloads;
        for (;;) {
            auto next = spawn(fernhop.loop.executor(), node.transport->packets().next());
            fernhop.loop.runUntilIdle();
            if (!next.isFinished()) {
                next.cancel();
                fernhop.loop.runUntilIdle();
                break;
            }
            auto packet = next.takeResult();
            if (!packet) break;
            payloads.push_back(std::move(packet->payload));
        }
        return payloads;
    }
    std::size_t acknowledgements(const Node& node) {
        const auto payloads = received(node);
        return static_cast<std::size_t>(
            std::count(payloads.begin(), payloads.end(), Bytes{'m', 'e', 'o', 'w', 0x02}));
    }
    bool hasRecord(const Node& node) { return Access::peers(*engine).contains(node.key.publicKey().rawValue()); }

    // The client's own WireGuard after its handshake with the server: the
    // client admitted, its initiation delivered, the server's answer taken.
    // `confirmed` holds the client's side of it (the keepalive of counter 0
    // that confirms the session, not yet delivered).
    struct Handshake {
        WireGuard wireguard;
        WireGuard::ReceiveResult confirmed;
    };
    Handshake handshake(const Node& client) {
        deliver(client, admissionRequest(client.key));
        EXPECT_TRUE(hasRecord(client));
        received(client);
        const FernhopAddress address = fernhop.loop.run(server->address());
        const Bytes presharedKey = address.presharedKey ? Bytes(address.presharedKey->rawValue().span().begin(),
                                                                address.presharedKey->rawValue().span().end())
                                                        : Bytes(kKeySize, 0);
        WireGuard wireguard(client.key.rawValue(), address.serverPublicKey.bytes(), presharedKey);
        const double now = fernhop.seconds();
        deliver(client, wireguard.createInitiation(now));
        const auto answers = received(client);
        EXPECT_EQ(answers.size(), 1u);
        WireGuard::ReceiveResult confirmed;
        if (!answers.empty()) confirmed = wireguard.receive(answers.front(), now);
        return Handshake{std::move(wireguard), std::move(confirmed)};
    }
};

TEST(FernhopEngineRoad, ClientIsAdmittedAndCarriesAMessageToPort7000WithinItsTimeLimit) {
    FakeFernhop fernhop;
    auto server = FernhopServer::make(FakeFernhop::serverConfiguration(), fernhop.services());
    FernhopListener listener = fernhop.loop.run(server->listen(7000));
    const std::string text = fernhop.loop.run(server->address()).description();

    const double before = fernhop.seconds();
    auto connecting = spawn(fernhop.loop.executor(),
                            FernhopClient::connect(std::string_view(text), FernhopClientConfiguration{}, fernhop.services()));
    auto client = fernhop.loop.finish(connecting);
    EXPECT_LT(fernhop.seconds() - before, 30.0);
    EXPECT_EQ(fernhop.loop.run(server->peerKey(FernhopEngine::tunnelAddress(client->publicKey().bytes()))),
              client->publicKey());

    Bytes message(115 * 1000);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    auto receiving = spawn(fernhop.loop.executor(), [&]() -> asio::awaitable<Bytes> {
        FernhopConnection connection = co_await listener.accept();
        Bytes all = co_await readToEnd(connection);
        co_await connection.close();
        co_return all;
    });
    auto sending = spawn(fernhop.loop.executor(), sendAll(client, 7000, message));
    fernhop.loop.finish(sending);
    EXPECT_EQ(fernhop.loop.finish(receiving), message);

    fernhop.loop.run(client->close());
    EXPECT_TRUE(client->engine()->isClosed());
    EXPECT_EQ(fernhopCode([&] { fernhop.loop.run(client->connect(7000)); }), FernhopErrorCode::closed);
    fernhop.loop.run(server->close());
    fernhop.loop.runUntilIdle();
}

// The server's relay stream is lost just as it acknowledges a new client:
// that send retries for two seconds and then fails. Meanwhile the client asks
// again and is acknowledged from the record, completes its handshake and
// never asks again, so the server must still know it when its message comes.
TEST(FernhopEngineRoad, AnAcknowledgementLostWithTheRelayStreamStillLetsTheMessageThrough) {
    FakeFernhop fernhop;
    auto server = FernhopServer::make(FakeFernhop::serverConfiguration(), fernhop.services());
    FernhopListener listener = fernhop.loop.run(server->listen(7000));
    const FernhopAddress address = fernhop.loop.run(server->address());
    FakeNetworkTransport& serverTransport = *fernhop.transports.front();
    serverTransport.failNextSend =
        std::make_exception_ptr(TransportError(TransportErrorCode::connectionFailed, "relay stream lost"));
    serverTransport.failNextSendAfter = 2s;

    auto connecting =
        spawn(fernhop.loop.executor(), FernhopClient::connect(address, FernhopClientConfiguration{}, fernhop.services()));
    auto client = fernhop.loop.finish(connecting);
    fernhop.loop.advance(3s);
    EXPECT_FALSE(serverTransport.failNextSend) << "the admission's acknowledgement was tried";

    const Bytes message{'r', 'e', 'p', 'l', 'y'};
    auto receiving = spawn(fernhop.loop.executor(), [&]() -> asio::awaitable<Bytes> {
        FernhopConnection connection = co_await listener.accept();
        Bytes all = co_await readToEnd(connection);
        co_await connection.close();
        co_return all;
    });
    auto bounded = [&]() -> asio::awaitable<void> {
        auto& clock = fernhop.loop.clock();
        auto send = [&] { return sendAll(client, 7000, message); };
        co_await platform::async::withDeadline(clock, clock.now() + 30s, std::move(send));
    };
    auto sending = spawn(fernhop.loop.executor(), bounded);
    std::exception_ptr failure;
    try {
        fernhop.loop.finish(sending);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    EXPECT_FALSE(failure) << "the message was not delivered";
    if (!failure) {
        EXPECT_EQ(fernhop.loop.finish(receiving), message);
    }

    receiving.cancel();
    fernhop.loop.run(client->close());
    fernhop.loop.run(server->close());
    fernhop.loop.runUntilIdle();
}

TEST(FernhopEngineRoad, AConnectDerivesEachOfTheNodesOwnPublicKeysOnce) {
    FakeFernhop fernhop;
    auto server = FernhopServer::make(FakeFernhop::serverConfiguration(), fernhop.services());
    FernhopListener listener = fernhop.loop.run(server->listen(7000));  // starts the server
    const FernhopAddress address = fernhop.loop.run(server->address());
    FernhopClientConfiguration configuration;
    configuration.privateKey = NodePrivateKey::generate();

    const std::size_t before = crypto::x25519PublicKeysDerived();
    auto client = fernhop.loop.finish(spawn(fernhop.loop.executor(),
                                            FernhopClient::connect(address, configuration, fernhop.services())));
    // The client's node key at construction and its disco key for the admission
    // request (the fake transport keeps none), and one ephemeral key on each
    // side of the handshake. The transport is made with the node key the engine
    // derived; neither WireGuard state derives its node's public key again, nor
    // does the client for its result.
    EXPECT_EQ(crypto::x25519PublicKeysDerived() - before, 4u);
    EXPECT_EQ(client->publicKey(), configuration.privateKey->publicKey());

    fernhop.loop.run(client->close());
    fernhop.loop.run(server->close());
    fernhop.loop.runUntilIdle();
}

// The client's wait runs the step every 100 ms, and returns as soon as the
// server's session is current: a handshake that completes within a pause ends
// the wait there and then, not at the pause's end.
TEST(FernhopEngineRoad, TheWaitForASessionReturnsAsSoonAsTheSessionIsCurrent) {
    FakeFernhop fernhop;
    auto server = FernhopServer::make(FakeFernhop::serverConfiguration(), fernhop.services());
    FernhopListener listener = fernhop.loop.run(server->listen(7000));  // starts the server
    const FernhopAddress address = fernhop.loop.run(server->address());

    const double before = fernhop.seconds();
    auto client = fernhop.loop.finish(
        spawn(fernhop.loop.executor(), FernhopClient::connect(address, FernhopClientConfiguration{}, fernhop.services())));
    // The first step sends the admission request; the acknowledgement, the
    // step it starts, the initiation and its answer all come within the first
    // pause, on the in-memory network at once.
    EXPECT_EQ(fernhop.seconds() - before, 0.0);
    EXPECT_TRUE(Access::peers(*client->engine()).at(address.serverPublicKey.rawValue()).wireguard.current());

    fernhop.loop.run(client->close());
    fernhop.loop.run(server->close());
    fernhop.loop.runUntilIdle();
    EXPECT_EQ(fernhop.loop.clock().sleeperCount(), 0u) << "a pause of the wait still sleeps";
}

TEST(FernhopEngineRoad, SilentServerTimesOutAndLeavesNoLiveEngine) {
    FakeFernhop fernhop;
    const auto serverKey = NodePrivateKey::generate();
    FernhopAddress address(serverKey.publicKey(), serverKey.discoPublicKey(), PresharedKey::generate(),
                           {FakeFernhop::region()}, 901);
    FernhopClientConfiguration configuration;
    configuration.connectTimeout = 5;
    const double before = fernhop.seconds();
    auto connecting = spawn(fernhop.loop.executor(), FernhopClient::connect(address, configuration, fernhop.services()));
    EXPECT_EQ(fernhopCode([&] { fernhop.loop.finish(connecting); }), FernhopErrorCode::timedOut);
    EXPECT_NEAR(fernhop.seconds() - before, 5.0, 0.11);
    ASSERT_EQ(fernhop.transports.size(), 1u);
    EXPECT_TRUE(fernhop.transports.front()->isClosed());
    EXPECT_EQ(fernhop.loop.clock().sleeperCount(), 0u) << "a timer or wait of the engine still runs";

    configuration.connectTimeout = 0;
    auto refused = spawn(fernhop.loop.executor(), FernhopClient::connect(address, configuration, fernhop.services()));
    EXPECT_EQ(fernhopCode([&] { fernhop.loop.finish(refused); }), FernhopErrorCode::timedOut);
    EXPECT_EQ(fernhop.transports.size(), 1u) << "a zero time limit starts nothing";
}

TEST(FernhopEngineAdmission, RequestsAreCheckedInOrder) {
    ServerFixture fixture;
    struct Case {
        const char* name;
        std::function<Bytes(Bytes)> change;
        bool viaRelay;
        bool admitted;
    };
    const Case cases[] = {
        {"69 bytes through the relay", [](Bytes b) { return b; }, true, true},
        {"70 bytes", [](Bytes b) { b.push_back(9); return b; }, true, true},
        {"68 bytes", [](Bytes b) { b.pop_back(); return b; }, true, false},
        {"over a direct path", [](Bytes b) { return b; }, false, false},
        {"type 2", [](Bytes b) { b[4] = 2; return b; }, true, false},
        {"someone else's node key", [](Bytes b) { b[5] ^= 1; return b; }, true, false},
        {"zero disco key", [](Bytes b) { std::fill(b.begin() + 37, b.end(), 0); return b; }, true, false},
    };
    for (const auto& c : cases) {
        auto node = fixture.node();
        fixture.deliver(node, c.change(admissionRequest(node.key)), c.viaRelay);
        EXPECT_EQ(fixture.hasRecord(node), c.admitted) << c.name;
        EXPECT_EQ(fixture.acknowledgements(node), c.admitted ? 1u : 0u) << c.name;
    }
}

TEST(FernhopEngineAdmission, OneAdmissionPerNodeAndOneAcknowledgementPerLaterRequest) {
    // The decision takes a second, so the second request arrives while the
    // first admission runs.
    ServerFixture fixture(FakeFernhop::serverConfiguration(), [](FernhopServerConfiguration& c, FakeFernhop& f) {
        c.allowClient = [clock = &f.loop.clock()](NodePublicKey) -> asio::awaitable<bool> {
            co_await clock->sleepFor(1s);
            co_return true;
        };
    });
    auto node = fixture.node();
    const Bytes request = admissionRequest(node.key);
    auto both = [&]() -> asio::awaitable<void> {
        const Bytes source = bytesOf(node.key.publicKey());
        TransportPacket first{source, request, true};
        TransportPacket second{source, request, true};
        co_await fixture.engine->handle(std::move(first));
        co_await fixture.engine->handle(std::move(second));
    };
    fixture.fernhop.loop.run(both);
    EXPECT_EQ(Access::admitting(*fixture.engine), 1u);
    fixture.fernhop.loop.advance(1s);
    EXPECT_EQ(Access::admitting(*fixture.engine), 0u);
    EXPECT_EQ(fixture.acknowledgements(node), 1u);
    fixture.deliver(node, request);
    fixture.deliver(node, request);
    EXPECT_EQ(fixture.acknowledgements(node), 2u);

    // A known node asking with another disco key gets nothing.
    Bytes other = request;
    other[40] ^= 1;
    fixture.deliver(node, other);
    EXPECT_EQ(fixture.acknowledgements(node), 0u);
}

TEST(FernhopEngineAdmission, RefusedClientGetsNoRecordAndNoAnswer) {
    auto configuration = FakeFernhop::serverConfiguration();
    int asked = 0;
    configuration.allowClient = [&asked](NodePublicKey) -> asio::awaitable<bool> {
        ++asked;
        co_return false;
    };
    ServerFixture fixture(configuration);
    auto node = fixture.node();
    fixture.deliver(node, admissionRequest(node.key));
    fixture.deliver(node, admissionRequest(node.key));
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(fixture.hasRecord(node));
    EXPECT_EQ(fixture.acknowledgements(node), 0u);
}

FernhopEngine::Peer record(const NodePrivateKey& server, bool authenticated, double admittedAt) {
    const auto peer = NodePrivateKey::generate();
    return FernhopEngine::Peer{.wireguard = WireGuard(server.rawValue(), peer.publicKey().bytes(), Bytes(32, 0)),
                               .disco = peer.discoPublicKey(),
                               .acknowledged = true,
                               .lastSend = admittedAt,
                               .admittedAt = admittedAt,
                               .authenticated = authenticated,
                               .lastReceived = admittedAt};
}

// A server engine with a key of its own, whose peer table a test fills in
// directly.
struct PeerTableServer {
    NodePrivateKey key = NodePrivateKey::generate();
    ServerFixture fixture{[this] {
        auto configuration = FakeFernhop::serverConfiguration();
        configuration.privateKey = key;
        return configuration;
    }()};
    std::map<NodeKeyBytes, FernhopEngine::Peer>& peers = Access::peers(*fixture.engine);
    double now = fixture.fernhop.seconds();

    void add(const NodeKeyBytes& bytes, bool authenticated, double admittedAt) {
        peers.emplace(bytes, record(key, authenticated, admittedAt));
    }
};

// The peer of a tunnel address is the first key in table order whose first
// ten bytes follow the address prefix; the table below sits around one such
// group, and every answer is held against a walk of the whole table.
TEST(FernhopEngineRouting, ATunnelAddressNamesTheFirstPeerInTableOrderWithItsTenBytes) {
    PeerTableServer server;
    ServerFixture& fixture = server.fixture;
    auto& peers = server.peers;
    const auto key = [](std::uint8_t tenth, std::uint8_t eleventh, std::uint8_t last) {
        NodeKeyBytes bytes{};
        for (std::size_t i = 0; i < 9; ++i) bytes[i] = static_cast<std::uint8_t>(0x40 + i);
        bytes[9] = tenth;
        bytes[10] = eleventh;
        bytes[31] = last;
        return bytes;
    };
    const std::vector<NodeKeyBytes> keys = {
        key(0x10, 0x05, 0x00), key(0x10, 0x01, 0x00), key(0x10, 0x01, 0x07),  // one address, three keys
        key(0x0F, 0xFF, 0xFF), key(0x11, 0x00, 0x00), key(0x00, 0x00, 0x00), key(0xFF, 0xFF, 0xFF)};
    for (const auto& each : keys) server.add(each, true, server.now);

    const auto walk = [&](const TunnelAddress& address) -> std::optional<NodePublicKey> {
        for (const auto& [each, peer] : peers) {
            if (FernhopEngine::tunnelAddress(each) == address) return NodePublicKey(each);
        }
        return std::nullopt;
    };
    std::vector<TunnelAddress> addresses;
    for (const auto& each : keys) addresses.push_back(FernhopEngine::tunnelAddress(each));
    addresses.push_back(FernhopEngine::tunnelAddress(key(0x10, 0x00, 0x00)));  // between two keys: the group's
    addresses.push_back(FernhopEngine::tunnelAddress(key(0x12, 0x00, 0x00)));  // no peer
    TunnelAddress otherPrefix = FernhopEngine::tunnelAddress(keys[0]);
    otherPrefix[0] ^= 0x01;
    addresses.push_back(otherPrefix);
    addresses.push_back(TunnelAddress{});
    for (const auto& address : addresses) {
        EXPECT_EQ(fixture.fernhop.loop.run(fixture.engine->lookupPeerKey(address)), walk(address));
    }
    EXPECT_EQ(fixture.fernhop.loop.run(fixture.engine->lookupPeerKey(FernhopEngine::tunnelAddress(keys[0]))),
              NodePublicKey(key(0x10, 0x01, 0x00)));
    EXPECT_EQ(fixture.fernhop.loop.run(fixture.engine->lookupPeerKey(otherPrefix)), std::nullopt);
}

TEST(FernhopEngineAdmission, EvictsTheOldestOf128UnauthenticatedAndRefusesPast1024Authenticated) {
    PeerTableServer server;
    ServerFixture& fixture = server.fixture;
    auto& peers = server.peers;
    const double now = server.now;
    NodeKeyBytes oldest{};
    for (int i = 0; i < 128; ++i) {
        NodeKeyBytes key{};
        key[0] = 1;
        key[1] = static_cast<std::uint8_t>(i);
        if (i == 77) oldest = key;
        server.add(key, false, i == 77 ? now - 20 : now - 10);
    }
    auto node = fixture.node();
    fixture.deliver(node, admissionRequest(node.key));
    EXPECT_TRUE(fixture.hasRecord(node));
    EXPECT_FALSE(peers.contains(oldest));
    EXPECT_EQ(peers.size(), 128u);

    peers.clear();
    for (int i = 0; i < 1024; ++i) {
        NodeKeyBytes key{};
        key[0] = 2;
        key[1] = static_cast<std::uint8_t>(i >> 8);
        key[2] = static_cast<std::uint8_t>(i);
        server.add(key, true, now);
    }
    auto late = fixture.node();
    fixture.deliver(late, admissionRequest(late.key));
    EXPECT_FALSE(fixture.hasRecord(late));
    EXPECT_EQ(Access::admitting(*fixture.engine), 0u) << "1,024 records start no admission";
    EXPECT_EQ(fixture.acknowledgements(late), 0u);
}

// The server answers a client's initiation into its `next` session, which
// the client's first data message confirms. When that message's inner
// packet is malformed, WireGuard refuses it with the session promoted
// already; the server reports the completion all the same: its keepalive
// and the packets that waited for the session go out, and the client's own
// keepalive, arriving after it, authenticates the client.
// Clients that connect once and close leave authenticated records behind. A
// full table gives a new client the place of the record silent longest once
// it has been silent for a minute; records heard within the minute keep theirs.
TEST(FernhopEngineAdmission, AFullTableGivesANewClientThePlaceOfTheLongestSilentRecord) {
    PeerTableServer server;
    ServerFixture& fixture = server.fixture;
    auto& peers = server.peers;
    const double now = server.now;
    std::vector<NodeKeyBytes> keys;
    for (int i = 0; i < 1024; ++i) {
        NodeKeyBytes key{};
        key[0] = 3;
        key[1] = static_cast<std::uint8_t>(i >> 8);
        key[2] = static_cast<std::uint8_t>(i);
        keys.push_back(key);
        server.add(key, true, now - 59.9);
    }
    auto early = fixture.node();
    fixture.deliver(early, admissionRequest(early.key));
    EXPECT_FALSE(fixture.hasRecord(early)) << "every record was heard within the minute";
    EXPECT_EQ(fixture.acknowledgements(early), 0u);
    EXPECT_EQ(peers.size(), 1024u);

    peers.at(keys[300]).lastReceived = now - 60;
    peers.at(keys[700]).lastReceived = now - 61;
    auto late = fixture.node();
    fixture.deliver(late, admissionRequest(late.key));
    EXPECT_TRUE(fixture.hasRecord(late));
    EXPECT_EQ(fixture.acknowledgements(late), 1u);
    EXPECT_FALSE(peers.contains(keys[700])) << "the record silent longest gave its place";
    EXPECT_TRUE(peers.contains(keys[300]));
    EXPECT_EQ(peers.size(), 1024u);
}

TEST(FernhopEngineInbound, AConfirmingMessageWithAMalformedInnerPacketStillCompletesTheHandshake) {
    ServerFixture fixture;
    auto& loop = fixture.fernhop.loop;
    const auto client = fixture.node();
    const double now = fixture.fernhop.seconds();
    auto [wireguard, confirmed] = fixture.handshake(client);
    ASSERT_TRUE(confirmed.handshakeCompleted && confirmed.response) << "the keepalive of counter 0, held back";

    // A packet of the server's stack to the client waits for the session.
    const TunnelAddress clientAddress = FernhopEngine::tunnelAddress(client.key.publicKey().bytes());
    const Bytes waiting = packet::makeUDPPacket(fixture.engine->ownAddress(), clientAddress, 53, 4000, Bytes{5, 5, 5});
    loop.run(fixture.engine->routeOutbound(waiting));
    const auto& record = Access::peers(*fixture.engine).at(client.key.publicKey().rawValue());
    ASSERT_EQ(record.pending.size(), 1u);

    fixture.deliver(client, wireguard.encrypt(Bytes(40, 0x50), now));  // counter 1: neither IPv6 nor IPv4
    fixture.deliver(client, *confirmed.response);
    int keepalives = 0;
    std::vector<Bytes> packets;
    for (const Bytes& message : fixture.received(client)) {
        auto result = wireguard.receive(message, now);
        if (result.plaintext) {
            packets.push_back(std::move(*result.plaintext));
        } else {
            ++keepalives;
        }
    }
    EXPECT_EQ(keepalives, 1) << "the server's keepalive on the new session";
    EXPECT_EQ(packets, std::vector<Bytes>{waiting}) << "the waiting packet, flushed";
    EXPECT_TRUE(record.pending.empty());
    EXPECT_TRUE(record.authenticated);
}

// A session that has expired sends nothing: a packet for its peer waits, with
// no exception on the way, until the handshake the timer step starts has made
// a new session, and then goes out on it.
TEST(FernhopEngineOutbound, APacketForAnExpiredSessionWaitsForTheNextOneWithoutAnException) {
    ServerFixture fixture;
    auto& loop = fixture.fernhop.loop;
    const auto client = fixture.node();
    const double start = fixture.fernhop.seconds();
    auto [wireguard, confirmed] = fixture.handshake(client);
    ASSERT_TRUE(confirmed.handshakeCompleted && confirmed.response);
    fixture.deliver(client, *confirmed.response);
    const auto& record = Access::peers(*fixture.engine).at(client.key.publicKey().rawValue());
    ASSERT_TRUE(record.wireguard.current());

    // The client stays in touch until its session is old, then falls silent
    // past the session's lifetime (the server's renewals go unanswered).
    for (int step = 0; step < 8; ++step) {
        loop.advance(20s);
        fixture.deliver(client, wireguard.encrypt(Bytes{}, fixture.fernhop.seconds()));
        fixture.received(client);
    }
    loop.advance(30s);
    ASSERT_GE(fixture.fernhop.seconds() - start, WireGuard::kSessionLifetime);
    ASSERT_TRUE(fixture.hasRecord(client));
    ASSERT_TRUE(record.wireguard.current()) << "the expired session is still the current one";
    fixture.received(client);

    const TunnelAddress clientAddress = FernhopEngine::tunnelAddress(client.key.publicKey().bytes());
    const Bytes packet = packet::makeUDPPacket(fixture.engine->ownAddress(), clientAddress, 53, 4000, Bytes{7, 7, 7});
    const auto raised = platform::testing::raisedExceptions();
    loop.run(fixture.engine->routeOutbound(packet));
    EXPECT_EQ(platform::testing::raisedExceptions() - raised, 0u);
    EXPECT_EQ(record.pending.size(), 1u);

    // The server's next initiation, answered: the packet goes out on the new session.
    loop.advance(5s);
    std::vector<Bytes> initiations;
    for (Bytes& message : fixture.received(client)) {
        if (!message.empty() && message[0] == 1) initiations.push_back(std::move(message));
    }
    ASSERT_FALSE(initiations.empty()) << "the server renews the session";
    const double now = fixture.fernhop.seconds();
    const auto answered = wireguard.receive(initiations.back(), now);
    ASSERT_TRUE(answered.response);
    fixture.deliver(client, *answered.response);
    std::vector<Bytes> packets;
    for (const Bytes& message : fixture.received(client)) {
        if (auto result = wireguard.receive(message, now); result.plaintext) packets.push_back(std::move(*result.plaintext));
    }
    EXPECT_EQ(packets, std::vector<Bytes>{packet});
    EXPECT_TRUE(record.pending.empty());
}

// A client engine whose server never answers: what its step sends, when.
TEST(FernhopEngineTimers, ClientRepeatsItsRequestEachSecondAndCapsItsQueue) {
    FakeFernhop fernhop;
    const auto serverKey = NodePrivateKey::generate();
    auto serverTransport = fernhop.network.join(bytesOf(serverKey.publicKey()));
    std::size_t requests = 0;
    auto count = [&]() -> asio::awaitable<void> {
        while (auto packet = co_await serverTransport->packets().next()) {
            if (packet->payload.size() == 69 && packet->viaRelay) ++requests;
        }
    };
    (void)spawn(fernhop.loop.executor(), count);
    FernhopAddress address(serverKey.publicKey(), serverKey.discoPublicKey(), std::nullopt, {FakeFernhop::region()}, 901);
    auto engine = FernhopEngine::make(NodePrivateKey::generate(), address, false, {}, fernhop.services());
    fernhop.loop.run(engine->start());
    EXPECT_EQ(requests, 0u);
    fernhop.loop.advance(1s);  // the first timer step
    EXPECT_EQ(requests, 1u);
    fernhop.loop.run(engine->tick());
    EXPECT_EQ(requests, 1u) << "at most once a second";
    fernhop.loop.advance(900ms);
    fernhop.loop.run(engine->tick());
    EXPECT_EQ(requests, 1u);
    fernhop.loop.advance(100ms);  // the timer's second step, 1 s after the first
    EXPECT_EQ(requests, 2u);

    // The pending queue: 262,144 bytes fit, one byte more does not.
    fernhop.loop.run(engine->routeOutbound(Bytes(FernhopEngine::kPendingLimit - 40, 0x60)));
    fernhop.loop.run(engine->routeOutbound(Bytes(40, 0x60)));
    EXPECT_EQ(fernhopCode([&] { fernhop.loop.run(engine->routeOutbound(Bytes(40, 0x60))); }),
              FernhopErrorCode::bufferFull);
    EXPECT_EQ(fernhopCode([&] { fernhop.loop.run(engine->routeOutbound(Bytes(39, 0x60))); }),
              FernhopErrorCode::closed);

    // Never authenticated 30 s after its start: the server's record goes.
    fernhop.loop.advance(29s);
    EXPECT_EQ(Access::peers(*engine).size(), 0u);
    const auto sent = requests;
    fernhop.loop.advance(3s);
    EXPECT_EQ(requests, sent) << "nothing more to a server without record";

    // A cancelled sleep is the timer's ordinary end: no exception for it.
    const auto raised = platform::testing::raisedExceptions();
    Access::stopTimer(*engine);
    fernhop.loop.runUntilIdle();
    EXPECT_TRUE(Access::timerEnded(*engine));
    EXPECT_EQ(platform::testing::raisedExceptions() - raised, 0u);

    fernhop.loop.run(engine->close());
    fernhop.loop.run(engine->close());
    EXPECT_EQ(fernhopCode([&] { fernhop.loop.run(engine->tick()); }), FernhopErrorCode::closed);
    EXPECT_EQ(fernhopCode([&] { fernhop.loop.run(engine->listen(80)); }), FernhopErrorCode::closed);
    EXPECT_EQ(fernhop.loop.clock().sleeperCount(), 0u);
}

TEST(FernhopServerAPI, StartsOnDemandFailsFastWhileStartingAndValidatesItsIdleTime) {
    FakeFernhop fernhop;
    auto server = FernhopServer::make(FakeFernhop::serverConfiguration(), fernhop.services());
    EXPECT_EQ(fernhopCode([&] { fernhop.loop.run(server->address()); }), FernhopErrorCode::notStarted);
    EXPECT_EQ(fernhop.loop.run(server->peerKey(TunnelAddress{})), std::nullopt);
    fernhop.loop.run(server->resetPaths());

    auto first = spawn(fernhop.loop.executor(), server->listen(7000));
    auto second = spawn(fernhop.loop.executor(), server->listen(7001));
    fernhop.loop.runUntilIdle();
    EXPECT_NO_THROW(fernhop.loop.finish(first));
    EXPECT_EQ(fernhopCode([&] { fernhop.loop.finish(second); }), FernhopErrorCode::alreadyStarted);
    EXPECT_NO_THROW(fernhop.loop.run(server->address()));
    EXPECT_EQ(fernhopCode([&] { fernhop.loop.run(server->start()); }), FernhopErrorCode::alreadyStarted);
    fernhop.loop.run(server->close());
    fernhop.loop.run(server->close());
    EXPECT_EQ(fernhopCode([&] { fernhop.loop.run(server->start()); }), FernhopErrorCode::closed);

    for (const double idle : {0.0, -1.0, std::nan("")}) {
        auto configuration = FakeFernhop::serverConfiguration();
        configuration.udpIdleTimeout = idle;
        auto refusing = FernhopServer::make(configuration, fernhop.services());
        try {
            fernhop.loop.run(refusing->start());
            ADD_FAILURE() << idle;
        } catch (const FernhopError& error) {
            EXPECT_EQ(error, FernhopError(FernhopErrorCode::invalidAddress, "UDP idle timeout must be positive"));
        }
    }
    EXPECT_EQ(fernhop.transports.size(), 1u) << "a refused start makes no engine";
    fernhop.loop.runUntilIdle();
}

// A close whose caller is cancelled still closes everything: the caller is
// cancelled after each number of handler runs in turn, from before the close
// starts to after it ends.
TEST(FernhopServerAPI, CloseFinishesWhenItsCallerIsCancelledAtAnyPoint) {
    bool finishedInTime = false;
    for (std::size_t steps = 0; steps < 400 && !finishedInTime; ++steps) {
        FakeFernhop fernhop;
        auto server = FernhopServer::make(FakeFernhop::serverConfiguration(), fernhop.services());
        FernhopUDPListener udp = fernhop.loop.run(server->listenUDP(53));
        FernhopListener tcp = fernhop.loop.run(server->listen(7000));
        auto engine = fernhop.loop.run(server->engine());

        auto closing = spawn(fernhop.loop.executor(), server->close());
        for (std::size_t i = 0; i < steps && fernhop.loop.context().poll_one() != 0; ++i) {
        }
        finishedInTime = closing.isFinished();
        closing.cancel();
        fernhop.loop.runUntilIdle();
        ASSERT_TRUE(closing.isFinished()) << steps;
        EXPECT_TRUE(engine->isClosed()) << steps;
        ASSERT_EQ(fernhop.transports.size(), 1u) << steps;
        EXPECT_TRUE(fernhop.transports.front()->isClosed()) << steps;
        EXPECT_EQ(fernhopCode([&] { fernhop.loop.run(server->start()); }), FernhopErrorCode::closed) << steps;
        EXPECT_EQ(fernhopCode([&] { fernhop.loop.run(udp.accept()); }), FernhopErrorCode::closed) << steps;
        EXPECT_EQ(fernhop.loop.clock().sleeperCount(), 0u) << steps;
    }
    EXPECT_TRUE(finishedInTime) << "the close never ended within the steps tried";
}

}  // namespace engine_test
}  // namespace
}  // namespace velthor::fernhop::engine
