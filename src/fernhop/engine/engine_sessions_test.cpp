// The step's work on a connected pair, with the timer tasks stopped so that
// each step runs at a chosen instant: keepalives after 25 s without a send,
// renewal of a session at 120 s by the side that initiated it and at 165 s
// by the side that answered it, and the expiry of idle forward targets.

#include <gtest/gtest.h>

#include <cmath>

#include "fernhop/engine/engine_test_support.hpp"
#include "fernhop/test_util.hpp"
#include "fernhop/transport_error.hpp"

// The sessions of a WireGuard state, for tests (the friend the WireGuard state names).
namespace velthor::fernhop {
struct WireGuardTestAccess {
    static std::optional<WireGuard::Session>& current(WireGuard& wireguard) { return wireguard.current_; }
};
}  // namespace velthor::fernhop

namespace velthor::fernhop::engine {
namespace {
namespace engine_sessions_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::async::spawn;
using testing::ConnectedFernhop;
using testing::FakeFernhop;
using Access = FernhopEngineTestAccess;

// Time stamps are wall-clock seconds near 1.7e9, where a double resolves
// about a quarter of a microsecond: a step meant to land exactly on a limit
// runs a microsecond past it.
constexpr double kOnTheLimit = 1e-6;

// A connected pair whose steps run only when the test says so.
struct SteppedPair : ConnectedFernhop {
    explicit SteppedPair(FernhopServerConfiguration configuration = FakeFernhop::serverConfiguration())
        : ConnectedFernhop(std::move(configuration)) {
        Access::stopTimer(*serverEngine);
        Access::stopTimer(clientEngine());
        fernhop.loop.runUntilIdle();
    }
    void moveTo(double seconds) {
        const auto target = std::chrono::nanoseconds(std::llround(seconds * 1e9));
        const auto now = fernhop.loop.clock().now().time_since_epoch();
        ASSERT_GE(target, now);
        fernhop.loop.advance(target - now);
    }
    void stepServer() {
        fernhop.loop.run(serverEngine->tick());
        fernhop.loop.runUntilIdle();
    }
    void stepClient() {
        fernhop.loop.run(clientEngine().tick());
        fernhop.loop.runUntilIdle();
    }
};

TEST(FernhopEngineSessions, EachSideSendsAKeepaliveAfter25SecondsWithoutASend) {
    struct Side {
        const char* name;
        bool server;
    };
    for (const Side side : {Side{"client", false}, Side{"server", true}}) {
        SteppedPair pair;
        // The sender's record of its peer and the peer's record of the sender.
        auto sending = [&]() -> FernhopEngine::Peer& { return side.server ? pair.clientRecord() : pair.serverRecord(); };
        auto receiving = [&]() -> FernhopEngine::Peer& {
            return side.server ? pair.serverRecord() : pair.clientRecord();
        };
        auto step = [&] { side.server ? pair.stepServer() : pair.stepClient(); };
        const double last = sending().lastSend;
        pair.moveTo(last + 24.9);
        step();
        EXPECT_EQ(sending().lastSend, last) << side.name << ": no keepalive at 24.9 s";
        pair.moveTo(last + 25 + kOnTheLimit);
        step();
        EXPECT_EQ(sending().lastSend, pair.fernhop.seconds()) << side.name;
        EXPECT_EQ(receiving().lastReceived, pair.fernhop.seconds()) << side.name << ": the keepalive arrived";
        EXPECT_TRUE(receiving().authenticated) << side.name;
    }
}

TEST(FernhopEngineSessions, TheInitiatorRenewsAt120SecondsAndTheResponderAt165) {
    SteppedPair pair;
    // The client initiated the first session.
    ASSERT_TRUE(pair.serverRecord().wireguard.current());
    ASSERT_TRUE(pair.serverRecord().wireguard.current()->initiator);
    ASSERT_FALSE(pair.clientRecord().wireguard.current()->initiator);
    const double first = pair.serverRecord().wireguard.current()->created;

    pair.moveTo(first + 119.9);
    pair.stepClient();
    EXPECT_EQ(pair.serverRecord().wireguard.current()->created, first) << "no renewal at 119.9 s";
    pair.moveTo(first + 120 + kOnTheLimit);
    pair.stepClient();
    const double second = pair.fernhop.seconds();
    EXPECT_EQ(pair.serverRecord().lastHandshake, second);
    EXPECT_EQ(pair.serverRecord().wireguard.current()->created, second) << "the renewal completed";
    ASSERT_TRUE(pair.clientRecord().wireguard.current());
    EXPECT_EQ(pair.clientRecord().wireguard.current()->created, second);
    EXPECT_FALSE(pair.clientRecord().wireguard.current()->initiator);

    // The server answered this session: it renews it only from 165 s, even
    // though a step at 120 s would renew one it had initiated.
    const double lastHandshake = pair.clientRecord().lastHandshake;
    for (const double age : {120.0, 164.9}) {
        pair.moveTo(second + age);
        pair.stepServer();
        EXPECT_EQ(pair.clientRecord().lastHandshake, lastHandshake) << "no renewal at " << age << " s";
    }
    pair.moveTo(second + 165 + kOnTheLimit);
    pair.stepServer();
    const double third = pair.fernhop.seconds();
    EXPECT_EQ(pair.clientRecord().lastHandshake, third);
    ASSERT_TRUE(pair.clientRecord().wireguard.current());
    EXPECT_EQ(pair.clientRecord().wireguard.current()->created, third);
    EXPECT_TRUE(pair.clientRecord().wireguard.current()->initiator);
    EXPECT_EQ(pair.serverRecord().wireguard.current()->created, third);
}

// A session whose send counter reaches 2^60 is renewed whatever its age;
// while the last initiation is under 5 s old the step sends a keepalive (due
// after 25 s without a send) instead of another initiation.
TEST(FernhopEngineSessions, ASendCounterAt2To60RenewsUnlessTheLastInitiationIsUnder5SecondsOld) {
    SteppedPair pair;
    auto& session = WireGuardTestAccess::current(pair.serverRecord().wireguard);
    ASSERT_TRUE(session);
    const double first = session->created;

    pair.moveTo(first + 10);
    session->sendCounter = FernhopEngine::kSendCounterLimit - 1;
    pair.stepClient();
    EXPECT_EQ(pair.serverRecord().wireguard.current()->created, first) << "no renewal below 2^60";

    pair.moveTo(first + 30);
    WireGuardTestAccess::current(pair.serverRecord().wireguard)->sendCounter = FernhopEngine::kSendCounterLimit;
    const double initiated = pair.fernhop.seconds() - 4.9;
    pair.serverRecord().lastHandshake = initiated;
    pair.stepClient();
    EXPECT_EQ(pair.serverRecord().lastHandshake, initiated) << "no initiation 4.9 s after the last";
    EXPECT_EQ(pair.serverRecord().wireguard.current()->created, first);
    EXPECT_EQ(pair.serverRecord().lastSend, pair.fernhop.seconds()) << "a keepalive instead";
    EXPECT_EQ(pair.clientRecord().lastReceived, pair.fernhop.seconds()) << "the keepalive arrived";

    pair.moveTo(initiated + 5 + kOnTheLimit);
    pair.stepClient();
    const double renewed = pair.fernhop.seconds();
    EXPECT_EQ(pair.serverRecord().lastHandshake, renewed);
    ASSERT_TRUE(pair.serverRecord().wireguard.current());
    EXPECT_EQ(pair.serverRecord().wireguard.current()->created, renewed) << "the renewal completed";
    EXPECT_LT(pair.serverRecord().wireguard.current()->sendCounter, FernhopEngine::kSendCounterLimit);
    EXPECT_EQ(pair.clientRecord().wireguard.current()->created, renewed);
}

// A forward target lives while its last activity is at most
// max(300 s, udpIdleTimeout) old, or while its stack holds a TCP connection.
TEST(FernhopEngineSessions, IdleForwardTargetsEndAfterTheLargerOf300SecondsAndTheUDPIdleTime) {
    struct Case {
        const char* name;
        double udpIdleTimeout;
        bool tcp;
        double limit;
        bool survives;
    };
    const Case cases[] = {
        {"UDP, idle time 120 s", 120, false, 300, false},
        {"UDP, idle time 600 s", 600, false, 600, false},
        {"TCP connection held", 120, true, 300, true},
    };
    for (const auto& c : cases) {
        auto configuration = FakeFernhop::serverConfiguration();
        configuration.udpIdleTimeout = c.udpIdleTimeout;
        configuration.onUDPForward = [](const FernhopEndpoint&) -> UDPConnectionHandler {
            return [](FernhopUDPConnection connection) -> asio::awaitable<void> { co_await connection.read(); };
        };
        std::vector<FernhopConnection> held;
        configuration.onTCPForward = [&held](const FernhopEndpoint&) -> ConnectionHandler {
            return [&held](FernhopConnection connection) -> asio::awaitable<void> {
                held.push_back(connection);
                co_return;
            };
        };
        SteppedPair pair(configuration);
        auto& loop = pair.fernhop.loop;
        TunnelAddress destination{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0xee};
        std::optional<FernhopConnection> connection;
        if (c.tcp) {
            auto connecting = spawn(loop.executor(), pair.client->connect(destination, 22));
            connection.emplace(loop.finish(connecting));
            ASSERT_EQ(held.size(), 1u) << c.name;
        } else {
            FernhopUDPConnection flow = loop.run(pair.client->openUDP(destination, 53));
            loop.run(flow.send(Bytes{1, 2, 3}));
        }
        loop.runUntilIdle();
        ASSERT_EQ(Access::targets(*pair.serverEngine), 1u) << c.name;
        const double active = pair.fernhop.seconds();
        // Steps every 20 s keep the peers alive up to the limit.
        for (double at = active + 20; at < active + c.limit; at += 20) {
            pair.moveTo(at);
            pair.stepServer();
            pair.stepClient();
        }
        pair.moveTo(active + c.limit - kOnTheLimit);
        pair.stepServer();
        EXPECT_EQ(Access::targets(*pair.serverEngine), 1u) << c.name << ": idle for exactly the limit";
        pair.moveTo(active + c.limit + 0.5);
        pair.stepServer();
        EXPECT_EQ(Access::targets(*pair.serverEngine), c.survives ? 1u : 0u) << c.name;
        // Handles keep their stack: they go before the pair's loop.
        connection.reset();
        held.clear();
    }
}

// Closes the transport of the engine with this node key: from then on its
// sends fail with closed, and nothing reaches it.
void closeTransportOf(ConnectedFernhop& pair, ByteView key) {
    for (const auto& transport : pair.fernhop.transports) {
        if (std::equal(key.begin(), key.end(), transport->nodeKey().begin(), transport->nodeKey().end())) {
            pair.fernhop.loop.run(transport->close());
        }
    }
}

// On a server, a client that authenticated and then fell silent is removed
// once nothing has come from it for 300 s; a client keeps its server's
// record however long the server is silent.
// A peer that sent and received nothing for 2 s keeps its session but not the
// session's cipher contexts (a server keeps a quiet client 300 s); the next
// message in either direction makes them again from the session's keys.
TEST(FernhopEngineSessions, AQuietPeerGivesBackItsCipherContextsUntilTrafficResumes) {
    SteppedPair pair;
    const auto ciphers = [&] {
        const auto& session = WireGuardTestAccess::current(pair.clientRecord().wireguard);
        return std::pair{session && session->sealer != nullptr, session && session->opener != nullptr};
    };
    // Keepalives both ways: the server's record of the client has sealed and opened.
    const double start = std::max(pair.clientRecord().lastSend, pair.serverRecord().lastSend);
    pair.moveTo(start + 25 + kOnTheLimit);
    pair.stepClient();
    pair.stepServer();
    const double active = pair.fernhop.seconds();
    ASSERT_EQ(pair.clientRecord().lastReceived, active);
    ASSERT_EQ(pair.clientRecord().lastSend, active);
    EXPECT_EQ(ciphers(), std::pair(true, true)) << "in use";

    pair.moveTo(active + 1.9);
    pair.stepServer();
    EXPECT_EQ(ciphers(), std::pair(true, true)) << "quiet for 1.9 s";
    pair.moveTo(active + 2 + kOnTheLimit);
    pair.stepServer();
    EXPECT_EQ(ciphers(), std::pair(false, false)) << "quiet for 2 s";
    ASSERT_TRUE(WireGuardTestAccess::current(pair.clientRecord().wireguard)) << "the session stays";

    // Traffic resumes both ways on the same session.
    pair.moveTo(active + 25 + kOnTheLimit);
    pair.stepClient();
    EXPECT_EQ(pair.clientRecord().lastReceived, pair.fernhop.seconds()) << "the client's keepalive opened";
    pair.stepServer();
    EXPECT_EQ(pair.serverRecord().lastReceived, pair.fernhop.seconds()) << "the server's keepalive opened";
    EXPECT_EQ(ciphers(), std::pair(true, true));
}

TEST(FernhopEngineSessions, AServerRemovesAnAuthenticatedClientSilentFor300Seconds) {
    SteppedPair pair;
    ASSERT_TRUE(pair.clientRecord().authenticated);
    ASSERT_TRUE(pair.serverRecord().authenticated);
    const double clientHeard = pair.clientRecord().lastReceived;
    const double serverHeard = pair.serverRecord().lastReceived;
    closeTransportOf(pair, pair.client->publicKey().bytes());
    pair.moveTo(clientHeard + 299.9);
    pair.stepServer();
    ASSERT_TRUE(pair.hasClientRecord()) << "silent for 299.9 s";
    pair.moveTo(clientHeard + 300 + kOnTheLimit);
    pair.stepServer();
    EXPECT_FALSE(pair.hasClientRecord()) << "silent for 300 s";
    EXPECT_FALSE(pair.fernhop.loop.run(pair.serverEngine->lookupPeerKey(pair.clientAddress())));

    pair.moveTo(serverHeard + 400);
    try {
        pair.stepClient();
    } catch (const TransportError&) {
        // Its renewal cannot leave: the transport is closed.
    }
    EXPECT_TRUE(FernhopEngineTestAccess::peers(pair.clientEngine())
                    .contains(pair.client->serverAddress().serverPublicKey.rawValue()));
}

// The transport of the engine with this node key.
std::shared_ptr<fernhop::testing::FakeNetworkTransport> transportOf(ConnectedFernhop& pair, ByteView key) {
    for (const auto& transport : pair.fernhop.transports) {
        if (std::equal(key.begin(), key.end(), transport->nodeKey().begin(), transport->nodeKey().end())) {
            return transport;
        }
    }
    return nullptr;
}

// A send that ends with a cancellation the engine never asked for (a relay
// attempt another waiter cancelled) is that send's failure: the packet reader
// answers the next handshake, and the server's timer goes on to remove a
// silent client.
TEST(FernhopEngineSessions, ASendEndingWithACancellationOfItsOwnEndsNeitherTheReaderNorTheTimer) {
    {
        SteppedPair pair;
        const auto server = transportOf(pair, pair.serverEngine->publicKey().bytes());
        ASSERT_TRUE(server);
        const auto& session = WireGuardTestAccess::current(pair.serverRecord().wireguard);
        ASSERT_TRUE(session);
        const double created = session->created;
        // The client's renewal: the server's answer fails.
        server->failNextSend = std::make_exception_ptr(platform::async::TaskCancelled());
        pair.moveTo(created + FernhopEngine::kInitiatorRenewal + kOnTheLimit);
        pair.stepClient();
        ASSERT_FALSE(server->failNextSend) << "the answer was tried";
        // The client asks again 5 s later, and this time the answer comes.
        pair.moveTo(pair.fernhop.seconds() + FernhopEngine::kHandshakeRepeat + kOnTheLimit);
        pair.stepClient();
        const auto& renewed = WireGuardTestAccess::current(pair.serverRecord().wireguard);
        ASSERT_TRUE(renewed);
        EXPECT_GT(renewed->created, created) << "the later handshake was answered";
    }
    {
        ConnectedFernhop pair;
        const auto server = transportOf(pair, pair.serverEngine->publicKey().bytes());
        ASSERT_TRUE(server);
        const double clientHeard = pair.clientRecord().lastReceived;
        closeTransportOf(pair, pair.client->publicKey().bytes());
        // The server timer's keepalive fails.
        server->failNextSend = std::make_exception_ptr(platform::async::TaskCancelled());
        pair.fernhop.loop.advance(std::chrono::seconds(30));
        ASSERT_FALSE(server->failNextSend) << "the keepalive was tried";
        const auto now = pair.fernhop.seconds();
        pair.fernhop.loop.advance(std::chrono::milliseconds(std::llround((clientHeard + 302 - now) * 1000)));
        EXPECT_FALSE(pair.hasClientRecord()) << "silent for 300 s";
    }
}

// A datagram sent through the stack takes the awaited road: the send
// reports the transport's outcome. Once the client's transport is closed,
// a UDP send fails with the transport's closed, as sendPacket does.
TEST(FernhopEngineOutbound, AUDPSendThroughTheStackFailsWithTheTransportsFailure) {
    ConnectedFernhop pair;
    auto& loop = pair.fernhop.loop;
    const FernhopUDPConnection flow = loop.run(pair.client->openUDP(53));
    loop.run(flow.send(Bytes{1, 2, 3}));
    closeTransportOf(pair, pair.client->publicKey().bytes());
    const NodeKeyBytes server = pair.client->serverAddress().serverPublicKey.rawValue();
    EXPECT_EQ(fernhop::testing::codeOf<TransportError>([&] { loop.run(pair.clientEngine().sendPacket(Bytes{}, server)); }),
              TransportErrorCode::closed);
    EXPECT_EQ(fernhop::testing::codeOf<TransportError>([&] { loop.run(flow.send(Bytes{4})); }), TransportErrorCode::closed);
}

// The step's failure policy: on a server, a keepalive that cannot be sent to
// one peer leaves the step going on with the next peer, and the step does not
// fail; on a client, the first failure ends the step with it.
TEST(FernhopEngineSessions, AServerStepGoesOnPastAFailedSendAndAClientStepEndsWithIt) {
    SteppedPair pair;
    auto& loop = pair.fernhop.loop;
    const std::shared_ptr<FernhopClient> other = pair.connectAnotherClient();
    Access::stopTimer(*other->engine());
    loop.runUntilIdle();
    const auto transportOf = [&](ByteView key) -> fernhop::testing::FakeNetworkTransport& {
        for (const auto& transport : pair.fernhop.transports) {
            if (std::equal(transport->nodeKey().begin(), transport->nodeKey().end(), key.begin(), key.end())) {
                return *transport;
            }
        }
        throw std::runtime_error("no such transport");
    };
    const auto& serverKey = pair.client->serverAddress().serverPublicKey.rawValue();
    auto& peers = Access::peers(*pair.serverEngine);
    ASSERT_EQ(peers.size(), 2u);
    // The peer the step meets first cannot be reached; the second can.
    const NodeKeyBytes first = peers.begin()->first;
    const NodeKeyBytes second = std::next(peers.begin())->first;
    auto& serverTransport = transportOf(serverKey);
    serverTransport.failSendsTo(Bytes(first.begin(), first.end()));

    pair.moveTo(pair.fernhop.seconds() + 25);
    pair.stepServer();  // does not throw
    EXPECT_EQ(serverTransport.failedSends(), 1u);
    EXPECT_DOUBLE_EQ(peers.at(second).lastSend, pair.fernhop.seconds()) << "the second peer's keepalive went out";

    // The client: its keepalive to the server fails, and so does its step.
    auto& clientTransport = transportOf(pair.client->publicKey().rawValue());
    clientTransport.failSendsTo(Bytes(serverKey.begin(), serverKey.end()));
    try {
        loop.run(pair.clientEngine().tick());
        ADD_FAILURE() << "the client's step did not fail";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.code(), TransportErrorCode::connectionFailed);
    }
    EXPECT_EQ(clientTransport.failedSends(), 1u);
    loop.run(other->close());
}

}  // namespace engine_sessions_test
}  // namespace
}  // namespace velthor::fernhop::engine
