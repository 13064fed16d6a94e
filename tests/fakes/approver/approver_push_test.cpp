// The stand-in's inbox registration on a TestLoop: it returns only once the
// core reports the push registration "registered" (a request published before
// that is pushed to no one), following the core's events; its time limit and a
// core that goes away.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "fakes/approver/approver_push.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/stream.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/failure.hpp"
#include "platform/ipc/client.hpp"
#include "base/base64.hpp"
#include "schema/json_codec.hpp"
#include "schema/failures.hpp"

namespace velthor::testing::approver {
namespace {
namespace approver_push_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::async::AsyncStream;
using platform::async::StreamWriter;
using platform::async::TestLoop;

// Hands out the event names of a stream whose writer the test holds in ScriptedCore::events, so
// the test decides when an event arrives and when the connection ends.
class ScriptedEvents final : public app::process::CoreEventConnection {
public:
    explicit ScriptedEvents(AsyncStream<std::string> names) : names_(std::move(names)) {}
    asio::awaitable<std::optional<std::string>> next() override { co_return co_await names_.next(); }

private:
    AsyncStream<std::string> names_;
};

// A core whose push status the test sets; it records the operations it is
// asked for and the events subscription, in order.
struct ScriptedCore {
    // Read afresh at each pushStatus call, so a change made between two runs of the loop shows in
    // the next answer.
    std::string status = "syncing";
    std::vector<std::string> calls{};
    // Empty until the coroutine that connect() hands out has run; a test has to run the loop
    // before it yields or finishes here.
    std::optional<StreamWriter<std::string>> events{};
    // What receive and receiveByID answer: the failure when set, else the receipt.
    protocol::MacRealmRequestReceipt receipt = protocol::request_receipt::Unavailable{};
    std::exception_ptr receiveFailure{};

