// The core events client against scripted connections on a TestLoop: the
// retry schedule, the events raised on each (re)connect and in between, and
// the live connection against the core's real publisher.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/write.hpp>

#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <thread>
#include <deque>
#include <string>
#include <vector>

#include "app/process/core_events.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/stream.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/ipc/events.hpp"
#include "platform/ipc/frame.hpp"
#include "platform/ipc/unix_socket.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::app::process {
namespace {
namespace core_events_test {

using namespace std::chrono_literals;
using platform::async::AsyncStream;
using platform::async::StreamWriter;
using platform::async::TestLoop;

struct SameUserPolicy final : platform::ipc::PeerPolicy {
    bool allows(std::string_view, int socket) const override {
        return platform::ipc::peerCredentials(socket).uid == ::geteuid();
    }
};

class ScriptedConnection final : public CoreEventConnection {
public:
    explicit ScriptedConnection(AsyncStream<std::string> names) : names_(std::move(names)) {}
    asio::awaitable<std::optional<std::string>> next() override { co_return co_await names_.next(); }

private:
    AsyncStream<std::string> names_;
};

// Each connection attempt takes the next outcome: refused, or a connection
// whose names the test writes (finishing the writer drops the connection).
struct ScriptedCore {
    TestLoop& loop;
    std::deque<bool> accept;  // one entry per attempt; an attempt beyond the script is refused
    std::vector<double> attempts{};  // seconds since the start, per attempt
    std::vector<StreamWriter<std::string>> writers{};
    std::vector<std::string> raised{};
    platform::async::Clock::TimePoint start = loop.clock().now();

