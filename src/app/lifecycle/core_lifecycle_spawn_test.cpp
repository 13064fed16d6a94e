// The lifecycle over the direct-spawn backend with real processes: a tiny stand-in
// program plays the core inside a temporary bundle and runtime directory. An
// unchanged program is left running; a changed program makes the lifecycle stop
// the old core and start the new one; the lock lets only one instance run.
//
// The bundle's service keeper runs each core, as in an installed bundle; a core
// stopped by SIGTERM leaves a file saying so (the keeper, its parent, reaps it).
// The test process is made a child subreaper, so the detached keepers become its
// children once their first parent ends and are reaped here.

#include "app/lifecycle/core_lifecycle.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "platform/file_descriptor.hpp"
#include "platform/testing/drive_context.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::app::lifecycle {
namespace {
namespace core_lifecycle_spawn_test {

using namespace std::chrono_literals;
namespace keys = MacCoreLifecycleKeys;

std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// What one started core wrote: the size of the program it runs, whether it
// holds the single-instance lock through the descriptor it was started with and
// whether the lock file named its pid when it started.
struct CoreRecord {
    long long programSize = 0;
    int holdsLock = 0;
    int namedByLock = 0;
};

// A bundle with the stand-in as bin/Velthor, a private runtime directory and a
// directory for the cores' records.
struct SpawnBench {
    platform::testing::TempDirectory dir;
    std::filesystem::path bundle = dir / "bundle";
    std::filesystem::path program = bundle / "bin/Velthor";
    std::filesystem::path runtime = dir / "run";
    std::filesystem::path records = dir / "records";
    std::shared_ptr<platform::InMemoryUserDefaults> defaults = std::make_shared<platform::InMemoryUserDefaults>();
    std::shared_ptr<platform::DirectSpawnService> service;
    boost::asio::io_context context;

