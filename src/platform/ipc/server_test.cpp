#include "platform/ipc/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "base/byte_cursor.hpp"
#include "base/hex.hpp"
#include "platform/async/errors.hpp"
#include "platform/ipc/client.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/testing/drive_context.hpp"
#include "platform/testing/expect_error.hpp"
#include "platform/testing/raised_exceptions.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::platform::ipc {
namespace {

using Socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

constexpr std::size_t MiB = 1024 * 1024;

Bytes bytesOf(std::string_view text) {
    auto view = base::asBytes(text);
    return Bytes(view.begin(), view.end());
}

std::string textOf(ByteView bytes) { return std::string(base::asText(bytes)); }

// Wire codes the fixture gives the server's refusals: 100 + the refusal's case.
std::int64_t refusalWireCode(RefusalCode code) { return 100 + static_cast<std::int64_t>(code); }

class SocketServerTest : public ::testing::Test {
protected:
    testing::TempDirectory dir;
    asio::io_context context;
    asio::steady_timer gate{context, asio::steady_timer::time_point::max()};
    bool released = false;
    int handlerCalls = 0;
    bool handlerCancelled = false;
    bool slowStarted = false;
    std::vector<std::string> failures;
    std::unique_ptr<SocketServer> server;

    void SetUp() override {
        const std::filesystem::path self = "/proc/self/exe";
        auto policy = std::make_shared<ExecutablePeerPolicy>(
            std::map<std::string, std::vector<std::filesystem::path>, std::less<>>{
                {"small", {self}}, {"large", {self}}, {"guarded", {"/bin/true"}}});
        ServerOptions options;
        options.handshake = bytesOf("hello-v1");
        options.maximumRequestBytes = MiB;
        options.failureReply = [this](std::string_view, std::exception_ptr error) { return describe(error); };
        auto handler = [this](std::string_view, Bytes request) { return handle(std::move(request)); };
        server = std::make_unique<SocketServer>(context.get_executor(), std::move(policy), std::move(options),
                                                std::move(handler));
        server->listen(ServiceSocket{"small", bindServiceSocket(dir.path(), "small"), MiB});
        server->listen(ServiceSocket{"large", bindServiceSocket(dir.path(), "large"), 2 * MiB});
        server->listen(ServiceSocket{"guarded", bindServiceSocket(dir.path(), "guarded"), MiB});
    }

    void TearDown() override {
        server->stop();
        drive([this] { return server->stopped(); });
        EXPECT_EQ(server->runningCount(), 0u);
    }

    WireError describe(std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const RequestRefused& refused) {
            failures.push_back("refused:" + std::to_string(static_cast<int>(refused.code())));
            return WireError{"test", refusalWireCode(refused.code())};
        } catch (...) {
            failures.push_back(async::isCancellation(error) ? "cancelled" : "failed");
            return WireError{"test", 1};
        }
    }

    asio::awaitable<Bytes> handle(Bytes request) {
        ++handlerCalls;
        std::string text = request.size() > 64 ? std::string() : textOf(request);
        if (text == "slow") {
            slowStarted = true;
            try {
                co_await gate.async_wait(asio::use_awaitable);
            } catch (const boost::system::system_error&) {
                if (!released) {
                    handlerCancelled = true;
                    throw;
                }
            }
            co_return bytesOf("slow-done");
        }
        if (text.starts_with("reply:")) {
            co_return Bytes(std::stoul(text.substr(6)), 'r');
        }
        if (request.size() > 64) {
            co_return bytesOf("size:" + std::to_string(request.size()));
        }
        co_return bytesOf("handled:" + text);
    }

    void release() {
        released = true;
        gate.cancel();
    }

    std::filesystem::path path(std::string_view service) const { return socketPath(dir.path(), service); }

    template <class F>
    auto drive(F body) -> async::detail::BodyResult<F> {
        return testing::driveUntilFinished(context, std::move(body));
    }

    asio::awaitable<void> waitFor(const bool& condition) {
        return waitUntil([&condition] { return condition; });
    }

    asio::awaitable<void> waitUntil(std::function<bool()> condition) {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (int i = 0; i < 2000 && !condition(); ++i) {
            tick.expires_after(1ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
    }
};

// Frames written and read by hand, for what the client never does.
asio::awaitable<Socket> rawConnect(std::filesystem::path path) {
    Socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.native()), asio::use_awaitable);
    co_return socket;
}

