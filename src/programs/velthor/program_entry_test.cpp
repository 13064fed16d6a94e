#include "programs/velthor/program_entry.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "core/assembly/core_mode.hpp"
#include "protocol/mac_core_identity.hpp"
#include "platform/logger.hpp"
#include "platform/testing/program_process.hpp"
#include "platform/testing/socket_handover.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::programs::velthor {
namespace {
namespace program_entry_test {

using namespace std::chrono_literals;
using platform::testing::ProgramLaunch;
using platform::testing::ProgramProcess;

TEST(ProgramEntry, CoreModeOnlyForExactlyTheOneMarker) {
    const struct {
        std::vector<std::string> arguments;
        bool core;
    } cases[] = {
        {{"/bundle/bin/Velthor", "--core"}, true},
        {{}, false},
        {{"/bundle/bin/Velthor"}, false},
        {{"/bundle/bin/Velthor", "--core", "--core"}, false},
        {{"/bundle/bin/Velthor", "--core", ""}, false},
        {{"/bundle/bin/Velthor", "--CORE"}, false},
        {{"/bundle/bin/Velthor", "-core"}, false},
        {{"/bundle/bin/Velthor", "--core "}, false},
        {{"--core"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isCoreMode(c.arguments), c.core) << (c.arguments.empty() ? "" : c.arguments.back());
    }
}

const std::vector<std::string> coreServiceNames{"me.qlx.velthor.core", "me.qlx.velthor.core.ssh",
                                                "me.qlx.velthor.core.requester",
                                                "me.qlx.velthor.core.notification", "me.qlx.velthor.core.events"};

// A temporary home (0700) that is also the runtime, data and config base.
class CoreProgramTest : public ::testing::Test {
protected:
    platform::testing::TempDirectory home;
    std::filesystem::path runtime = home.path() / "velthor";

    std::vector<std::string> environment() const {
        const std::string base = home.path().string();
        return {"HOME=" + base, "XDG_RUNTIME_DIR=" + base, "XDG_DATA_HOME=" + base + "/data",
                "XDG_CONFIG_HOME=" + base + "/config"};
    }

    // bin/requester with an access request. The home is not enrolled in a
    // realm, so the realm side answers the outcome "unavailable" on stdout.
    platform::testing::ProgramOutcome requestAccess() {
        const std::filesystem::path scratch = home.path() / "requester";
        std::filesystem::create_directories(scratch);
        return platform::testing::runProgram(
            {.program = std::string(VELTHOR_BUILD_DIR) + "/bin/requester",
             .arguments = {},
             .environment = environment(),
             .input = R"({"domain":"realm","operation":{"access":{"entries":[],"context":{}}}})",
             .descriptors = {}},
            scratch);
    }

    static bool waitFor(const std::function<bool()>& condition) {
        for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(20ms);
        return condition();
    }
};

TEST_F(CoreProgramTest, BindsItsSocketsServesAndStaysUntilSignalled) {
    ProgramProcess core({.program = std::string(VELTHOR_BUILD_DIR) + "/bin/Velthor",
                         .arguments = {"--core"},
                         .environment = environment(),
                         .input = "",
                         .descriptors = {}},
                        home.path());
    ASSERT_NE(core.pid(), 0);
    ASSERT_TRUE(waitFor([&] {
        for (const auto& name : coreServiceNames) {
            if (!std::filesystem::is_socket(runtime / (name + ".sock"))) return false;
        }
        return true;
    }));
    const auto answer = requestAccess();
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.output, R"({"outcome":"unavailable"})");
    EXPECT_EQ(answer.error, "");
    EXPECT_TRUE(core.running());
    // Standard output and error point at /dev/null from the start.
    const auto ended = core.finish(SIGTERM);
    EXPECT_EQ(ended.output, "");
    EXPECT_EQ(ended.error, "");
    // A clean end removes the socket files the core bound.
    for (const auto& name : coreServiceNames) {
        EXPECT_FALSE(std::filesystem::exists(runtime / (name + ".sock"))) << name;
    }
}

TEST_F(CoreProgramTest, ServesTheSocketsTheServiceManagerHandsOver) {
    // The sockets are bound and listening before the core starts: a core that
    // bound its own would find them in use and end with status 1.
    auto handed = platform::testing::handOverServiceSockets(runtime, coreServiceNames);
    std::vector<std::string> variables = environment();
    variables.insert(variables.end(), handed.environment.begin(), handed.environment.end());
    // The shell learns the pid the core will have (exec keeps it), as the service manager would.
    ProgramProcess core({.program = "/bin/sh",
                         .arguments = {"-c", "LISTEN_PID=$$ exec \"$0\" --core",
                                       std::string(VELTHOR_BUILD_DIR) + "/bin/Velthor"},
                         .environment = variables,
                         .input = "",
                         .descriptors = handed.descriptors},
                        home.path());
    ASSERT_NE(core.pid(), 0);
    handed.sockets.clear();  // only the core holds them now
    const auto answer = requestAccess();
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.output, R"({"outcome":"unavailable"})");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(core.running());
}

// Any other command line is the desktop app (offscreen here): it claims the
// one instance, starts its core through the core's lifecycle (direct spawn:
// this home has no user service manager), lets a later launch activate it,
// and ends cleanly on SIGTERM.
TEST_F(CoreProgramTest, AnyOtherCommandLineRunsTheDesktopApp) {
    std::vector<std::string> variables = environment();
    variables.push_back("QT_QPA_PLATFORM=offscreen");
    const std::filesystem::path firstScratch = home.path() / "first";
    const std::filesystem::path secondScratch = home.path() / "second";
    std::filesystem::create_directories(firstScratch);
    std::filesystem::create_directories(secondScratch);
    ProgramProcess app({.program = std::string(VELTHOR_BUILD_DIR) + "/bin/Velthor",
                        .arguments = {"--core", "extra"},
                        .environment = variables,
                        .input = "",
                        .descriptors = {}},
                       firstScratch);
    ASSERT_NE(app.pid(), 0);
    // Whatever happens below, the core the app started is stopped at the end.
    struct StopCore {
        std::filesystem::path lock;
        ~StopCore() {
            std::ifstream in(lock);
            pid_t pid = 0;
            if (in >> pid && pid > 1) ::kill(pid, SIGTERM);
        }
    } stopCore{runtime / "core.lock"};
    ASSERT_TRUE(waitFor([&] { return std::filesystem::is_socket(runtime / "me.qlx.velthor.app.control.sock"); }));
    ASSERT_TRUE(waitFor([&] {
        for (const auto& name : coreServiceNames) {
            if (!std::filesystem::is_socket(runtime / (name + ".sock"))) return false;
        }
        return true;
    })) << "the app starts its core";
    // The app leaves no core file.
    EXPECT_EQ(platform::testing::coreFileLimits(app.pid()), "0 0");
    const auto second = platform::testing::runProgram({.program = std::string(VELTHOR_BUILD_DIR) + "/bin/Velthor",
                                                       .arguments = {},
                                                       .environment = variables,
                                                       .input = "",
                                                       .descriptors = {}},
                                                      secondScratch);
    EXPECT_EQ(second.status, 0) << second.error;
    EXPECT_TRUE(app.running()) << "a later launch activates the first and leaves";
    const auto ended = app.finish(SIGTERM);
    EXPECT_EQ(ended.status, 0) << ended.error;
    // A clean end removes the socket files the app bound; its core's stay.
    EXPECT_FALSE(std::filesystem::exists(runtime / "me.qlx.velthor.app.control.sock"));
    EXPECT_FALSE(std::filesystem::exists(runtime / "me.qlx.velthor.app.push.sock"));
    EXPECT_TRUE(std::filesystem::is_socket(runtime / "me.qlx.velthor.core.sock"));
}

// The lock file's lines: the core's pid, then its keeper's.
std::vector<int> lockedPids(const std::filesystem::path& lock) {
    std::vector<int> pids;
    std::ifstream in(lock);
    for (std::string line; std::getline(in, line);) pids.push_back(line.empty() ? 0 : std::stoi(line));
    return pids;
}

bool lockHeld(const std::filesystem::path& lock) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// The core and its keeper killed, so that nothing starts the core again: a
// later launch of the app connects anew and starts it.
TEST_F(CoreProgramTest, ALaunchAfterTheCoreDiedStartsItAgain) {
    std::vector<std::string> variables = environment();
    variables.push_back("QT_QPA_PLATFORM=offscreen");
    const std::filesystem::path scratch = home.path() / "app";
    std::filesystem::create_directories(scratch);
    ProgramProcess app({.program = std::string(VELTHOR_BUILD_DIR) + "/bin/Velthor",
                        .arguments = {},
                        .environment = variables,
                        .input = "",
                        .descriptors = {}},
                       scratch);
    const std::filesystem::path lock = runtime / "core.lock";
    struct StopKeeper {
        std::filesystem::path lock;
        ~StopKeeper() {
            const auto pids = lockedPids(lock);
            if (pids.size() == 2 && pids[1] > 1) ::kill(pids[1], SIGTERM);
        }
    } stopKeeper{lock};
    ASSERT_TRUE(waitFor([&] {
        const auto pids = lockedPids(lock);  // read once: the keeper rewrites the file
        return lockHeld(lock) && pids.size() == 2 && pids[0] > 1;
    }));
    const std::filesystem::path launches = home.path() / "launches";
    std::filesystem::create_directories(launches);
    const ProgramLaunch launch{.program = std::string(VELTHOR_BUILD_DIR) + "/bin/Velthor",
                               .arguments = {},
                               .environment = variables,
                               .input = "",
                               .descriptors = {}};
    // The window open and active already, as after the user opened it.
    ASSERT_EQ(platform::testing::runProgram(launch, launches).status, 0);
    std::this_thread::sleep_for(1s);
    const auto first = lockedPids(lock);
    ASSERT_EQ(::kill(first[1], SIGKILL), 0);
    ASSERT_EQ(::kill(first[0], SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return !lockHeld(lock); }));

    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!lockHeld(lock) && std::chrono::steady_clock::now() < until) {
        const auto again = platform::testing::runProgram(launch, launches);
        EXPECT_EQ(again.status, 0) << again.error;
        waitFor([&] { return lockHeld(lock); });
    }
    if (!lockHeld(lock)) {
        const auto outcome = app.finish(SIGTERM);
        std::ifstream log(home.path() / ".local/state/velthor/velthor.log");
        FAIL() << "no launch started the core again; the app wrote:\n"
               << outcome.output << outcome.error << "\nthe log:\n" << log.rdbuf();
    }
    EXPECT_TRUE(waitFor([&] {
        const auto now = lockedPids(lock);
        return now.size() == 2 && now[0] > 1 && now[0] != first[0];
    }));
    EXPECT_TRUE(app.running());
    app.finish(SIGTERM);
}

