/*
 * Drives real /bin/sh children through ChildOperation, a fake CLI through runCLI and
 * listCLIVaults, and files of chosen modes through verifiedCLI, and checks what comes back, what
 * is thrown and what is left running. The ChildOperation tests build the operation with shell(),
 * then give run() the input, a timeout in seconds and an output limit in bytes. Where a script
 * leaves a background process, the test learns its pid from the script and asks processEnded()
 * whether it died. The VerifiedCLI tests work on a fresh directory for each test, which TearDown
 * removes.
 */
#include "enrollment/cli_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <fstream>
#include <thread>

#include "enrollment/enrollment_test_support.hpp"
#include "enrollment/root_item.hpp"
#include "enrollment/enrollment_protocol.hpp"
#include "platform/async/errors.hpp"
#include "schema/json_codec.hpp"

namespace velthor::enrollment {
namespace {

using Code = EnrollmentAuthorizationErrorCode;
using testing::expectEnrollmentError;

// A child of /bin/sh running `script`.
std::shared_ptr<ChildOperation> shell(const std::string& script) {
    // PATH is given explicitly, so finding cat, head, tr, sleep and touch does not rest on the
    // environment of the test runner.
    return std::make_shared<ChildOperation>("/bin/sh", std::vector<std::string>{"-c", script},
                                            ChildEnvironment{{"PATH", "/usr/bin:/bin"}});
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// True once `pid` is gone or a zombie (killed, waiting for its reaper).
bool processEnded(pid_t pid) {
    // Polls up to 100 times, 10 ms apart, so a process that has just been killed gets about one
    // second to disappear before the answer is false.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // The /proc entry vanishes once the process is reaped, so a file that cannot be read
        // counts as ended.
        if (!std::getline(stat, line)) return true;
        // The command name stands in parentheses and may itself hold spaces or ')', so the state
        // letter is counted from the last ')'. In "42 (sleep) Z 1" it is two characters further
        // on.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Status 6 gives wrongRootKey, but 1, 3 and death by a signal all give authorizationFailed. So the
// status is not simply taken as a raw error code: 1 would then be helperUnavailable.
TEST(ChildOperation, EndsOfAChild) {
    struct Case {
        std::string script;
        std::size_t limit;
        std::optional<Code> failure;
        // Compared only when failure is empty.
        std::string output;
    } cases[] = {
        {"cat", 5, std::nullopt, "hello"},                             // input passed through, exactly the limit
        {"cat", 4, Code::invalidCredential, ""},                       // one byte over
        // Reads its input first: a child that exits before the input is
        // written makes the write fail (EPIPE), which is a failure of its own.
        {"cat >/dev/null; head -c 9000 /dev/zero | tr '\\0' x", 9000, std::nullopt, std::string(9000, 'x')},
        {"cat >/dev/null; exit 6", 100, Code::wrongRootKey, ""},
        {"cat >/dev/null; exit 1", 100, Code::authorizationFailed, ""},
        {"cat >/dev/null; exit 3", 100, Code::authorizationFailed, ""},
        {"cat >/dev/null; kill -KILL $$", 100, Code::authorizationFailed, ""},
    };
    const std::string input = "hello";
    for (const auto& [script, limit, failure, output] : cases) {
        auto child = shell(script);
        const Bytes bytes(input.begin(), input.end());
        if (failure) {
            // Some compilers reject a lambda that captures a structured binding directly; the
            // init-capture gives it an ordinary copy.
            expectEnrollmentError([&, limit = limit] { child->run(bytes, 10, limit); }, *failure, script);
        } else {
            EXPECT_EQ(text(child->run(bytes, 10, limit)), output) << script;
        }
    }
}

// The script would succeed at once, so an infinite timeout that was accepted would show as a
// missing error. NaN needs its own case because every ordered comparison with it is false: a test
// such as timeout <= 0 lets it through.
TEST(ChildOperation, RefusesATimeoutThatIsNotPositiveAndFinite) {
    for (const double timeout : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        expectEnrollmentError([&] { shell("exit 0")->run({}, timeout, 10); }, Code::authorizationFailed);
    }
}

TEST(ChildOperation, AChildThatClosesItsInputGivesEPIPEWithoutASignal) {
    // The child closes its standard input at once and stays alive, so the
    // parent's writes into the full pipe fail with EPIPE.
    const Bytes input(1 << 20, 'x');
    // The 1,048,576 bytes are far more than the 64 KiB a Linux pipe holds by default, so the
    // parent cannot finish writing before it notices the closed end.
    expectEnrollmentError([&] { shell("exec 0<&-; sleep 2")->run(input, 10, 100); }, Code::authorizationFailed);
    // Still here: the write raised no SIGPIPE for the process.
    sigset_t pending;
    // With the default action an unblocked SIGPIPE would already have ended this process; a
    // blocked one would show up in the pending set.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(ChildOperation, ASuccessfulRunEndsWhatTheChildLeftInItsGroup) {
    // The redirection frees standard output, so the output ends when the shell exits and run() can
    // succeed although the sleep is still there.
    auto child = shell("sleep 30 >/dev/null 2>&1 & echo $!");
    const std::string output = text(child->run({}, 10, 100));
    // stoi stops at the newline that echo adds.
    const pid_t grandchild = std::stoi(output);
    // The sleep would last 30 s, well beyond the second that processEnded() waits, so true means
    // it was killed.
    EXPECT_TRUE(processEnded(grandchild));
}

TEST(ChildOperation, OutputHeldOpenByALeftoverFailsAtTheDeadline) {
    // The leftover keeps standard output open, so the output never ends.
    auto child = shell("sleep 30 & echo $! >&2; exit 0");
    const auto started = std::chrono::steady_clock::now();
    // The shell exits 0 at once and the pid goes to standard error, so waiting for the end of the
    // output is all that can use up the 0.5 s.
    expectEnrollmentError([&] { child->run({}, 0.5, 100); }, Code::authorizationFailed);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

TEST(ChildOperation, CancelledBeforeTheSpawnStartsNothing) {
    platform::testing::TempDirectory directory;
    const auto marker = directory / "started";
    auto child = shell("touch '" + marker.string() + "'");
    // Cancelled before run(), so run() has to report the cancellation and not an enrollment error.
    child->cancel();
    EXPECT_THROW(child->run({}, 10, 100), platform::async::TaskCancelled);
    // Gives a shell that did start time to create the marker, so that its absence means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ChildOperation, CancellingTheAwaitingTaskKillsTheGroup) {
    platform::testing::TempDirectory directory;
    const auto pidFile = directory / "pid";
    auto child = shell("sleep 30 & echo $! > '" + pidFile.string() + "'; wait");
    asio::io_context context;
    auto task = platform::async::spawn(context.get_executor(), runChild(child, {}, 100));
    // The redirection creates the file before echo writes to it, so an empty file does not yet
    // hold the pid. The task advances only while the context runs.
    while (!std::filesystem::exists(pidFile) || std::filesystem::file_size(pidFile) == 0) {
        context.run_for(std::chrono::milliseconds(5));
    }
    const pid_t grandchild = std::stoi([&] {
        std::ifstream in(pidFile);
        std::string line;
        std::getline(in, line);
        return line;
    }());
    const auto cancelled = std::chrono::steady_clock::now();
    // The task can take notice of the cancellation only while the context runs, hence the loop.
    task.cancel();
    while (!task.isFinished()) {
        context.run_for(std::chrono::milliseconds(1));
    }
    // The run is cut, not waited out: the group is killed on cancellation, so
    // the call ends long before the 30 s child would have. (How promptly is a
    // latency figure, measured outside pass/fail tests.)
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(10));
    EXPECT_THROW(task.result(), platform::async::TaskCancelled);
    // The sleep is a child of the shell and not of this process, so its end shows that the kill
    // reached the whole group.
    EXPECT_TRUE(processEnded(grandchild));
}

// Comparing the whole map makes a variable leaked from the test runner fail just as a missing one
// does.
TEST(CLIEnvironment, TheChildGetsExactlyTheBaseEnvironmentSortedByName) {
    testing::FakeOpWorld world;
    const auto output = testing::drive(runCLI(fakes::FakeOp::program(), {"vault", "list", "--format", "json"}, {},
                                              world.settings.home));
    EXPECT_FALSE(output.empty());
    const auto calls = world.op.calls();
    // Stops the test here unless there was exactly one call, since calls[0] is read next.
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].environment, (std::map<std::string, std::string>{{"HOME", world.settings.home},
                                                                         {"LANG", "en_US.UTF-8"},
                                                                         {"OP_BIOMETRIC_UNLOCK_ENABLED", "true"},
                                                                         {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}}));
}

// Case is ignored and digits compare as numbers: by bytes "Vault 10" would come before "vault 2".
// "Private" is not added here; it comes with the FakeOpWorld.
TEST(CLIVaults, SortedAsAFileBrowserSortsNames) {
    testing::FakeOpWorld world;
    world.op.addVault(fakes::FakeOp::newIdentifier(), "Vault 10");
    world.op.addVault(fakes::FakeOp::newIdentifier(), "vault 2");
    world.op.addVault(fakes::FakeOp::newIdentifier(), "Archive");
    const auto json = testing::drive(listCLIVaults(world.settings.cli, world.settings.home));
    const auto vaults = schema::decodeJsonText<std::vector<MacEnrollmentVault>>(json);
    std::vector<std::string> names;
    for (const auto& vault : vaults) names.push_back(vault.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Archive", "Private", "vault 2", "Vault 10"}));
    // Searches the raw text, because the decoded MacEnrollmentVault has room for id and name only
    // and would hide an extra key.
    EXPECT_EQ(json.find("content_version"), std::string::npos);
}

// Executables and directories for the trust check, inside the build tree (whose
// ancestors neither group nor others may write, unlike /tmp).
class VerifiedCLI : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = std::string(VELTHOR_BUILD_DIR) + "/tests/op-trust-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern must be writable and holds
        // the real path afterwards. The directory starts with mode 0700, which the chmod below
        // widens to 0755.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::chmod(root_.c_str(), 0755);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // The mode is set by chmod after the file is written, because creation is subject to the
    // umask: under 022 a requested 0775 would lose its group write bit.
    std::filesystem::path executable(const std::string& relative, mode_t mode = 0755) {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
        return path;
    }
    // Passes the effective user, who owns the files this fixture creates.
    CLILocations locations(std::vector<std::filesystem::path> candidates) const {
        return CLILocations{std::move(candidates), ::geteuid()};
    }

    std::filesystem::path root_;
};

TEST_F(VerifiedCLI, FirstExecutableCandidateWinsAndLinksAreResolved) {
    const auto first = executable("a/op");
    const auto second = executable("b/op");
    EXPECT_EQ(verifiedCLI(locations({root_ / "missing/op", second})), second);
    EXPECT_EQ(verifiedCLI(locations({first, second})), first);
    std::filesystem::create_directories(root_ / "links");
    std::filesystem::create_symlink(second, root_ / "links/op");
    EXPECT_EQ(verifiedCLI(locations({root_ / "links/op"})), second);
    // Without an execute bit the file counts as not installed, the same as a missing path, and not
    // as a refused one.
    const auto plain = executable("c/op", 0644);
    expectEnrollmentError([&] { verifiedCLI(locations({plain, root_ / "none"})); }, Code::cliNotInstalled);
}

TEST_F(VerifiedCLI, RefusesFilesOthersCouldChange) {
    const auto groupWritable = executable("g/op", 0775);
    expectEnrollmentError([&] { verifiedCLI(locations({groupWritable})); }, Code::helperUnavailable);
    // The file itself keeps 0755; only its directory is opened to everyone, and that alone must be
    // enough for a refusal.
    const auto inOpenDirectory = executable("open/op");
    ::chmod((root_ / "open").c_str(), 0777);
    expectEnrollmentError([&] { verifiedCLI(locations({inOpenDirectory})); }, Code::helperUnavailable);
    const auto good = executable("good/op");
    // The mode and the directories are acceptable here, so the other user id is the only ground
    // for refusal.
    expectEnrollmentError([&] { verifiedCLI(CLILocations{{good}, ::geteuid() + 1}); }, Code::helperUnavailable);
    // A link whose target fails the check fails, whatever the link itself is.
    std::filesystem::create_symlink(groupWritable, root_ / "good/link");
    expectEnrollmentError([&] { verifiedCLI(locations({root_ / "good/link"})); }, Code::helperUnavailable);
}

}  // namespace
}  // namespace velthor::enrollment
