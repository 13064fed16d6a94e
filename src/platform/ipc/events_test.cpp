/*
 * Runs an EventPublisher against real Unix sockets in a temporary directory, with publisher and
 * subscribers sharing one io_context in the test process. The coroutine helpers build on each
 * other: a bare connect, a read of one frame, a connect that also consumes the empty first frame,
 * and a wait for the subscriber count. The connecting process is the test binary itself, so the
 * executable path given to the peer policy decides whether a subscriber is let in. Every test
 * stops its publishers and drives the context until they have finished.
 */
#include "platform/ipc/events.hpp"

#include <gtest/gtest.h>

#include <optional>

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

// Only connects, so on return the publisher may not have accepted or checked the peer yet. Tests
// that expect to be turned away use this directly, as no first frame will come. The path is taken
// by value so that the coroutine owns it across its suspensions.
asio::awaitable<Socket> subscribe(std::filesystem::path path) {
    Socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.native()), asio::use_awaitable);
    co_return socket;
}

// The next frame's payload (an event's name, or the empty first frame);
// nothing when the publisher closed the connection.
asio::awaitable<std::optional<std::string>> nextEvent(Socket& socket) {
    std::array<std::uint8_t, frameHeaderBytes> header{};
    boost::system::error_code error;
    co_await asio::async_read(socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, error));
    // Any read error counts as closed, including an end of stream partway through the header.
    if (error) {
        co_return std::nullopt;
    }
    const FrameHeader parsed = parseFrameHeader(header);
    // EXPECT rather than ASSERT, whose plain return is not allowed in a coroutine.
    EXPECT_EQ(parsed.id, 0u);
    EXPECT_EQ(parsed.kind, FrameKind::replyData);
    std::string name(parsed.length, '\0');
    // A zero length completes at once and gives the empty name. A close in the middle of a payload
    // throws here instead of reading as an ordinary end.
    co_await asio::async_read(socket, asio::buffer(name), asio::use_awaitable);
    co_return name;
}

// A subscription the publisher has taken: connected, and its empty first frame read.
asio::awaitable<Socket> subscribed(std::filesystem::path path) {
    Socket socket = co_await subscribe(std::move(path));
    // Comparing with an engaged optional keeps an empty payload apart from nullopt, which means a
    // closed connection.
    EXPECT_EQ(co_await nextEvent(socket), std::optional<std::string>("")) << "the first frame is empty";
    co_return socket;
}

// Waits until the publisher has dropped subscribers down to `count`.
asio::awaitable<void> untilSubscribed(const EventPublisher& events, std::size_t count) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // The count must match exactly. Each wait on the timer hands the context back, so the
    // publisher's coroutines can run and notice a closed peer.
    while (events.subscriberCount() != count) {
        tick.expires_after(std::chrono::milliseconds(1));
        co_await tick.async_wait(asio::use_awaitable);
    }
}

class EventPublisherTest : public ::testing::Test {
protected:
    testing::TempDirectory dir;
    asio::io_context context;

    // `service` both names the socket and keys the policy entry, so a subscriber to this socket is
    // checked against `allowed`.
    std::unique_ptr<EventPublisher> publisher(std::string service, std::filesystem::path allowed) {
        return std::make_unique<EventPublisher>(
            context.get_executor(),
            std::make_shared<ExecutablePeerPolicy>(Executables{{service, {allowed}}}), service,
            bindServiceSocket(dir.path(), service));
    }

    // stop() has to come first, because stopped() waits for an accept loop that runs until then.
    void finish(EventPublisher& events) {
        events.stop();
        testing::driveUntilFinished(context, [&] { return events.stopped(); });
    }
};

