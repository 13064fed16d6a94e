// The app's realm client against the real core program: bin/Velthor --core in
// a temporary home that has never been enrolled in a realm, reached through
// RealmAppIO::live()'s transport (this process's HOME and XDG directories name
// the core's sockets, as they do for the app).
//
// The core admits on its ui service only the app of its bundle, or the demo
// approver that the bundle's settings name. So the core runs from a bundle of
// the test's own: bin/Velthor hard-linked from the build, settings that name
// this test executable (hard-linked into the bundle: the core compares the
// peer's executable file, not its path) as the demo approver.
//
// The core is started as the service manager starts it: the test binds the
// core's sockets first and hands them over (LISTEN_FDS), so a request sent
// before the core accepts waits in the socket's backlog instead of failing.
// The core start of the live IO belongs to the user's service manager; here
// it is replaced by that hand-over, done on the first request that awaits a
// start.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "app/clients/app_token_client.hpp"
#include "app/clients/realm_app_client.hpp"
#include "identity/base58.hpp"
#include "platform/ipc/client.hpp"
#include "platform/testing/drive_context.hpp"
#include "platform/testing/program_process.hpp"
#include "platform/testing/socket_handover.hpp"
#include "platform/testing/temp_directory.hpp"
#include "protocol/service_account_token_error.hpp"

namespace velthor::app {
namespace asio = boost::asio;

namespace {
namespace realm_app_core_test {

using protocol::MacCoreIPCError;
using protocol::MacCoreIPCErrorCode;
using protocol::ServiceAccountTokenError;
using protocol::ServiceAccountTokenErrorCode;

const std::vector<std::string> coreServiceNamesOfTest{
    "me.qlx.velthor.core", "me.qlx.velthor.core.ssh", "me.qlx.velthor.core.requester",
    "me.qlx.velthor.core.notification", "me.qlx.velthor.core.events"};

// Points this process's HOME and XDG directories at a temporary home for the
// life of the object, and puts the previous values back afterwards.
class TemporaryHomeOfTest {
public:
    TemporaryHomeOfTest() {
        const std::string base = home.path().string();
        set("HOME", base);
        set("XDG_RUNTIME_DIR", base);
        set("XDG_DATA_HOME", base + "/data");
        set("XDG_CONFIG_HOME", base + "/config");
    }
    ~TemporaryHomeOfTest() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    TemporaryHomeOfTest(const TemporaryHomeOfTest&) = delete;
    TemporaryHomeOfTest& operator=(const TemporaryHomeOfTest&) = delete;

    std::vector<std::string> environment() const {
        std::vector<std::string> variables;
        for (const auto& [name, value] : saved_) {
            variables.push_back(name + "=" + std::getenv(name.c_str()));
        }
        return variables;
    }

    platform::testing::TempDirectory home;

private:
    void set(const std::string& name, const std::string& value) {
        const char* previous = std::getenv(name.c_str());
        saved_[name] = previous ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A bundle beside the build's (hard links need the same file system): the
// core program and this test executable as its demo approver.
class TestBundleOfTest {
public:
    TestBundleOfTest() {
        std::string pattern = std::string(VELTHOR_BUILD_DIR) + "/e2e-bundle-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for the test bundle");
        }
        root = pattern;
        std::filesystem::create_directories(root / "bin");
        std::filesystem::create_directories(root / "share" / "velthor");
        std::filesystem::create_directories(root / "tests");
        std::filesystem::create_hard_link(std::string(VELTHOR_BUILD_DIR) + "/bin/Velthor", root / "bin" / "Velthor");
        std::filesystem::create_hard_link(std::filesystem::read_symlink("/proc/self/exe"), root / "tests" / "approver");
        std::ofstream(root / "share" / "velthor" / "Info.json")
            << R"({"CFBundleIdentifier": "me.qlx.velthor", "VelthorDemoApprover": "tests/approver"})";
    }
    ~TestBundleOfTest() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    TestBundleOfTest(const TestBundleOfTest&) = delete;
    TestBundleOfTest& operator=(const TestBundleOfTest&) = delete;

