/*
 * Checks the core client against two kinds of server, then checks the policy that decides which
 * executable a service admits. The first fixture runs a real listener and the client on one
 * io_context, so a call makes progress only while that context is run; outcomes are compared as
 * text, and the captured log and the handler's counters show what the core side did. The second
 * puts a scripted acceptor and a manual clock in the listener's place, so that wrong echoes and
 * passing deadlines can be staged without real waiting. The policy tests use a socketpair, which
 * makes the test process itself the peer being judged.
 */
#include "protocol/mac_core_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>

#include "protocol/mac_core_listener.hpp"
#include "protocol/test_support.hpp"
#include "platform/async/errors.hpp"
#include "platform/ipc/client.hpp"
#include "platform/ipc/unix_socket.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/testing/drive_context.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::protocol {
namespace {

using namespace std::chrono_literals;
using platform::ipc::FrameKind;
using platform::ipc::RemoteError;
using Socket = asio::local::stream_protocol::socket;
using testing::bytes;
using testing::text;

// Equal to the request limit, so a request of MiB bytes is the largest accepted and MiB + 1 the
// smallest refused.
constexpr std::size_t MiB = 1024 * 1024;
// SetUp registers an executable for exactly these roles, so a new role has to be listed here
// before its service can be tested.
constexpr MacCoreClientRole allRoles[] = {MacCoreClientRole::ui, MacCoreClientRole::sshAgent,
                                          MacCoreClientRole::requester, MacCoreClientRole::notificationService};

// The outcome of a call, as text: the reply, or the failure's kind and code.
std::string outcome(const std::function<Bytes()>& call) {
    // A failure of a type not caught here leaves the function and fails the test, so an unexpected
    // kind cannot pass for a known outcome.
    try {
        Bytes reply = call();
        // Long replies are reduced to their size to keep failure messages readable: 1,048,576
        // bytes become "bytes:1048576", while a short one stays "reply:ui:ping".
        return reply.size() > 64 ? "bytes:" + std::to_string(reply.size()) : "reply:" + text(reply);
    } catch (const MacCoreIPCError& error) {
        return "ipc:" + std::to_string(error.rawValue());
    } catch (const schema::RealmEnrollmentFailureError& error) {
        return "enrollment:" + std::to_string(error.code());
    } catch (const RemoteError& error) {
        return "remote:" + error.error().domain + ":" + std::to_string(error.error().code);
    } catch (const platform::async::TaskCancelled&) {
        return "cancelled";
    } catch (const boost::system::system_error& error) {
        return "system:" + std::to_string(error.code().value());
    }
}

// Client and core share this process, and in all but the blocking test they also share one thread,
// so handler state needs no locks. The listener's handler captures the fixture, which must
// therefore outlive everything the listener runs.
class MacCoreIPCTest : public ::testing::Test {
protected:
    platform::testing::TempDirectory dir;
    // Declared ahead of the gate and the listener so that it is destroyed after them; a timer must
    // not outlive its io_context.
    asio::io_context context;
    platform::async::ContinuousClock clock;
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    // Counts the requests that reached the handler, which tells a refusal in the client from one
    // in the core.
    int handlerCalls = 0;
    // "hold" requests wait here until release() (or until they are cancelled).
    asio::steady_timer gate{context, asio::steady_timer::time_point::max()};
    // Tells apart the two ways a wait on the gate ends: release() sets it, while a cancelled
    // handler wakes up and finds it still false.
    bool released = false;
    // Handlers parked at the gate right now. Tests poll it to be sure a request is really running
    // before they cancel or release it.
    int holding = 0;
    int holdsCancelled = 0;
    // Held by pointer because it can only be built in SetUp, once the handler and the table of
    // admitted executables exist.
    std::unique_ptr<MacCoreListener> listener;