TEST_F(EventPublisherTest, EverySubscriberGetsEveryEventInOrderUntilItLeaves) {
    auto events = publisher("events", "/proc/self/exe");
    testing::driveUntilFinished(context, [&]() -> asio::awaitable<void> {
        auto first = co_await subscribed(socketPath(dir.path(), "events"));
        auto second = co_await subscribed(socketPath(dir.path(), "events"));
        // No wait is needed here: reading both first frames already proves both registrations.
        EXPECT_EQ(events->subscriberCount(), 2u);
        // Both events are published before either subscriber reads, so the second must queue
        // behind the first.
        events->publish("me.qlx.velthor.stateChanged");
        events->publish("me.qlx.velthor.requestsChanged");
        for (Socket* socket : {&first, &second}) {
            EXPECT_EQ(co_await nextEvent(*socket), "me.qlx.velthor.stateChanged");
            EXPECT_EQ(co_await nextEvent(*socket), "me.qlx.velthor.requestsChanged");
        }
        first.close();
        // The publisher learns of the close only when its own coroutine runs, so the count does
        // not drop at the close() itself.
        co_await untilSubscribed(*events, 1);
        events->publish("after");
        EXPECT_EQ(co_await nextEvent(second), "after");
    });
    finish(*events);
}

// A connect completes before the publisher has accepted the subscriber, and
// an event published in that gap reaches nobody. The empty first frame comes
// once the subscriber is registered, so an event published as soon as it has
// arrived is delivered (a client reads a state then and misses no change).
TEST_F(EventPublisherTest, TheEmptyFirstFrameComesOnceTheSubscriberIsRegistered) {
    auto events = publisher("events", "/proc/self/exe");
    testing::driveUntilFinished(context, [&]() -> asio::awaitable<void> {
        auto socket = co_await subscribe(socketPath(dir.path(), "events"));
        EXPECT_EQ(co_await nextEvent(socket), std::optional<std::string>(""));
        EXPECT_EQ(events->subscriberCount(), 1u);
        events->publish("me.qlx.velthor.stateChanged");
        EXPECT_EQ(co_await nextEvent(socket), "me.qlx.velthor.stateChanged");
    });
    finish(*events);
}

TEST_F(EventPublisherTest, RefusedPeerAndStopCloseTheConnection) {
    // The test process does not run from /bin/true, so this publisher refuses it while the other
    // one accepts it.
    auto guarded = publisher("guarded", "/bin/true");
    auto open = publisher("open", "/proc/self/exe");
    testing::driveUntilFinished(context, [&]() -> asio::awaitable<void> {
        auto refused = co_await subscribe(socketPath(dir.path(), "guarded"));
        auto accepted = co_await subscribed(socketPath(dir.path(), "open"));
        // Had the refused peer been registered, it would receive frames, and the read below would
        // return a payload instead of nullopt.
        guarded->publish("x");
        EXPECT_EQ(co_await nextEvent(refused), std::nullopt) << "closed without the first frame";
        open->stop();
        EXPECT_EQ(co_await nextEvent(accepted), std::nullopt);
    });
    finish(*guarded);
    // This is the second stop() on `open`, so the test also relies on a repeated stop being
    // accepted.
    finish(*open);
}

// Subscribers beyond the socket's limit are closed at once; the others stay
// and a place that frees up takes a newcomer again.
TEST_F(EventPublisherTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    auto events = publisher("events", "/proc/self/exe");
    testing::driveUntilFinished(context, [&]() -> asio::awaitable<void> {
        std::vector<Socket> served;
        for (std::size_t i = 0; i < kMaximumConnectionsPerSocket; ++i) {
            served.push_back(co_await subscribed(socketPath(dir.path(), "events")));
        }
        EXPECT_EQ(events->subscriberCount(), kMaximumConnectionsPerSocket);
        // A bare connect, because the one past the limit still connects but gets no first frame.
        auto beyond = co_await subscribe(socketPath(dir.path(), "events"));
        EXPECT_EQ(co_await nextEvent(beyond), std::nullopt) << "closed without the first frame";
        served.front().close();
        // Without this wait the newcomer could arrive while the closed connection still holds its
        // place, and be closed as well.
        co_await untilSubscribed(*events, kMaximumConnectionsPerSocket - 1);
        auto again = co_await subscribed(socketPath(dir.path(), "events"));
        events->publish("me.qlx.velthor.stateChanged");
        EXPECT_EQ(co_await nextEvent(again), "me.qlx.velthor.stateChanged");
        EXPECT_EQ(co_await nextEvent(served.back()), "me.qlx.velthor.stateChanged");
    });
    finish(*events);
}

}  // namespace
}  // namespace velthor::platform::ipc