    app::clients::RealmAppIO io(TestLoop& loop) {
        app::clients::RealmAppIO io;
        // The loop owns its clock, so the shared pointer gets a deleter that does nothing. The io
        // must therefore not outlive the loop.
        io.clock = std::shared_ptr<platform::async::Clock>(&loop.clock(), [](platform::async::Clock*) {});
        io.ensureCoreStarted = []() -> asio::awaitable<void> { co_return; };
        // Captures this, so the core must stay in place for as long as the io is used.
        io.perform = [this](base::Bytes request, std::optional<platform::async::Clock::Duration>,
                            protocol::MacCoreClientRole) -> asio::awaitable<base::Bytes> {
            // The operation is an object keyed by its name, as in {"operation":{"receive":{...}}},
            // so its first key tells which one is asked for.
            const auto operation = nlohmann::json::parse(request.begin(), request.end())["operation"];
            const std::string name = operation.begin().key();
            // Recorded before a failure can be thrown, so a call that fails still counts in calls.
            calls.push_back(name);
            if (name == "receive" || name == "receiveByID") {
                if (receiveFailure) std::rethrow_exception(receiveFailure);
                co_return schema::encodeJsonData(receipt);
            }
            // The status goes out as a JSON string, quotes included: syncing becomes "syncing".
            // Any other operation that gets here, such as registerPush, is answered with no bytes.
            const std::string reply = name == "pushStatus" ? "\"" + status + "\"" : "";
            co_return base::Bytes(reply.begin(), reply.end());
        };
        return io;
    }
    app::process::CoreEventsConnect connect() {
        return [this]() -> asio::awaitable<std::unique_ptr<app::process::CoreEventConnection>> {
            // Noted when the coroutine runs, not when connect() is called, so its place in calls
            // is the real order of the subscription against the requests.
            calls.push_back("subscribe");
            // Unbounded, so that an event yielded while nobody is waiting in next() is kept for
            // the next read.
            auto [names, writer] = platform::async::makeStream<std::string>(platform::async::StreamBuffering::unbounded());
            events.emplace(std::move(writer));
            co_return std::make_unique<ScriptedEvents>(std::move(names));
        };
    }
};

// Turns the state of the task into one word to compare. Only the two expected failures are caught;
// another exception leaves the function and fails the test.
std::string outcome(platform::async::Task<void>& task) {
    if (!task.isFinished()) return "waiting";
    try {
        task.takeResult();
        return "registered";
    } catch (const platform::async::DeadlineExceeded&) {
        return "deadline";
    } catch (const schema::RealmRequestError&) {
        return "core gone";
    }
}

using Calls = std::vector<std::string>;
// The scripted core looks only at the operation's name, so no expectation here depends on these
// bytes.
const base::Bytes token(32, 7);

TEST(ApproverPushTest, AnnouncesTheInboxOnlyOnceTheCoreReportsItRegistered) {
    TestLoop loop;
    ScriptedCore core;
    auto task = platform::async::spawn(loop.executor(),
                                       registerInbox(core.io(loop), token, core.connect(), loop.clock(), 60s));
    // Runs until only an event or the clock could move the task on, which makes the calls so far
    // exact.
    loop.runUntilIdle();
    // Subscribed before the token goes out; the upload still runs.
    EXPECT_EQ(core.calls, (Calls{"subscribe", "registerPush", "pushStatus"}));
    EXPECT_EQ(outcome(task), "waiting");

    // An event with the status unchanged (or another event): read again, still waiting.
    core.events->yield("me.qlx.velthor.realm.coreStateChanged.v3");
    loop.runUntilIdle();
    EXPECT_EQ(outcome(task), "waiting");
    // Three calls from the start plus one pushStatus: each event costs a single new read, and
    // neither the token nor the subscription is sent again.
    EXPECT_EQ(core.calls.size(), 4u);

    // Changing the status wakes nobody. The event below causes the read that finds it, so the
    // status has to be set before the loop runs.
    core.status = "registered";
    core.events->yield("me.qlx.velthor.realm.pushStatusChanged.v3");
    loop.runUntilIdle();
    EXPECT_EQ(outcome(task), "registered");
    EXPECT_EQ(core.calls.back(), "pushStatus");
}

TEST(ApproverPushTest, AStatusAlreadyRegisteredReturnsAtOnce) {
    TestLoop loop;
    ScriptedCore core{.status = "registered"};
    auto task = platform::async::spawn(loop.executor(),
                                       registerInbox(core.io(loop), token, core.connect(), loop.clock(), 60s));
    loop.runUntilIdle();
    EXPECT_EQ(outcome(task), "registered");
    // No event was yielded, so the first status read alone was enough to return.
    EXPECT_EQ(core.calls, (Calls{"subscribe", "registerPush", "pushStatus"}));
}

TEST(ApproverPushTest, FailsWhenTheLimitPassesOrTheCoreGoesAway) {
    // "failed" is no early end either: any status but "registered" is waited out until the limit.
    // Each status gets its own loop, so the clock starts afresh.
    for (const std::string status : {"syncing", "failed", "waiting"}) {
        TestLoop loop;
        ScriptedCore core{.status = status};
        auto task = platform::async::spawn(loop.executor(),
                                           registerInbox(core.io(loop), token, core.connect(), loop.clock(), 60s));
        loop.runUntilIdle();
        // 59 s leaves the task one second short of its 60 s limit; the further second reaches it
        // exactly, and that already counts as passed.
        loop.advance(59s);
        EXPECT_EQ(outcome(task), "waiting") << status;
        loop.advance(1s);
        EXPECT_EQ(outcome(task), "deadline") << status;
    }
    TestLoop loop;
    ScriptedCore core;
    auto task = platform::async::spawn(loop.executor(),
                                       registerInbox(core.io(loop), token, core.connect(), loop.clock(), 60s));
    loop.runUntilIdle();
    // Ends the event stream while the status is still "syncing" and no time has passed, so the
    // result can't be the deadline.
    core.events->finish();
    loop.runUntilIdle();
    EXPECT_EQ(outcome(task), "core gone");
}

TEST(ApproverPushTest, APushIsSummedUpInOneShortLineWithoutItsPacket) {
    const std::string packet(1500, 'P');
    struct Case {
        std::string push;
        std::string line;
    };
    // The size is that of the whole push, not of the packet: 1500 characters of packet and 76 of
    // JSON around them give 1576, and with the packet as the only field 1500 + 20 give 1520. An
    // empty realm_request counts as no packet, and a line break in the id becomes a space so that
    // the summary stays on one line.
    const std::vector<Case> cases = {
        {nlohmann::json{{"aps", {{"alert", "Velthor"}}}, {"realm_request", packet}, {"realm_request_id", "abc-_123"}}
             .dump(),
         "push for request abc-_123 with its packet (1576 bytes)"},
        {nlohmann::json{{"realm_request", ""}, {"realm_request_id", "abc"}}.dump(),
         "push for request abc without its packet"},
        {nlohmann::json{{"realm_request_id", "line\nbreak"}}.dump(), "push for request line break without its packet"},
        {nlohmann::json{{"realm_request", packet}}.dump(), "push for request (none) with its packet (1520 bytes)"},
        {"[1,2]", "a push that is no JSON object (5 bytes)"},
        {"{not json", "a push that is no JSON object (9 bytes)"},
    };
    for (const Case& c : cases) {
        // The push is cut to 80 characters, or a failed case would print the long packet.
        EXPECT_EQ(pushSummary(c.push), c.line) << c.push.substr(0, 80);
    }
}

TEST(ApproverPushTest, APushTheCoreDoesNotTakeIsReportedInOneLineThatSaysWhy) {
    const std::string id = base::encodeBase64URL(base::Bytes(32, 9));
    const std::string push = nlohmann::json{{"realm_request", "AAEC"}, {"realm_request_id", id}}.dump();
    const std::string idOnly = nlohmann::json{{"realm_request_id", id}}.dump();
    // Builds the expected line from the summary that pushSummary gives, so the cases differ only
    // in the reason.
    const auto line = [](const std::string& summary, const std::string& why) {
        return "velthor-approver: the core did not take the request of the " + summary + ": " + why + "\n";
    };
    // A null failure lets the core answer with its default receipt; errors is the whole text
    // expected on the error stream, empty when the push was taken.
    struct Case {
        std::string push;
        std::exception_ptr failure;
        std::string operation;
        std::optional<std::string> receipt;
        std::string errors;
    };
    // A push that carries its packet goes to receive, one with the id alone to receiveByID. The
    // error domain "a\nb" must come out as "a b", since the report is one line.
    const std::vector<Case> cases = {
        {push, nullptr, "receive", "unavailable", ""},
        // The core's error reply: it could not store the request (a full disk, a read-only store).
        {push, std::make_exception_ptr(platform::ipc::RemoteError(platform::ipc::WireError{"MacCoreIPCError", 0})),
         "receive", std::nullopt,
         line(pushSummary(push), "the core answered with the error MacCoreIPCError code 0")},
        {idOnly, std::make_exception_ptr(platform::ipc::RemoteError(platform::ipc::WireError{"a\nb", 7})),
         "receiveByID", std::nullopt, line(pushSummary(idOnly), "the core answered with the error a b code 7")},
        // No answer in time: the call's own failure by its case.
        {push, std::make_exception_ptr(protocol::MacCoreIPCError(protocol::MacCoreIPCErrorCode::deadline)), "receive",
         std::nullopt, line(pushSummary(push), "MacCoreIPCError.deadline")},
    };
    for (const Case& c : cases) {
        TestLoop loop;
        ScriptedCore core{.receiveFailure = c.failure};
        std::ostringstream errors;
        const app::clients::RealmAppIO io = core.io(loop);  // takePush holds it by reference
        auto task = platform::async::spawn(loop.executor(), takePush(io, c.push, errors));
        // A failed call comes back as an empty optional, not as an exception, so a caller can go
        // on to the next push.
        EXPECT_EQ(loop.finish(task), c.receipt) << c.errors;
        EXPECT_EQ(errors.str(), c.errors);
        // Exactly one call: a failed receive is neither repeated nor followed by receiveByID.
        EXPECT_EQ(core.calls, (Calls{c.operation}));
    }
}

}  // namespace approver_push_test
}  // namespace
}  // namespace velthor::testing::approver
