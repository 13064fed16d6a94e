// The adapter's standing exchange with the core under a TestLoop and a manual
// clock: handshakes, polls, pauses, per-setup sockets, evictions and epochs.
#include <gtest/gtest.h>

#include <algorithm>

#include "sshagent/testing/ssh_adapter_runtime_harness.hpp"

namespace velthor::sshagent {
namespace {
namespace ssh_adapter_exchange_test {

using namespace std::chrono_literals;
using protocol::MacSSHCoreRequest;
using testing::RuntimeBench;
using testing::ScriptedCore;
using platform::async::Clock;
namespace operation = protocol::ssh_operation;

// A round is one handshake and one poll, and a poll with nothing to deliver runs into its 10 s
// limit. A deadline brings no pause, so the next handshake carries the very time at which the poll
// ended. In 25 s that gives rounds at 0, 10 and 20 s, the last poll still being open.
TEST(SSHAdapterRuntimeTest, WithNoSetupWaitingEachTenSecondPollIsFollowedByAHandshake) {
    RuntimeBench bench;
    bench.startExchange();
    bench.loop.advance(25s);
    const std::vector<std::string> expected = {"adapterReady", "nextSetup", "adapterReady", "nextSetup",
                                               "adapterReady", "nextSetup"};
    EXPECT_EQ(bench.core.operations(), expected);
    for (std::size_t i = 0; i < bench.core.calls.size(); ++i) {
        const auto& call = bench.core.calls[i];
        // The integer division pairs the calls: 4 and 5 both give 2, so both are due at 20 s. Even
        // indexes are handshakes with the 5 s limit, odd ones polls with the 10 s limit.
        EXPECT_EQ(call.at, (i / 2) * 10s) << i;
        EXPECT_EQ(call.timeout, i % 2 == 0 ? Clock::Duration(5s) : Clock::Duration(10s)) << i;
        EXPECT_EQ(call.request.requestID, std::nullopt);
    }
    const auto& ready = std::get<operation::AdapterReady>(bench.core.calls[0].request.operation);
    EXPECT_EQ(ready.epoch, bench.runtime.adapterEpoch());
    EXPECT_TRUE(ready.retired.empty());
    const auto& poll = std::get<operation::NextSetup>(bench.core.calls[1].request.operation);
    EXPECT_EQ(poll.session, (protocol::MacSSHAdapterSession{.adapter = bench.runtime.adapterEpoch(), .core = bench.core.epoch}));
}

TEST(SSHAdapterRuntimeTest, AStoppedCoreIsAskedEveryTwoSecondsOrAfterEachDeadlineAndTheSetupWaits) {
    RuntimeBench bench;
    bench.core.setups = {"setup-a"};
    // An answer that is valid JSON but no Boolean settles nothing: the socket is neither kept for
    // good nor retired, and the exchange pauses 2 s before it starts over.
    bench.core.setupAnswers = {R"({"not":"a boolean"})"};
    bench.startExchange();
    // The staged setup's report got no Boolean: a pause, then the core is gone.
    ASSERT_EQ(bench.core.operations(),
              (std::vector<std::string>{"adapterReady", "nextSetup", "setupResult"}));
    // A copy, since it is compared with a report recorded much later, after further calls have
    // been added.
    const auto first = std::get<operation::SetupResult>(bench.core.last("setupResult").request.operation);
    ASSERT_TRUE(first.socketPath.has_value());
    bench.core.mode = ScriptedCore::Mode::unreachable;
    // An unreachable core fails at once, so only the 2 s pauses separate the attempts. The next
    // one is due at 8 s, one second after this step ends.
    bench.loop.advance(7s);
    EXPECT_EQ(bench.core.count("adapterReady"), 4U) << "at 0, 2, 4 and 6 s";
    EXPECT_EQ(bench.core.last("adapterReady").at, 6s);

    // A silent core lets every handshake run to its 5 s limit, and a deadline is followed by the
    // next attempt without a pause: 8, 13, 18 s.
    bench.core.mode = ScriptedCore::Mode::silent;
    bench.loop.advance(1s);  // the pause ends at 8 s
    bench.loop.advance(10s);
    EXPECT_EQ(bench.core.count("adapterReady"), 7U) << "at 8, 13 and 18 s, no pause after a deadline";
    EXPECT_EQ(bench.core.last("adapterReady").at, 18s);

    // The handshake sent at 18 s already went to a silent core and still has to run out. The first
    // one to be answered is therefore that of 23 s, and the waiting report follows it at the same
    // time.
    bench.core.mode = ScriptedCore::Mode::up;
    bench.loop.advance(5s);
    const auto& again = bench.core.last("setupResult");
    EXPECT_EQ(again.at, 23s);
    // Equality covers the socket path too, so the socket staged at the start is reported again and
    // no second one is made for the same setup.
    EXPECT_EQ(std::get<operation::SetupResult>(again.request.operation), first)
        << "the same result is reported after the next handshake";
    EXPECT_EQ(bench.runtime.setupSocketRequestIDs(), std::vector<std::string>{"setup-a"});
    bench.loop.advance(10s);
    EXPECT_EQ(bench.core.count("setupResult"), 2U) << "reported once it was answered";
}

TEST(SSHAdapterRuntimeTest, SetupSocketsAreStagedReportedAndKeptOrRetired) {
    RuntimeBench bench;
    bench.core.setups = {"setup-a", "setup-b"};
    bench.core.setupAnswers = {"true", "false"};
    bench.startExchange();
    ASSERT_EQ(bench.wire.starts.size(), 2U);
    ASSERT_EQ(bench.core.count("setupResult"), 2U);
    const std::vector<std::string> kept = {"setup-a"};
    EXPECT_EQ(bench.runtime.setupSocketRequestIDs(), kept);
    // The most recent handle belongs to the second start, which is the socket the core answered
    // with false.
    EXPECT_EQ(bench.wire.stops, std::vector<std::uint64_t>{bench.wire.nextHandle}) << "the refused one stopped";
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& start = bench.wire.starts[i];
        // Contexts of setup sockets count from 1, because 0 stands for the main socket in
        // `accept`.
        EXPECT_EQ(start.context, i + 1);
        const std::filesystem::path path = start.path;
        // The layout is main directory, random directory, then the one-letter socket name; a short
        // name leaves room under the limit on socket path lengths.
        EXPECT_EQ(path.filename(), "s");
        EXPECT_EQ(path.parent_path().parent_path(), bench.temp.path());
        EXPECT_EQ(path.parent_path().filename().string().size(), 22U);
        EXPECT_EQ(std::filesystem::exists(path.parent_path()), i == 0) << "the refused setup's directory is gone";
    }
    EXPECT_EQ(platform::testing::fileMode(std::filesystem::path(bench.wire.starts[0].path).parent_path()), 0700);
    // Index 2 is the first report, after the handshake and the poll that delivered setup-a.
    const auto& report = std::get<operation::SetupResult>(bench.core.calls[2].request.operation);
    EXPECT_EQ(report.requestID, "setup-a");
    EXPECT_EQ(report.socketPath, bench.wire.starts[0].path);

