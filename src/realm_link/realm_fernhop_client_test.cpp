// The realm link over the in-memory network in virtual time: start-up
// sharing, the message limit, empty messages, the reader limit and the read
// time limit, refused envelopes, close, and what a message leaves behind.

#include <algorithm>

#include <gtest/gtest.h>

#include "identity/errors.hpp"
#include "fernhop/engine/engine_test_support.hpp"
#include "fernhop/engine/fernhop_client.hpp"
#include "fernhop/fernhop_error.hpp"
#include "fernhop/tunnel/fernhop_transport_error.hpp"
#include "fernhop/tunnel/ip_stack.hpp"
#include "platform/async/errors.hpp"
#include "realm_link/realm_fernhop_client.hpp"

namespace velthor::realm_link {
namespace {
namespace realm_link_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fernhop::engine::FernhopClient;
using fernhop::FernhopConnection;
using fernhop::engine::testing::FakeFernhop;
using platform::async::spawn;

Bytes envelope(std::size_t size) {
    Bytes message(size);
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 31 + 5);
    if (!message.empty()) message[0] = 3;
    return message;
}

// What a failed operation threw, by type and case.
template <class Error>
std::optional<typename Error::Code> caseOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.code();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

struct LinkFixture {
    FakeFernhop fernhop;
    std::shared_ptr<RealmFernhopClient> link =
        RealmFernhopClient::make({.services = fernhop.services(), .region = FakeFernhop::region()});
    std::vector<Bytes> received;
    std::vector<Bytes> receivedByFirst;
    std::string address;

    RealmFernhopClient::Handler handler(std::vector<Bytes>* into) {
        return [into](Bytes message) -> asio::awaitable<void> {
            into->push_back(std::move(message));
            co_return;
        };
    }
    void start() { address = fernhop.loop.run(link->start(handler(&received))); }
    std::shared_ptr<FernhopClient> dial() {
        auto connecting = spawn(fernhop.loop.executor(),
                                FernhopClient::connect(std::string_view(address), {}, fernhop.services()));
        return fernhop.loop.finish(connecting);
    }
    ~LinkFixture() {
        fernhop.loop.run(link->close());
        fernhop.loop.runUntilIdle();
    }
};

// Writes the message, half-closes, then waits for the receiver's side to
// end: the outcome of the sender's side. The wait matters for a refused
// message: the receiver acknowledges its last bytes and the FIN before its
// reader sees the message cross the limit, so the reset can come after the
// half-close has returned; a sender that closed at once would not see it.
asio::awaitable<std::optional<fernhop::FernhopTransportErrorCode>> deliverRaw(std::shared_ptr<FernhopClient> client,
                                                                              Bytes message) {
    FernhopConnection connection = co_await client->connect(RealmFernhopClient::kPort);
    try {
        if (!message.empty()) co_await connection.write(std::move(message));
        co_await connection.closeWrite();
        while (!(co_await connection.read(1)).empty()) {
        }
        co_await connection.close();
    } catch (const fernhop::FernhopTransportError& error) {
        co_return error.code();
    }
    co_return std::nullopt;
}

TEST(RealmLink, ConcurrentStartsShareOneListenerAndTheLatestHandlerReceives) {
    LinkFixture fixture;
    auto first = spawn(fixture.fernhop.loop.executor(), fixture.link->start(fixture.handler(&fixture.receivedByFirst)));
    auto second = spawn(fixture.fernhop.loop.executor(), fixture.link->start(fixture.handler(&fixture.received)));
    const std::string a = fixture.fernhop.loop.finish(first);
    const std::string b = fixture.fernhop.loop.finish(second);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a.starts_with("fh"));
    fixture.address = a;
    EXPECT_EQ(fixture.fernhop.loop.run(fixture.link->start(fixture.handler(&fixture.received))), a);

    // Through send(), from a link of its own.
    auto sender = RealmFernhopClient::make({.services = fixture.fernhop.services(), .region = std::nullopt});
    auto sending = spawn(fixture.fernhop.loop.executor(), sender->send(envelope(115), a));
    fixture.fernhop.loop.finish(sending);
    fixture.fernhop.loop.runUntilIdle();
    ASSERT_EQ(fixture.received.size(), 1u);
    EXPECT_EQ(fixture.received.front(), envelope(115));
    EXPECT_TRUE(fixture.receivedByFirst.empty());
    fixture.fernhop.loop.run(sender->close());
}