    std::filesystem::path root;
};

// Takes the ptrace capability from this process and from the programs it
// starts later (a test run as root has it, and it opens every process to a
// look into it, dumpable or not). Without the capability, a process of the
// same user may look into another only when that one is dumpable.
void dropTracingCapability() {
    // Without CAP_SETPCAP (not root) there is nothing to drop from the bounding set.
    (void)::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);
    (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_PTRACE, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, sets) != 0) {
        throw std::runtime_error("capget failed");
    }
    auto& set = sets[CAP_TO_INDEX(CAP_SYS_PTRACE)];
    set.effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
    set.permitted &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
    set.inheritable &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
    if (::syscall(SYS_capset, &header, sets) != 0) {
        throw std::runtime_error("capset failed");
    }
}

// Whether this process may look into the process `pid`: reading
// /proc/<pid>/exe is checked as a ptrace read.
bool inspectable(pid_t pid) {
    std::error_code error;
    (void)std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return !error;
}

class RealmAppCoreTest : public ::testing::Test {
protected:
    // Binds the core's sockets and starts the core with them (once).
    void startCore() {
        ++starts;
        if (core) {
            return;
        }
        const auto handed =
            platform::testing::handOverServiceSockets(temporaryHome.home.path() / "velthor", coreServiceNamesOfTest);
        std::vector<std::string> variables = temporaryHome.environment();
        variables.insert(variables.end(), handed.environment.begin(), handed.environment.end());
        // The shell learns the pid the core will have (exec keeps it), as the service manager would.
        core.emplace(platform::testing::ProgramLaunch{.program = "/bin/sh",
                                                      .arguments = {"-c", "LISTEN_PID=$$ exec \"$0\" --core",
                                                                    (bundle.root / "bin" / "Velthor").string()},
                                                      .environment = variables,
                                                      .input = "",
                                                      .descriptors = handed.descriptors},
                     temporaryHome.home.path());
        ASSERT_NE(core->pid(), 0);
    }

    clients::RealmAppIO io() {
        clients::RealmAppIO live = clients::RealmAppIO::live();
        live.perform = [this, perform = live.perform](base::Bytes request,
                                                      std::optional<platform::async::Clock::Duration> timeout,
                                                      protocol::MacCoreClientRole role) {
            ++sent;
            return perform(std::move(request), timeout, role);
        };
        live.ensureCoreStarted = [this]() -> asio::awaitable<void> {
            startCore();
            co_return;
        };
        return live;
    }

    // Runs one request; a failure that the test does not expect names the step.
    template <class F>
    auto drive(F body) {
        ++steps;
        try {
            return platform::testing::driveUntilFinished(context, std::move(body), hangLimit);
        } catch (const platform::ipc::RemoteError& error) {
            ADD_FAILURE() << "step " << steps << ": " << error.error().domain << " " << error.error().code;
            throw;
        }
    }

    // A request that the core refuses: its error reply as it arrived.
    template <class F>
    void expectRefusal(const char* name, F body) {
        try {
            platform::testing::driveUntilFinished(context, std::move(body), hangLimit);
            ADD_FAILURE() << name << " was not refused";
        } catch (const platform::ipc::RemoteError& error) {
            EXPECT_EQ(error.error(), (platform::ipc::WireError{std::string(protocol::MacCoreIdentity::errorDomain), 0}))
                << name;
        }
    }

    // Only a guard against a hang: a sanitizer build of the core on a loaded
    // machine may take a while to start, and each request has its own timeout.
    static constexpr std::chrono::seconds hangLimit{180};