// Without a display the app says so in one line and ends with status 1,
// leaving no socket file; a later launch without a display still finds no
// running app to activate.
TEST_F(CoreProgramTest, TheAppWithoutADisplaySaysSoAndLeavesNoSocket) {
    const std::filesystem::path scratch = home.path() / "app";
    std::filesystem::create_directories(scratch);
    for (const std::string& display : {std::string(), std::string("DISPLAY=:97")}) {
        std::vector<std::string> variables = environment();
        if (!display.empty()) variables.push_back(display);
        const auto outcome = platform::testing::runProgram({.program = std::string(VELTHOR_BUILD_DIR) + "/bin/Velthor",
                                                            .arguments = {},
                                                            .environment = variables,
                                                            .input = "",
                                                            .descriptors = {}},
                                                           scratch);
        EXPECT_EQ(outcome.status, 1) << display << ": " << outcome.error;
        EXPECT_TRUE(outcome.error.starts_with("no display: ")) << outcome.error;
        EXPECT_EQ(std::count(outcome.error.begin(), outcome.error.end(), '\n'), 1) << outcome.error;
        EXPECT_FALSE(std::filesystem::exists(runtime / "me.qlx.velthor.app.control.sock")) << display;
    }
}

// The start function of core mode, run in a child process (it puts the
// standard streams on /dev/null and makes the process non-dumpable) with a
// bundle path of its own and a home where one step cannot succeed: it ends
// with status 1 and leaves one error line naming the step and the failure's
// type and code. The lines come back through a pipe.
struct FailedStart {
    int status = -1;
    std::vector<std::string> errors;  // the error lines, "<category>: <message>"
};