    void SetUp() override {
        std::map<std::string, std::vector<std::filesystem::path>, std::less<>> allowed;
        for (MacCoreClientRole role : allRoles) {
            // The client is this same process, so its own executable is what the peer check must
            // find for every role.
            allowed[std::string(MacCoreIdentity::serviceFor(role))] = {"/proc/self/exe"};
        }
        auto handler = [this](MacCoreClientRole role, Bytes request) { return handle(role, std::move(request)); };
        listener = std::make_unique<MacCoreListener>(
            context.get_executor(), std::move(handler),
            std::make_shared<platform::ipc::ExecutablePeerPolicy>(std::move(allowed)),
            platform::Logger("core", platform::kLogSubsystem, log));
        listener->resume(dir.path());
    }

    // Invalidating alone is not enough: the context has to run until the listener has stopped, or
    // its coroutines would still be pending when the members they use are destroyed.
    void TearDown() override {
        listener->invalidate();
        drive([this] { return listener->stopped(); });
    }

    // The request text selects the outcome: a failure to throw, a wait at the gate, a reply of a
    // given size, or the default, which puts the role in front of the text, so "ping" from ui
    // gives "ui:ping". Requests over 64 bytes are payload rather than commands and are answered
    // with their size.
    asio::awaitable<Bytes> handle(MacCoreClientRole role, Bytes request) {
        ++handlerCalls;
        if (request.size() > 64) {
            co_return bytes("size:" + std::to_string(request.size()));
        }
        const std::string command = text(request);
        if (command == "enroll") {
            throw schema::RealmEnrollmentFailureError(schema::RealmEnrollmentFailure::macRequiresSeparateToken);
        }
        if (command == "cancel") {
            throw platform::async::TaskCancelled();
        }
        if (command == "aborted") {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        if (command == "unauthorized") {
            throwMacCoreIPCError(MacCoreIPCErrorCode::unauthorized);
        }
        if (command == "other") {
            throw std::runtime_error("request bytes the log must not show");
        }
        if (command == "hold") {
            ++holding;
            boost::system::error_code ignored;
            // The gate's expiry is the largest time point, so a wait ends by cancellation in both
            // cases. Redirecting the error keeps that from throwing here, which lets the count
            // drop and the flag below decide what the ending meant. After a release the code falls
            // through to the default reply, "requester:hold" for a requester.
            co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            --holding;
            if (!released) {
                ++holdsCancelled;
                throw platform::async::TaskCancelled();
            }
        }
        if (command.starts_with("reply:")) {
            // Lets a tiny request ask for a huge reply: "reply:2097152" drops its first 6
            // characters and returns 2,097,152 bytes.
            co_return Bytes(std::stoul(command.substr(6)), 'r');
        }
        co_return bytes(std::string(rawValue(role)) + ":" + command);
    }

    // Runs the shared context on the calling thread until the awaitable made by the body ends.
    // Tasks spawned earlier advance during the same run, which is how client and listener meet.
    template <class F>
    auto drive(F body) -> platform::async::detail::BodyResult<F> {
        return platform::testing::driveUntilFinished(context, std::move(body));
    }

    // Makes one complete call and reduces it to text. The 5 s are real time here, so a call that
    // gets stuck shows up as "ipc:3" instead of hanging the test. An empty runtime path means the
    // fixture's own directory, where the listener was started.
    std::string call(MacCoreClientRole role, Bytes request, std::filesystem::path runtime = {}) {
        if (runtime.empty()) {
            runtime = dir.path();
        }
        return outcome([&] {
            return drive([&] { return MacCoreConnection::perform(request, 5s, role, runtime, clock); });
        });
    }

    // Wakes the waits pending at this moment and no later ones: a "hold" that arrives afterwards
    // parks again, so callers first wait for the expected number of holders.
    void release() {
        released = true;
        gate.cancel();
    }

    // Runs the loop until `condition` holds (at most a few seconds of polls).
    void runUntil(const std::function<bool()>& condition) {
        drive([&]() -> asio::awaitable<void> {
            asio::steady_timer tick(co_await asio::this_coro::executor);
            // Giving up after 5000 polls is silent, so callers assert the condition again
            // afterwards. The 1 ms wait between polls is what gives the other coroutines their
            // turn.
            for (int i = 0; i < 5000 && !condition(); ++i) {
                tick.expires_after(1ms);
                co_await tick.async_wait(asio::use_awaitable);
            }
        });
    }

    // Starts a call without waiting for it, so that the test can cancel it or overlap it with
    // another. The call owns its request and path but refers to the fixture's clock, so the task
    // must not outlive the fixture.
    platform::async::Task<Bytes> startCall(MacCoreClientRole role, std::string request,
                                           std::optional<platform::async::Clock::Duration> timeout) {
        return platform::async::spawn(context.get_executor(),
                                      MacCoreConnection::perform(bytes(request), timeout, role, dir.path(), clock));
    }

    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        for (const auto& line : log->lines()) {
            lines.push_back(line.category + ": " + line.message);
        }
        return lines;
    }
};

// The request holds no role, so the prefix in the reply proves that the listener took the role
// from the service the connection came in on.
TEST_F(MacCoreIPCTest, EachServiceHandsItsRoleToTheHandler) {
    for (MacCoreClientRole role : allRoles) {
        EXPECT_EQ(call(role, bytes("ping")), "reply:" + std::string(rawValue(role)) + ":ping");
    }
    // The handshake bytes themselves are an ordinary request once authenticated.
    EXPECT_EQ(call(MacCoreClientRole::ui, MacCoreIdentity::handshake()), "reply:ui:velthor-core-v1");
    // Successful calls leave no trace in the core's log.
    EXPECT_TRUE(logLines().empty());
}

// Probes each limit at its edge. A request of 1,048,577 bytes fails in the client itself with code
// 2, while a reply of that size to sshAgent is refused in the core and arrives as code 0. The
// requester alone may receive 2,097,152 bytes.
TEST_F(MacCoreIPCTest, SizeLimitsOfRequestsAndOfEachRolesReplies) {
    const struct {
        MacCoreClientRole role;
        Bytes request;
        std::string expected;
    } cases[] = {
        {MacCoreClientRole::ui, Bytes(MiB, 'q'), "reply:size:1048576"},
        {MacCoreClientRole::ui, Bytes(MiB + 1, 'q'), "ipc:2"},
        {MacCoreClientRole::ui, bytes("reply:1048576"), "bytes:1048576"},
        {MacCoreClientRole::requester, bytes("reply:2097152"), "bytes:2097152"},
        // Refused in the core as invalidRequest; the peer sees unavailable.
        {MacCoreClientRole::ui, bytes("reply:2097152"), "remote:me.qlx.velthor.core.ipc:0"},
        {MacCoreClientRole::sshAgent, bytes("reply:1048577"), "remote:me.qlx.velthor.core.ipc:0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.role, c.request), c.expected) << rawValue(c.role) << " " << c.request.size();
    }
    EXPECT_EQ(handlerCalls, 5);  // the over-long request never left the client
    // The log keeps the core's own reason, code 2, although both peers were told only code 0.
    EXPECT_EQ(logLines(), (std::vector<std::string>{"core: VelthorCoreRequest failed role=ui code=2",
                                                    "core: VelthorCoreRequest failed role=sshAgent code=2"}));
}

// The thrown enrollment case is the third, so it arrives as code 3 with its kind intact. A
// cancelled handler has no wire form of its own and arrives as code 0 in the general domain, and
// the log still holds just the enrollment line.
TEST_F(MacCoreIPCTest, FailuresCrossInTheirWireFormAndCancellationIsNotLogged) {
    EXPECT_EQ(call(MacCoreClientRole::ui, bytes("enroll")), "enrollment:3");
    EXPECT_EQ(call(MacCoreClientRole::ui, bytes("cancel")), "remote:me.qlx.velthor.core.ipc:0");
    EXPECT_EQ(logLines(), std::vector<std::string>{"core: VelthorCoreRequest failed role=ui code=3"});
}

// What the core's log says of a failed handler beside the cases above: a core
// error by its code, any other failure by its type alone, an operation Asio
// aborted (a cancellation) nothing.
TEST_F(MacCoreIPCTest, AFailedRequestIsLoggedByCodeOrTypeAndAnAbortedOperationNotAtAll) {
    const struct {
        const char* request;
        std::string outcome;
        std::vector<std::string> logged;
    } cases[] = {
        {"unauthorized", "remote:me.qlx.velthor.core.ipc:0", {"core: VelthorCoreRequest failed role=ui code=1"}},
        {"other", "remote:me.qlx.velthor.core.ipc:0",
         {"core: VelthorCoreRequest failed role=ui failure=std::runtime_error"}},
        {"aborted", "remote:me.qlx.velthor.core.ipc:0", {}},
    };
    for (const auto& c : cases) {
        // The log grows across the cases, so each one compares only the lines added after this
        // mark.
        const auto before = static_cast<std::ptrdiff_t>(logLines().size());
        EXPECT_EQ(call(MacCoreClientRole::ui, bytes(c.request)), c.outcome) << c.request;
        const auto lines = logLines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), c.logged) << c.request;
    }
}