asio::awaitable<void> sendRaw(Socket& socket, Bytes bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
}

struct Frame {
    FrameHeader header;
    Bytes payload;
};

asio::awaitable<Frame> readFrame(Socket& socket) {
    std::array<std::uint8_t, frameHeaderBytes> header{};
    co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
    Frame frame{parseFrameHeader(header), {}};
    frame.payload.resize(frame.header.length);
    co_await asio::async_read(socket, asio::buffer(frame.payload), asio::use_awaitable);
    co_return frame;
}

// True when the server closed the connection without sending anything.
asio::awaitable<bool> closedWithoutReply(Socket& socket) {
    std::uint8_t byte = 0;
    boost::system::error_code error;
    std::size_t read = co_await socket.async_read_some(asio::buffer(&byte, 1),
                                                       asio::redirect_error(asio::use_awaitable, error));
    co_return read == 0 && (error == asio::error::eof || error == asio::error::connection_reset);
}

asio::awaitable<std::int64_t> refusalCode(ServiceConnection& connection, Bytes request, std::size_t limit = MiB) {
    try {
        co_await connection.call(request, limit);
    } catch (const RemoteError& error) {
        co_return error.error().code;
    }
    co_return -1;
}

TEST_F(SocketServerTest, OnlyTheExactHandshakeAuthenticatesAndItIsEchoed) {
    drive([this]() -> asio::awaitable<void> {
        auto connection = co_await ServiceConnection::open(path("small"));
        const std::int64_t unauthorized = refusalWireCode(RefusalCode::unauthorized);
        for (std::string_view wrong : {"hello-v", "hello-v2", "hello-v1x", "ping", ""}) {
            EXPECT_EQ(co_await refusalCode(connection, bytesOf(wrong)), unauthorized) << wrong;
        }
        EXPECT_EQ(textOf(co_await connection.call(bytesOf("hello-v1"), MiB)), "hello-v1");
        // Once authenticated, the handshake bytes are a request like any other.
        EXPECT_EQ(textOf(co_await connection.call(bytesOf("hello-v1"), MiB)), "handled:hello-v1");
    });
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_EQ(failures.size(), 5u);
}

TEST_F(SocketServerTest, SecondRequestWhileBusyIsRefusedAtOnceAndTheFirstStillAnswers) {
    drive([this]() -> asio::awaitable<void> {
        auto socket = co_await rawConnect(path("small"));
        co_await sendRaw(socket, encodeFrame(1, FrameKind::request, bytesOf("hello-v1")));
        EXPECT_EQ(textOf((co_await readFrame(socket)).payload), "hello-v1");
        co_await sendRaw(socket, encodeFrame(2, FrameKind::request, bytesOf("slow")));
        co_await sendRaw(socket, encodeFrame(3, FrameKind::request, bytesOf("ping")));
        Frame refused = co_await readFrame(socket);
        EXPECT_EQ(refused.header.id, 3u);
        EXPECT_EQ(refused.header.kind, FrameKind::replyError);
        EXPECT_EQ(parseErrorPayload(refused.payload).code, refusalWireCode(RefusalCode::busy));
        release();
        Frame answered = co_await readFrame(socket);
        EXPECT_EQ(answered.header.id, 2u);
        EXPECT_EQ(answered.header.kind, FrameKind::replyData);
        EXPECT_EQ(textOf(answered.payload), "slow-done");
    });
    EXPECT_EQ(handlerCalls, 1);
}

TEST_F(SocketServerTest, EndOfStreamCancelsTheRunningHandler) {
    drive([this]() -> asio::awaitable<void> {
        auto socket = co_await rawConnect(path("small"));
        co_await sendRaw(socket, encodeFrame(1, FrameKind::request, bytesOf("hello-v1")));
        co_await readFrame(socket);
        co_await sendRaw(socket, encodeFrame(2, FrameKind::request, bytesOf("slow")));
        co_await waitFor(slowStarted);
        EXPECT_TRUE(slowStarted);
        socket.close();
        co_await waitFor(handlerCancelled);
        // The cancelled request's failure is reported once its task has ended.
        co_await waitUntil([this] { return !failures.empty(); });
    });
    EXPECT_TRUE(handlerCancelled);
    EXPECT_EQ(failures, std::vector<std::string>{"cancelled"});
}