    // Requests on the kept socket carry its setup id; the refused one's context is gone.
    bench.request(20, 1, "", 1);
    // This request is posted second but completes first: `accept` finds no endpoint for context 2
    // and fails it on the spot, while request 20 has to wait for the core's reply.
    bench.request(21, 1, "", 2);
    bench.loop.runUntilIdle();
    EXPECT_EQ(bench.core.last("list").request.requestID, "setup-a");
    EXPECT_EQ(bench.core.count("list"), 1U);
    ASSERT_EQ(bench.wire.completions.size(), 2U);
    EXPECT_EQ(bench.wire.completions[0].id, 21U);
    EXPECT_EQ(bench.wire.completions[0].status, 1);
}

TEST(SSHAdapterRuntimeTest, StagingThatFailsIsReportedWithoutAPathAndLeavesNoDirectory) {
    {
        RuntimeBench bench;
        // The wire bridge turns the start down after staging has begun, so the directory has to be
        // removed again and the core told that there is no path.
        bench.wire.refuseStart = true;
        bench.core.setups = {"setup-a"};
        bench.startExchange();
        const auto& report = std::get<operation::SetupResult>(bench.core.last("setupResult").request.operation);
        EXPECT_EQ(report.requestID, "setup-a");
        EXPECT_EQ(report.socketPath, std::nullopt);
        EXPECT_EQ(bench.setupDirectories(), 0U);
        EXPECT_TRUE(bench.runtime.setupSocketRequestIDs().empty());
    }
    {
        // A main socket whose per-setup path (14 bytes longer) passes 103 bytes.
        RuntimeBench bench;
        // Each turn adds two bytes ("/d") until the main path has at least 93, usually 93 or 94. A
        // setup path replaces "agent.sock" (10 bytes) by 22 characters, a slash and "s" (24
        // bytes), so 93 becomes 107, while the main path itself stays within 103.
        std::filesystem::path base = bench.temp.path();
        while ((base / "agent.sock").string().size() < 103 - 10) base /= "d";
        std::filesystem::create_directories(base);
        const std::string mainSocket = (base / "agent.sock").string();
        bench.core.setups = {"setup-a", "setup-b"};
        bench.startExchange(mainSocket);
        EXPECT_EQ(bench.core.count("setupResult"), 2U);
        EXPECT_EQ(std::get<operation::SetupResult>(bench.core.last("setupResult").request.operation).socketPath,
                  std::nullopt);
        EXPECT_TRUE(bench.wire.starts.empty());
        // The directory is wholly empty: the path is refused without leaving a setup directory
        // behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base), {}), 0);
        bench.request(30, 1, "");
        bench.loop.runUntilIdle();
        EXPECT_EQ(bench.wire.completions.size(), 1U) << "the main socket serves on";
    }
}

// Busy means that a request with the socket's context is still pending. The test first leaves one
// socket busy, so that the choice of victim shows, and then occupies all sixteen.
TEST(SSHAdapterRuntimeTest, TheSeventeenthSetupEvictsTheLowestIdleSocketOrIsRefusedWhenAllAreBusy) {
    RuntimeBench bench;
    for (int i = 1; i <= 16; ++i) bench.core.setups.push_back("setup-" + std::to_string(i));
    bench.core.workTime = 100s;  // list calls stay in flight
    bench.startExchange();
    ASSERT_EQ(bench.runtime.setupSocketRequestIDs().size(), 16U);
    ASSERT_EQ(bench.setupDirectories(), 16U);
    // Without this request context 1 would be the lowest idle one and setup-1 would go instead of
    // setup-2.
    bench.request(40, 1, "", 1);  // context 1 busy, context 2 the lowest idle one
    bench.loop.runUntilIdle();
    const std::size_t handshakes = bench.core.count("adapterReady");

    bench.core.setups = {"setup-17"};
    bench.loop.advance(10s);  // the poll ends, a handshake, then the new setup
    ASSERT_EQ(bench.wire.starts.size(), 17U);
    EXPECT_EQ(bench.wire.stops.size(), 1U);
    // Seventeen starts and one stop leave sixteen sockets, so the victim's directory went as the
    // new one came.
    EXPECT_EQ(bench.setupDirectories(), 16U);
    auto ids = bench.runtime.setupSocketRequestIDs();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "setup-2"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "setup-1"), 1);
    // The eviction goes out with the handshake after the report, then is forgotten.
    const auto& calls = bench.core.calls;
    // Starting at the size makes a missing report fail the assertion below instead of indexing
    // past the end.
    std::size_t report = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].request.operationName() == "setupResult" &&
            std::get<operation::SetupResult>(calls[i].request.operation).requestID == "setup-17")
            report = i;
    ASSERT_LT(report + 1, calls.size());
    const auto* evicted = std::get_if<operation::AdapterReady>(&calls[report + 1].request.operation);
    ASSERT_NE(evicted, nullptr);
    // The id of an evicted setup travels in the `retired` list of the handshake, and the list is
    // emptied once the core has answered.
    EXPECT_EQ(evicted->retired, std::vector<std::string>{"setup-2"});
    EXPECT_TRUE(bench.runtime.retired().empty());
    // One handshake follows the poll's deadline, the other follows the report of setup-17 and
    // carries the eviction.
    EXPECT_EQ(bench.core.count("adapterReady"), handshakes + 2);

    // Every socket busy: the next setup gets no path and no directory.
    std::uint64_t id = 50;
    // Context 2 is gone and context 1 is still occupied by request 40, so these fifteen make all
    // sixteen sockets busy. With a work time of 100 s none of them finishes before the test ends.
    for (const std::size_t context : {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}) {
        bench.request(id++, 1, "", context);
    }
    bench.loop.runUntilIdle();
    bench.core.setups = {"setup-18"};
    bench.loop.advance(10s);
    const auto& refused = std::get<operation::SetupResult>(bench.core.last("setupResult").request.operation);
    EXPECT_EQ(refused.requestID, "setup-18");
    EXPECT_EQ(refused.socketPath, std::nullopt);
    // Still seventeen: no socket is started for setup-18, and no busy one is given up for it.
    EXPECT_EQ(bench.wire.starts.size(), 17U);
    EXPECT_EQ(bench.setupDirectories(), 16U);
    EXPECT_EQ(bench.runtime.setupSocketRequestIDs().size(), 16U);
}