// The caller goes away while the core works on its request, with and without a
// timeout: it ends with TaskCancelled, and the core cancels the handler.
TEST_F(MacCoreIPCTest, ACallerCancelledWhileItsRequestRunsGetsTaskCancelled) {
    // With no timeout only connecting and the handshake are limited; with one the whole call is.
    // Cancellation has to work under both arrangements, and neither limit is reached here.
    const std::optional<platform::async::Clock::Duration> timeouts[] = {std::nullopt, 905s};
    for (const auto& timeout : timeouts) {
        const int cancelledBefore = holdsCancelled;
        auto client = startCall(MacCoreClientRole::requester, "hold", timeout);
        // Cancelling before the handler is parked would test the handshake phase instead of a
        // running request.
        runUntil([&] { return holding == 1; });
        ASSERT_EQ(holding, 1);
        client.cancel();
        // Both ends are awaited because the core learns of the cancellation separately, from the
        // end of the stream, and may notice it later than the client finishes.
        runUntil([&] { return client.isFinished() && holdsCancelled == cancelledBefore + 1; });
        ASSERT_TRUE(client.isFinished());
        EXPECT_EQ(outcome([&] { return client.takeResult(); }), "cancelled") << timeout.has_value();
        EXPECT_EQ(holdsCancelled, cancelledBefore + 1) << timeout.has_value();
    }
    EXPECT_TRUE(logLines().empty());
}