TEST(RealmLink, MessagesUpToTheLimitAndEmptyOnesAreDeliveredAndLongerOnesReset) {
    LinkFixture fixture;
    fixture.start();
    auto client = fixture.dial();
    struct Case {
        std::size_t size;
        bool delivered;
    };
    for (const Case c : {Case{RealmFernhopClient::kMessageLimit, true}, Case{RealmFernhopClient::kMessageLimit + 1, false},
                         Case{0, true}}) {
        fixture.received.clear();
        auto sending = spawn(fixture.fernhop.loop.executor(), deliverRaw(client, envelope(c.size)));
        const auto outcome = fixture.fernhop.loop.finish(sending);
        fixture.fernhop.loop.runUntilIdle();
        if (c.delivered) {
            EXPECT_EQ(outcome, std::nullopt) << c.size;
            ASSERT_EQ(fixture.received.size(), 1u) << c.size;
            EXPECT_EQ(fixture.received.front(), envelope(c.size));
        } else {
            EXPECT_EQ(outcome, fernhop::FernhopTransportErrorCode::connectionReset) << c.size;
            EXPECT_TRUE(fixture.received.empty()) << c.size;
        }
    }
    fixture.fernhop.loop.run(client->close());
}

TEST(RealmLink, SeventeenthConnectionIsResetAndSilentSendersGoAfter30Seconds) {
    LinkFixture fixture;
    fixture.start();
    auto client = fixture.dial();
    std::vector<FernhopConnection> silent;
    for (std::size_t i = 0; i < RealmFernhopClient::kReaderLimit; ++i) {
        silent.push_back(fixture.fernhop.loop.run(client->connect(RealmFernhopClient::kPort)));
    }
    fixture.fernhop.loop.runUntilIdle();
    EXPECT_EQ(fixture.fernhop.loop.run(fixture.link->readerCount()), 16u);

    const auto readOutcome = [&](const FernhopConnection& connection) {
        auto reading = spawn(fixture.fernhop.loop.executor(), connection.read(1));
        fixture.fernhop.loop.runUntilIdle();
        if (!reading.isFinished()) return std::optional<fernhop::FernhopTransportErrorCode>();
        return caseOf<fernhop::FernhopTransportError>([&] { reading.takeResult(); });
    };
    FernhopConnection extra = fixture.fernhop.loop.run(client->connect(RealmFernhopClient::kPort));
    fixture.fernhop.loop.runUntilIdle();
    EXPECT_EQ(readOutcome(extra), fernhop::FernhopTransportErrorCode::connectionReset);

    auto waiting = spawn(fixture.fernhop.loop.executor(), silent.front().read(1));
    fixture.fernhop.loop.advance(29s);
    EXPECT_FALSE(waiting.isFinished());
    fixture.fernhop.loop.advance(1s);
    EXPECT_EQ(caseOf<fernhop::FernhopTransportError>([&] { fixture.fernhop.loop.finish(waiting); }),
              fernhop::FernhopTransportErrorCode::connectionReset);
    fixture.fernhop.loop.runUntilIdle();
    EXPECT_EQ(fixture.fernhop.loop.run(fixture.link->readerCount()), 0u);

    // A place is free again.
    auto sending = spawn(fixture.fernhop.loop.executor(), deliverRaw(client, envelope(200)));
    EXPECT_EQ(fixture.fernhop.loop.finish(sending), std::nullopt);
    fixture.fernhop.loop.runUntilIdle();
    EXPECT_EQ(fixture.received.size(), 1u);
    fixture.fernhop.loop.run(client->close());
}

TEST(RealmLink, SendRefusesWhatIsNoReplyEnvelopeAndCloseIsFinal) {
    LinkFixture fixture;
    fixture.start();
    const std::size_t transports = fixture.fernhop.transports.size();
    Bytes notThree = envelope(115);
    notThree[0] = 2;
    for (const Bytes& message : {envelope(114), notThree, envelope(RealmFernhopClient::kMessageLimit + 1)}) {
        EXPECT_EQ(caseOf<identity::RealmProtocolError>(
                      [&] { fixture.fernhop.loop.run(fixture.link->send(message, fixture.address)); }),
                  identity::RealmProtocolErrorCode::invalidToken);
    }
    EXPECT_EQ(caseOf<fernhop::FernhopError>([&] { fixture.fernhop.loop.run(fixture.link->send(envelope(115), "fhnope")); }),
              fernhop::FernhopErrorCode::invalidAddress);
    EXPECT_EQ(fixture.fernhop.transports.size(), transports) << "no client was opened";

    fixture.fernhop.loop.run(fixture.link->close());
    fixture.fernhop.loop.run(fixture.link->close());
    EXPECT_THROW(fixture.fernhop.loop.run(fixture.link->start(fixture.handler(&fixture.received))),
                 platform::async::TaskCancelled);
    EXPECT_EQ(fixture.fernhop.loop.clock().sleeperCount(), 0u);
}