FailedStart startCoreIn(const std::filesystem::path& home, bool handOverAFile) {
    int channel[2];
    if (::pipe(channel) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Out of the way of descriptor 3, which a handover uses.
        const int out = ::fcntl(channel[1], F_DUPFD_CLOEXEC, 10);
        ::close(channel[0]);
        ::close(channel[1]);
        const std::string base = home.string();
        ::setenv("HOME", base.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
        if (handOverAFile) {
            // A service manager's handover whose descriptor is no socket.
            const int file = ::open("/dev/null", O_RDONLY);
            ::dup2(file, 3);
            ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
            ::setenv("LISTEN_FDS", "1", 1);
            ::setenv("LISTEN_FDNAMES", "me.qlx.velthor.core", 1);
        }
        auto sink = std::make_shared<platform::CapturingLogSink>();
        platform::setLogSink(sink);
        const int status = core::assembly::runCore(home / "bundle" / "bin" / "Velthor");
        std::string text;
        for (const auto& line : sink->lines()) {
            if (line.level == platform::LogLevel::error) text += line.category + ": " + line.message + "\n";
        }
        const ssize_t written = ::write(out, text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? status : 99);
    }
    ::close(channel[1]);
    FailedStart outcome;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        outcome.errors.push_back(text.substr(start, end - start));
    }
    return outcome;
}