// Two copies of one program on one service at the same time: each connection
// has its own handshake and its own request running, and each gets its reply.
TEST_F(MacCoreIPCTest, TwoConcurrentConnectionsOnOneServiceAreServedIndependently) {
    auto first = startCall(MacCoreClientRole::requester, "hold", 5s);
    auto second = startCall(MacCoreClientRole::requester, "hold", 5s);
    runUntil([&] { return holding == 2; });
    // Two handlers parked together show that the second request was not queued behind the first.
    ASSERT_EQ(holding, 2);
    // Both handlers wait on the same timer, so one release lets both replies go out.
    release();
    runUntil([&] { return first.isFinished() && second.isFinished(); });
    EXPECT_EQ(outcome([&] { return first.takeResult(); }), "reply:requester:hold");
    EXPECT_EQ(outcome([&] { return second.takeResult(); }), "reply:requester:hold");
    EXPECT_EQ(handlerCalls, 2);
}

// Covers a directory that exists but holds no socket and a directory that does not exist; both
// must read as unavailable, code 0, and not as a raw system error.
TEST_F(MacCoreIPCTest, NoCoreIsUnavailable) {
    platform::testing::TempDirectory empty;
    EXPECT_EQ(call(MacCoreClientRole::ui, bytes("ping"), empty.path()), "ipc:0");
    EXPECT_EQ(call(MacCoreClientRole::ui, bytes("ping"), empty.path() / "missing"), "ipc:0");
}

