// The bellhop program of the build tree's bundle against a stand-in core that
// serves the notification socket in a private runtime directory: which pushes
// reach the core, and one content on standard output per push whatever the
// core does.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "protocol/mac_core_listener.hpp"
#include "protocol/realm_request.hpp"
#include "base/base64.hpp"
#include "bellhop/bellhop_program.hpp"
#include "bellhop/bellhop_runner.hpp"
#include "bellhop/push_content.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/bundle.hpp"
#include "platform/testing/drive_context.hpp"
#include "platform/testing/program_process.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::bellhop {
namespace {
namespace bellhop_process_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Bytes;
using platform::testing::ProgramLaunch;
using platform::testing::ProgramProcess;

// Request ids the stand-in core keeps waiting on (until the caller goes away);
// every other previewNotification is refused as unavailable.
const Bytes kSlowID(32, 0x51);

std::string alertPush(const std::string& title, const Bytes& id) {
    return R"({"aps":{"alert":{"title":")" + title +
           R"("},"category":"VELTHOR_APPROVAL_REQUEST","mutable-content":1},"realm_request":")" +
           base::encodeBase64URL(Bytes(64, 0x61)) + R"(","realm_request_id":")" + base::encodeBase64URL(id) + R"("})";
}

class StandInCore {
public:
    StandInCore() {
        ::chmod(temp.path().c_str(), 0700);
        std::filesystem::create_directory(runtime);
        ::chmod(runtime.c_str(), 0700);
        auto handler = [this](protocol::MacCoreClientRole role, Bytes request) { return handle(role, std::move(request)); };
        listener = std::make_unique<protocol::MacCoreListener>(loop.get_executor(), handler,
                                                          protocol::bundlePeerPolicy(platform::Bundle(VELTHOR_BUILD_DIR)));
        listener->resume(runtime);
        serving = std::thread([this] { loop.run(); });
    }
    ~StandInCore() {
        asio::post(loop, [this] { listener->invalidate(); });
        loop.stop();
        serving.join();
    }

    ProgramLaunch launch(std::string input) const {
        return ProgramLaunch{std::string(VELTHOR_BUILD_DIR) + "/libexec/velthor/bellhop",
                             {},
                             {"XDG_RUNTIME_DIR=" + temp.path().string(), "HOME=" + temp.path().string()},
                             std::move(input),
                             {}};
    }

    // The previewNotification requests that reached the core so far.
    std::vector<protocol::realm_operation::PreviewNotification> previews() const {
        std::lock_guard lock(mutex);
        return seen;
    }
    // Waits (a guard against a hang, not a measurement) until `count` requests arrived.
    bool waitForPreviews(std::size_t count) const {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 30s, [&] { return seen.size() >= count; });
    }

    platform::testing::TempDirectory temp;
    std::filesystem::path runtime = temp / "velthor";

private:
    asio::awaitable<Bytes> handle(protocol::MacCoreClientRole role, Bytes bytes) {
        const auto request = protocol::admitRealmRequest(role, bytes);
        const auto& preview = std::get<protocol::realm_operation::PreviewNotification>(request.operation);
        {
            std::lock_guard lock(mutex);
            seen.push_back(preview);
        }
        arrived.notify_all();
        if (preview.requestID == kSlowID) {
            co_await clock.sleepFor(1h);  // ends when bellhop hangs up
        }
        throw protocol::MacCoreIPCError(protocol::MacCoreIPCErrorCode::unavailable);
    }

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<protocol::realm_operation::PreviewNotification> seen;
    platform::async::ContinuousClock clock;
    asio::io_context loop;
    std::unique_ptr<protocol::MacCoreListener> listener;
    std::thread serving;
};

class BellhopProcessTest : public ::testing::Test {
protected:
    // The one line bellhop must write for `push`: its content as received.
    static std::string asReceived(const std::string& push) { return contentJSON(contentOfPush(push)) + "\n"; }

    std::filesystem::path scratch(const std::string& name) const {
        auto path = core.temp / name;
        std::filesystem::create_directory(path);
        return path;
    }

    StandInCore core;
};

// Only a push with a decodable packet and a 32-byte id makes bellhop ask the
// core; every push ends in its content as received when the core refuses.
TEST_F(BellhopProcessTest, OnlyAUsableRequestReachesTheCore) {
    const std::string noID =
        R"({"aps":{"alert":{"title":"t"}},"realm_request":")" + base::encodeBase64URL(Bytes(64, 0x61)) + R"("})";
    struct Case {
        const char* name;
        std::string push;
        std::size_t previews;
    };
    const std::vector<Case> cases = {
        {"no realm_request_id", noID, 0},
        {"31-byte id", alertPush("short", Bytes(31, 0x22)), 0},
        {"33-byte id", alertPush("long", Bytes(33, 0x22)), 0},
        {"32-byte id", alertPush("ok", Bytes(32, 0x22)), 1},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        const auto outcome = platform::testing::runProgram(core.launch(c.push), scratch(c.name));
        EXPECT_EQ(outcome.status, kBellhopExitDelivered) << c.name << ": " << outcome.error;
        EXPECT_EQ(outcome.output, asReceived(c.push)) << c.name;
        expected += c.previews;
        EXPECT_EQ(core.previews().size(), expected) << c.name;
    }
    const auto previews = core.previews();
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_EQ(previews[0].requestID, Bytes(32, 0x22));
    EXPECT_EQ(previews[0].packet, Bytes(64, 0x61));

    const auto refused = platform::testing::runProgram(core.launch("[1]"), scratch("not an object"));
    EXPECT_EQ(refused.status, kBellhopExitBadInput);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(core.previews().size(), 1u);
}