    CoreEventsConnect connect() {
        return [this]() -> asio::awaitable<std::unique_ptr<CoreEventConnection>> {
            attempts.push_back(std::chrono::duration<double>(loop.clock().now() - start).count());
            const bool accepted = !accept.empty() && accept.front();
            if (!accept.empty()) accept.pop_front();
            if (!accepted) throw platform::ipc::SocketError(platform::ipc::SocketErrorCode::io, "refused", 111);
            auto [names, writer] = platform::async::makeStream<std::string>(platform::async::StreamBuffering::unbounded());
            writers.push_back(std::move(writer));
            co_return std::make_unique<ScriptedConnection>(std::move(names));
        };
    }
    std::function<void(CoreEvent)> recorder() {
        return [this](CoreEvent event) {
            raised.push_back(event == CoreEvent::coreStateChanged ? "state" : "push");
        };
    }
    std::vector<std::string> takeRaised() { return std::exchange(raised, {}); }
};

using Names = std::vector<std::string>;

TEST(CoreEventsTest, RetriesWithABoundedBackoffAndRaisesBothEventsOnEveryConnect) {
    TestLoop loop;
    ScriptedCore core{.loop = loop, .accept = {false, false, true, true, false, false, false, false}};
    auto task = platform::async::spawn(
        loop.executor(), followCoreEvents(core.connect(), loop.clock(), core.recorder(), {.first = 1s, .longest = 4s}));
    loop.runUntilIdle();
    loop.advance(3s);  // refused at 0 and 1; connected at 3
    EXPECT_EQ(core.attempts, (std::vector<double>{0, 1, 3}));
    EXPECT_EQ(core.takeRaised(), (Names{"state", "push"}));

    // Events in order; a name this app does not know is skipped.
    core.writers.back().yield(std::string(pushStatusChangedEvent));
    core.writers.back().yield("me.qlx.velthor.realm.somethingElse.v9");
    core.writers.back().yield(std::string(coreStateChangedEvent));
    loop.runUntilIdle();
    EXPECT_EQ(core.takeRaised(), (Names{"push", "state"}));

    // The core goes away: the back-off starts again at its first delay.
    loop.advance(10s);
    core.attempts.clear();
    core.writers.back().finish();
    loop.runUntilIdle();
    loop.advance(1s);
    ASSERT_EQ(core.attempts.size(), 1u);
    EXPECT_EQ(core.attempts[0], 14.0);
    EXPECT_EQ(core.takeRaised(), (Names{"state", "push"})) << "raised again after the reconnect";

    // A connection that fails (not a clean end) counts the same; then the
    // delays double up to the longest one and stay there.
    core.writers.back().finish(std::make_exception_ptr(std::runtime_error("reset")));
    loop.runUntilIdle();
    loop.advance(1s + 2s + 4s + 4s + 4s);
    EXPECT_EQ(core.attempts, (std::vector<double>{14, 15, 17, 21, 25, 29}));
    EXPECT_TRUE(core.raised.empty()) << "no events while the core is away";
    EXPECT_FALSE(task.isFinished());

    // Cancellation ends the task while it sleeps, and no further attempt is made.
    task.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_THROW(task.takeResult(), platform::async::TaskCancelled);
    loop.advance(30s);
    EXPECT_EQ(core.attempts.size(), 6u);
}

// A refused attempt is reported after each failure, never for a connection.
TEST(CoreEventsTest, ReportsEachRefusedAttempt) {
    TestLoop loop;
    ScriptedCore core{.loop = loop, .accept = {false, true, false}};
    int lost = 0;
    int refused = 0;
    auto task = platform::async::spawn(
        loop.executor(), followCoreEvents(core.connect(), loop.clock(), core.recorder(), {.first = 1s, .longest = 4s},
                                          [&lost] { ++lost; }, [&refused] { ++refused; }));
    loop.runUntilIdle();
    EXPECT_EQ(refused, 1) << "the first attempt is refused";
    loop.advance(1s);  // connected
    EXPECT_EQ(refused, 1);
    core.writers.back().finish();  // the core went away
    loop.runUntilIdle();
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(refused, 1) << "a lost connection is no refused attempt";
    loop.advance(1s);
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(lost, 1);
    task.cancel();
    loop.runUntilIdle();
}

// A cancellation that an attempt or a connection raised for its own reasons,
// the follower not cancelled, is a failure like any other: the follower goes
// on with the back-off.
TEST(CoreEventsTest, ACancellationTheFollowerDidNotAskForEndsNeitherTheAttemptsNorTheFollower) {
    TestLoop loop;
    ScriptedCore core{.loop = loop, .accept = {true, true}};
    int attempts = 0;
    CoreEventsConnect scripted = core.connect();
    CoreEventsConnect connect = [&attempts, scripted]() -> asio::awaitable<std::unique_ptr<CoreEventConnection>> {
        if (attempts++ == 0) throw platform::async::TaskCancelled();
        co_return co_await scripted();
    };
    int lost = 0;
    auto task = platform::async::spawn(loop.executor(), followCoreEvents(connect, loop.clock(), core.recorder(),
                                                                         {.first = 1s, .longest = 4s},
                                                                         [&lost] { ++lost; }));
    loop.runUntilIdle();
    EXPECT_FALSE(task.isFinished()) << "the first attempt's cancellation is its failure";
    loop.advance(1s);
    ASSERT_EQ(core.writers.size(), 1u) << "connected at the next attempt";
    core.writers.back().finish(std::make_exception_ptr(platform::async::TaskCancelled()));
    loop.runUntilIdle();
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(task.isFinished());
    loop.advance(1s);
    EXPECT_EQ(core.writers.size(), 2u) << "and it connects again";
    task.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_THROW(task.takeResult(), platform::async::TaskCancelled);
}

TEST(CoreEventsTest, ReportsEachLostConnectionOnce) {
    TestLoop loop;
    ScriptedCore core{.loop = loop, .accept = {true, false, true}};
    int lost = 0;
    auto task = platform::async::spawn(loop.executor(),
                                       followCoreEvents(core.connect(), loop.clock(), core.recorder(),
                                                        {.first = 1s, .longest = 4s}, [&lost] { ++lost; }));
    loop.runUntilIdle();
    EXPECT_EQ(lost, 0) << "connected";
    core.writers.back().finish();  // the core went away
    loop.runUntilIdle();
    EXPECT_EQ(lost, 1);
    loop.advance(1s);  // the attempt at 1 s is refused: no connection was lost
    EXPECT_EQ(lost, 1);
    loop.advance(2s);  // connected again at 3 s
    ASSERT_EQ(core.attempts.size(), 3u);
    EXPECT_EQ(lost, 1);
    core.writers.back().finish(std::make_exception_ptr(std::runtime_error("reset")));
    loop.runUntilIdle();
    EXPECT_EQ(lost, 2) << "a failed connection counts as lost too";
    task.cancel();
    loop.runUntilIdle();
}

TEST(CoreEventsTest, AnEventHandlerThatThrowsEndsTheTask) {
    TestLoop loop;
    ScriptedCore core{.loop = loop, .accept = {true}};
    auto throwing = [](CoreEvent) { throw std::runtime_error("handler"); };
    auto task = platform::async::spawn(loop.executor(), followCoreEvents(core.connect(), loop.clock(), throwing));
    loop.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_THROW(task.takeResult(), std::runtime_error);
    EXPECT_EQ(core.attempts.size(), 1u);
}

// The live connection against the publisher the core runs, on real sockets.
class LiveCoreEventsTest : public ::testing::Test {
protected:
    platform::testing::TempDirectory home;
    std::filesystem::path runtime = home.path() / "velthor";
    TestLoop loop;

