// Two stacks back to back through the in-memory network: one realm-link-sized
// message (2,097,266 bytes) from a connect, write, half-close and close to an
// accept and reads to the end of the stream, under each impairment, in
// virtual time. Then a peer that vanishes: the sender's retransmissions run
// their schedule and the write fails with timedOut.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "fakes/network/fake_network.hpp"
#include "fernhop/tunnel/ip_stack.hpp"
#include "fernhop/tunnel/socket_handles.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::fernhop::testing {
namespace {

using namespace std::chrono_literals;
using platform::async::spawn;
using platform::async::TestLoop;

// Runs two IP stacks against each other in one process on one virtual clock. What a stack sends
// goes through carry() into its transport and across the shared network, and pump() on the other
// side hands it to that stack. The tests start coroutines with spawn() and drive the loop with
// finish() until the one they wait for is done. The last test puts relay() between two connections
// and checks that each direction can end by itself.
constexpr std::size_t kMessage = 2'097'266;

Bytes nodeKey(std::uint8_t fill) {
    return Bytes(32, fill);
}

Bytes address(std::uint8_t last) {
    Bytes a{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
    return a;
}

struct Side {
    std::shared_ptr<FakeNetworkTransport> transport;
    std::shared_ptr<IPStack> stack;
    Bytes peerKey;
    std::uint64_t packets = 0;
};

// Counts before sending, so a packet the network then drops is counted too; the timeout test needs
// that to see retransmissions under total loss.
asio::awaitable<void> carry(Side* side, Bytes packet) {
    ++side->packets;
    co_await side->transport->send(std::move(packet), side->peerKey);
}

// Hands every payload of the transport to the stack, on the stack's strand.
asio::awaitable<void> pump(Side* side) {
    while (auto packet = co_await side->transport->packets().next()) side->stack->receive(packet->payload);
}

struct Pair {
    // Declared first, so it is built before and destroyed after the network and the sides that use
    // its executor and clock.
    TestLoop loop;
    FakeNetwork network{{.executor = loop.executor(), .clock = loop.clock()}};
    Side a;
    Side b;

    Pair() {
        join(a, 1, 2);
        join(b, 2, 1);
    }
    // The transport and peer key must be set before the stack can send or the pump can read. Both
    // keep a pointer to the side, so a Pair must stay where it was built.
    void join(Side& side, std::uint8_t self, std::uint8_t other) {
        side.transport = network.join(nodeKey(self));
        side.peerKey = nodeKey(other);
        side.stack = IPStack::make(address(self), {.executor = loop.executor(),
                                                   .uptimeClock = loop.clock(),
                                                   .sendPacket = [s = &side](Bytes p) { return carry(s, std::move(p)); }});
        (void)spawn(side.stack->strand(), pump(&side));
    }
    // Stacks close before the transports they send through. The final runUntilIdle() lets leftover
    // work, such as a pump still holding its side, run while the members exist.
    ~Pair() {
        a.stack->close();
        b.stack->close();
        loop.finish(spawn(loop.executor(), a.transport->close()));
        loop.finish(spawn(loop.executor(), b.transport->close()));
        loop.runUntilIdle();
    }
};

Bytes message() {
    Bytes data(kMessage);
    // Start of a xorshift generator; it must not be zero, since zero would stay zero. The fixed
    // start repeats the same bytes on each run, and the varied content makes lost, swapped or
    // repeated pieces change the digest.
    std::uint32_t x = 0x9E3779B9;
    for (auto& byte : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x);
    }
    return data;
}

asio::awaitable<void> send(std::shared_ptr<IPStack> stack, Bytes to, Bytes data) {
    const FernhopConnection connection = co_await stack->onActor([&] { return stack->connect(to, 7000); });
    co_await connection.write(std::move(data));
    // The half-close lets receive() reach the end of the stream. It has to follow the write, as no
    // data can be sent after it.
    co_await connection.closeWrite();
    co_await connection.close();
}

asio::awaitable<Bytes> receive(FernhopListener listener) {
    const FernhopConnection connection = co_await listener.accept();
    Bytes got;
    for (;;) {
        Bytes chunk = co_await connection.read(65536);
        // An empty chunk marks the end of the stream; chunk sizes otherwise say nothing about how
        // the data was written.
        if (chunk.empty()) break;
        got.insert(got.end(), chunk.begin(), chunk.end());
    }
    co_await connection.close();
    co_return got;
}

std::array<unsigned char, 32> sha256(const Bytes& data) {
    std::array<unsigned char, 32> digest{};
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

TEST(TCPTransfer, OneMessageUnderEachImpairment) {
    const Bytes data = message();
    const struct {
        const char* name;
        Impairment impairment;
    } rows[] = {
        {"none", {}},
        {"1% loss", {.loss = 0.01, .seed = 11}},
        {"reordering 5%", {.reorder = 0.05, .seed = 12}},
        {"duplication 5%", {.duplicate = 0.05, .seed = 13}},
        {"50 ms delay", {.delay = 50ms, .seed = 14}},
    };
    for (const auto& row : rows) {
        // A new pair for each row, so packet and drop counts start at zero and no connection
        // carries over.
        Pair pair;
        pair.network.setImpairment(row.impairment);
        const FernhopListener listener = pair.b.stack->listen(7000);
        auto receiving = spawn(pair.loop.executor(), receive(listener));
        auto sending = spawn(pair.loop.executor(), send(pair.a.stack, pair.b.stack->address(), data));
        const auto start = pair.loop.clock().now();
        pair.loop.finish(sending);
        const Bytes got = pair.loop.finish(receiving);
        const double seconds = std::chrono::duration<double>(pair.loop.clock().now() - start).count();
        EXPECT_EQ(got.size(), kMessage) << row.name;
        EXPECT_TRUE(sha256(got) == sha256(data)) << row.name;
        EXPECT_GE(pair.a.packets, 1720u) << row.name;
        // Makes sure the loss took effect: 1% of at least 1720 packets is about 17 drops.
        if (row.impairment.loss > 0) {
            EXPECT_GT(pair.network.dropped(), 0u) << row.name;
        }
        // Bound the time: the realm link allows 30 s for a message.
        EXPECT_LT(seconds, 30.0) << row.name;
    }
}

TEST(TCPTransfer, AVanishedPeerTimesTheWriteOut) {
    Pair pair;
    const FernhopListener listener = pair.b.stack->listen(7000);
    auto accepting = spawn(pair.loop.executor(), listener.accept());
    const Bytes to = pair.b.stack->address();
    auto connecting = spawn(pair.loop.executor(), pair.a.stack->onActor([&] { return pair.a.stack->connect(to, 7000); }));
    const FernhopConnection connection = pair.loop.finish(connecting);
    pair.loop.finish(accepting);
    // Set only after both ends are connected, so that the write times out and not the connect.
    pair.network.setImpairment({.loss = 1.0});
    auto writing = spawn(pair.loop.executor(), connection.write(Bytes(100, 1)));
    // Lets the data go out for the first time before the start time and count are taken, so the
    // eight packets below are repeats only.
    pair.loop.runUntilIdle();
    const auto start = pair.loop.clock().now();
    const std::uint64_t before = pair.a.packets;
    try {
        pair.loop.finish(writing);
        ADD_FAILURE() << "the write completed";
    } catch (const FernhopTransportError& error) {
        EXPECT_EQ(error.code(), FernhopTransportErrorCode::timedOut);
    }
    const double seconds = std::chrono::duration<double>(pair.loop.clock().now() - start).count();
    // The wait doubles from 0.5 s up to 8 s. Nine waits add up to 7.5 + 40 = 47.5 s: eight end in
    // a retransmission, the ninth in the error.
    EXPECT_NEAR(seconds, 47.5, 0.1) << "0.5 + 1 + 2 + 4 + 8 + 8 + 8 + 8 + 8 s";
    EXPECT_EQ(pair.a.packets - before, 8u) << "eight retransmissions";
}

// Unlike receive(), leaves the connection open, so its other direction can still be written.
asio::awaitable<Bytes> readToEnd(FernhopConnection connection) {
    Bytes got;
    for (;;) {
        Bytes chunk = co_await connection.read(65536);
        if (chunk.empty()) co_return got;
        got.insert(got.end(), chunk.begin(), chunk.end());
    }
}

asio::awaitable<void> writeAndHalfClose(FernhopConnection connection, Bytes data) {
    co_await connection.write(std::move(data));
    co_await connection.closeWrite();
}

TEST(TCPTransfer, RelayJoinsTwoConnectionsBothWays) {
    Pair pair;
    const FernhopListener first = pair.b.stack->listen(7000);
    const FernhopListener second = pair.b.stack->listen(7001);
    const Bytes to = pair.b.stack->address();
    auto open = [&](std::uint16_t port) {
        auto body = [&pair, to, port] { return pair.a.stack->connect(to, port); };
        return pair.loop.finish(spawn(pair.loop.executor(), pair.a.stack->onActor(std::move(body))));
    };
    const FernhopConnection c1 = open(7000);
    const FernhopConnection b1 = pair.loop.finish(spawn(pair.loop.executor(), first.accept()));
    const FernhopConnection c2 = open(7001);
    const FernhopConnection b2 = pair.loop.finish(spawn(pair.loop.executor(), second.accept()));
    // The relay gets the accepted ends: what c1 sends arrives at b1, leaves by b2 and reaches c2,
    // and the reverse.
    auto relaying = spawn(pair.loop.executor(), relay(b1, b2));

    // c1's stream ends first: b2 is half-closed, the other way goes on.
    const Bytes there(200000, 0x33);
    // Reading starts before the write, so c2 is drained while c1 sends and the write need not fit
    // into buffers on the way.
    auto arriving = spawn(pair.loop.executor(), readToEnd(c2));
    pair.loop.finish(spawn(pair.loop.executor(), writeAndHalfClose(c1, there)));
    EXPECT_EQ(pair.loop.finish(arriving), there);
    EXPECT_FALSE(relaying.isFinished());
    const Bytes back(70000, 0x44);
    pair.loop.finish(spawn(pair.loop.executor(), writeAndHalfClose(c2, back)));
    EXPECT_EQ(pair.loop.finish(spawn(pair.loop.executor(), readToEnd(c1))), back);
    pair.loop.finish(relaying);
    EXPECT_THROW(pair.loop.finish(spawn(pair.loop.executor(), b1.read(1))), FernhopTransportError) << "closed by the relay";
}

}  // namespace
}  // namespace velthor::fernhop::testing