TEST(SSHAdapterRuntimeTest, ANewCoreEpochRetiresEverySetupSocketAndTheMainSocketServesOn) {
    RuntimeBench bench;
    bench.core.setups = {"setup-a", "setup-b"};
    bench.startExchange();
    ASSERT_EQ(bench.setupDirectories(), 2U);
    bench.loop.advance(10s);  // same epoch: nothing changes
    EXPECT_EQ(bench.setupDirectories(), 2U);
    EXPECT_TRUE(bench.wire.stops.empty());

    // The adapter learns of the new epoch only from its next handshake, which comes when the
    // running poll reaches its limit, hence the 10 s step.
    bench.core.epoch = schema::Uuid::random();
    bench.loop.advance(10s);
    EXPECT_EQ(bench.setupDirectories(), 0U);
    EXPECT_EQ(bench.wire.stops.size(), 2U);
    EXPECT_TRUE(bench.runtime.setupSocketRequestIDs().empty());
    // The poll after the change must name the new core epoch, not the one remembered from before.
    EXPECT_EQ(std::get<operation::NextSetup>(bench.core.last("nextSetup").request.operation).session.core,
              bench.core.epoch);
    bench.request(60, 1, "");
    // As the setup sockets are gone, context 1 no longer resolves and this request fails inside
    // `accept`, ahead of request 60, which goes through the core.
    bench.request(61, 1, "", 1);
    bench.loop.runUntilIdle();
    ASSERT_EQ(bench.wire.completions.size(), 2U);
    EXPECT_EQ(bench.wire.completions[0].id, 61U) << "the retired socket's context is refused at once";
    EXPECT_EQ(bench.wire.completions[0].status, 1);
    EXPECT_EQ(bench.wire.completions[1].status, 0);
}

TEST(SSHAdapterRuntimeTest, TheMainSocketPathIgnoresATrailingSlashOfTheRuntimeDirectory) {
    EXPECT_EQ(keyporterSocketPath("/run/user/1000/velthor"), "/run/user/1000/velthor/keyporter/agent.sock");
    // Appending to a path that ends in a slash adds no second separator, so both spellings give
    // one socket.
    EXPECT_EQ(keyporterSocketPath("/run/user/1000/velthor/"), keyporterSocketPath("/run/user/1000/velthor"));
    const std::string name = setupDirectoryName();
    // 16 bytes are 128 bits; at 6 bits a character that takes 22 characters once the padding is
    // left off.
    EXPECT_EQ(name.size(), 22U);
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(name, setupDirectoryName());
}

}  // namespace ssh_adapter_exchange_test
}  // namespace
}  // namespace velthor::sshagent
