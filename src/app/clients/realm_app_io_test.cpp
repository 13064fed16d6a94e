// RealmAppIO against a stand-in core on the real IPC sockets: the paged
// snapshot load and the requests of a push.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/clients/realm_app_stand_in_core.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/logger.hpp"
#include "schema/json_codec.hpp"

namespace velthor::app::clients {
namespace asio = boost::asio;

namespace {
namespace realm_app_io_test {

namespace op = protocol::realm_operation;
using realm_app_testing::StandInCore;
using realm_app_testing::textBytes;

// Drives RealmAppIO's coroutines to their end and checks both the result and the requests that
// went out for it. Most cases set a StandInCore's answer, or replace perform on the io it hands
// out, then run one call through core.drive and read core.received or core.operations(). The
// timing case instead builds a RealmAppIO by hand on a TestLoop, so that minutes pass without
// waiting. The snapshot made here supplies the JSON which the pages carry and which the loaded
// result must encode to again.
schema::RealmSnapshot sampleSnapshot() {
    schema::RealmSnapshot s;
    s.enabled = true;
    s.realm = "realm-one";
    s.canApprove = true;
    s.hasApproverToken = true;
    return s;
}

// The first request must be the plain snapshot operation, and each later one must carry the
// snapshot ID from the cursor it was given. Joining the payloads in the order they arrive must
// give back the original document.
TEST(RealmAppClientTest, SnapshotPagesAreRequestedInTurnAndJoined) {
    const std::string json = schema::encodeJsonText(sampleSnapshot());
    struct Row {
        const char* name;
        std::vector<std::size_t> lengths;  // payload length of each page
    };
    // The division rounds down, so the last page takes the remainder: 100 bytes split into 33, 33
    // and 34. In the last row the same text is split into 33, 0 and 67, so an empty payload must
    // not be taken for the end of the load.
    const std::size_t third = json.size() / 3;
    const Row rows[] = {
        {"one page", {json.size()}},
        {"three pages", {third, third, json.size() - 2 * third}},
        {"an empty page with a next cursor", {third, 0, json.size() - third}},
    };
    for (const auto& row : rows) {
        StandInCore core;
        // Both counters belong to one row and are captured by reference, so they start again from
        // zero with each new core.
        std::size_t served = 0;
        std::size_t offset = 0;
        const auto id = *schema::Uuid::fromText("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
        core.answer = [&](const protocol::MacRealmRequest&) {
            protocol::MacRealmSnapshotPage page;
            // The increment happens here, so from this point served is the number of pages handed
            // out, including this one.
            const std::size_t length = row.lengths[served++];
            page.payload = textBytes(std::string_view(json).substr(offset, length));
            // Moved on before the cursor is built, so that the cursor names the start of the
            // following page: 33 after the first of three pages of a 100-byte text, then 66.
            offset += length;
            // With three lengths, served is 1, 2 and 3 on the successive calls: the first two
            // pages get a cursor, and the third has none, which ends the load.
            if (served < row.lengths.size()) {
                page.next = protocol::MacRealmSnapshotCursor{id, static_cast<std::int64_t>(offset)};
            }
            return schema::encodeJsonData(page);
        };
        const auto io = core.io();
        const auto snapshot = core.drive([&] { return io.loadRealmSnapshot(); });
        // The snapshots are compared as encoded text, the same form the pages were cut from.
        EXPECT_EQ(schema::encodeJsonText(snapshot), json) << row.name;
        // An ASSERT, because the checks below read the front and index into the requests.
        ASSERT_EQ(core.received.size(), row.lengths.size()) << row.name;
        EXPECT_EQ(core.operations().front(), "snapshot");
        // Starts at 1 because the first request has no cursor to carry. std::get throws if a later
        // request is any other operation, which fails the test too.
        for (std::size_t i = 1; i < core.received.size(); ++i) {
            const auto& page = std::get<op::SnapshotPage>(core.received[i].operation);
            EXPECT_EQ(page.cursor.snapshotID, id);
        }
    }
}

// A core that keeps answering empty pages with a next cursor (in memory: the
// cap is about counting, not the socket).
TEST(RealmAppClientTest, APageLoopEndsAtThePageCap) {
    StandInCore core;
    const auto id = *schema::Uuid::fromText("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    std::size_t requests = 0;
    auto io = core.io();
    // Replaces the transport, so core.answer is not involved and the count covers exactly what the
    // loader sends.
    io.perform = [&](Bytes, std::optional<platform::async::Clock::Duration>,
                     protocol::MacCoreClientRole) -> asio::awaitable<Bytes> {
        ++requests;
        protocol::MacRealmSnapshotPage page;
        // The cursor is the same each time and the payload stays empty, so nothing in the replies
        // can bring the load to an end.
        page.next = protocol::MacRealmSnapshotCursor{id, 0};
        co_return schema::encodeJsonData(page);
    };
    EXPECT_THROW(core.drive([&] { return io.loadRealmSnapshot(); }), RealmSnapshotLoadError);
    // The first request counts towards the cap as well: the cap is the total number of pages asked
    // for, not the number of follow-ups.
    EXPECT_EQ(requests, RealmAppIO::maximumLoadPages);
}

// A load that finds the core not running tells the core start, so that the
// next load starts it again; other failures do not.
TEST(RealmAppClientTest, ALoadThatFindsNoCoreReportsItUnreachable) {
    int reported = 0;
    // The hook is installed outside any RealmAppIO and holds a reference to a local of this test,
    // so it has to be replaced before the test returns.
    installCoreUnreachable([&reported]() -> asio::awaitable<void> {
        ++reported;
        co_return;
    });
    struct Row {
        protocol::MacCoreIPCErrorCode code;
        int reports;
    };
    const Row rows[] = {
        {protocol::MacCoreIPCErrorCode::unavailable, 1},
        {protocol::MacCoreIPCErrorCode::unauthorized, 0},
        {protocol::MacCoreIPCErrorCode::deadline, 0},
    };
    for (const Row& row : rows) {
        // The hook adds to one counter across the rows, so without this reset the 1 from the
        // unavailable row would show up in the next.
        reported = 0;
        StandInCore core;
        auto io = core.io();
        io.perform = [code = row.code](Bytes, std::optional<platform::async::Clock::Duration>,
                                       protocol::MacCoreClientRole) -> asio::awaitable<Bytes> {
            // The co_return after the throw is never reached, but it makes the lambda a coroutine,
            // so the error is raised when the call is awaited, as a transport failure would be.
            protocol::throwMacCoreIPCError(code);
            co_return Bytes{};
        };
        // Caught by hand instead of with EXPECT_THROW because the error's code has to be compared
        // as well.
        try {
            core.drive([&] { return io.loadRealmSnapshot(); });
            ADD_FAILURE() << "the load succeeded";
        } catch (const protocol::MacCoreIPCError& error) {
            EXPECT_EQ(error.code(), row.code) << "the load fails with the transport's error";
        }
        // Read as soon as the failed load returns, so the report must be finished by then and not
        // left running behind it.
        EXPECT_EQ(reported, row.reports) << static_cast<int>(row.code);
    }
    // An empty function takes the place of the hook whose captured counter is about to go out of
    // scope.
    installCoreUnreachable({});
}

// Times in virtual time: the start and each page take their given time; a page
// fails as the live transport does when it outlasts the timeout it was sent with.
TEST(RealmAppClientTest, TheStartAndEveryPageHaveTheirOwnTime) {
    using namespace std::chrono_literals;
    using Duration = platform::async::Clock::Duration;
    struct Row {
        const char* name;
        Duration start;
        std::vector<Duration> pages;
        bool loads;  // else MacCoreIPCError(deadline)
    };
    // The rows that load take 65, 75 and 236 seconds in total, so no single 60 s limit can cover
    // the whole load. The failing rows each have one step of 61 s: the start in one, the second
    // page in the other.
    const Row rows[] = {
        {"a 55 s start and a 10 s page", 55s, {10s}, true},
        {"three 25 s pages", 0s, {25s, 25s, 25s}, true},
        {"a 59 s start and three 59 s pages", 59s, {59s, 59s, 59s}, true},
        {"a start past 60 s", 61s, {1s}, false},
        {"a page past 60 s", 0s, {1s, 61s}, false},
    };
    const std::string json = schema::encodeJsonText(sampleSnapshot());
    const auto id = *schema::Uuid::fromText("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    for (const auto& row : rows) {
        platform::async::TestLoop loop;
        // Built with the aliasing constructor from an empty owner: it points at the loop's clock
        // but owns nothing. The loop is declared first and so outlives both this pointer and the
        // io.
        const std::shared_ptr<platform::async::Clock> clock(std::shared_ptr<void>(), &loop.clock());
        std::size_t served = 0;
        std::vector<std::optional<Duration>> timeouts;
        RealmAppIO io{
            .perform = [&](Bytes, std::optional<Duration> timeout, protocol::MacCoreClientRole) -> asio::awaitable<Bytes> {
                // Noted before the wait, so a page that runs out of time has its timeout checked
                // as well.
                timeouts.push_back(timeout);
                const Duration took = row.pages[served++];
                // Sleeps for the shorter of the two times: a 61 s page sent with a 60 s timeout
                // gives up at 60 s. The comparison below is strict, so a page taking exactly its
                // timeout still succeeds.
                co_await clock->sleepFor(timeout ? std::min(took, *timeout) : took);
                if (timeout && took > *timeout) {
                    protocol::throwMacCoreIPCError(protocol::MacCoreIPCErrorCode::deadline);
                }
                protocol::MacRealmSnapshotPage page;
                // Here the pages before the last are empty and the last holds the whole document.
                // The cursor's number is just the count of pages served, since this test is about
                // time and not about joining.
                if (served < row.pages.size()) {
                    page.next = protocol::MacRealmSnapshotCursor{id, static_cast<std::int64_t>(served)};
                } else {
                    page.payload = textBytes(json);
                }
                co_return schema::encodeJsonData(page);
            },
            .ensureCoreStarted = [&]() -> asio::awaitable<void> { co_await clock->sleepFor(row.start); },
            .clock = clock,
        };
        // The task makes its progress inside loop.finish, which returns the load's result or
        // rethrows its error.
        auto task = platform::async::spawn(loop.executor(), io.loadRealmSnapshot());
        if (row.loads) {
            EXPECT_EQ(schema::encodeJsonText(loop.finish(task)), json) << row.name;
            EXPECT_EQ(served, row.pages.size()) << row.name;
        } else {
            // A start that takes too long must end in the same deadline code as a page that does.
            try {
                loop.finish(task);
                ADD_FAILURE() << row.name << ": loaded";
            } catch (const protocol::MacCoreIPCError& error) {
                EXPECT_EQ(error.code(), protocol::MacCoreIPCErrorCode::deadline) << row.name;
            }
        }
        // Each request has to be sent with the full requestTimeout, not with what earlier steps
        // left over.
        for (const auto& timeout : timeouts) {
            EXPECT_EQ(timeout, std::optional<Duration>(RealmAppIO::requestTimeout)) << row.name;
        }
    }
}

TEST(RealmAppClientTest, ReceiveAndPushRequests) {
    StandInCore core;
    core.answer = [](const protocol::MacRealmRequest&) { return textBytes(R"({"unavailable":{}})"); };
    const auto io = core.io();
    // A packet without the second argument is answered as Unavailable by RealmAppIO itself; the
    // empty list of requests shows that the core was not asked.
    auto none = core.drive([&] { return io.receive(textBytes("packet"), std::nullopt); });
    EXPECT_TRUE(std::holds_alternative<protocol::request_receipt::Unavailable>(none));
    EXPECT_TRUE(core.received.empty());
    // The second argument alone goes out as receiveByID; with a packet beside it the request is
    // receive.
    core.drive([&] { return io.receive(std::nullopt, Bytes(32, 3)); });
    core.drive([&] { return io.receive(textBytes("packet"), Bytes(32, 3)); });
    EXPECT_EQ(core.operations(), (std::vector<std::string>{"receiveByID", "receive"}));

    // Cleared so that the indices below count from the first push registration.
    core.received.clear();
    core.answer = [](const protocol::MacRealmRequest&) { return Bytes{}; };
    for (auto environment : {APNSEnvironmentClient::sandbox(), APNSEnvironmentClient::production()}) {
        core.drive([&] { return io.registerPush(Bytes{1, 2}, environment); });
    }
    ASSERT_EQ(core.received.size(), 2u);
    EXPECT_EQ(std::get<op::RegisterPush>(core.received[0].operation).environment, "sandbox");
    EXPECT_EQ(std::get<op::RegisterPush>(core.received[1].operation).environment, "production");
    // An environment that cannot be read: the error, nothing sent.
    APNSEnvironmentClient failing;
    failing.current = []() -> APNSEnvironment { throw APNSEnvironmentError(APNSEnvironmentErrorCode::unconfigured); };
    EXPECT_THROW(core.drive([&] { return io.registerPush(Bytes{1}, failing); }), APNSEnvironmentError);
    // Still the two requests from the loop above: the environment is read before anything is sent.
    EXPECT_EQ(core.received.size(), 2u);
    // activate and refreshPush drop failures.
    core.answer = [](const protocol::MacRealmRequest&) -> Bytes { throw std::runtime_error("refused"); };
    core.drive([&] { return io.activate(); });
    core.drive([&] { return io.refreshPush(); });
    // The refused call did reach the core, so the quiet return comes from dropping the failure and
    // not from skipping the request.
    EXPECT_EQ(core.operations().back(), "refreshPush");
}

// activate and refreshPush answer nothing, so a failure ends in the call; it
// leaves one line by type: debug for the core's error reply, error for a
// failure no request documents.
TEST(RealmAppClientTest, ActivateAndRefreshPushLogTheFailuresTheyDrop) {
    const struct {
        const char* name;
        bool refreshPush;
        bool unexpected;  // the connection throws a logic error instead of the core replying one
        platform::LogLevel level;
        std::string line;
    } rows[] = {
        {"activate, core error", false, false, platform::LogLevel::debug,
         "activate: velthor::platform::ipc::RemoteError"},
        {"activate, unexpected", false, true, platform::LogLevel::error, "activate: unexpected std::logic_error"},
        {"refreshPush, core error", true, false, platform::LogLevel::debug,
         "refreshPush: velthor::platform::ipc::RemoteError"},
        {"refreshPush, unexpected", true, true, platform::LogLevel::error,
         "refreshPush: unexpected std::logic_error"},
    };
    for (const auto& row : rows) {
        auto sink = std::make_shared<platform::CapturingLogSink>();
        // In place before the core is made and, being declared earlier, removed after the core is
        // gone, so each row captures its own lines.
        platform::ScopedLogSink scoped(sink);
        StandInCore core;
        core.answer = [](const protocol::MacRealmRequest&) -> Bytes { throw std::runtime_error("refused"); };
        auto io = core.io();
        if (row.unexpected) {
            // Bypasses the socket, where an exception from the core's answer would arrive as a
            // RemoteError; thrown here, the logic_error keeps its own type.
            io.perform = [](Bytes, std::optional<platform::async::Clock::Duration>,
                            protocol::MacCoreClientRole) -> asio::awaitable<Bytes> {
                throw std::logic_error("broken");
                co_return Bytes{};
            };
        }
        EXPECT_NO_THROW(core.drive([&] { return row.refreshPush ? io.refreshPush() : io.activate(); })) << row.name;
        std::vector<platform::CapturingLogSink::Line> lines;
        // Other categories may log during the call too, so the count of one applies to the realm
        // category.
        for (const auto& line : sink->lines()) {
            if (line.category == platform::kLogCategoryRealm) lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), 1U) << row.name;
        EXPECT_EQ(lines[0].level, row.level) << row.name;
        // An exact match, so the messages "refused" and "broken" must not appear in the log, just
        // the call's name and the error's type.
        EXPECT_EQ(lines[0].message, row.line) << row.name;
    }
}

}  // namespace realm_app_io_test
}  // namespace
}  // namespace velthor::app::clients