TEST(CoreStart, AFailedStartLeavesOneLineSayingWhatFailed) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path& home)> arrange;
        bool handOverAFile;
        std::string line;  // the line's start: step and failure type
    } cases[] = {
        {"a runtime directory that is a file",
         [](const std::filesystem::path& home) { std::ofstream(home / "velthor") << "not a directory"; }, false,
         "core: core did not start: runtime directory: velthor::platform::RuntimeDirectoryError code "},
        {"a socket path that cannot be bound",
         [](const std::filesystem::path& home) {
             std::filesystem::create_directories(home / "velthor" / "me.qlx.velthor.core.sock");
             std::filesystem::permissions(home / "velthor", std::filesystem::perms::owner_all,
                                          std::filesystem::perm_options::replace);
         },
         false, "core: core did not start: core host: velthor::platform::ipc::SocketError code "},
        {"a handed-over descriptor that is no socket", [](const std::filesystem::path&) {}, true,
         "core: core did not start: inherited sockets: velthor::platform::ipc::SocketError code "},
    };
    for (const auto& c : cases) {
        platform::testing::TempDirectory home;
        c.arrange(home.path());
        const FailedStart start = startCoreIn(home.path(), c.handOverAFile);
        EXPECT_EQ(start.status, 1) << c.name;
        ASSERT_EQ(start.errors.size(), 1U) << c.name;
        EXPECT_TRUE(start.errors.front().starts_with(c.line)) << c.name << ": " << start.errors.front();
    }
}

}  // namespace program_entry_test
}  // namespace
}  // namespace velthor::programs::velthor