// What one message leaves behind. The sender's client engine ends with its
// send: its transport is closed and released. The receiving server keeps the
// admitted peer (with its WireGuard session) until 300 s pass without a
// packet from it, and the connection until its FIN, which the departed
// client never acknowledges, has been sent for the last time; then both go,
// and no timer of a message stays behind.
TEST(RealmLink, WhatAMessageLeavesBehindEndsWithTheServersTimers) {
    LinkFixture fixture;
    fixture.start();
    auto& loop = fixture.fernhop.loop;
    // Held here too: a transport that only this list holds is released.
    std::vector<std::shared_ptr<fernhop::testing::FakeNetworkTransport>> clients;
    auto services = fixture.fernhop.services();
    services.makeTransport = [&fixture, &clients](const base::SecretBytes&, fernhop::ByteView publicKey,
                                                  const base::SecretBytes&, std::vector<fernhop::DERPNode>) {
        auto transport = fixture.fernhop.network.join(fernhop::Bytes(publicKey.begin(), publicKey.end()));
        clients.push_back(transport);
        return std::static_pointer_cast<fernhop::NetworkTransport>(transport);
    };
    auto sender = RealmFernhopClient::make({.services = services, .region = std::nullopt});
    auto engine = loop.run(fixture.link->server()->engine());
    const auto peers = [&] { return fernhop::engine::FernhopEngineTestAccess::peers(*engine).size(); };
    const auto connections = [&] { return engine->stack()->connectionCount(); };
    // The server's own timers, counted once its stack's timer runs too.
    std::size_t sleepers = 0;

    constexpr std::size_t kMessages = 6;
    for (std::size_t i = 1; i <= kMessages; ++i) {
        auto sending = spawn(loop.executor(), sender->send(envelope(115 + i), fixture.address));
        loop.finish(sending);
        loop.runUntilIdle();
        ASSERT_EQ(fixture.received.size(), i);
        if (i == 1) sleepers = loop.clock().sleeperCount();
        EXPECT_EQ(loop.clock().sleeperCount(), sleepers) << "message " << i << ": a timer outlives its send";
        ASSERT_EQ(clients.size(), i);
        EXPECT_TRUE(std::all_of(clients.begin(), clients.end(), [](const auto& client) {
            return client->isClosed() && client.use_count() == 1;
        })) << "message " << i << ": a client engine outlives its send";
        EXPECT_EQ(loop.run(fixture.link->readerCount()), 0u);
        EXPECT_EQ(fernhop::engine::FernhopEngineTestAccess::admitting(*engine), 0u);
        EXPECT_EQ(peers(), i);
        EXPECT_LE(connections(), i);
    }

    // TCP gives up on the unacknowledged FINs well within a minute.
    loop.advance(60s);
    EXPECT_EQ(connections(), 0u);
    EXPECT_EQ(peers(), kMessages) << "an idle peer stays for 300 s";
    // The timer's step, once a second, removes them.
    loop.advance(std::chrono::seconds(static_cast<int>(fernhop::engine::FernhopEngine::kIdlePeer)) - 60s + 2s);
    EXPECT_EQ(peers(), 0u);
    EXPECT_EQ(connections(), 0u);
    EXPECT_EQ(loop.clock().sleeperCount(), sleepers);
    loop.run(sender->close());
}

// Every sender leaves as soon as its own FIN is acknowledged, so the
// receiver's FIN goes unanswered and its closed connection lingers until TCP
// gives up on it. More messages than a listener has places for, back to
// back within that time, all arrive: the lingering connections are no
// longer the listener's.
TEST(RealmLink, MoreMessagesThanAListenerHoldsArriveWithinTheLingerTime) {
    LinkFixture fixture;
    fixture.start();
    auto& loop = fixture.fernhop.loop;
    auto sender = RealmFernhopClient::make({.services = fixture.fernhop.services(), .region = std::nullopt});
    auto engine = loop.run(fixture.link->server()->engine());
    const auto started = loop.clock().now();
    constexpr std::size_t kMessages = fernhop::IPStack::kListenerConnectionLimit + 4;
    for (std::size_t i = 1; i <= kMessages; ++i) {
        auto sending = spawn(loop.executor(), sender->send(envelope(115 + i % 7), fixture.address));
        loop.finish(sending);
        loop.runUntilIdle();
        ASSERT_EQ(fixture.received.size(), i) << "message " << i;
    }
    EXPECT_LT(loop.clock().now() - started, 40s) << "the messages went while their connections lingered";
    EXPECT_GT(engine->stack()->connectionCount(), fernhop::IPStack::kListenerConnectionLimit);
    loop.run(sender->close());
}

}  // namespace realm_link_test
}  // namespace
}  // namespace velthor::realm_link