// A peer that closes its stream between frames ends its connection without a
// raised exception; one that closes inside a frame header still ends it as a
// failure of the read.
TEST_F(SocketServerTest, APeerClosingBetweenFramesEndsItsConnectionWithoutAnException) {
    std::size_t raisedAtTheEnd = 0;
    drive([&]() -> asio::awaitable<void> {
        auto socket = co_await rawConnect(path("small"));
        co_await sendRaw(socket, encodeFrame(1, FrameKind::request, bytesOf("hello-v1")));
        co_await readFrame(socket);
        co_await sendRaw(socket, encodeFrame(2, FrameKind::request, bytesOf("ping")));
        EXPECT_EQ(textOf((co_await readFrame(socket)).payload), "handled:ping");
        const auto before = platform::testing::raisedExceptions();
        socket.close();
        const auto executor = co_await asio::this_coro::executor;
        bool ended = false;
        for (int i = 0; i < 2000 && !ended; ++i) {
            co_await asio::post(executor, asio::use_awaitable);
            ended = server->connectionCount() == 0;
        }
        EXPECT_TRUE(ended);
        raisedAtTheEnd = platform::testing::raisedExceptions() - before;

        auto cut = co_await rawConnect(path("small"));
        co_await sendRaw(cut, encodeFrame(1, FrameKind::request, bytesOf("hello-v1")));
        co_await readFrame(cut);
        const Bytes partial = encodeFrame(2, FrameKind::request, bytesOf("ping"));
        co_await sendRaw(cut, Bytes(partial.begin(), partial.begin() + 5));
        const auto beforeCut = platform::testing::raisedExceptions();
        cut.shutdown(Socket::shutdown_send);
        EXPECT_TRUE(co_await closedWithoutReply(cut));
        EXPECT_GT(platform::testing::raisedExceptions() - beforeCut, 0u);
    });
    EXPECT_EQ(raisedAtTheEnd, 0u);
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_TRUE(failures.empty());
}

TEST_F(SocketServerTest, RequestLimitIsExactAndAnOverLongBodyIsSkipped) {
    drive([this]() -> asio::awaitable<void> {
        auto connection = co_await ServiceConnection::open(path("small"));
        // Refused on its length alone, even before the handshake.
        EXPECT_EQ(co_await refusalCode(connection, Bytes(MiB + 1, 'x')), refusalWireCode(RefusalCode::tooLarge));
        co_await connection.call(bytesOf("hello-v1"), MiB);
        EXPECT_EQ(textOf(co_await connection.call(Bytes(MiB, 'x'), MiB)), "size:1048576");
        EXPECT_EQ(co_await refusalCode(connection, Bytes(MiB + 1, 'x')), refusalWireCode(RefusalCode::tooLarge));
        EXPECT_EQ(textOf(co_await connection.call(bytesOf("ping"), MiB)), "handled:ping");
    });
    EXPECT_EQ(handlerCalls, 2);
}

TEST_F(SocketServerTest, ReplyLimitBelongsToTheService) {
    drive([this]() -> asio::awaitable<void> {
        auto small = co_await ServiceConnection::open(path("small"));
        co_await small.call(bytesOf("hello-v1"), MiB);
        EXPECT_EQ((co_await small.call(bytesOf("reply:1048576"), MiB)).size(), MiB);
        EXPECT_EQ(co_await refusalCode(small, bytesOf("reply:1048577")), refusalWireCode(RefusalCode::replyTooLarge));
        auto large = co_await ServiceConnection::open(path("large"));
        co_await large.call(bytesOf("hello-v1"), MiB);
        EXPECT_EQ((co_await large.call(bytesOf("reply:2097152"), 2 * MiB)).size(), 2 * MiB);
        EXPECT_EQ(co_await refusalCode(large, bytesOf("reply:2097153"), 2 * MiB),
                  refusalWireCode(RefusalCode::replyTooLarge));
    });
}

TEST_F(SocketServerTest, PeerRefusedByPolicyIsClosedBeforeAnyFrameIsRead) {
    drive([this]() -> asio::awaitable<void> {
        auto socket = co_await rawConnect(path("guarded"));
        co_await sendRaw(socket, encodeFrame(1, FrameKind::request, bytesOf("hello-v1")));
        EXPECT_TRUE(co_await closedWithoutReply(socket));
    });
    EXPECT_EQ(handlerCalls, 0);
    EXPECT_TRUE(failures.empty());
}

