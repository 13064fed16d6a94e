/*
 * Checks the choice between core and desktop app twice: directly on isCoreMode, then by starting
 * the built program. The process tests give each core a fresh temporary home, so its sockets and
 * data stay apart from the user's own. One core binds its sockets itself and the other gets them
 * already listening; both must answer a request sent through bin/requester. The last test starts
 * the program with one argument too many and expects no core.
 */
#include "VelthorMac/program_entry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "VelthorMacIPC/mac_core_identity.hpp"
#include "platform/testing/program_process.hpp"
#include "platform/testing/socket_handover.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::app {
namespace {
namespace program_entry_test {

using namespace std::chrono_literals;
using platform::testing::ProgramLaunch;
using platform::testing::ProgramProcess;

// The first entry of each list stands for the program path, so a lone "--core" is not the marker.
// The comparison is exact: case, a single dash, a trailing space or a second argument each turn
// core mode off.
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
        // The last argument labels a failed case. An empty list has no back(), hence the check.
        EXPECT_EQ(isCoreMode(c.arguments), c.core) << (c.arguments.empty() ? "" : c.arguments.back());
    }
}

// Each name plus ".sock" is a socket file in the runtime directory. The hand-over test passes the
// same list, so both ways of starting cover the same services.
const std::vector<std::string> coreServiceNames{"me.qlx.velthor.core", "me.qlx.velthor.core.ssh",
                                                "me.qlx.velthor.core.requester",
                                                "me.qlx.velthor.core.notification", "me.qlx.velthor.core.events"};

// A temporary home (0700) that is also the runtime, data and config base.
class CoreProgramTest : public ::testing::Test {
protected:
    platform::testing::TempDirectory home;
    // Initialised from home, so it must stay declared after it.
    std::filesystem::path runtime = home.path() / "velthor";

    std::vector<std::string> environment() const {
        const std::string base = home.path().string();
        return {"HOME=" + base, "XDG_RUNTIME_DIR=" + base, "XDG_DATA_HOME=" + base + "/data",
                "XDG_CONFIG_HOME=" + base + "/config"};
    }

    // bin/requester with an access request. The home is not enrolled in a
    // realm, so the realm side answers the outcome "unavailable" on stdout.
    platform::testing::ProgramOutcome requestAccess() {
        // A directory of its own, since the core tests already give the home itself to the core's
        // process.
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
        // At most 500 sleeps of 20 ms, so about 10 seconds. The condition is asked once more at
        // the end, so one that turns true during the last sleep still counts.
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
    // A started process does not yet have its sockets, so the request waits until all of them
    // exist.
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
    // Answering a request must not end the core; it runs until the SIGTERM below.
    EXPECT_TRUE(core.running());
    // Standard output and error point at /dev/null from the start.
    const auto ended = core.finish(SIGTERM);
    EXPECT_EQ(ended.output, "");
    EXPECT_EQ(ended.error, "");
}

// With sh -c, the argument after the script becomes $0, so exec replaces the shell with
// bin/Velthor and passes it just "--core".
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
    // No wait is needed before this request: the sockets are already listening, so a connection
    // made early queues until the core accepts it.
    const auto answer = requestAccess();
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.output, R"({"outcome":"unavailable"})");
    // Gives a core that would exit shortly after its answer the time to do so before the check.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(core.running());
}

TEST_F(CoreProgramTest, AnyOtherCommandLineIsNotTheCore) {
    // Two arguments remain after the program path, so isCoreMode is false although the first is
    // the marker, and the command line goes to the desktop app.
    const auto outcome = platform::testing::runProgram({.program = std::string(VELTHOR_BUILD_DIR) + "/bin/Velthor",
                                                        .arguments = {"--core", "extra"},
                                                        .environment = environment(),
                                                        .input = "",
                                                        .descriptors = {}},
                                                       home.path());
    EXPECT_EQ(outcome.status, 2);
    // The runtime directory is where a core's sockets would be, so its absence shows that none was
    // set up.
    EXPECT_FALSE(std::filesystem::exists(runtime));
}

}  // namespace program_entry_test
}  // namespace
}  // namespace velthor::app
