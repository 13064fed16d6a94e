#include "core/host/background_core.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "protocol/mac_core_connection.hpp"
#include "protocol/realm_request.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/stream.hpp"
#include "platform/ipc/client.hpp"
#include "platform/ipc/frame.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/testing/drive_context.hpp"
#include "platform/testing/temp_directory.hpp"
#include "schema/json_fwd.hpp"

namespace velthor::core::host {
namespace {
namespace background_core_test {

using protocol::MacCoreClientRole;
using protocol::MacCoreIPCError;
using protocol::MacCoreIPCErrorCode;
using Socket = asio::local::stream_protocol::socket;

base::Bytes bytesOf(std::string_view text) { return base::Bytes(text.begin(), text.end()); }
std::string textOf(base::ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// What reached the stand-in services: "<domain> <role> <bytes>" per request.
struct RoutedCalls {
    std::vector<std::string> calls;

    // The handler keeps a pointer to this object, so the RoutedCalls must outlive the handlers
    // made from it. The lambda is a coroutine whose captures live in the closure and not in the
    // frame, so the stored handler must also outlive each call. The request is recorded before the
    // failure is thrown, so a refused call still shows up in calls.
    protocol::MacCoreRequestHandler service(std::string name, std::string reply) {
        return [this, name, reply](MacCoreClientRole role, base::Bytes request) -> asio::awaitable<base::Bytes> {
            calls.push_back(name + " " + std::string(protocol::rawValue(role)) + " " + textOf(request));
            if (reply == "throw") throw MacCoreIPCError(MacCoreIPCErrorCode::unauthorized);
            co_return bytesOf(reply);
        };
    }
    // The token service fails on purpose, so that one table of cases covers both replies and
    // errors passing through the router.
    CoreDomainHandlers handlers() {
        return {.realm = service("realm", "realm-reply"), .ssh = service("ssh", "ssh-reply"),
                .token = service("token", "throw")};
    }
};

// The outcome of routing, as text: the reply, or the kind of failure.
asio::awaitable<std::string> routedOutcome(const CoreDomainHandlers& handlers, MacCoreClientRole role,
                                           std::string request) {
    try {
        co_return "reply " + textOf(co_await routeCoreRequest(handlers, role, bytesOf(request)));
    } catch (const MacCoreIPCError& error) {
        co_return "ipc " + std::to_string(error.rawValue());
    } catch (const schema::JsonDecodingError&) {
        co_return "decoding";
    }
}

TEST(CoreRouting, SendsEachDomainToItsServiceUnchangedAndRefusesTheRest) {
    // The call text is matched byte for byte, which is why one request has odd spacing and a
    // different key order: a router that parsed and rewrote the JSON would fail on it.
    struct Case {
        const char* request;
        MacCoreClientRole role;
        const char* outcome;
        const char* call;  // what the services saw, "" for none
    };
    const Case cases[] = {
        {R"({"domain":"realm","operation":{"pushStatus":{}}})", MacCoreClientRole::ui, "reply realm-reply",
         R"(realm ui {"domain":"realm","operation":{"pushStatus":{}}})"},
        {R"( { "operation" : 1, "domain":"realm" } )", MacCoreClientRole::requester, "reply realm-reply",
         R"(realm requester  { "operation" : 1, "domain":"realm" } )"},
        {R"({"domain":"ssh"})", MacCoreClientRole::sshAgent, "reply ssh-reply", R"(ssh sshAgent {"domain":"ssh"})"},
        // A service's failure passes through unchanged.
        {R"({"domain":"token"})", MacCoreClientRole::notificationService, "ipc 1",
         R"(token notificationService {"domain":"token"})"},
        // Unknown domains, compared exactly.
        {R"({"domain":"Realm"})", MacCoreClientRole::ui, "ipc 2", ""},
        {R"({"domain":""})", MacCoreClientRole::ui, "ipc 2", ""},
        {R"({"domain":"vault"})", MacCoreClientRole::ui, "ipc 2", ""},
        // An unreadable header: the decoding error itself.
        {R"({})", MacCoreClientRole::ui, "decoding", ""},
        {R"(not json)", MacCoreClientRole::ui, "decoding", ""},
        {R"({"domain":5})", MacCoreClientRole::ui, "decoding", ""},
        {R"({"domain":null})", MacCoreClientRole::ui, "decoding", ""},
        {R"(["realm"])", MacCoreClientRole::ui, "decoding", ""},
    };
    asio::io_context context;
    for (const Case& c : cases) {
        // A fresh recorder for each case, so calls holds only what this request caused; the
        // io_context is shared by them all.
        RoutedCalls routed;
        const CoreDomainHandlers handlers = routed.handlers();
        const std::string outcome = platform::testing::driveUntilFinished(
            context, [&] { return routedOutcome(handlers, c.role, c.request); });
        EXPECT_EQ(outcome, c.outcome) << c.request;
        // An empty call text has to become an empty list, since a list with one empty string would
        // mean that a service was reached.
        EXPECT_EQ(routed.calls, std::string(c.call).empty() ? std::vector<std::string>{}
                                                            : std::vector<std::string>{c.call})
            << c.request;
    }
}

// The next event name on a subscriber connection; empty at the end of the stream.
asio::awaitable<std::string> nextCoreEvent(Socket& socket) {
    // The header is read first because only it tells how long the name is. A frame of length 0
    // gives an empty name, while a socket that closes before a full frame arrives makes async_read
    // throw.
    std::array<std::uint8_t, platform::ipc::frameHeaderBytes> header{};
    co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
    const auto parsed = platform::ipc::parseFrameHeader(header);
    std::string name(parsed.length, '\0');
    co_await asio::async_read(socket, asio::buffer(name), asio::use_awaitable);
    co_return name;
}

// Members are destroyed in reverse order, so host stays last: its callbacks use routed, steps and
// the status stream through this fixture, and it needs the io_context. A new member that the
// host's callbacks use belongs above it.
class MacBackgroundCoreTest : public ::testing::Test {
protected:
    platform::testing::TempDirectory dir;
    asio::io_context context;
    platform::async::ContinuousClock clock;
    RoutedCalls routed;
    std::shared_ptr<platform::AppNotificationCenter> centre = std::make_shared<platform::AppNotificationCenter>();
    std::vector<std::string> steps;
    std::exception_ptr refreshFailure;  // set: the push refresh step fails with it
    // Both ends are optional because makeStream creates them as a pair in SetUp; tests push
    // statuses through the writer and the host's last step reads the stream.
    std::optional<platform::async::StreamWriter<int>> statusWriter;
    std::optional<platform::async::AsyncStream<int>> statusStream;
    std::unique_ptr<MacBackgroundCore> host;

    void SetUp() override {
        auto [stream, writer] = platform::async::makeStream<int>();
        statusStream.emplace(std::move(stream));
        statusWriter.emplace(std::move(writer));
        // Every service, the events one included, takes this test program as its peer.
        std::map<std::string, std::vector<std::filesystem::path>, std::less<>> allowed;
        for (auto role : {MacCoreClientRole::ui, MacCoreClientRole::sshAgent, MacCoreClientRole::requester,
                          MacCoreClientRole::notificationService}) {
            allowed[std::string(protocol::MacCoreIdentity::serviceFor(role))] = {"/proc/self/exe"};
        }
        allowed[std::string(protocol::MacCoreIdentity::eventsServiceIdentifier)] = {"/proc/self/exe"};
        // The inherited map is empty, so the sockets are bound in the temporary directory, and the
        // logger keeps its default.
        host = MacBackgroundCore::start(
            context.get_executor(),
            {.handlers = routed.handlers(),
             .policy = std::make_shared<platform::ipc::ExecutablePeerPolicy>(std::move(allowed)),
             .runtimeDirectory = dir.path(),
             .inherited = {},
             .notifications = centre,
             .startReplyRecovery = step("recovery"),
             .refreshPush = step("refresh"),
             .pushStatuses = [this](std::function<void()> onStatus) -> asio::awaitable<void> {
                 steps.push_back("statuses");
                 while (co_await statusStream->next()) onStatus();
                 // Reached once the stream has no more values, which a test brings about with
                 // statusWriter->finish().
                 steps.push_back("statuses ended");
             }});
    }

    // The cancelled coroutines still have to unwind, so the context is run until stopped()
    // completes, while the members they refer to exist. Destroying the host afterwards calls
    // stop() a second time.
    void TearDown() override {
        host->stop();
        platform::testing::driveUntilFinished(context, [&] { return host->stopped(); });
    }

    // The name is logged before the step can fail, so steps shows which steps were reached, not
    // which succeeded. refreshFailure is read when the step runs and not when it is built, so a
    // test can still set it after SetUp.
    std::function<asio::awaitable<void>()> step(std::string name) {
        return [this, name]() -> asio::awaitable<void> {
            steps.push_back(name);
            if (name == "recovery") throw std::runtime_error("recovery failed");  // the later steps still run
            if (name == "refresh" && refreshFailure) std::rethrow_exception(refreshFailure);
            co_return;
        };
    }

    // Takes the request by value, so the text lives in the coroutine's frame even when the caller
    // passes a temporary.
    asio::awaitable<base::Bytes> perform(std::string request, MacCoreClientRole role) {
        co_return co_await protocol::MacCoreConnection::perform(bytesOf(request), std::chrono::seconds(10), role,
                                                           dir.path(), clock);
    }
};

TEST_F(MacBackgroundCoreTest, ServesPushStatusOnTheRoleSocketsAndRefusesAnUnknownDomain) {
    // The context has not run yet at this point, so this also shows that the sockets exist as soon
    // as start() returns.
    for (const char* name : {"me.qlx.velthor.core.sock", "me.qlx.velthor.core.ssh.sock",
                             "me.qlx.velthor.core.requester.sock", "me.qlx.velthor.core.notification.sock",
                             "me.qlx.velthor.core.events.sock"}) {
        EXPECT_TRUE(std::filesystem::is_socket(dir.path() / name)) << name;
    }
    const std::string pushStatus = R"({"domain":"realm","operation":{"pushStatus":{}}})";
    auto body = [&]() -> asio::awaitable<std::string> {
        const base::Bytes reply = co_await perform(pushStatus, MacCoreClientRole::ui);
        std::string outcome = textOf(reply);
        try {
            // Domains are compared by exact case, so the router refuses this one before a service
            // sees it. If no error came back, the outcome would lack its second half and the
            // comparison below would fail.
            co_await perform(R"({"domain":"REALM"})", MacCoreClientRole::requester);
        } catch (const platform::ipc::RemoteError& error) {
            // The listener answers every failure of the core as unavailable.
            outcome += " | " + error.error().domain + " " + std::to_string(error.error().code);
        }
        co_return outcome;
    };
    // The router's invalidRequest is 2, as the routing test shows, yet the client receives 0, the
    // listener's general answer.
    EXPECT_EQ(platform::testing::driveUntilFinished(context, body), "realm-reply | me.qlx.velthor.core.ipc 0");
    // Holds a single entry, since the refused request left no trace; its role is the one whose
    // socket the client used.
    EXPECT_EQ(routed.calls, std::vector<std::string>{"realm ui " + pushStatus});
}

TEST_F(MacBackgroundCoreTest, PostsOneNotificationPerFinalisationAndPerPushStatus) {
    auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
        Socket subscriber(co_await asio::this_coro::executor);
        co_await subscriber.async_connect(
            asio::local::stream_protocol::endpoint((dir.path() / "me.qlx.velthor.core.events.sock").native()),
            asio::use_awaitable);
        // Wait for this frame before posting anything, because an event published before the
        // subscription is taken would not reach this socket.
        EXPECT_EQ(co_await nextCoreEvent(subscriber), "") << "the empty first frame: the subscription is taken";
        EXPECT_EQ(host->subscriberCount(), 1u);
        asio::steady_timer tick(co_await asio::this_coro::executor);
        // The third step is the start of the push statuses, so from here on the status loop is
        // running. Waiting on a timer, unlike a plain loop, lets the other coroutines on this
        // context proceed.
        while (steps.size() < 3) {
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(asio::use_awaitable);
        }
        // Nothing suspends between these five calls, so the status loop can't run in between. Each
        // post publishes its stateChanged at once, while the two statuses wait in the stream until
        // this coroutine next awaits. Hence the expected order is state, state, push, push,
        // although the calls alternate.
        centre->post(runtimeFinalizedNotification);
        statusWriter->yield(1);  // the current status
        statusWriter->yield(2);
        // The payload must make no difference: the host's observer ignores it and publishes the
        // same event name.
        centre->post(runtimeFinalizedNotification, bytesOf("request id"));
        statusWriter->finish();
        std::vector<std::string> events;
        for (int i = 0; i < 4; ++i) events.push_back(co_await nextCoreEvent(subscriber));
        // The fourth entry is written only after the finished stream has been drained, so without
        // this wait the check of steps could come too early.
        while (steps.size() < 4) {
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(asio::use_awaitable);
        }
        co_return events;
    };
    const std::string state(protocol::MacRealmRequest::stateChanged);
    const std::string push(protocol::MacRealmRequest::pushStatusChanged);
    EXPECT_EQ(platform::testing::driveUntilFinished(context, body),
              (std::vector<std::string>{state, state, push, push}));
    EXPECT_EQ(steps, (std::vector<std::string>{"recovery", "refresh", "statuses", "statuses ended"}));
}

// A step that ends with a cancellation of its own (a configuration that moved
// under it) is that step's failure: the core, not cancelled, goes on to the
// push statuses.
TEST_F(MacBackgroundCoreTest, ARefreshEndingWithItsOwnCancellationStillReachesThePushStatuses) {
    refreshFailure = std::make_exception_ptr(platform::async::TaskCancelled());
    // Each poll runs the handlers that are ready without blocking, so the loop ends when nothing
    // more can proceed. By then the last step is waiting on a stream that has no value and is not
    // finished, so "statuses ended" is absent from the expected list.
    while (context.poll() > 0) {
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"recovery", "refresh", "statuses"}));
}

}  // namespace background_core_test
}  // namespace
}  // namespace velthor::core::host