TEST_F(SocketServerTest, MalformedFramesCloseTheConnectionWithoutReply) {
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"unknown kind", base::decodeHex("00000001" "0000000000000002" "07" "00").value()},
        {"length over the hard cap", base::decodeHex("00400001" "0000000000000002" "01").value()},
        {"a reply sent to the server", encodeFrame(2, FrameKind::replyData, bytesOf("x"))},
    };
    for (const auto& c : cases) {
        drive([&]() -> asio::awaitable<void> {
            auto socket = co_await rawConnect(path("small"));
            co_await sendRaw(socket, encodeFrame(1, FrameKind::request, bytesOf("hello-v1")));
            co_await readFrame(socket);
            co_await sendRaw(socket, c.bytes);
            EXPECT_TRUE(co_await closedWithoutReply(socket)) << c.name;
        });
    }
    EXPECT_TRUE(failures.empty());
}

// A server with a small connection limit and virtual time, for what local
// peers may make it hold: the default limits, a limit of four connections per
// socket, two sockets ("svc" and "svc2"). Its handler echoes a request; one
// "sleep:<n>" first runs for n seconds of the test's clock.
class BoundedSocketServerTest : public ::testing::Test {
protected:
    static constexpr std::size_t kLimit = 4;
    testing::TempDirectory dir;
    asio::io_context context;
    async::ManualClock clock;
    std::unique_ptr<SocketServer> server;

    void SetUp() override { server = makeServer(context, dir.path()); }

    // An echo server on `folder`'s sockets "svc" and "svc2", on this test's clock.
    std::unique_ptr<SocketServer> makeServer(asio::io_context& loop, const std::filesystem::path& folder,
                                             std::size_t bufferBudget = kMaximumBufferedBytes) {
        auto policy = std::make_shared<ExecutablePeerPolicy>(
            std::map<std::string, std::vector<std::filesystem::path>, std::less<>>{{"svc", {"/proc/self/exe"}},
                                                                                   {"svc2", {"/proc/self/exe"}}});
        ServerOptions options;
        options.handshake = bytesOf("hello-v1");
        options.maximumRequestBytes = MiB;
        options.failureReply = [](std::string_view, std::exception_ptr) { return WireError{"test", 1}; };
        options.maximumConnections = kLimit;
        options.maximumBufferedBytes = bufferBudget;
        options.clock = &clock;
        auto handler = [this](std::string_view, Bytes request) { return echo(std::move(request)); };
        auto made = std::make_unique<SocketServer>(loop.get_executor(), std::move(policy), std::move(options),
                                                   std::move(handler));
        made->listen(ServiceSocket{"svc", bindServiceSocket(folder, "svc"), MiB});
        made->listen(ServiceSocket{"svc2", bindServiceSocket(folder, "svc2"), MiB});
        return made;
    }

    asio::awaitable<Bytes> echo(Bytes request) {
        const std::string_view sleep = "sleep:";
        if (request.size() < 16 && textOf(request).starts_with(sleep)) {
            const auto seconds = std::chrono::seconds(std::stoi(textOf(request).substr(sleep.size())));
            co_await clock.sleepUntil(clock.now() + seconds);
        }
        co_return request;
    }

    void TearDown() override {
        server->stop();
        drive([this] { return server->stopped(); });
        EXPECT_EQ(server->connectionCount(), 0u);
        EXPECT_EQ(server->bufferedBytes(), 0u);
    }

    template <class F>
    auto drive(F body) -> async::detail::BodyResult<F> {
        return testing::driveUntilFinished(context, std::move(body));
    }