    SpawnBench() {
        EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        std::filesystem::create_directories(bundle / "bin");
        std::filesystem::create_directories(bundle / "libexec/velthor");
        std::filesystem::copy_file(VELTHOR_SERVICE_KEEPER, bundle / "libexec/velthor/service-keeper");
        std::filesystem::create_directories(bundle / "share/velthor/systemd");
        std::filesystem::create_directory(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        std::filesystem::create_directory(records);
        std::ofstream(bundle / "share/velthor/systemd/velthor-core.service") << "[Service]\n";
        install(readAll(VELTHOR_STAND_IN_CORE));
        service = std::make_shared<platform::DirectSpawnService>(
            platform::coreServiceDefinition(bundle, program, {"--core", records.string()}, runtime));
    }
    ~SpawnBench() {
        try {
            service->unregisterService();
        } catch (...) {
            ADD_FAILURE() << "the last core did not stop";
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // Puts a new program in place the way an update does: written beside, renamed over.
    void install(const std::string& bytes) {
        const auto staged = bundle / "bin/.Velthor.new";
        std::ofstream(staged, std::ios::binary | std::ios::trunc) << bytes;
        std::filesystem::permissions(staged, std::filesystem::perms::owner_all);
        std::filesystem::rename(staged, program);
    }

    // One UI process's start: a fresh lifecycle over the shared defaults.
    void ensureStarted() {
        auto lifecycle = MacCoreLifecycle::make(
            context.get_executor(),
            MacCoreLifecycleDependencies{
                .agent = [this] { return macCoreAgent(service); },
                .bundleRoot = bundle,
                .executable = [this]() -> std::optional<std::filesystem::path> { return program; },
                .identity = detachedArtifactIdentity,
                .defaults = defaults,
                .diagnostic = [](const std::string& line) { ADD_FAILURE() << line; },
            });
        platform::testing::driveUntilFinished(context, [lifecycle] { return lifecycle->ensureStarted(); });
    }

    // The records written so far, by pid; waits (bounded) until `count` exist.
    std::map<int, CoreRecord> recordsWhenThereAre(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        std::map<int, CoreRecord> found;
        do {
            found.clear();
            for (const auto& entry : std::filesystem::directory_iterator(records)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("core-", 0) != 0 || name.ends_with(".tmp")) continue;  // "stopped-<pid>" too
                CoreRecord record;
                std::ifstream(entry.path()) >> record.programSize >> record.holdsLock >> record.namedByLock;
                found[std::stoi(name.substr(5))] = record;
            }
            if (found.size() >= count) break;
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < until);
        return found;
    }
};

// Waits for a core that must have ended by SIGTERM, at most 20 s so that a
// core left running fails instead of hanging.
void expectStoppedByTerm(const SpawnBench& bench, int pid) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(::kill(pid, 0), 0) << "the old core still runs";
    EXPECT_TRUE(std::filesystem::exists(bench.records / ("stopped-" + std::to_string(pid))))
        << "the core did not end by SIGTERM";
}

TEST(MacCoreLifecycleDirectSpawn, ReregistersAfterTheProgramChanges) {
    SpawnBench bench;
    const auto originalSize = static_cast<long long>(std::filesystem::file_size(bench.program));

    bench.ensureStarted();
    auto first = bench.recordsWhenThereAre(1);
    ASSERT_EQ(first.size(), 1u);
    const int firstPid = first.begin()->first;
    EXPECT_EQ(first.begin()->second.programSize, originalSize);
    EXPECT_EQ(first.begin()->second.holdsLock, 1) << "the core keeps the lock it was started with";
    EXPECT_EQ(first.begin()->second.namedByLock, 1) << "the lock file names the core before it runs";
    EXPECT_EQ(bench.service->runningPid(), firstPid);
    const auto firstIdentity = bench.defaults->get(keys::artifactKey);
    ASSERT_TRUE(firstIdentity);

    // Another UI process with the same program: the running core is left alone.
    bench.ensureStarted();
    EXPECT_EQ(bench.service->runningPid(), firstPid);
    EXPECT_EQ(bench.recordsWhenThereAre(1).size(), 1u);

    // An update: the old core is stopped and the new program started.
    bench.install(readAll(bench.program) + std::string(4096, '\x5a'));
    bench.ensureStarted();
    expectStoppedByTerm(bench, firstPid);
    auto both = bench.recordsWhenThereAre(2);
    ASSERT_EQ(both.size(), 2u);
    both.erase(firstPid);
    const int secondPid = both.begin()->first;
    EXPECT_NE(secondPid, firstPid);
    EXPECT_EQ(both.begin()->second.programSize, originalSize + 4096) << "the new core runs the new program";
    EXPECT_EQ(both.begin()->second.namedByLock, 1);
    EXPECT_EQ(bench.service->runningPid(), secondPid);
    EXPECT_NE(bench.defaults->get(keys::artifactKey), firstIdentity);
    EXPECT_FALSE(bench.defaults->get(keys::pendingKey));

    bench.service->unregisterService();
    expectStoppedByTerm(bench, secondPid);
    EXPECT_EQ(bench.service->status(), platform::ServiceStatus::notRegistered);
}

TEST(MacCoreLifecycleDirectSpawn, TheLockAllowsOneInstance) {
    SpawnBench bench;
    bench.service->registerService();
    auto records = bench.recordsWhenThereAre(1);
    ASSERT_EQ(records.size(), 1u);
    const int pid = records.begin()->first;

    // A second registration finds the lock held: it succeeds and starts nothing.
    bench.service->registerService();
    EXPECT_EQ(bench.service->runningPid(), pid);
    bench.service->unregisterService();
    expectStoppedByTerm(bench, pid);
    EXPECT_EQ(bench.recordsWhenThereAre(1).size(), 1u) << "no second core ever ran";

    // Whoever holds the lock is the instance: with it held here, nothing starts.
    platform::FileDescriptor holder(::open((bench.runtime / "core.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(bench.service->status(), platform::ServiceStatus::enabled);
    bench.service->registerService();
    holder.reset();
    EXPECT_EQ(bench.service->status(), platform::ServiceStatus::notRegistered);
    EXPECT_EQ(bench.recordsWhenThereAre(1).size(), 1u);
}

TEST(MacCoreLifecycleDirectSpawn, AKilledCoreIsStartedAgain) {
    SpawnBench bench;
    bench.ensureStarted();
    auto first = bench.recordsWhenThereAre(1);
    ASSERT_EQ(first.size(), 1u);
    const int firstPid = first.begin()->first;

    ASSERT_EQ(::kill(firstPid, SIGKILL), 0);
    auto both = bench.recordsWhenThereAre(2);
    ASSERT_EQ(both.size(), 2u) << "the killed core was not started again";
    both.erase(firstPid);
    const int secondPid = both.begin()->first;
    EXPECT_EQ(both.begin()->second.holdsLock, 1) << "the new core holds the lock";
    EXPECT_EQ(both.begin()->second.namedByLock, 1) << "the lock file names the restarted core before it runs";
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (bench.service->runningPid() != secondPid && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(bench.service->runningPid(), secondPid);
    EXPECT_EQ(bench.service->status(), platform::ServiceStatus::enabled);

    bench.service->unregisterService();
    expectStoppedByTerm(bench, secondPid);
}

// The core and its keeper both killed: nothing starts it again until the app
// finds it unreachable; the next start then registers it, which starts a core.
TEST(MacCoreLifecycleDirectSpawn, AnUnreachableCoreIsStartedByTheNextStart) {
    SpawnBench bench;
    auto lifecycle = MacCoreLifecycle::make(
        bench.context.get_executor(),
        MacCoreLifecycleDependencies{
            .agent = [&bench] { return macCoreAgent(bench.service); },
            .bundleRoot = bench.bundle,
            .executable = [&bench]() -> std::optional<std::filesystem::path> { return bench.program; },
            .identity = detachedArtifactIdentity,
            .defaults = bench.defaults,
            .diagnostic = [](const std::string& line) { ADD_FAILURE() << line; },
        });
    auto ensure = [lifecycle] { return lifecycle->ensureStarted(); };
    platform::testing::driveUntilFinished(bench.context, ensure);
    auto first = bench.recordsWhenThereAre(1);
    ASSERT_EQ(first.size(), 1u);
    const int firstPid = first.begin()->first;

    std::ifstream lock(bench.runtime / "core.lock");
    std::string line;
    std::getline(lock, line);
    std::getline(lock, line);
    const int keeper = std::stoi(line);
    ASSERT_EQ(::kill(keeper, SIGKILL), 0);
    ASSERT_EQ(::kill(firstPid, SIGKILL), 0);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (bench.service->status() != platform::ServiceStatus::notRegistered &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(bench.service->status(), platform::ServiceStatus::notRegistered);

    platform::testing::driveUntilFinished(bench.context, ensure);
    EXPECT_EQ(bench.service->status(), platform::ServiceStatus::notRegistered)
        << "a started lifecycle does not look again by itself";

    auto unreachable = [lifecycle] { return lifecycle->coreUnreachable(); };
    platform::testing::driveUntilFinished(bench.context, unreachable);
    platform::testing::driveUntilFinished(bench.context, ensure);
    auto both = bench.recordsWhenThereAre(2);
    ASSERT_EQ(both.size(), 2u) << "the next start did not start the core";
    EXPECT_EQ(bench.service->status(), platform::ServiceStatus::enabled);
}

}  // namespace core_lifecycle_spawn_test
}  // namespace
}  // namespace velthor::app::lifecycle