// A core that never answers: the push is written as received once the budget
// ends, and only once; two pushes at the same time each get their own.
TEST_F(BellhopProcessTest, ASlowCoreGivesTheReceivedContentToEachPush) {
    const std::string slow = alertPush("slow one", kSlowID);
    const std::string quick = alertPush("quick one", Bytes(32, 0x33));
    ProgramProcess first(core.launch(slow), scratch("first"));
    ProgramProcess second(core.launch(quick), scratch("second"));
    const auto firstOutcome = first.finish();
    const auto secondOutcome = second.finish();
    EXPECT_EQ(firstOutcome.status, kBellhopExitDelivered) << firstOutcome.error;
    EXPECT_EQ(firstOutcome.output, asReceived(slow));
    EXPECT_EQ(secondOutcome.status, kBellhopExitDelivered) << secondOutcome.error;
    EXPECT_EQ(secondOutcome.output, asReceived(quick));
    EXPECT_EQ(core.previews().size(), 2u);
}

// The warning that time is up (SIGTERM) while the core call is in flight: the
// content as received, written exactly once, and bellhop ends.
TEST_F(BellhopProcessTest, TheExpiryWarningDuringACallDeliversOnce) {
    const std::string slow = alertPush("slow one", kSlowID);
    ProgramProcess process(core.launch(slow), scratch("expiry"));
    ASSERT_TRUE(core.waitForPreviews(1));
    // Running, it leaves no core file (and stays dumpable: the core just read
    // its executable to admit it).
    EXPECT_EQ(platform::testing::coreFileLimits(process.pid()), "0 0");
    const auto outcome = process.finish(SIGTERM);
    EXPECT_EQ(outcome.status, kBellhopExitDelivered) << outcome.error;
    EXPECT_EQ(outcome.output, asReceived(slow));
}

// The app's runner: bellhop's answer when it exits 0 with a content, else the
// push as it arrived; a payload that is no push starts nothing.
TEST_F(BellhopProcessTest, TheAppsRunnerFallsBackToTheReceivedContent) {
    const auto script = [&](const std::string& name, const std::string& body) {
        const auto path = core.temp / name;
        std::ofstream(path) << "#!/bin/sh\ncat >/dev/null\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    };
    const std::string push = alertPush("as received", Bytes(32, 0x22));
    NotificationContent rendered;
    rendered.title = "rendered";
    struct Case {
        const char* name;
        std::filesystem::path program;
        NotificationContent expected;
    };
    const std::vector<Case> cases = {
        {"bellhop with a refusing core", core.launch("").program, contentOfPush(push)},
        {"an answer", script("answers", "echo '{\"title\":\"rendered\"}'"), rendered},
        {"an answer and a failure status", script("fails", "echo '{\"title\":\"rendered\"}'; exit 3"),
         contentOfPush(push)},
        {"no content", script("garbage", "echo '[1]'"), contentOfPush(push)},
        {"no program", core.temp / "missing", contentOfPush(push)},
    };
    asio::io_context context;
    for (const Case& c : cases) {
        auto render = [&]() { return renderWithBellhop(c.program, push, core.launch("").environment); };
        EXPECT_EQ(platform::testing::driveUntilFinished(context, render), c.expected) << c.name;
    }
    auto notAPush = [&]() { return renderWithBellhop(core.launch("").program, "[1]"); };
    EXPECT_THROW(platform::testing::driveUntilFinished(context, notAPush), BellhopPayloadError);
}

// The app runs the runner on its GUI thread: a bellhop that ignores SIGTERM must
// not hold that thread. Cancelled, the runner keeps the loop free through the
// grace period, then kills the program and ends with the cancellation.
TEST_F(BellhopProcessTest, TheAppsRunnerNeverBlocksItsLoopOnAStubbornBellhop) {
    const auto ready = core.temp / "ready";
    const auto stubborn = core.temp / "stubborn";
    // Ignores SIGTERM and would end by itself only after about ten seconds.
    std::ofstream(stubborn) << "#!/bin/sh\ntrap '' TERM\ncat >/dev/null\n: > \"$READY\"\n"
                            << "i=0; while [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n";
    std::filesystem::permissions(stubborn, std::filesystem::perms::owner_all);
    const std::vector<std::string> environment{"READY=" + ready.string(), "PATH=/usr/bin:/bin"};

    platform::async::TestLoop loop;
    const platform::ChildGrace grace{loop.clock(), 5s};
    auto render = platform::async::spawn(
        loop.executor(), renderWithBellhop(stubborn, alertPush("stubborn", Bytes(32, 0x33)), environment, grace));
    const auto until = std::chrono::steady_clock::now() + 20s;  // a guard against a hang only
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < until) {
        loop.runUntilIdle();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(ready));

    render.cancel();
    loop.runUntilIdle();  // returns: nothing on the loop waits for the program
    EXPECT_FALSE(render.isFinished());
    EXPECT_EQ(loop.clock().sleeperCount(), 1U);  // the grace period runs
    bool otherWorkRan = false;
    asio::post(loop.executor(), [&] { otherWorkRan = true; });
    loop.runUntilIdle();
    EXPECT_TRUE(otherWorkRan);

    loop.advance(5s);
    while (!render.isFinished() && std::chrono::steady_clock::now() < until) {
        loop.runUntilIdle();
        if (loop.context().stopped()) loop.context().restart();
        loop.context().run_one_for(10ms);
    }
    ASSERT_TRUE(render.isFinished());
    EXPECT_THROW(render.takeResult(), platform::async::TaskCancelled);
}

}  // namespace bellhop_process_test
}  // namespace
}  // namespace velthor::bellhop