    // Polls the loop until `condition` holds (bounded; the test then checks it).
    asio::awaitable<void> until(std::function<bool()> condition) {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (int i = 0; i < 5000 && !condition(); ++i) {
            tick.expires_after(1ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
    }

    // True when the server's open connections come to `open` once what is due
    // has run (a failed expectation otherwise).
    asio::awaitable<bool> openSettlesAt(std::size_t open) {
        co_await settle();
        co_await until([&] { return server->connectionCount() == open; });
        EXPECT_EQ(server->connectionCount(), open);
        co_return server->connectionCount() == open;
    }

    // A few turns of the loop, for work that is already due to run.
    asio::awaitable<void> settle() {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (int i = 0; i < 10; ++i) {
            tick.expires_after(1ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
    }

    // Turns of the loop without time passing: what is due runs (a handler, its reply).
    static asio::awaitable<void> turns(int count) {
        for (int i = 0; i < count; ++i) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    }

    asio::awaitable<Socket> authenticated(std::string service = "svc") { return authenticatedOn(dir.path(), service); }
    asio::awaitable<Socket> authenticatedOn(std::filesystem::path folder, std::string service = "svc") {
        auto socket = co_await rawConnect(socketPath(folder, service));
        co_await sendRaw(socket, encodeFrame(1, FrameKind::request, bytesOf("hello-v1")));
        EXPECT_EQ(textOf((co_await readFrame(socket)).payload), "hello-v1");
        co_return socket;
    }
};

// Many peers each announce a request of 1 MiB and send only its first bytes:
// the server holds what arrived, serves no more connections than its limit
// (the rest are closed at once) and closes the stalled ones at the frame limit;
// an authenticated peer between frames, within the idle limit, stays.
TEST_F(BoundedSocketServerTest, PeersThatAnnounceLargeFramesAndStallHoldLittleAndNotForLong) {
    constexpr std::size_t kSent = 100;
    constexpr std::size_t kPeers = 3 * kLimit;
    drive([this]() -> asio::awaitable<void> {
        std::vector<Socket> live;
        for (std::size_t i = 0; i < kLimit; ++i) {
            live.push_back(co_await authenticated());
        }
        std::vector<Socket> beyond;
        for (std::size_t i = kLimit; i < kPeers; ++i) {
            beyond.push_back(co_await rawConnect(socketPath(dir.path(), "svc")));
        }
        for (Socket& socket : beyond) {
            EXPECT_TRUE(co_await closedWithoutReply(socket));
        }
        EXPECT_EQ(server->refusedConnectionCount(), kPeers - kLimit);
        EXPECT_EQ(server->connectionCount(), kLimit);

        // All but the last announce 1 MiB and send 100 bytes of it.
        Bytes announced = encodeFrame(2, FrameKind::request, Bytes(MiB, 'x'));
        announced.resize(frameHeaderBytes + kSent);
        for (std::size_t i = 0; i + 1 < kLimit; ++i) {
            co_await sendRaw(live[i], announced);
        }
        const std::size_t arrived = (kLimit - 1) * kSent;
        co_await until([&] { return server->bufferedBytes() >= arrived; });
        EXPECT_GE(server->bufferedBytes(), arrived);
        EXPECT_LE(server->bufferedBytes(), 2 * arrived);

        clock.advance(kFrameLimit - 1ns);
        co_await settle();
        EXPECT_EQ(server->connectionCount(), kLimit);
        co_await sendRaw(live.back(), encodeFrame(3, FrameKind::request, bytesOf("pong")));
        EXPECT_EQ(textOf((co_await readFrame(live.back())).payload), "pong");
        clock.advance(1ns);
        for (std::size_t i = 0; i + 1 < kLimit; ++i) {
            EXPECT_TRUE(co_await closedWithoutReply(live[i])) << i;
        }
        co_await until([&] { return server->connectionCount() == 1; });
        EXPECT_EQ(server->connectionCount(), 1u);
        EXPECT_EQ(server->bufferedBytes(), 0u);

        // The idle peer is still served, and a slot is free again.
        co_await sendRaw(live.back(), encodeFrame(3, FrameKind::request, bytesOf("ping")));
        EXPECT_EQ(textOf((co_await readFrame(live.back())).payload), "ping");
        auto again = co_await authenticated();
        EXPECT_EQ(server->connectionCount(), 2u);
    });
}

// Peers that hold every connection of a socket and send nothing lock other
// clients out only until the idle limit: they are closed then, and a new
// client is served. A frame, once begun, is bounded by the frame limit, not
// kept open by it; a frame read or a request running keeps a connection, and
// its idle time counts again from the frame's or the request's end.
TEST_F(BoundedSocketServerTest, IdlePeersAreClosedAtTheIdleLimitAndANewClientIsServed) {
    drive([this]() -> asio::awaitable<void> {
        std::vector<Socket> peers;
        for (std::size_t i = 0; i < kLimit; ++i) {
            peers.push_back(co_await authenticated());
        }
        auto lockedOut = co_await rawConnect(socketPath(dir.path(), "svc"));
        EXPECT_TRUE(co_await closedWithoutReply(lockedOut));
        // peers[0] stays silent, peers[1] stalls inside a header, peers[2]
        // sends a request at 20 s, peers[3] one that runs for 100 s.
        const Bytes header = encodeFrame(2, FrameKind::request, bytesOf("ping"));
        co_await sendRaw(peers[1], Bytes(header.begin(), header.begin() + 5));
        co_await sendRaw(peers[3], encodeFrame(2, FrameKind::request, bytesOf("sleep:100")));
        co_await settle();
        clock.advance(20s);
        co_await sendRaw(peers[2], encodeFrame(2, FrameKind::request, bytesOf("ping")));
        EXPECT_EQ(textOf((co_await readFrame(peers[2])).payload), "ping");

        const async::Clock::TimePoint start = clock.now() - 20s;
        clock.advanceTo(start + kIdleLimit - 1ns);
        if (!co_await openSettlesAt(kLimit)) co_return;
        clock.advanceTo(start + kIdleLimit);
        if (!co_await openSettlesAt(2)) co_return;  // peers[0] and peers[1] are closed
        auto fresh = co_await authenticated();
        co_await sendRaw(fresh, encodeFrame(2, FrameKind::request, bytesOf("fresh")));
        EXPECT_EQ(textOf((co_await readFrame(fresh)).payload), "fresh");
        fresh.close();
        clock.advanceTo(start + 20s + kIdleLimit - 1ns);
        if (!co_await openSettlesAt(2)) co_return;
        clock.advanceTo(start + 20s + kIdleLimit);
        if (!co_await openSettlesAt(1)) co_return;  // peers[2]
        clock.advanceTo(start + 100s);
        EXPECT_EQ(textOf((co_await readFrame(peers[3])).payload), "sleep:100");
        clock.advanceTo(start + 100s + kIdleLimit - 1ns);
        if (!co_await openSettlesAt(1)) co_return;
        clock.advanceTo(start + 100s + kIdleLimit);
        if (!co_await openSettlesAt(0)) co_return;
        for (Socket& peer : peers) {
            EXPECT_TRUE(co_await closedWithoutReply(peer));
        }
    });
}

// The same server with a budget of three of the largest requests for the
// frames being read over all its connections.
class BufferBudgetTest : public BoundedSocketServerTest {
protected:
    static constexpr std::size_t kBudget = 3 * MiB;
    void SetUp() override { server = makeServer(context, dir.path(), kBudget); }
};

// Peers on both sockets each announce a request of 1 MiB and send most of it:
// those that fit share the budget, and each whose frame would take the total
// past it is closed without a reply, whichever socket it came on. The frames
// that fit are answered, and what they leave serves a new client.
TEST_F(BufferBudgetTest, PartialFramesAcrossSocketsStayUnderTheBudget) {
    drive([this]() -> asio::awaitable<void> {
        constexpr std::size_t kPeers = 6;
        std::vector<Socket> peers;
        for (std::size_t i = 0; i < kPeers; ++i) {
            peers.push_back(co_await authenticated(i % 2 == 0 ? "svc" : "svc2"));
        }
        const Bytes whole = encodeFrame(2, FrameKind::request, Bytes(MiB, 'p'));
        const std::size_t sent = frameHeaderBytes + 900 * 1024;
        for (std::size_t i = 0; i < kPeers; ++i) {
            boost::system::error_code error;
            co_await asio::async_write(peers[i], asio::buffer(whole.data(), sent),
                                       asio::redirect_error(asio::use_awaitable, error));
            const std::size_t held = std::min<std::size_t>(i + 1, 3) * MiB;
            const std::size_t open = kPeers - (i < 3 ? 0 : i - 2);
            co_await until([&] { return server->bufferedBytes() == held && server->connectionCount() == open; });
            EXPECT_EQ(server->bufferedBytes(), held) << i;
            EXPECT_EQ(server->connectionCount(), open) << i;
        }
        EXPECT_LE(server->bufferedBytes(), kBudget);
        if (server->connectionCount() != 3) co_return;
        for (std::size_t i = 3; i < kPeers; ++i) {
            EXPECT_TRUE(co_await closedWithoutReply(peers[i])) << i;
        }
        co_await sendRaw(peers[0], Bytes(whole.begin() + static_cast<std::ptrdiff_t>(sent), whole.end()));
        EXPECT_EQ((co_await readFrame(peers[0])).payload.size(), MiB);
        co_await until([&] { return server->bufferedBytes() == 2 * MiB; });
        auto fresh = co_await authenticated("svc2");
        co_await sendRaw(fresh, whole);
        EXPECT_EQ((co_await readFrame(fresh)).payload.size(), MiB);
        EXPECT_EQ(server->bufferedBytes(), 2 * MiB);
    });
}

// Before the handshake a frame of another length is skipped as it arrives and
// refused, nothing of it kept; a peer that has not been through the handshake
// at its limit is closed, whatever it sent meanwhile.
TEST_F(BoundedSocketServerTest, BeforeTheHandshakeNothingIsKeptAndThePeerEndsAtItsLimit) {
    drive([this]() -> asio::awaitable<void> {
        auto silent = co_await rawConnect(socketPath(dir.path(), "svc"));
        auto announcing = co_await rawConnect(socketPath(dir.path(), "svc"));
        co_await sendRaw(announcing, encodeFrame(1, FrameKind::request, Bytes(64 * 1024, 'x')));
        Frame refused = co_await readFrame(announcing);
        EXPECT_EQ(refused.header.kind, FrameKind::replyError);
        EXPECT_EQ(server->bufferedBytes(), 0u);
        Bytes stalled = encodeFrame(2, FrameKind::request, Bytes(MiB, 'x'));
        stalled.resize(frameHeaderBytes + 1000);
        co_await sendRaw(announcing, stalled);
        co_await settle();
        EXPECT_EQ(server->bufferedBytes(), 0u);

        clock.advance(kHandshakeLimit - 1ns);
        co_await settle();
        EXPECT_EQ(server->connectionCount(), 2u);
        clock.advance(1ns);
        EXPECT_TRUE(co_await closedWithoutReply(silent));
        EXPECT_TRUE(co_await closedWithoutReply(announcing));
        co_await until([&] { return server->connectionCount() == 0; });
        EXPECT_EQ(server->connectionCount(), 0u);
    });
}

// A peer that sends requests and reads none of the replies: the replies queued
// for it stay under the cap (the connection closes past it, with no time
// passing), and a reply it does not take is given up at the write limit.
TEST_F(BoundedSocketServerTest, APeerThatReadsNoRepliesIsClosedPastTheQueueCapOrAtTheWriteLimit) {
    drive([this]() -> asio::awaitable<void> {
        // Requests of 64 KiB, one after the other: 8 MiB of replies.
        auto flooding = co_await authenticated();
        const Bytes request = encodeFrame(2, FrameKind::request, Bytes(64 * 1024, 'q'));
        for (int i = 0; i < 128 && server->connectionCount() == 1; ++i) {
            boost::system::error_code error;
            co_await asio::async_write(flooding, asio::buffer(request), asio::redirect_error(asio::use_awaitable, error));
            if (error) break;
            co_await turns(20);
        }
        co_await until([&] { return server->connectionCount() == 0; });
        EXPECT_EQ(server->connectionCount(), 0u) << "closed past the cap";

        // One reply of 1 MiB, more than the socket buffers take.
        auto stalled = co_await authenticated();
        co_await sendRaw(stalled, encodeFrame(3, FrameKind::request, Bytes(MiB, 'r')));
        co_await settle();
        clock.advance(kWriteLimit - 1ns);
        co_await settle();
        EXPECT_EQ(server->connectionCount(), 1u);
        clock.advance(1ns);
        co_await until([&] { return server->connectionCount() == 0; });
        EXPECT_EQ(server->connectionCount(), 0u) << "closed at the write limit";
    });
}

// A peer that floods wrong handshakes and reads none of the refusals blocks
// the refusals' writes; it is still closed at the handshake limit.
TEST_F(BoundedSocketServerTest, APreHandshakeFlooderThatReadsNothingEndsAtTheHandshakeLimit) {
    drive([this]() -> asio::awaitable<void> {
        auto flooder = co_await rawConnect(socketPath(dir.path(), "svc"));
        // Empty requests: each is refused, and the refusals fill the socket.
        auto flood = std::make_shared<Bytes>();
        for (int i = 0; i < 40000; ++i) {
            const Bytes one = encodeFrame(static_cast<std::uint64_t>(i), FrameKind::request, {});
            flood->insert(flood->end(), one.begin(), one.end());
        }
        asio::async_write(flooder, asio::buffer(*flood), [flood](boost::system::error_code, std::size_t) {});
        // Until the refusals stop arriving: the server's writes to it are blocked.
        std::size_t queued = 0;
        for (int i = 0; i < 500; ++i) {
            co_await settle();
            boost::system::error_code ignored;
            const std::size_t now = flooder.available(ignored);
            if (now > 0 && now == queued) break;
            queued = now;
        }
        EXPECT_GT(queued, 0u);
        EXPECT_EQ(server->connectionCount(), 1u);
        clock.advance(kHandshakeLimit - 1ns);
        co_await settle();
        EXPECT_EQ(server->connectionCount(), 1u);
        clock.advance(1ns);
        co_await until([&] { return server->connectionCount() == 0; });
        EXPECT_EQ(server->connectionCount(), 0u);
    });
}

// A server destroyed with its loop, without stop() and stopped(), while a
// reply is blocked in its write: the connection's task ends with the loop and
// touches nothing that died before it (AddressSanitizer watches this).
TEST_F(BoundedSocketServerTest, AServerDestroyedWithItsLoopWhileAWriteIsBlockedLeavesNothingBehind) {
    testing::TempDirectory folder;
    {
        asio::io_context loop;
        auto other = makeServer(loop, folder.path());
        std::optional<Socket> peer;
        auto block = [&]() -> asio::awaitable<void> {
            peer.emplace(co_await authenticatedOn(folder.path()));
            co_await sendRaw(*peer, encodeFrame(2, FrameKind::request, Bytes(MiB, 'w')));
            co_await settle();
        };
        testing::driveUntilFinished(loop, block);
        EXPECT_EQ(other->connectionCount(), 1u);
        other.reset();
        peer.reset();
    }
}

TEST(ServiceSocket, BindingReplacesOnlyAStaleSocketOfOursNeverALiveOneAndIsPrivate) {
    testing::TempDirectory dir;
    auto first = bindServiceSocket(dir.path(), "svc");
    testing::expectError<SocketError>([&] { bindServiceSocket(dir.path(), "svc"); }, SocketErrorCode::serviceRunning);
    first.reset();
    auto second = bindServiceSocket(dir.path(), "svc");
    struct stat info{};
    ASSERT_EQ(::lstat(socketPath(dir.path(), "svc").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    std::ofstream(socketPath(dir.path(), "file")) << "keep";
    testing::expectError<SocketError>([&] { bindServiceSocket(dir.path(), "file"); }, SocketErrorCode::notOurSocket);
    EXPECT_TRUE(std::filesystem::exists(socketPath(dir.path(), "file")));

    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec);
    testing::expectError<RuntimeDirectoryError>([&] { bindServiceSocket(dir.path(), "other"); },
                                                RuntimeDirectoryErrorCode::insecureMode);
}

TEST(ServiceSocket, ClientRefusesAServiceOutsideAPrivateDirectory) {
    testing::TempDirectory dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec);
    const auto path = dir.path() / "svc.sock";
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    testing::expectError<RuntimeDirectoryError>([&] { checkServicePeer(client.get(), path); },
                                                RuntimeDirectoryErrorCode::insecureMode);
}

TEST(ServiceSocket, ListenFdsAreMappedByNameOnlyForUs) {
    using Map = std::map<std::string, int>;
    EXPECT_EQ(parseListenFds("42", "2", "core:core.ssh", 42), (Map{{"core", 3}, {"core.ssh", 4}}));
    EXPECT_EQ(parseListenFds("41", "2", "core:core.ssh", 42), Map{});
    EXPECT_EQ(parseListenFds(std::nullopt, "2", "a:b", 42), Map{});
    EXPECT_EQ(parseListenFds("42", "0", std::nullopt, 42), Map{});
    const struct {
        const char* name;
        std::optional<std::string_view> fds;
        std::optional<std::string_view> names;
    } refused[] = {
        {"no count", std::nullopt, "a"},
        {"count not a number", "2x", "a:b"},
        {"negative count", "-1", "a"},
        {"names missing", "1", std::nullopt},
        {"fewer names", "2", "a"},
        {"more names", "1", "a:b"},
        {"empty name", "2", "a:"},
        {"repeated name", "2", "a:a"},
    };
    for (const auto& c : refused) {
        testing::expectError<SocketError>([&] { parseListenFds("42", c.fds, c.names, 42); },
                                          SocketErrorCode::badInheritance, c.name);
    }
}

}  // namespace
}  // namespace velthor::platform::ipc