    void SetUp() override {
        std::filesystem::create_directory(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    }
    std::unique_ptr<platform::ipc::EventPublisher> publisher(std::shared_ptr<const platform::ipc::PeerPolicy> policy) {
        return std::make_unique<platform::ipc::EventPublisher>(
            loop.executor(), std::move(policy), std::string(coreEventsServiceName),
            platform::ipc::bindServiceSocket(runtime, coreEventsServiceName));
    }
    // Real sockets: run the loop until the other side has caught up (bounded).
    bool settle(const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            loop.runUntilIdle();
            if (!done()) std::this_thread::sleep_for(1ms);
        }
        return done();
    }
};

// The connect returns once the publisher has taken the subscription: events
// published right after it (as when the client reads a state at once) arrive.
TEST_F(LiveCoreEventsTest, ReadsThePublishersEventsFromTheConnectOnAndSeesItStop) {
    auto events = publisher(std::make_shared<const SameUserPolicy>());
    std::vector<CoreEvent> raised;
    auto connect = liveCoreEventsConnect(runtime);
    auto task = platform::async::spawn(loop.executor(), [&]() -> asio::awaitable<void> {
        auto connection = co_await connect();
        EXPECT_EQ(events->subscriberCount(), 1u);
        events->publish(pushStatusChangedEvent);
        events->publish(coreStateChangedEvent);
        while (auto name = co_await connection->next()) {
            if (auto event = coreEventNamed(*name)) raised.push_back(*event);
        }
    });
    ASSERT_TRUE(settle([&] { return raised.size() == 2; })) << "the events published right after the connect arrive";
    EXPECT_EQ(raised, (std::vector<CoreEvent>{CoreEvent::pushStatusChanged, CoreEvent::coreStateChanged}));
    events->stop();
    ASSERT_TRUE(settle([&] { return task.isFinished(); }));
    EXPECT_NO_THROW(task.takeResult()) << "the publisher's stop is the end of the stream";
}

struct RefusingPolicy final : platform::ipc::PeerPolicy {
    bool allows(std::string_view, int) const override { return false; }
};

// A connection the core closes before taking the subscription (a refused
// peer), and one whose first frame is an event, fail the connect.
TEST_F(LiveCoreEventsTest, AConnectionWithoutTheFirstFrameFailsTheConnect) {
    auto connect = liveCoreEventsConnect(runtime);
    const auto connectFailure = [&]() -> std::optional<CoreEventsErrorCode> {
        auto task = platform::async::spawn(loop.executor(), connect);
        EXPECT_TRUE(settle([&] { return task.isFinished(); }));
        try {
            task.takeResult();
        } catch (const CoreEventsError& error) {
            return error.code();
        }
        return std::nullopt;
    };
    {
        auto refusing = publisher(std::make_shared<const RefusingPolicy>());
        EXPECT_EQ(connectFailure(), CoreEventsErrorCode::notSubscribed);
        refusing->stop();
        ASSERT_TRUE(settle([&] { return refusing->subscriberCount() == 0; }));
    }
    std::filesystem::remove(platform::socketPath(runtime, coreEventsServiceName));
    // A server that writes an event name at once.
    asio::local::stream_protocol::acceptor acceptor(
        loop.executor(), asio::local::stream_protocol(),
        platform::ipc::bindServiceSocket(runtime, coreEventsServiceName).release());
    asio::local::stream_protocol::socket served(loop.executor());
    const auto frame = platform::ipc::encodeFrame(0, platform::ipc::FrameKind::replyData,
                                                  base::asBytes(std::string_view(coreStateChangedEvent)));
    acceptor.async_accept(served, [&](boost::system::error_code error) {
        if (!error) asio::write(served, asio::buffer(frame));
    });
    EXPECT_EQ(connectFailure(), CoreEventsErrorCode::unexpectedFrame);
}

}  // namespace core_events_test
}  // namespace
}  // namespace velthor::app::process