TEST_F(MacCoreIPCTest, BlockingWrapperRunsTheCallOnItsOwnLoop) {
    // The core runs on another thread here, as it would in another process.
    std::thread core([this] {
        // The guard keeps the loop alive while it has nothing to do, and the 5 s bound on the run
        // ends the thread even if nobody stops the context.
        auto guard = asio::make_work_guard(context);
        context.run_for(5s);
    });
    EXPECT_EQ(outcome([&] {
                  return MacCoreConnection::performBlocking(bytes("ping"), 5s, MacCoreClientRole::requester,
                                                            dir.path());
              }),
              "reply:requester:ping");
    // The context has to be stopped and the thread joined before this thread touches it again. A
    // stopped context returns from a run at once, so without the restart TearDown could not drive
    // the listener to its end.
    context.stop();
    core.join();
    context.restart();
}

// A stand-in core that answers the handshake as a test says.
class FakeCoreTest : public ::testing::Test {
protected:
    platform::testing::TempDirectory dir;
    asio::io_context context;
    // Time moves only through advance(), so a 60 s limit can pass without a real wait.
    platform::async::ManualClock clock;
    // Bound under the ui service's name, so the tests on this fixture have to call as ui.
    // release() gives up the descriptor because the acceptor takes over closing it.
    asio::local::stream_protocol::acceptor acceptor{
        context, asio::local::stream_protocol(),
        platform::ipc::bindServiceSocket(dir.path(), MacCoreIdentity::serviceIdentifier).release()};

    template <class F>
    auto drive(F body) -> platform::async::detail::BodyResult<F> {
        return platform::testing::driveUntilFinished(context, std::move(body));
    }

    // Reads the fixed-size header first, because only it tells how many payload bytes follow. When
    // the client closes the connection, the read throws a system_error, which the tests use to
    // notice that it has gone.
    static asio::awaitable<std::pair<platform::ipc::FrameHeader, Bytes>> readFrame(Socket& socket) {
        std::array<std::uint8_t, platform::ipc::frameHeaderBytes> header{};
        co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
        auto parsed = platform::ipc::parseFrameHeader(header);
        Bytes payload(parsed.length);
        co_await asio::async_read(socket, asio::buffer(payload), asio::use_awaitable);
        co_return std::make_pair(parsed, std::move(payload));
    }

