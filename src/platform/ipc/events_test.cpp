#include "platform/ipc/events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/ipc/frame.hpp"
#include "platform/ipc/server.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/testing/drive_context.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::platform::ipc {
namespace {

using Socket = asio::local::stream_protocol::socket;
using Executables = std::map<std::string, std::vector<std::filesystem::path>, std::less<>>;

asio::awaitable<Socket> subscribe(std::filesystem::path path) {
    Socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.native()), asio::use_awaitable);
    co_return socket;
}

// The next event's name; empty when the publisher closed the connection.
asio::awaitable<std::string> nextEvent(Socket& socket) {
    std::array<std::uint8_t, frameHeaderBytes> header{};
    boost::system::error_code error;
    co_await asio::async_read(socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        co_return std::string();
    }
    const FrameHeader parsed = parseFrameHeader(header);
    EXPECT_EQ(parsed.id, 0u);
    EXPECT_EQ(parsed.kind, FrameKind::replyData);
    std::string name(parsed.length, '\0');
    co_await asio::async_read(socket, asio::buffer(name), asio::use_awaitable);
    co_return name;
}

// Waits until the publisher has taken in (or dropped) subscribers down to `count`.
asio::awaitable<void> untilSubscribed(const EventPublisher& events, std::size_t count) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (events.subscriberCount() != count) {
        tick.expires_after(std::chrono::milliseconds(1));
        co_await tick.async_wait(asio::use_awaitable);
    }
}

class EventPublisherTest : public ::testing::Test {
protected:
    testing::TempDirectory dir;
    asio::io_context context;

    std::unique_ptr<EventPublisher> publisher(std::string service, std::filesystem::path allowed) {
        return std::make_unique<EventPublisher>(
            context.get_executor(),
            std::make_shared<ExecutablePeerPolicy>(Executables{{service, {allowed}}}), service,
            bindServiceSocket(dir.path(), service));
    }

    void finish(EventPublisher& events) {
        events.stop();
        testing::driveUntilFinished(context, [&] { return events.stopped(); });
    }
};

TEST_F(EventPublisherTest, EverySubscriberGetsEveryEventInOrderUntilItLeaves) {
    auto events = publisher("events", "/proc/self/exe");
    testing::driveUntilFinished(context, [&]() -> asio::awaitable<void> {
        auto first = co_await subscribe(socketPath(dir.path(), "events"));
        auto second = co_await subscribe(socketPath(dir.path(), "events"));
        co_await untilSubscribed(*events, 2);
        events->publish("me.qlx.velthor.stateChanged");
        events->publish("me.qlx.velthor.requestsChanged");
        for (Socket* socket : {&first, &second}) {
            EXPECT_EQ(co_await nextEvent(*socket), "me.qlx.velthor.stateChanged");
            EXPECT_EQ(co_await nextEvent(*socket), "me.qlx.velthor.requestsChanged");
        }
        first.close();
        co_await untilSubscribed(*events, 1);
        events->publish("after");
        EXPECT_EQ(co_await nextEvent(second), "after");
    });
    finish(*events);
}

TEST_F(EventPublisherTest, RefusedPeerAndStopCloseTheConnection) {
    auto guarded = publisher("guarded", "/bin/true");
    auto open = publisher("open", "/proc/self/exe");
    testing::driveUntilFinished(context, [&]() -> asio::awaitable<void> {
        auto refused = co_await subscribe(socketPath(dir.path(), "guarded"));
        auto accepted = co_await subscribe(socketPath(dir.path(), "open"));
        co_await untilSubscribed(*open, 1);
        guarded->publish("x");
        EXPECT_EQ(co_await nextEvent(refused), "");
        open->stop();
        EXPECT_EQ(co_await nextEvent(accepted), "");
    });
    finish(*guarded);
    finish(*open);
}

// Subscribers beyond the socket's limit are closed at once; the others stay
// and a place that frees up takes a newcomer again.
TEST_F(EventPublisherTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    auto events = publisher("events", "/proc/self/exe");
    testing::driveUntilFinished(context, [&]() -> asio::awaitable<void> {
        std::vector<Socket> served;
        for (std::size_t i = 0; i < kMaximumConnectionsPerSocket; ++i) {
            served.push_back(co_await subscribe(socketPath(dir.path(), "events")));
        }
        co_await untilSubscribed(*events, kMaximumConnectionsPerSocket);
        auto beyond = co_await subscribe(socketPath(dir.path(), "events"));
        EXPECT_EQ(co_await nextEvent(beyond), "") << "closed without an event";
        served.front().close();
        co_await untilSubscribed(*events, kMaximumConnectionsPerSocket - 1);
        auto again = co_await subscribe(socketPath(dir.path(), "events"));
        co_await untilSubscribed(*events, kMaximumConnectionsPerSocket);
        events->publish("me.qlx.velthor.stateChanged");
        EXPECT_EQ(co_await nextEvent(again), "me.qlx.velthor.stateChanged");
        EXPECT_EQ(co_await nextEvent(served.back()), "me.qlx.velthor.stateChanged");
    });
    finish(*events);
}

}  // namespace
}  // namespace velthor::platform::ipc
