// A server's handlers and forwarding, seen from a connected client: the
// served-port gates and the choice of a TCP handler at SYN time, an explicit
// listener taking a port over from a handler, UDP and TCP forwarding to
// other tunnel addresses with the proxy veto and the limit of 128 targets;
// and the checks an inner packet passes before the server routes it.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "fernhop/engine/engine_test_support.hpp"
#include "fernhop/fernhop_error.hpp"
#include "fernhop/tunnel/fernhop_transport_error.hpp"
#include "fernhop/tunnel/packet.hpp"

namespace velthor::fernhop::engine {
namespace {
namespace engine_routing_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::async::spawn;
using testing::ConnectedFernhop;
using testing::FakeFernhop;
using Access = FernhopEngineTestAccess;

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A tunnel address that no node holds: fd7a:115c:a1e0 and a marker byte.
TunnelAddress elsewhere(std::uint8_t marker) {
    // Bytes 8 to 14 stay zero and the marker fills byte 15, so different markers give different
    // addresses, and on the server different forward targets.
    TunnelAddress address{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0xee, 0xee};
    address[15] = marker;
    return address;
}

// Closes the connection it is given and counts it.
ConnectionHandler countingHandler(int& handled) {
    // The counter is captured by reference and must outlive the server that holds the handler; the
    // tests declare it before the pair.
    return [&handled](FernhopConnection connection) -> asio::awaitable<void> {
        ++handled;
        co_await connection.close();
    };
}

// A server whose onTCP counts its calls in asked and answers every port
// with countingHandler.
FernhopServerConfiguration choosingCountingHandler(int& asked, int& handled) {
    auto configuration = FakeFernhop::serverConfiguration();
    // The two counters separate the steps: asked rises when the SYN is routed, handled only once
    // the accepted connection reaches its handler.
    configuration.onTCP = [&asked, &handled](std::uint16_t) -> ConnectionHandler {
        ++asked;
        return countingHandler(handled);
    };
    return configuration;
}

// What the client's connect meets: no answer at all, a connection given to a handler, a reset, or
// a connection given to the explicit listener.
enum class SynOutcome { silence, handler, refused, listener };

TEST(FernhopEngineHandlers, SynToTheServerPassesTheServedPortsThenAListenerThenOnTCP) {
    struct Case {
        const char* name;
        // nullopt serves every port, an empty set none. The empty set therefore shows the gate
        // closed whatever port is used.
        std::optional<std::set<std::uint16_t>> served;
        // With onTCP false the callback is not set at all; with onTCPAnswers false it is set but
        // returns an empty handler. Both end in a reset, and only the asked counter tells them
        // apart.
        bool onTCP;
        bool onTCPAnswers;
        bool listener;
        SynOutcome outcome;
    };
    const Case cases[] = {
        {"outside the served ports, no listener", std::set<std::uint16_t>{}, true, true, false, SynOutcome::silence},
        {"every port served, onTCP takes it", std::nullopt, true, true, false, SynOutcome::handler},
        {"port in the served set, onTCP takes it", std::set<std::uint16_t>{80}, true, true, false,
         SynOutcome::handler},
        {"onTCP answers none", std::nullopt, true, false, false, SynOutcome::refused},
        {"no onTCP", std::nullopt, false, false, false, SynOutcome::refused},
        {"explicit listener, onTCP set", std::nullopt, true, true, true, SynOutcome::listener},
        {"explicit listener outside the served ports", std::set<std::uint16_t>{}, true, true, true,
         SynOutcome::listener},
    };
    for (const auto& c : cases) {
        int asked = 0;
        int handled = 0;
        auto configuration = FakeFernhop::serverConfiguration();
        configuration.servedTCPPorts = c.served;
        if (c.onTCP) {
            configuration.onTCP = [&asked, &handled, answers = c.onTCPAnswers](std::uint16_t) -> ConnectionHandler {
                ++asked;
                return answers ? countingHandler(handled) : ConnectionHandler{};
            };
        }
        ConnectedFernhop pair(configuration);
        auto& loop = pair.fernhop.loop;
        std::optional<FernhopListener> listener;
        std::optional<platform::async::Task<FernhopConnection>> accepting;
        if (c.listener) {
            // The listener is opened before the client connects, so the SYN already finds it and
            // no handler is chosen.
            listener.emplace(loop.run(pair.server->listen(80)));
            accepting.emplace(spawn(loop.executor(), listener->accept()));
        }
        auto connecting = spawn(loop.executor(), pair.client->connect(80));
        // Enough simulated time for a handshake or a reset to arrive; a connect still unfinished
        // after it has had no answer.
        loop.advance(2s);

        switch (c.outcome) {
            case SynOutcome::silence:
                EXPECT_FALSE(connecting.isFinished()) << c.name << ": a SYN outside the served ports gets no answer";
                // The connect would go on waiting, so it is cancelled and the loop drained before
                // the pair is destroyed.
                connecting.cancel();
                loop.runUntilIdle();
                break;
            case SynOutcome::handler:
                ASSERT_TRUE(connecting.isFinished()) << c.name;
                EXPECT_NO_THROW(connecting.result()) << c.name;
                EXPECT_EQ(handled, 1) << c.name;
                break;
            case SynOutcome::refused:
                ASSERT_TRUE(connecting.isFinished()) << c.name;
                try {
                    // result() throws the connect's failure, so reaching the next statement means
                    // that the client got a connection.
                    connecting.result();
                    ADD_FAILURE() << c.name << ": connected";
                } catch (const FernhopTransportError& error) {
                    EXPECT_EQ(error.code(), FernhopTransportErrorCode::connectionRefused) << c.name;
                }
                break;
            case SynOutcome::listener:
                ASSERT_TRUE(connecting.isFinished()) << c.name;
                ASSERT_TRUE(accepting->isFinished()) << c.name;
                // The client's local port is the server's remote port, so equal values show that
                // both ends belong to the same connection.
                EXPECT_EQ(accepting->result().remotePort(), connecting.result().localPort()) << c.name;
                break;
        }
        // onTCP is asked once where the SYN got as far as the choice and the callback is set. That
        // gives 1 for "onTCP answers none", 0 for "no onTCP", and 0 where the gate or the explicit
        // listener decided first.
        EXPECT_EQ(asked, c.outcome == SynOutcome::handler || c.outcome == SynOutcome::refused ? (c.onTCP ? 1 : 0) : 0)
            << c.name;
        if (c.outcome != SynOutcome::handler) {
            EXPECT_EQ(handled, 0) << c.name;
        }
    }
}

// A handler still running when the server closes is cancelled, and close()
// ends only after it has.
TEST(FernhopEngineHandlers, CloseCancelsARunningHandlerAndWaitsForItsEnd) {
    // Its destructor runs however the handler's coroutine ends, so ended also becomes true when a
    // cancellation unwinds it.
    struct MarkEnd {
        bool& ended;
        ~MarkEnd() { ended = true; }
    };
    // The handler needs the loop's clock, but the loop belongs to the pair, which is built from
    // this configuration. The pointer is filled in before the client connects, so no handler sees
    // it null.
    platform::async::TestLoop* loop = nullptr;
    bool started = false;
    bool ended = false;
    auto configuration = FakeFernhop::serverConfiguration();
    configuration.onTCP = [&](std::uint16_t) -> ConnectionHandler {
        return [&](FernhopConnection) -> asio::awaitable<void> {
            const MarkEnd mark{ended};
            started = true;
            // Far longer than the time this test lets pass, so the sleep cannot end by itself and
            // only a cancellation ends the handler.
            co_await loop->clock().sleepFor(24h);
        };
    };
    ConnectedFernhop pair(configuration);
    loop = &pair.fernhop.loop;
    auto connecting = spawn(loop->executor(), pair.client->connect(80));
    loop->advance(2s);
    ASSERT_TRUE(connecting.isFinished());
    ASSERT_TRUE(started);
    // Shows the handler still running before close(), so that the change seen below can only come
    // from closing.
    EXPECT_FALSE(ended);
    // run returns when close() has ended, and the loop is not driven again before the check. A
    // close() that did not wait for the handler could leave ended false here.
    loop->run(pair.server->close());
    EXPECT_TRUE(ended);
}

// A SYN repeated while its connection waits for the handshake's last ACK
// finds that connection and does not ask onTCP again; the step forgets the
// handler choice once it is 60 s old. The network loses every payload, so
// the server's SYN+ACK never meets the client (whose stack would reset it).
TEST(FernhopEngineHandlers, ARepeatedSynDoesNotAskOnTCPAgainAndTheChoiceEndsAt60Seconds) {
    int asked = 0;
    int handled = 0;
    const auto configuration = choosingCountingHandler(asked, handled);
    ConnectedFernhop pair(configuration);
    auto& loop = pair.fernhop.loop;
    // With the timer stopped, the choice can age out only in the explicit tick() calls of
    // stepServer, at ages the test picks.
    Access::stopTimer(*pair.serverEngine);
    loop.runUntilIdle();
    pair.fernhop.network.setImpairment({.loss = 1.0});
    const Bytes clientKey(pair.client->publicKey().bytes().begin(), pair.client->publicKey().bytes().end());
    const auto sendSyn = [&] {
        // The same ports and sequence number in each call make the second SYN a repeat of the
        // first, not a new flow. Flag 0x02 is SYN alone.
        const packet::TCPSegmentFields fields{
            .sourcePort = 40000, .destinationPort = 80, .sequence = 1000, .flags = 0x02, .window = 65535};
        const Bytes inner = packet::makeTCPPacket(pair.clientAddress(), pair.serverAddress(), fields, {});
        // Encrypted afresh for each call, because a WireGuard session refuses a message whose
        // counter it has already seen. It is handed straight to handle(), since the network would
        // lose it.
        Bytes message = pair.serverRecord().wireguard.encrypt(inner, pair.fernhop.seconds());
        loop.run(pair.serverEngine->handle(TransportPacket{clientKey, std::move(message), false}));
        loop.runUntilIdle();
    };
    const auto stepServer = [&] {
        loop.run(pair.serverEngine->tick());
        loop.runUntilIdle();
    };
    sendSyn();
    EXPECT_EQ(asked, 1);
    // The choice stays stored, because the connection never completes and so is never dispatched.
    EXPECT_EQ(Access::selectedTCPHandlers(*pair.serverEngine), 1u);
    loop.advance(1s);
    sendSyn();
    EXPECT_EQ(asked, 1) << "the repeated SYN found its connection";
    EXPECT_EQ(Access::selectedTCPHandlers(*pair.serverEngine), 1u);

    // 1 s has passed already, and 1 s + 58.9 s = 59.9 s: a step just under the limit must keep the
    // choice.
    loop.advance(58900ms);  // the choice is 59.9 s old
    stepServer();
    EXPECT_EQ(Access::selectedTCPHandlers(*pair.serverEngine), 1u);
    // 59.9 s + 100 ms = 60 s, and the extra microsecond puts the age past the mark rather than
    // right on it.
    loop.advance(100ms + 1us);
    stepServer();
    EXPECT_EQ(Access::selectedTCPHandlers(*pair.serverEngine), 0u) << "forgotten at 60 s";
    // The handshake's last ACK never came, so the handler was chosen but never run.
    EXPECT_EQ(handled, 0);
}

// A connection whose last handshake ACK arrives after the step dropped its
// handler choice is reset; one whose choice is still there reaches the
// handler. The server's wall clock jumps between the SYN and that ACK (the
// network takes 10 ms each way), as a clock set forward does.
TEST(FernhopEngineHandlers, AConnectionAcceptedAfterItsChoiceExpiredIsReset) {
    struct Case {
        std::chrono::milliseconds jump;
        bool handled;
    };
    // The two jumps lie on either side of the 60 s limit: after 59.9 s the choice is still there,
    // after 60 s the step removes it.
    const Case cases[] = {{59900ms, true}, {60000ms, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jump.count());
        int asked = 0;
        int handled = 0;
        const auto configuration = choosingCountingHandler(asked, handled);
        // Starts where a TestLoop's clock starts, and follows it until the jump.
        platform::async::ManualClock serverWall{platform::async::Clock::TimePoint(std::chrono::seconds(1'700'000'000))};
        // The pair is declared after the clock and the configuration, so it is destroyed first and
        // the server never outlives the clock it reads.
        ConnectedFernhop pair(configuration, &serverWall);
        auto& loop = pair.fernhop.loop;
        // Setting up the pair may have moved the loop's time, so the server's clock is brought
        // level before anything is measured.
        serverWall.advanceTo(loop.clock().now());
        // Otherwise the timer's own step could remove the choice at a moment the test did not
        // pick.
        Access::stopTimer(*pair.serverEngine);
        loop.runUntilIdle();
        pair.fernhop.network.setImpairment({.delay = 10ms});

        auto connecting = spawn(loop.executor(), pair.client->connect(80));
        // With 10 ms each way, the SYN arrives at 10 ms and the SYN+ACK at 20 ms. At 15 ms the
        // server has stored its choice but the client is not yet connected.
        loop.advance(15ms);  // the SYN is in, its SYN+ACK on the way back
        ASSERT_EQ(asked, 1);
        ASSERT_EQ(Access::selectedTCPHandlers(*pair.serverEngine), 1u);
        serverWall.advance(c.jump);
        // This step sees the jumped clock while the connection still lacks its last ACK, the only
        // stretch in which a choice can expire.
        loop.run(pair.serverEngine->tick());
        EXPECT_EQ(Access::selectedTCPHandlers(*pair.serverEngine), c.handled ? 1u : 0u);

        // 25 ms since the connect began: the SYN+ACK came at 20 ms, so the client counts as
        // connected, while its ACK reaches the server at 30 ms. The client therefore connects in
        // both cases.
        loop.advance(10ms);  // the client's ACK is on its way
        ASSERT_TRUE(connecting.isFinished());
        FernhopConnection connection = connecting.result();
        // The read is pending when the server accepts the connection, so it sees what the server
        // does next: an orderly end or a reset.
        auto reading = spawn(loop.executor(), connection.read(100));
        loop.advance(100ms);
        ASSERT_TRUE(reading.isFinished());
        EXPECT_EQ(handled, c.handled ? 1 : 0);
        // Zero in both cases, for different reasons: the dispatch took the choice out, or the step
        // had already dropped it.
        EXPECT_EQ(Access::selectedTCPHandlers(*pair.serverEngine), 0u);
        if (c.handled) {
            // An empty read is the end of the stream, which countingHandler brings about by
            // closing at once.
            EXPECT_TRUE(reading.result().empty()) << "the handler closed the connection";
        } else {
            try {
                reading.result();
                ADD_FAILURE() << "read after the reset";
            } catch (const FernhopTransportError& error) {
                EXPECT_EQ(error.code(), FernhopTransportErrorCode::connectionReset);
            }
        }
        // The choice is made at the SYN alone; accepting a connection whose choice is gone does
        // not ask onTCP a second time.
        EXPECT_EQ(asked, 1);
    }
}

TEST(FernhopEngineHandlers, AnExplicitListenerTakesThePortOverFromAHandlerListener) {
    int asked = 0;
    int handled = 0;
    const auto configuration = choosingCountingHandler(asked, handled);
    ConnectedFernhop pair(configuration);
    auto& loop = pair.fernhop.loop;
    // This first connection makes the server install a listener of its own on 8080, the one that
    // the explicit listen below has to replace.
    auto first = spawn(loop.executor(), pair.client->connect(8080));
    loop.advance(1s);
    ASSERT_TRUE(first.isFinished());
    EXPECT_EQ(handled, 1);

    // The port is already in use by the handler's listener, and listen must take it over instead
    // of failing.
    FernhopListener listener = loop.run(pair.server->listen(8080));
    auto accepting = spawn(loop.executor(), listener.accept());
    auto second = spawn(loop.executor(), pair.client->connect(8080));
    loop.advance(1s);
    ASSERT_TRUE(second.isFinished());
    ASSERT_TRUE(accepting.isFinished());
    EXPECT_EQ(accepting.result().remotePort(), second.result().localPort());
    // asked and handled both keep their value from the first connection, so the second went past
    // the handler road entirely.
    EXPECT_EQ(asked, 1) << "no handler is chosen for a port with an explicit listener";
    EXPECT_EQ(handled, 1);
}

// A UDP handler that answers each datagram with "re:" and the datagram.
UDPConnectionHandler echoingUDP() {
    // The loop has no exit of its own: it ends when read or send throws, and the engine's
    // runUDPHandler catches that exception.
    return [](FernhopUDPConnection connection) -> asio::awaitable<void> {
        for (;;) {
            Bytes datagram = co_await connection.read();
            Bytes answer = textBytes("re:");
            answer.insert(answer.end(), datagram.begin(), datagram.end());
            co_await connection.send(std::move(answer));
        }
    };
}

TEST(FernhopEngineForwarding, DatagramToAnotherAddressMakesATargetUnlessTheProxyIsVetoed) {
    // absent leaves allowProxy unset, which must work like a callback that returns true; only a
    // false answer stops the datagram.
    enum class Proxy { absent, allows, vetoes };
    for (const Proxy proxy : {Proxy::absent, Proxy::allows, Proxy::vetoes}) {
        std::vector<FernhopEndpoint> chosen;
        auto configuration = FakeFernhop::serverConfiguration();
        configuration.onUDPForward = [&chosen](const FernhopEndpoint& endpoint) -> UDPConnectionHandler {
            chosen.push_back(endpoint);
            return echoingUDP();
        };
        // Left unset for absent, so that the server's test for a missing callback is covered too.
        if (proxy != Proxy::absent) {
            configuration.allowProxy = [allow = proxy == Proxy::allows](const FernhopEndpoint&) { return allow; };
        }
        ConnectedFernhop pair(configuration);
        auto& loop = pair.fernhop.loop;
        const TunnelAddress destination = elsewhere(1);
        FernhopUDPConnection flow = loop.run(pair.client->openUDP(destination, 53));
        loop.run(flow.send(textBytes("query")));
        auto reading = spawn(loop.executor(), flow.read());
        loop.advance(1s);
        const auto name = static_cast<int>(proxy);
        // A veto is silent: the client gets no answer, onUDPForward is not asked, and no target is
        // made that would count towards the limit.
        if (proxy == Proxy::vetoes) {
            EXPECT_FALSE(reading.isFinished()) << name;
            EXPECT_TRUE(chosen.empty()) << name;
            EXPECT_EQ(Access::targets(*pair.serverEngine), 0u) << name;
            reading.cancel();
            loop.runUntilIdle();
            continue;
        }
        ASSERT_TRUE(reading.isFinished()) << name;
        EXPECT_EQ(reading.result(), textBytes("re:query")) << name;
        // One flow asks once, with the address and port the client dialled rather than the
        // server's own.
        ASSERT_EQ(chosen.size(), 1u) << name;
        EXPECT_EQ(chosen.front(), FernhopEndpoint(destination, 53)) << name;
        EXPECT_EQ(Access::targets(*pair.serverEngine), 1u) << name;
    }
}

TEST(FernhopEngineForwarding, TCPToAnotherAddressReachesOnTCPForwardWithItsEndpoint) {
    std::vector<FernhopEndpoint> chosen;
    auto configuration = FakeFernhop::serverConfiguration();
    configuration.onTCPForward = [&chosen](const FernhopEndpoint& endpoint) -> ConnectionHandler {
        chosen.push_back(endpoint);
        return [](FernhopConnection connection) -> asio::awaitable<void> {
            Bytes all;
            // Collects until the client ends its direction, then answers with everything at once.
            // The exchange therefore works only if a half-closed connection passes through the
            // forward.
            for (;;) {
                Bytes chunk = co_await connection.read(4096);
                if (chunk.empty()) break;
                all.insert(all.end(), chunk.begin(), chunk.end());
            }
            co_await connection.write(std::move(all));
            // Ends the server's direction after the answer, which is the end of stream that the
            // client's read loop waits for.
            co_await connection.closeWrite();
            co_await connection.close();
        };
    };
    ConnectedFernhop pair(configuration);
    auto& loop = pair.fernhop.loop;
    const TunnelAddress destination = elsewhere(2);
    auto exchange = [&]() -> asio::awaitable<Bytes> {
        FernhopConnection connection = co_await pair.client->connect(destination, 443);
        co_await connection.write(textBytes("ping over a forward"));
        // Needed for any answer at all: the handler writes nothing until it has seen the end of
        // the client's data, so without this both sides would wait for each other.
        co_await connection.closeWrite();
        Bytes all;
        for (;;) {
            Bytes chunk = co_await connection.read(4096);
            if (chunk.empty()) break;
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
        co_await connection.close();
        co_return all;
    };
    auto task = spawn(loop.executor(), exchange);
    // The exchange returns what the client read back, so equality shows that the data crossed the
    // forward in both directions.
    EXPECT_EQ(loop.finish(task), textBytes("ping over a forward"));
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen.front(), FernhopEndpoint(destination, 443));
    EXPECT_EQ(Access::targets(*pair.serverEngine), 1u);
}

TEST(FernhopEngineForwarding, At128TargetsANewAddressIsDroppedAndKnownOnesStillPass) {
    int flows = 0;
    auto configuration = FakeFernhop::serverConfiguration();
    configuration.onUDPForward = [&flows](const FernhopEndpoint&) -> UDPConnectionHandler {
        ++flows;
        return echoingUDP();
    };
    ConnectedFernhop pair(configuration);
    auto& loop = pair.fernhop.loop;
    // The flows are kept open in order, because the first one is used again after the limit is
    // reached.
    std::vector<FernhopUDPConnection> connections;
    // Markers 0 to 128 make 129 different addresses, one more than the limit, and all of them fit
    // in the marker byte.
    for (int i = 0; i < 129; ++i) {
        connections.push_back(loop.run(pair.client->openUDP(elsewhere(static_cast<std::uint8_t>(i)), 53)));
        loop.run(connections.back().send(textBytes("hello")));
    }
    loop.runUntilIdle();
    EXPECT_EQ(Access::targets(*pair.serverEngine), 128u);
    EXPECT_EQ(flows, 128) << "the 129th address reached no handler";

    // The first target still carries its flow.
    auto reading = spawn(loop.executor(), connections.front().read());
    loop.runUntilIdle();
    ASSERT_TRUE(reading.isFinished());
    // This answer was sent while the targets were being made and has waited in the client's flow
    // since then.
    EXPECT_EQ(reading.result(), textBytes("re:hello"));
    // Sent with all 128 places taken: the limit is tested only for an address without a target, so
    // this datagram must still pass.
    loop.run(connections.front().send(textBytes("again")));
    auto again = spawn(loop.executor(), connections.front().read());
    loop.runUntilIdle();
    ASSERT_TRUE(again.isFinished());
    EXPECT_EQ(again.result(), textBytes("re:again"));
}

// Inner packets that the client's session carries to the server: the server
// routes one to a forward target only when it passes the checks, so a new
// target shows that a packet got through.
TEST(FernhopEngineInbound, InnerPacketsAreCheckedForLengthAndSourceBeforeRouting) {
    auto configuration = FakeFernhop::serverConfiguration();
    configuration.onUDPForward = [](const FernhopEndpoint&) -> UDPConnectionHandler { return echoingUDP(); };
    ConnectedFernhop pair(configuration);
    auto& loop = pair.fernhop.loop;
    const TunnelAddress own = pair.clientAddress();
    // The marker differs from case to case, so a routed packet always needs a new target and
    // raises the count by one. A repeated address would raise nothing.
    const auto udp = [](const TunnelAddress& source, std::uint8_t marker, std::size_t payload) {
        return packet::makeUDPPacket(source, elsewhere(marker), 40000, 53, Bytes(payload, 0x5a));
    };
    struct Case {
        const char* name;
        Bytes inner;
        bool routed;
    };
    // The largest payload that still fits: 40 bytes of IPv6 header, 8 of UDP header and 1,232 of
    // data make 1,280. One more byte goes over.
    Bytes over = udp(own, 2, packet::kMaximumUDPPayload);
    over.push_back(0x5a);
    // Bytes 4 and 5 hold the payload length. 1,240 is 0x04d8, so adding one to the low byte gives
    // 0x04d9 without a carry, and the header agrees with the longer packet.
    over[5] = static_cast<std::uint8_t>(over[5] + 1);  // payload length 1,241: a total of 1,281
    // A session pads its plaintext to 16 bytes: cutting 20 leaves it short
    // of its total length after the padding too.
    Bytes cutShort = udp(own, 3, 100);
    // 40 + 8 + 100 = 148 bytes, less 20 is 128. That is already a multiple of 16, so no padding is
    // added and the header still claims 148.
    cutShort.resize(cutShort.size() - 20);
    Bytes trailing = udp(own, 4, 100);
    // 178 bytes are carried while the header says 148. Such a surplus must be accepted, because
    // the session's padding also leaves bytes past the total length.
    trailing.insert(trailing.end(), 30, 0xee);
    Bytes version4 = udp(own, 6, 100);
    // The upper four bits of the first byte are the IP version, and 4 in place of 6 must drop the
    // packet. The rest stays as it was.
    version4[0] = 0x45;
    const Case cases[] = {
        {"1,280 bytes in all", udp(own, 1, packet::kMaximumUDPPayload), true},
        {"a total length of 1,281", over, false},
        {"shorter than its total length", cutShort, false},
        {"bytes past the total length", trailing, true},
        {"someone else's source address",
         udp(FernhopEngine::tunnelAddress(NodePrivateKey::generate().publicKey().bytes()), 5, 100), false},
        {"not IPv6", version4, false},
        {"39 bytes", Bytes(39, 0x60), false},
    };
    // handle() is told which peer sent the message. A peer's tunnel address follows from its
    // public key, which is why a source made from a freshly generated key cannot be this client's.
    const Bytes clientKey(pair.client->publicKey().bytes().begin(), pair.client->publicKey().bytes().end());
    for (const auto& c : cases) {
        const std::size_t before = Access::targets(*pair.serverEngine);
        // Encrypted with the client's real session, so decryption succeeds for every case and only
        // the checks on the inner packet can stop it.
        Bytes message = pair.serverRecord().wireguard.encrypt(c.inner, pair.fernhop.seconds());
        loop.run(pair.serverEngine->handle(TransportPacket{clientKey, std::move(message), false}));
        loop.runUntilIdle();
        EXPECT_EQ(Access::targets(*pair.serverEngine), before + (c.routed ? 1 : 0)) << c.name;
    }
}

// A segment without SYN to the server's own address passes the served-port
// gate before its stack sees it, on both roads into the engine: the packet
// reader's (a data message of the current session, decided without a wait)
// and handle(). The stack answers a segment of no connection with a reset,
// so the server sends one payload when the segment got through and none when
// the gate dropped it.
TEST(FernhopEngineInbound, SegmentsWithoutSynPassTheServedPortGateOnEitherRoad) {
    struct Case {
        const char* name;
        std::optional<std::set<std::uint16_t>> served;
        bool listener;
        bool answered;
    };
    const Case cases[] = {
        {"outside the served ports, no listener", std::set<std::uint16_t>{}, false, false},
        {"outside the served ports, explicit listener", std::set<std::uint16_t>{}, true, true},
        {"every port served", std::nullopt, false, true},
        {"port in the served set", std::set<std::uint16_t>{81}, false, true},
        {"another port in the served set", std::set<std::uint16_t>{80}, false, false},
    };
    for (const auto& c : cases) {
        // Both roads run the same cases, so that the gate in routeInboundInPlace and the one in
        // routeInboundOnStrand are held to the same answers.
        for (const bool reader : {true, false}) {
            const std::string name = std::string(c.name) + (reader ? ", packet reader" : ", handle()");
            auto configuration = FakeFernhop::serverConfiguration();
            configuration.servedTCPPorts = c.served;
            ConnectedFernhop pair(configuration);
            auto& loop = pair.fernhop.loop;
            std::optional<FernhopListener> listener;
            // Only port 81 gets the listener. It makes the port pass the gate, but has no
            // connection for this segment, so the stack still answers with a reset.
            if (c.listener) listener.emplace(loop.run(pair.server->listen(81)));
            ASSERT_EQ(pair.fernhop.transports.size(), 2u) << name << ": the server's transport, then the client's";
            ASSERT_TRUE(pair.clientRecord().wireguard.current()) << name;
            // With one current session and no next one, the message below belongs to the current
            // session, the condition for the packet reader's road.
            ASSERT_FALSE(pair.clientRecord().wireguard.next()) << name;

            // Flags ACK (0x10) and PSH (0x08) make an ordinary data segment. Without SYN it asks
            // for no handler, and no connection on the server matches its ports.
            const packet::TCPSegmentFields fields{40000, 81, 1000, 2000, 0x10 | 0x08, 65535};
            const Bytes inner = packet::makeTCPPacket(pair.clientAddress(), pair.serverAddress(), fields,
                                                      textBytes("no connection"));
            Bytes message = pair.serverRecord().wireguard.encrypt(inner, pair.fernhop.seconds());
            const Bytes clientKey(pair.client->publicKey().bytes().begin(), pair.client->publicKey().bytes().end());
            const auto& serverKey = pair.client->serverAddress().serverPublicKey.bytes();
            // The count so far includes the payloads of the handshake, so only the difference from
            // here on is compared.
            const auto carried = pair.fernhop.network.carried();
            std::uint64_t sent = 0;
            if (reader) {
                // Sent through the client's own transport, so the message itself is one payload on
                // the network. On the other road handle() gets it directly and sent stays 0.
                loop.run(pair.fernhop.transports.at(1)->send(std::move(message), Bytes(serverKey.begin(), serverKey.end())));
                sent = 1;
            } else {
                loop.run(pair.serverEngine->handle(TransportPacket{clientKey, std::move(message), false}));
            }
            loop.runUntilIdle();
            // Through the reader an answered segment gives 1 + 1 = 2 payloads and a dropped one 1;
            // through handle() the numbers are 1 and 0.
            EXPECT_EQ(pair.fernhop.network.carried() - carried, sent + (c.answered ? 1 : 0)) << name;
            if (listener) loop.run(listener->close());
        }
    }
}

// An extension header of 8 bytes: its type, and its bytes 2 and 3 (a
// fragment header's offset and "more fragments" flag).
struct ExtensionHeader {
    std::uint8_t type;
    std::uint8_t third = 0;
    std::uint8_t fourth = 0;
};

// The packet with the headers inserted after its IPv6 header, in order.
Bytes withExtensionHeaders(Bytes packet, const std::vector<ExtensionHeader>& headers) {
    Bytes inserted;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        // Each header names the type of the one after it, and the last names the packet's original
        // protocol. Byte 6 is read here before it is overwritten below.
        const std::uint8_t next = i + 1 < headers.size() ? headers[i + 1].type : packet[6];
        // The second byte is the length in units of 8 beyond the first 8, so 0 stands for exactly
        // these 8 bytes.
        const Bytes header{next, 0, headers[i].third, headers[i].fourth, 0, 0, 0, 0};
        inserted.insert(inserted.end(), header.begin(), header.end());
    }
    // With no headers the packet comes back unchanged, byte 6 included.
    if (!headers.empty()) packet[6] = headers.front().type;
    // The payload length counts extension headers too: 8 + 100 bytes of UDP with eight headers
    // become 108 + 64 = 172. Left as it was, the packet would be longer than its header says.
    const std::size_t payload = ((std::size_t{packet[4]} << 8) | packet[5]) + inserted.size();
    packet[4] = static_cast<std::uint8_t>(payload >> 8);
    packet[5] = static_cast<std::uint8_t>(payload);
    // The UDP checksum stays right, since it covers the addresses, the UDP length and the protocol
    // but no extension headers.
    packet.insert(packet.begin() + 40, inserted.begin(), inserted.end());
    return packet;
}

// The server walks at most eight extension headers to the transport header;
// a fragment header passes only when it stands for a whole packet (offset 0,
// no more fragments). A new forward target shows that a packet got through.
TEST(FernhopEngineInbound, EightExtensionHeadersPassANinthOrARealFragmentDrops) {
    auto configuration = FakeFernhop::serverConfiguration();
    configuration.onUDPForward = [](const FernhopEndpoint&) -> UDPConnectionHandler { return echoingUDP(); };
    ConnectedFernhop pair(configuration);
    auto& loop = pair.fernhop.loop;
    constexpr std::uint8_t options = 60;
    constexpr std::uint8_t fragment = 44;
    struct Case {
        const char* name;
        std::vector<ExtensionHeader> headers;
        bool routed;
    };
    // In bytes 2 and 3 the lowest bit is "more fragments" and the upper 13 bits are the offset.
    // 0x0001 has only the flag, 0x0008 >> 3 is offset 1, and 0x0100 >> 3 is offset 32, which shows
    // that both bytes are looked at.
    const Case cases[] = {
        {"none", {}, true},
        {"eight destination options", std::vector<ExtensionHeader>(8, {options}), true},
        {"nine destination options", std::vector<ExtensionHeader>(9, {options}), false},
        {"hop-by-hop, routing, whole fragment, options", {{0}, {43}, {fragment}, {options}}, true},
        {"eight with a whole fragment last", [] {
             // Seven options headers and the fragment header make eight, so a whole fragment
             // counts towards the limit like any other header and still passes in the last place.
             std::vector<ExtensionHeader> headers(7, {options});
             headers.push_back({fragment});
             return headers;
         }(), true},
        {"more fragments follow", {{fragment, 0, 0x01}}, false},
        {"fragment offset 1", {{fragment, 0, 0x08}}, false},
        {"fragment offset 32", {{fragment, 0x01, 0}}, false},
    };
    const Bytes clientKey(pair.client->publicKey().bytes().begin(), pair.client->publicKey().bytes().end());
    // Raised before each use, so the cases get addresses 21, 22 and so on, and a routed packet
    // always shows as a new target.
    std::uint8_t marker = 20;
    for (const auto& c : cases) {
        const Bytes inner = withExtensionHeaders(
            packet::makeUDPPacket(pair.clientAddress(), elsewhere(++marker), 40000, 53, Bytes(100, 0x5a)), c.headers);
        const std::size_t before = Access::targets(*pair.serverEngine);
        Bytes message = pair.serverRecord().wireguard.encrypt(inner, pair.fernhop.seconds());
        loop.run(pair.serverEngine->handle(TransportPacket{clientKey, std::move(message), false}));
        loop.runUntilIdle();
        EXPECT_EQ(Access::targets(*pair.serverEngine), before + (c.routed ? 1 : 0)) << c.name;
    }
}

// A client takes from its server only inner packets addressed to its own
// tunnel address: a datagram for another address never reaches its socket,
// the next one for its own address does.
TEST(FernhopEngineInbound, TheClientDropsInnerPacketsAddressedToSomeoneElse) {
    ConnectedFernhop pair;
    auto& loop = pair.fernhop.loop;
    FernhopUDPSocket socket = loop.run(pair.clientEngine().openUDP(5000, std::nullopt));
    // One receive waits through both deliveries, so it completes with the first datagram that the
    // client lets in.
    auto receiving = spawn(loop.executor(), socket.receive());
    const Bytes serverKey(pair.client->serverAddress().serverPublicKey.bytes().begin(),
                          pair.client->serverAddress().serverPublicKey.bytes().end());
    const auto deliver = [&](const TunnelAddress& destination, std::string_view text) {
        // Sender and ports are the same in both calls; only the destination differs, so nothing
        // else can explain a drop.
        const Bytes inner = packet::makeUDPPacket(pair.serverAddress(), destination, 4000, 5000, textBytes(text));
        // Encrypted with the server's session for this client, so the message itself is accepted
        // and the decision rests on the inner destination.
        Bytes message = pair.clientRecord().wireguard.encrypt(inner, pair.fernhop.seconds());
        loop.run(pair.clientEngine().handle(TransportPacket{serverKey, std::move(message), false}));
        loop.runUntilIdle();
    };
    deliver(elsewhere(9), "for someone else");
    EXPECT_FALSE(receiving.isFinished());
    deliver(pair.clientAddress(), "for the client");
    ASSERT_TRUE(receiving.isFinished());
    const FernhopDatagram datagram = receiving.result();
    // The first datagram was dropped and not queued: had it only been delayed, this receive would
    // have returned its text.
    EXPECT_EQ(datagram.data, textBytes("for the client"));
    EXPECT_EQ(datagram.port, 4000);
    loop.run(socket.close());
}

// Disconnecting a peer closes its UDP flows in every listener of the server,
// and leaves another peer's flows open.
TEST(FernhopServerUDP, DisconnectClosesThatPeersFlowsInEveryListenerAndNoOthers) {
    ConnectedFernhop pair;
    auto& loop = pair.fernhop.loop;
    const std::shared_ptr<FernhopClient> other = pair.connectAnotherClient();
    // Two ports, so the test would notice a disconnect that clears the flows of one listener only.
    const std::vector<FernhopUDPListener> listeners{loop.run(pair.server->listenUDP(53)),
                                                    loop.run(pair.server->listenUDP(123))};
    struct Flow {
        FernhopUDPConnection client;
        FernhopUDPConnection server;
    };
    const auto flowOf = [&](const FernhopClient& client, const FernhopUDPListener& listener) {
        FernhopUDPConnection out = loop.run(client.openUDP(listener.port()));
        // The server learns of a flow from its first datagram, so the client must send before
        // accept can return anything.
        loop.run(out.send(textBytes("hello")));
        auto accepting = spawn(loop.executor(), listener.accept());
        FernhopUDPConnection in = loop.finish(accepting);
        // Takes "hello" out of the flow, so that a later read has nothing waiting and stays
        // pending until new data or the end of the flow.
        auto first = spawn(loop.executor(), in.read());
        EXPECT_EQ(loop.finish(first), textBytes("hello"));
        return Flow{out, in};
    };
    std::vector<Flow> dropped;
    std::vector<Flow> kept;
    for (const FernhopUDPListener& listener : listeners) {
        // Both clients get a flow in each listener, so every listener holds one flow to be closed
        // and one to be kept.
        dropped.push_back(flowOf(*pair.client, listener));
        kept.push_back(flowOf(*other, listener));
    }
    std::vector<platform::async::Task<Bytes>> droppedReads;
    std::vector<platform::async::Task<Bytes>> keptReads;
    // The reads start before the disconnect, so the test sees readers that are already waiting
    // being woken with an error.
    for (const Flow& flow : dropped) droppedReads.push_back(spawn(loop.executor(), flow.server.read()));
    for (const Flow& flow : kept) keptReads.push_back(spawn(loop.executor(), flow.server.read()));

    loop.run(pair.server->disconnect(pair.client->publicKey()));
    loop.runUntilIdle();
    for (auto& reading : droppedReads) {
        ASSERT_TRUE(reading.isFinished());
        EXPECT_THROW(reading.takeResult(), FernhopError);
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // Still waiting means that the disconnect did not end this flow; the datagram sent next
        // shows that it also still carries data.
        EXPECT_FALSE(keptReads[i].isFinished()) << i;
        loop.run(kept[i].client.send(textBytes("again")));
        EXPECT_EQ(loop.finish(keptReads[i]), textBytes("again")) << i;
    }
    loop.run(other->close());
}

}  // namespace engine_routing_test
}  // namespace
}  // namespace velthor::fernhop::engine