    // Waits until the client sleeps on its deadline.
    asio::awaitable<void> untilSleeping() {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        // Tests wait here before advancing the clock, so that the client's deadline is already
        // registered when time jumps. The polling timer runs on real time because the manual clock
        // stands still.
        while (clock.sleeperCount() == 0) {
            tick.expires_after(1ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
    }
};

// An echo must match in length and in content: one case is the handshake with a byte added,
// another has the right length but a different last byte. Enrollment code 2 becomes the enrollment
// failure, while code 4 lies outside 1 to 3 and stays a remote error with its domain and code.
TEST_F(FakeCoreTest, EchoMustBeTheHandshakeAndEnrollmentErrorsKeepTheirKind) {
    const struct {
        const char* name;
        FrameKind kind;
        Bytes payload;
        std::string expected;
    } cases[] = {
        {"extra byte", FrameKind::replyData, bytes("velthor-core-v1x"), "ipc:1"},
        {"last byte differs", FrameKind::replyData, bytes("velthor-core-v2"), "ipc:1"},
        {"enrollment code 2", FrameKind::replyError,
         platform::ipc::encodeErrorPayload({"me.qlx.velthor.core.enrollment", 2}), "enrollment:2"},
        {"enrollment code 4", FrameKind::replyError,
         platform::ipc::encodeErrorPayload({"me.qlx.velthor.core.enrollment", 4}),
         "remote:me.qlx.velthor.core.enrollment:4"},
    };
    for (const auto& c : cases) {
        auto core = [&]() -> asio::awaitable<void> {
            Socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            auto [header, payload] = co_await readFrame(socket);
            // The answer repeats the id of the client's frame, so it counts as the reply to the
            // handshake and only the kind and payload vary.
            Bytes frame = platform::ipc::encodeFrame(header.id, c.kind, c.payload);
            co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
            co_await readFrame(socket);  // until the client goes
        };
        auto coreTask = platform::async::spawn(context.get_executor(), std::move(core));
        EXPECT_EQ(outcome([&] {
                      return drive([&] {
                          return MacCoreConnection::perform(bytes("ping"), 5s, MacCoreClientRole::ui, dir.path(),
                                                            clock);
                      });
                  }),
                  c.expected)
            << c.name;
        // The scripted core refers to the current case and to the acceptor, so it must end before
        // the loop moves on.
        drive([&] { return coreTask.finished(); });
    }
}

// The core accepts and reads the handshake but stays silent. Its socket stays open until the
// client has finished, so the call can end only through its deadline and not through a lost
// connection, which would give code 0.
TEST_F(FakeCoreTest, WithoutTimeoutOnlyTheHandshakeHasSixtySeconds) {
    auto client = platform::async::spawn(
        context.get_executor(),
        MacCoreConnection::perform(bytes("ping"), std::nullopt, MacCoreClientRole::ui, dir.path(), clock));
    drive([&]() -> asio::awaitable<void> {
        Socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        co_await readFrame(socket);  // the handshake, never answered
        co_await untilSleeping();
        // These 59 s and the 1 s below add up to the 60 s allowed for connecting and the
        // handshake; the call then ends with code 3.
        clock.advance(59s);
        EXPECT_FALSE(client.isFinished());
        clock.advance(1s);
        co_await client.finished();
    });
    EXPECT_EQ(outcome([&] { return client.takeResult(); }), "ipc:3");
}

// Here the handshake succeeds and the request is left unanswered, so the 5 s must still be running
// after the echo was accepted.
TEST_F(FakeCoreTest, ATimeoutCoversTheRequestToo) {
    auto client = platform::async::spawn(
        context.get_executor(),
        MacCoreConnection::perform(bytes("ping"), 5s, MacCoreClientRole::ui, dir.path(), clock));
    bool clientClosed = false;
    drive([&]() -> asio::awaitable<void> {
        Socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto [header, payload] = co_await readFrame(socket);
        // Sends the handshake back unchanged under its own id, which is what lets the client go on
        // to its request.
        Bytes echo = platform::ipc::encodeFrame(header.id, FrameKind::replyData, payload);
        co_await asio::async_write(socket, asio::buffer(echo), asio::use_awaitable);
        co_await readFrame(socket);  // the request, never answered
        co_await untilSleeping();
        clock.advance(5s);
        co_await client.finished();
        try {
            // The client has finished by now, so this read can only meet the end of the stream;
            // the error is the proof that the connection was closed on a timeout too.
            co_await readFrame(socket);
        } catch (const boost::system::system_error&) {
            clientClosed = true;
        }
    });
    EXPECT_EQ(outcome([&] { return client.takeResult(); }), "ipc:3");
    EXPECT_TRUE(clientClosed);
}

TEST_F(FakeCoreTest, AlreadyCancelledCallerOpensNothing) {
    auto client = platform::async::spawn(
        context.get_executor(),
        MacCoreConnection::perform(bytes("ping"), 5s, MacCoreClientRole::ui, dir.path(), clock));
    // The context has not run since the spawn, so the cancellation is in place before the call can
    // connect.
    client.cancel();
    drive([&] { return client.finished(); });
    EXPECT_EQ(outcome([&] { return client.takeResult(); }), "cancelled");
    boost::system::error_code error;
    // A connection that was opened and closed again would still sit in the accept queue, so
    // would_block shows that none was made. In blocking mode the accept would wait forever.
    acceptor.non_blocking(true);
    acceptor.accept(error);
    EXPECT_EQ(error, asio::error::would_block);
}

}  // namespace
}  // namespace velthor::protocol

