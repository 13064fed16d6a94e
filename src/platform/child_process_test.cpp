// ChildProcess against real programs: how a child ended, its streams, a start
// that fails, and the end of a cancelled wait (SIGTERM, then SIGKILL after the
// grace period on a manual clock).

#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/async/errors.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::platform {
namespace {
namespace child_process_test {

using namespace std::chrono_literals;
using async::TestLoop;

// The whole of a descriptor's data, to its end.
std::string readAll(const FileDescriptor& fd) {
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

ChildCommand shell(std::string script) {
    return ChildCommand{.program = "/bin/sh", .arguments = {"-c", std::move(script)}};
}

// Runs the loop until `task` has finished: ready handlers, then the pidfd's
// readiness as it comes. The bound only turns a hang into a failure.
template <class T>
void runUntilFinished(TestLoop& loop, const async::Task<T>& task) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!task.isFinished() && std::chrono::steady_clock::now() < until) {
        loop.runUntilIdle();
        if (loop.context().stopped()) loop.context().restart();
        loop.context().run_one_for(10ms);
    }
    ASSERT_TRUE(task.isFinished()) << "the wait did not end";
}

TEST(ChildProcessTest, ReportsHowTheChildEnded) {
    struct Case {
        const char* script;
        ChildExit expected;
        int shellStatus;
    };
    const Case cases[] = {
        {"exit 0", {.signalled = false, .code = 0}, 0},
        {"exit 6", {.signalled = false, .code = 6}, 6},
        {"kill -TERM $$", {.signalled = true, .code = SIGTERM}, 128 + SIGTERM},
        {"kill -KILL $$", {.signalled = true, .code = SIGKILL}, 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        ChildProcess blocking = ChildProcess::start(shell(c.script));
        const auto until = std::chrono::steady_clock::now() + 20s;  // a guard against a hang only
        while (!blocking.hasEnded() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        // Seen before it is collected, then collected.
        EXPECT_EQ(blocking.endedWith(), std::optional<ChildExit>(c.expected)) << c.script;
        const ChildExit end = blocking.waitBlocking();
        EXPECT_EQ(blocking.endedWith(), std::nullopt) << c.script;
        EXPECT_EQ(end, c.expected) << c.script;
        EXPECT_EQ(end.shellStatus(), c.shellStatus) << c.script;
        EXPECT_EQ(end.succeeded(), c.shellStatus == 0) << c.script;

        TestLoop loop;
        ChildProcess awaited = ChildProcess::start(shell(c.script));
        auto task = async::spawn(loop.executor(), awaited.exit(ChildGrace{loop.clock(), 1s}));
        runUntilFinished(loop, task);
        EXPECT_EQ(task.takeResult(), c.expected) << c.script;
        EXPECT_TRUE(awaited.hasEnded());
    }
}

// A child reaped behind the object's back cannot be asked about any more: that
// is a wait failure, never a child that is still running.
TEST(ChildProcessTest, AnUnreadableStateIsAFailureAndNotARunningChild) {
    ChildProcess child = ChildProcess::start(shell("exit 3"));
    int status = 0;
    while (::waitpid(child.pid(), &status, 0) < 0 && errno == EINTR) {
    }
    try {
        const std::optional<ChildExit> end = child.endedWith();
        ADD_FAILURE() << "read as " << (end ? "ended" : "running");
    } catch (const ChildProcessError& error) {
        EXPECT_EQ(error.code(), ChildProcessErrorCode::waitFailed);
        EXPECT_EQ(error.systemError(), ECHILD);
    }
}

TEST(ChildProcessTest, PipesTheStandardStreamsAndPassesOnlyWhatItIsGiven) {
    ChildCommand echo = shell("cat; echo \"[$NAME]\" >&2; echo passed >&3; ls /proc/self/fd >&2");
    echo.input = ChildStream::pipe;
    echo.output = ChildStream::pipe;
    echo.error = ChildStream::pipe;
    echo.environment = std::vector<std::string>{"NAME=value", "PATH=/usr/bin:/bin"};
    int extra[2];
    ASSERT_EQ(::pipe2(extra, O_CLOEXEC), 0);
    FileDescriptor extraRead(extra[0]);
    FileDescriptor extraWrite(extra[1]);
    echo.passed = {{.source = extraWrite.get(), .target = 3}};
    ChildProcess child = ChildProcess::start(echo);
    extraWrite.reset();

    FileDescriptor input = child.takeInput();
    const std::string sent = "hello child\n";
    ASSERT_EQ(::write(input.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    input.reset();
    const std::string output = readAll(child.takeOutput());
    const std::string error = readAll(child.takeError());
    EXPECT_TRUE(child.waitBlocking().succeeded());
    EXPECT_EQ(output, sent);
    EXPECT_EQ(readAll(extraRead), "passed\n");
    // The given environment only; 0-3 and the listing's own directory, nothing else.
    EXPECT_EQ(error.substr(0, error.find('\n')), "[value]");
    const std::string listing = error.substr(error.find('\n') + 1);
    EXPECT_EQ(listing, "0\n1\n2\n3\n4\n") << "descriptors of the listing: " << listing;
}

TEST(ChildProcessTest, AStartThatFailsIsATypedError) {
    const std::pair<ChildCommand, ChildProcessErrorCode> cases[] = {
        {ChildCommand{.program = "/nonexistent/velthor-tool"}, ChildProcessErrorCode::spawnFailed},
        {ChildCommand{.program = "velthor-no-such-program-on-path"}, ChildProcessErrorCode::spawnFailed},
        {ChildCommand{.program = ""}, ChildProcessErrorCode::invalidCommand},
        {ChildCommand{.program = "/bin/true", .passed = {{.source = 0, .target = 2}}},
         ChildProcessErrorCode::invalidCommand},
    };
    for (const auto& [command, code] : cases) {
        try {
            (void)ChildProcess::start(command);
            ADD_FAILURE() << command.program << " started";
        } catch (const ChildProcessError& error) {
            EXPECT_EQ(error.code(), code) << command.program;
            if (code == ChildProcessErrorCode::spawnFailed) {
                EXPECT_EQ(error.systemError(), ENOENT) << command.program;
            }
        }
    }
}

// A cancelled wait asks the child to stop with SIGTERM and ends once it has.
TEST(ChildProcessTest, ACancelledWaitStopsTheChildAndEnds) {
    TestLoop loop;
    ChildCommand sleeper{.program = "/bin/sleep", .arguments = {"60"}};
    ChildProcess child = ChildProcess::start(sleeper);
    auto task = async::spawn(loop.executor(), child.exit(ChildGrace{loop.clock(), 3600s}));
    loop.runUntilIdle();
    EXPECT_FALSE(task.isFinished());
    task.cancel();
    runUntilFinished(loop, task);
    EXPECT_THROW(task.takeResult(), async::TaskCancelled);
    EXPECT_TRUE(child.hasEnded());
}

// A child that ignores SIGTERM gets SIGKILL once the grace period has passed,
// and not before; the cancelled wait then ends.
TEST(ChildProcessTest, AChildThatIgnoresSigtermIsKilledAfterTheGracePeriod) {
    TestLoop loop;
    ChildCommand stubborn = shell("trap '' TERM; echo ready; while :; do sleep 1; done");
    stubborn.output = ChildStream::pipe;
    stubborn.ownProcessGroup = true;
    ChildProcess child = ChildProcess::start(stubborn);
    const FileDescriptor output = child.takeOutput();
    char ready[6] = {};
    ASSERT_EQ(::read(output.get(), ready, sizeof ready), 6);

    auto task = async::spawn(loop.executor(), child.exit(ChildGrace{loop.clock(), 5s}));
    loop.runUntilIdle();
    task.cancel();
    loop.runUntilIdle();
    EXPECT_FALSE(task.isFinished());
    EXPECT_EQ(loop.clock().sleeperCount(), 1U);  // the grace period runs
    loop.advance(4s);
    EXPECT_FALSE(task.isFinished());
    EXPECT_FALSE(child.hasEnded());
    loop.advance(1s);
    runUntilFinished(loop, task);
    EXPECT_THROW(task.takeResult(), async::TaskCancelled);
    EXPECT_EQ(loop.clock().sleeperCount(), 0U);
}

// A task that was cancelled before it waits stops the child all the same.
TEST(ChildProcessTest, AWaitOfAnAlreadyCancelledTaskStopsTheChild) {
    TestLoop loop;
    ChildProcess child = ChildProcess::start(ChildCommand{.program = "/bin/sleep", .arguments = {"60"}});
    auto task = async::spawn(loop.executor(), [&]() -> boost::asio::awaitable<ChildExit> {
        try {
            co_await loop.clock().sleepFor(3600s);
        } catch (const async::TaskCancelled&) {
            // Cancelled first; the wait below still has to end the child.
        }
        const ChildGrace grace{loop.clock(), 3600s};
        co_return co_await child.exit(grace);
    });
    loop.runUntilIdle();
    task.cancel();
    runUntilFinished(loop, task);
    EXPECT_THROW(task.takeResult(), async::TaskCancelled);
    EXPECT_TRUE(child.hasEnded());
}

// True once no process `pid` exists any more, not even as a zombie (collected).
bool goneWithin(pid_t pid, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;  // a guard against a hang only
    while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// No child outlives its owner unseen: a dropped ChildProcess kills and collects
// its child; a detached one is collected by a thread of its own once it ends.
TEST(ChildProcessTest, ADroppedChildIsKilledAndADetachedOneCollected) {
    pid_t dropped = 0;
    {
        ChildProcess child = ChildProcess::start(ChildCommand{.program = "/bin/sleep", .arguments = {"60"}});
        dropped = child.pid();
    }
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(dropped)));

    ChildProcess detached = ChildProcess::start(shell("exit 0"));
    const pid_t pid = detached.pid();
    detached.detach();
    EXPECT_TRUE(goneWithin(pid, 20s));
}

}  // namespace child_process_test
}  // namespace
}  // namespace velthor::platform
