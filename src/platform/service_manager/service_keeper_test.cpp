// The service keeper: its back-off as a table, and the real keeper program
// under the direct-spawn backend with small shell programs: a killed program is
// started again, a clean end is not, a program that keeps failing is given up,
// and unregister stops the program without a restart.

#include "platform/service_manager/service_keeper.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_manager/service_manager.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::platform {
namespace {
namespace service_keeper_test {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(ServiceKeeper, CountsTheCleanEndsOfAServiceManager) {
    struct Case {
        int status;
        ProgramEnd end;
    };
    const Case cases[] = {
        {0, ProgramEnd::clean},          {SIGTERM, ProgramEnd::clean}, {SIGINT, ProgramEnd::clean},
        {SIGHUP, ProgramEnd::clean},     {SIGPIPE, ProgramEnd::clean}, {SIGKILL, ProgramEnd::failed},
        {SIGSEGV, ProgramEnd::failed},   {SIGABRT, ProgramEnd::failed}, {1 << 8, ProgramEnd::failed},
        {127 << 8, ProgramEnd::failed},
    };
    for (const Case& c : cases) EXPECT_EQ(programEnd(c.status), c.end) << "wait status " << c.status;
}

TEST(ServiceKeeper, BacksOffAndGivesUpOnQuickFailures) {
    const RestartPolicy policy{.firstDelay = 2000ms, .longestDelay = 10000ms, .stableRun = 10000ms, .startLimit = 5};
    struct Step {
        ProgramEnd end;
        milliseconds ranFor;
        std::optional<milliseconds> delay;
    };
    const Step steps[] = {
        {ProgramEnd::failed, 100ms, 2000ms},   // the first failure: the short delay
        {ProgramEnd::failed, 100ms, 4000ms},   // in a row: doubled
        {ProgramEnd::failed, 100ms, 8000ms},
        {ProgramEnd::failed, 100ms, 10000ms},  // at most the longest delay
        {ProgramEnd::failed, 9999ms, 10000ms},
        {ProgramEnd::failed, 100ms, std::nullopt},  // the sixth quick failure in a row: given up
    };
    RestartCount count;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(restartDelay(policy, count, steps[i].end, steps[i].ranFor), steps[i].delay) << "step " << i;
    }

    RestartCount stable{.quickFailures = 4};
    EXPECT_EQ(restartDelay(policy, stable, ProgramEnd::failed, 10000ms), 2000ms) << "a long run starts anew";
    EXPECT_EQ(stable.quickFailures, 1);
    RestartCount clean{.quickFailures = 3};
    EXPECT_EQ(restartDelay(policy, clean, ProgramEnd::clean, 100ms), std::nullopt) << "a clean end is not restarted";
}

// Waits (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<std::string> lines(const std::filesystem::path& path) {
    std::vector<std::string> found;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) found.push_back(line);
    return found;
}

DirectSpawnOptions keeperOptions() {
    DirectSpawnOptions options;
    options.restartDelay = 1ms;
    return options;
}

// A service run by the build's keeper: /bin/sh with `script`, which can append
// to the file "runs" of the directory.
struct KeptService {
    testing::TempDirectory dir;
    std::filesystem::path runs = dir / "runs";
    DirectSpawnService service;

    explicit KeptService(const std::string& script)
        : service(ServiceDefinition{.name = "kept",
                                    .unitFile = dir / "kept.service",
                                    .executable = "/bin/sh",
                                    .arguments = {"-c", script, "kept", runs.string()},
                                    .lockFile = dir / "kept.lock",
                                    .keeper = VELTHOR_SERVICE_KEEPER},
                  keeperOptions()) {}
    ~KeptService() {
        try {
            service.unregisterService();
        } catch (const ServiceManagerError&) {
            ADD_FAILURE() << "the kept service did not stop";
        }
    }
    // The keeper's pid, the second line of the lock file.
    int keeperPid() {
        auto recorded = lines(dir / "kept.lock");
        return recorded.size() == 2 ? std::stoi(recorded[1]) : 0;
    }
};

TEST(ServiceKeeper, StartsAKilledProgramAgainAndStopsItOnUnregister) {
    KeptService kept("echo run >> \"$1\"; exec sleep 1000");
    kept.service.registerService();
    ASSERT_TRUE(eventually([&] { return kept.service.runningPid() > 0 && lines(kept.runs).size() == 1; }));
    const int first = kept.service.runningPid();
    const int keeper = kept.keeperPid();
    ASSERT_GT(keeper, 1);
    EXPECT_NE(keeper, first);

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        const int now = kept.service.runningPid();
        return now > 0 && now != first && lines(kept.runs).size() == 2;
    })) << "the killed program was not started again";
    EXPECT_EQ(kept.keeperPid(), keeper) << "the same keeper runs the new program";
    EXPECT_EQ(kept.service.status(), ServiceStatus::enabled);

    // Unregister stops the program for good: the lock is given up, so nothing
    // that could start it again is left.
    const int second = kept.service.runningPid();
    kept.service.unregisterService();
    EXPECT_EQ(kept.service.status(), ServiceStatus::notRegistered);
    EXPECT_EQ(kept.service.runningPid(), 0);
    EXPECT_EQ(lines(kept.runs).size(), 2u);
    EXPECT_TRUE(::kill(second, 0) != 0 || eventually([&] { return ::kill(second, 0) != 0; }));
}

TEST(ServiceKeeper, LeavesACleanEndAndGivesUpAProgramThatKeepsFailing) {
    {
        KeptService clean("echo run >> \"$1\"; exit 0");
        clean.service.registerService();
        ASSERT_TRUE(eventually([&] { return clean.service.status() == ServiceStatus::notRegistered; }));
        EXPECT_EQ(lines(clean.runs).size(), 1u) << "a clean end is not restarted";
    }
    {
        KeptService failing("echo run >> \"$1\"; exit 3");
        failing.service.registerService();
        ASSERT_TRUE(eventually([&] { return failing.service.status() == ServiceStatus::notRegistered; }))
            << "the keeper never gave up";
        EXPECT_EQ(lines(failing.runs).size(), 1u + static_cast<std::size_t>(RestartPolicy{}.startLimit))
            << "the first start and one restart for each failure up to the start limit";

        // A registration after the keeper gave up starts the service afresh.
        failing.service.registerService();
        ASSERT_TRUE(eventually([&] { return lines(failing.runs).size() > 1u + 5u; }));
    }
}

TEST(ServiceKeeper, NeedsTheKeeperProgram) {
    testing::TempDirectory dir;
    DirectSpawnService service(ServiceDefinition{.name = "kept",
                                                 .unitFile = dir / "kept.service",
                                                 .executable = "/bin/sh",
                                                 .arguments = {},
                                                 .lockFile = dir / "kept.lock",
                                                 .keeper = dir / "missing-keeper"});
    EXPECT_EQ(service.status(), ServiceStatus::notFound);
}

}  // namespace service_keeper_test
}  // namespace
}  // namespace velthor::platform