namespace velthor::protocol {
namespace {

// The bundle holds one executable, so ui and events are admitted and the other roles are refused.
// A service name that belongs to no role is refused as well.
TEST(BundlePeerPolicy, EachServiceAdmitsOnlyItsRolesExecutableAndEventsAreCheckedAsUi) {
    platform::testing::TempDirectory root;
    std::filesystem::create_directories(root.path() / "bin");
    // The app's executable is this test program; the requester's is missing.
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), root.path() / "bin" / "Velthor");
    auto policy = bundlePeerPolicy(platform::Bundle(root.path()));
    int pair[2];
    // Both ends belong to this process, so whichever one is handed to the policy, the peer it
    // finds is the test program.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The wrappers own the descriptors and close them on every way out of the test.
    platform::FileDescriptor a(pair[0]), b(pair[1]);
    EXPECT_TRUE(policy->allows(MacCoreIdentity::serviceIdentifier, a.get()));
    EXPECT_TRUE(policy->allows(MacCoreIdentity::eventsServiceIdentifier, a.get()));
    EXPECT_FALSE(policy->allows(MacCoreIdentity::requesterServiceIdentifier, a.get()));
    EXPECT_FALSE(policy->allows(MacCoreIdentity::sshServiceIdentifier, a.get()));
    EXPECT_FALSE(policy->allows("me.qlx.velthor.core.other", a.get()));
}

// Only a demo bundle's setting naming a program inside the bundle adds it to
// the ui role (and the events); the other roles never change.
TEST(BundlePeerPolicy, ADemoBundleAdmitsItsNamedApproverForTheUiRoleOnly) {
    // The bundle sits one level below the temporary directory, which leaves room beside it for a
    // real file that is outside the bundle but reachable by a relative path.
    platform::testing::TempDirectory base;
    const std::filesystem::path root = base.path() / "bundle";
    std::filesystem::create_directories(root / "share" / "velthor");
    std::filesystem::create_directories(root / "libexec" / "velthor");
    std::filesystem::create_directories(base.path() / "outside");
    // The test program stands for the approver, inside and outside the bundle;
    // the bundle's own bin/Velthor is missing.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::filesystem::create_symlink(self, root / "libexec" / "velthor" / "velthor-approver");
    std::filesystem::create_symlink(self, base.path() / "outside" / "velthor-approver");
    // What counts is where the path ends up, not how it is written.
    // "libexec/velthor/../velthor/velthor-approver" stays inside and is admitted;
    // "libexec/../../outside/velthor-approver" climbs from libexec past the bundle's root and is
    // refused, although the file exists. A value of the wrong type or a file that is not JSON
    // admits nobody.
    const struct {
        std::optional<std::string> info;
        bool admitted;
    } cases[] = {
        {std::nullopt, false},
        {R"({})", false},
        {R"({"VelthorDemoApprover": "libexec/velthor/velthor-approver"})", true},
        {R"({"VelthorDemoApprover": "libexec/velthor/../velthor/velthor-approver"})", true},
        {R"({"VelthorDemoApprover": "../outside/velthor-approver"})", false},
        {R"({"VelthorDemoApprover": "libexec/../../outside/velthor-approver"})", false},
        {R"({"VelthorDemoApprover": ")" + (base.path() / "outside" / "velthor-approver").string() + R"("})", false},
        {R"({"VelthorDemoApprover": 7})", false},
        {"not json", false},
    };
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    platform::FileDescriptor a(pair[0]), b(pair[1]);
    for (const auto& c : cases) {
        // Clears the previous case's setting, so the case without a file really has none; removing
        // a file that does not exist is no error.
        std::filesystem::remove(root / "share" / "velthor" / "Info.json");
        if (c.info) {
            std::ofstream(root / "share" / "velthor" / "Info.json") << *c.info;
        }
        // Bundle and policy are built anew each time so that no earlier setting can carry over.
        // The stream above was a temporary, so the file is already closed and complete.
        const auto policy = bundlePeerPolicy(platform::Bundle(root));
        const std::string label = c.info.value_or("(no Info.json)");
        EXPECT_EQ(policy->allows(MacCoreIdentity::serviceIdentifier, a.get()), c.admitted) << label;
        EXPECT_EQ(policy->allows(MacCoreIdentity::eventsServiceIdentifier, a.get()), c.admitted) << label;
        EXPECT_FALSE(policy->allows(MacCoreIdentity::requesterServiceIdentifier, a.get())) << label;
        EXPECT_FALSE(policy->allows(MacCoreIdentity::sshServiceIdentifier, a.get())) << label;
        EXPECT_FALSE(policy->allows(MacCoreIdentity::notificationServiceIdentifier, a.get())) << label;
    }
}

}  // namespace
}  // namespace velthor::protocol