    TestBundleOfTest bundle;
    TemporaryHomeOfTest temporaryHome;
    boost::asio::io_context context;
    std::optional<platform::testing::ProgramProcess> core;
    int starts = 0;
    int sent = 0;  // requests handed to the live transport
    int steps = 0;
};

TEST_F(RealmAppCoreTest, AnUnenrolledCoreAnswersTheRealmAndTokenRequests) {
    const clients::RealmAppIO realm = io();
    const clients::RealmAppClient client = clients::RealmAppClient::live(realm, clients::RealmAppAnnouncements{});

    // Not enrolled: the disabled snapshot, whole in one page.
    const schema::RealmSnapshot snapshot = drive([&] { return client.snapshot(); });
    EXPECT_FALSE(snapshot.enabled);
    EXPECT_EQ(snapshot.realm, std::nullopt);
    EXPECT_FALSE(snapshot.canApprove);
    EXPECT_FALSE(snapshot.canRequest);
    EXPECT_EQ(snapshot.hasApproverToken, std::nullopt);
    EXPECT_TRUE(snapshot.requests.empty());
    EXPECT_TRUE(snapshot.history.empty());
    ASSERT_EQ(starts, 1);
    EXPECT_EQ(sent, 1);
    ASSERT_TRUE(core && core->running());

    // The push registration has nothing to register yet.
    EXPECT_EQ(drive([&] { return realm.requestPushStatus(); }), protocol::RealmPushStatus::waiting);

    // The device key exists before any enrollment: a compressed P-256 point in
    // base58, the same at every ask.
    const std::string key = drive([&] { return realm.publicKey(); });
    const auto point = identity::base58Decode(key);
    ASSERT_TRUE(point.has_value()) << key;
    ASSERT_EQ(point->size(), 33u) << key;
    EXPECT_TRUE(point->front() == 0x02 || point->front() == 0x03) << key;
    EXPECT_EQ(drive([&] { return realm.publicKey(); }), key);
    EXPECT_EQ(starts, 3);

    // Reconciling notifications needs the realm session: a device without one
    // gets the core's refusal, unavailable in the core's error domain.
    expectRefusal("reconcileNotifications", [&] { return realm.reconcileNotifications({}, {}, std::nullopt); });

    // The token domain through the app's token client: no token, and none can
    // be stored without a realm.
    const auto tokens = clients::appServiceAccountTokenClient(realm.perform, realm.ensureCoreStarted);
    EXPECT_FALSE(drive([&] { return tokens.isPresent(); }));
    try {
        drive([&] { return clients::RealmAppIO::importToken("ops_" + std::string(40, 'a'), tokens); });
        ADD_FAILURE() << "a token was stored without a realm";
    } catch (const ServiceAccountTokenError& error) {
        EXPECT_EQ(error.code(), ServiceAccountTokenErrorCode::missingToken);
    }
    drive([&] { return clients::RealmAppIO::removeToken(tokens); });
    EXPECT_FALSE(drive([&] { return tokens.isPresent(); }));

    // Issuing an enrollment needs the realm's root item: refused as well.
    expectRefusal("enrollApprover", [&] { return realm.enrollApprover(key, {"approver"}); });

    EXPECT_TRUE(core->running());
    const auto ended = core->finish(SIGTERM);
    EXPECT_EQ(ended.output, "");
    EXPECT_EQ(ended.error, "");
}

TEST_F(RealmAppCoreTest, TheRunningCoreIsNotDumpable) {
    dropTracingCapability();
    const clients::RealmAppIO realm = io();
    const clients::RealmAppClient client = clients::RealmAppClient::live(realm, clients::RealmAppAnnouncements{});
    // Answered: the core runs past its start.
    EXPECT_FALSE(drive([&] { return client.snapshot(); }).enabled);
    ASSERT_TRUE(core && core->running());

    // Its memory is closed to the user's other processes, and it leaves no core file.
    EXPECT_FALSE(inspectable(core->pid()));
    EXPECT_EQ(platform::testing::coreFileLimits(core->pid()), "0 0");
    // The check itself: a dumpable process of the user is open to it.
    const std::filesystem::path scratch = temporaryHome.home.path() / "control";
    std::filesystem::create_directories(scratch);
    platform::testing::ProgramProcess dumpable(
        platform::testing::ProgramLaunch{
            .program = "/bin/sleep", .arguments = {"60"}, .environment = {}, .input = "", .descriptors = {}},
        scratch);
    ASSERT_NE(dumpable.pid(), 0);
    EXPECT_TRUE(inspectable(dumpable.pid()));

    const auto ended = core->finish(SIGTERM);
    EXPECT_EQ(ended.error, "");
}

}  // namespace realm_app_core_test
}  // namespace
}  // namespace velthor::app
