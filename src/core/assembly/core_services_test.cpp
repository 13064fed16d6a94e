// The core's services behind the real host on real sockets, with in-memory
// stores: each domain reaches its service, the realm domain is served by the
// live runtime and dispatcher, and the SSH core starts as the stored setting
// says.
#include "core/assembly/core_services.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/assembly/core_realm_plugins.hpp"
#include "protocol/mac_core_connection.hpp"
#include "core/runtime/realm_push_stores.hpp"
#include "core/runtime/realm_runtime.hpp"
#include "core/ssh/ssh_core_values.hpp"
#include "core/ssh/testing/in_memory_realm_session.hpp"
#include "core/ssh/testing/ssh_test_support.hpp"
#include "base/base64.hpp"
#include "identity/enrollment_test_support.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/bundle.hpp"
#include "platform/ipc/client.hpp"
#include "platform/logger.hpp"
#include "platform/testing/drive_context.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::core::assembly {
namespace {
namespace core_services_test {

using protocol::MacCoreClientRole;

std::string textOf(base::ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

struct ServedCore {
    platform::testing::TempDirectory home;
    std::filesystem::path runtimeDirectory = home.path() / "velthor";
    boost::asio::io_context loop;
    platform::async::ContinuousClock continuous;
    platform::async::WallClock wall;
    platform::InMemoryUserDefaults defaults;
    platform::InMemorySecretStore keychain;
    std::unique_ptr<host::MacBackgroundCore> host;

    // `storedSSHSetting`: the bytes kept under the SSH core's key, if any;
    // `settings`: user defaults other than the in-memory ones.
    explicit ServedCore(const std::optional<std::string>& storedSSHSetting,
                        platform::UserDefaults* settings = nullptr) {
        std::filesystem::create_directory(runtimeDirectory);
        ::chmod(runtimeDirectory.c_str(), 0700);
        platform::UserDefaults& userDefaults = settings != nullptr ? *settings : defaults;
        if (storedSSHSetting) {
            runtime::setDefaultsData(userDefaults, core::ssh::sshCoreConfigurationDefaultsKey,
                                     base::Bytes(storedSSHSetting->begin(), storedSSHSetting->end()));
        }
        platform::UserDirectories directories;
        directories.home = home.path().string();
        directories.xdgDataHome = (home.path() / "data").string();
        directories.xdgConfigHome = (home.path() / "config").string();
        directories.xdgRuntimeDir = home.path().string();
        const CoreServices services = assembleCoreServices({.executor = loop.get_executor(),
                                                            .directories = directories,
                                                            .runtimeDirectory = runtimeDirectory,
                                                            .defaults = userDefaults,
                                                            .sshConfigurationPath = "ssh-setting",
                                                            .keychain = keychain,
                                                            .continuousClock = continuous,
                                                            .wallClock = wall});
        std::map<std::string, std::vector<std::filesystem::path>, std::less<>> allowed;
        for (auto role : {MacCoreClientRole::ui, MacCoreClientRole::sshAgent, MacCoreClientRole::requester,
                          MacCoreClientRole::notificationService}) {
            allowed[std::string(protocol::MacCoreIdentity::serviceFor(role))] = {"/proc/self/exe"};
        }
        host = host::MacBackgroundCore::start(
            loop.get_executor(),
            coreHostDependencies(services, std::make_shared<platform::ipc::ExecutablePeerPolicy>(std::move(allowed)),
                                 runtimeDirectory, {}));
    }

    ~ServedCore() {
        host->stop();
        platform::testing::driveUntilFinished(loop, [&] { return host->stopped(); });
    }

    // The reply as text, or "error <domain> <code>".
    std::string call(std::string request, MacCoreClientRole role = MacCoreClientRole::ui) {
        auto body = [&]() -> boost::asio::awaitable<std::string> {
            try {
                const base::Bytes reply = co_await protocol::MacCoreConnection::perform(
                    base::Bytes(request.begin(), request.end()), std::chrono::seconds(20), role, runtimeDirectory,
                    continuous);
                co_return textOf(reply);
            } catch (const platform::ipc::RemoteError& error) {
                co_return "error " + error.error().domain + " " + std::to_string(error.error().code);
            }
        };
        return platform::testing::driveUntilFinished(loop, body);
    }
};

TEST(CoreServices, EachDomainReachesItsService) {
    ServedCore core(std::nullopt);
    EXPECT_EQ(core.call(R"({"domain":"token","operation":{"isPresent":{}}})"), R"({"present":{"_0":false}})");
    // The token domain gates its own role.
    EXPECT_EQ(core.call(R"({"domain":"token","operation":{"isPresent":{}}})", MacCoreClientRole::requester),
              "error me.qlx.velthor.core.ipc 0");
    const auto status = nlohmann::json::parse(core.call(R"({"domain":"ssh","operation":{"status":{}}})"));
    EXPECT_EQ(status["status"]["config_path"], "ssh-setting");
    EXPECT_EQ(status["status"]["socket_path"], (core.runtimeDirectory / "keyporter" / "agent.sock").string());
}

// The realm side of a device that is not enrolled: the live dispatcher over
// the live runtime answers each request (the role gate first), where the
// unplugged core answered every one "unavailable".
TEST(CoreServices, TheRealmDomainIsServedByTheLiveRuntime) {
    ServedCore core(std::nullopt);
    const struct {
        const char* request;
        MacCoreClientRole role;
        const char* reply;
    } cases[] = {
        {R"({"domain":"realm","operation":{"pushStatus":{}}})", MacCoreClientRole::ui, R"("waiting")"},
        // Snapshot payload: {"canApprove":false,"canRequest":false,"enabled":false,"history":[],"requests":[]}
        {R"({"domain":"realm","operation":{"snapshot":{}}})", MacCoreClientRole::ui,
         R"({"payload":"eyJjYW5BcHByb3ZlIjpmYWxzZSwiY2FuUmVxdWVzdCI6ZmFsc2UsImVuYWJsZWQiOmZhbHNlLCJoaXN0b3J5IjpbXSwicmVxdWVzdHMiOltdfQ=="})"},
        {R"({"domain":"realm","operation":{"snapshot":{}}})", MacCoreClientRole::requester,
         "error me.qlx.velthor.core.ipc 0"},
        // Not enrolled: no session, so the outcome word, never an error.
        {R"({"domain":"realm","operation":{"access":{"entries":[],"context":{}}}})", MacCoreClientRole::requester,
         R"({"outcome":"unavailable"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core.call(c.request, c.role), c.reply) << c.request;
    }
    // The device key exists before any enrollment and stays the same.
    const std::string key = core.call(R"({"domain":"realm","operation":{"publicKey":{}}})");
    EXPECT_GE(key.size(), 43U);
    EXPECT_EQ(key.find_first_not_of("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"), std::string::npos)
        << key;
    EXPECT_EQ(core.call(R"({"domain":"realm","operation":{"publicKey":{}}})"), key);
}

// The sign-in addresses the sessions' 1Password reader accepts: a local
// server's only where the bundle says it is a demo bundle with one.
TEST(CoreServices, OnlyADemoBundleAdmitsALocalSignInAddress) {
    boost::asio::io_context loop;
    platform::async::ContinuousClock continuous;
    platform::async::WallClock wall;
    platform::InMemoryUserDefaults defaults;
    platform::InMemorySecretStore keychain;
    using core::vault::SignInAddresses;
    const struct {
        std::optional<std::string> info;
        SignInAddresses accepted;
    } cases[] = {
        {std::nullopt, SignInAddresses::service},
        {R"({"CFBundleIdentifier": "me.qlx.velthor"})", SignInAddresses::service},
        {R"({"VelthorDemoApprover": "libexec/velthor/velthor-approver"})", SignInAddresses::service},
        {R"({"VelthorDemoLocalSignIn": false})", SignInAddresses::service},
        {R"({"VelthorDemoLocalSignIn": "true"})", SignInAddresses::service},
        {R"({"VelthorDemoLocalSignIn": 1})", SignInAddresses::service},
        {R"({"VelthorDemoLocalSignIn": true})", SignInAddresses::serviceOrLocal},
    };
    for (const auto& c : cases) {
        std::optional<platform::InfoDictionary> info;
        if (c.info) info = platform::InfoDictionary::parse(*c.info);
        const CoreRealmPlugins plugins = coreRealmPlugins({.executor = loop.get_executor(),
                                                           .directories = {},
                                                           .runtimeDirectory = {},
                                                           .defaults = defaults,
                                                           .sshConfigurationPath = {},
                                                           .keychain = keychain,
                                                           .continuousClock = continuous,
                                                           .wallClock = wall,
                                                           .bundleInfo = info ? &*info : nullptr});
        EXPECT_EQ(plugins.sessions.vaultSignInAddresses, c.accepted) << c.info.value_or("no settings");
    }
}

TEST(CoreServices, StartsTheSSHCoreAsTheStoredSettingSays) {
    const struct {
        std::optional<std::string> stored;
        bool enabled;
    } cases[] = {
        {R"({"enabled":true})", true}, {R"({"enabled":false})", false}, {R"({})", false},
        {"not json", false},           {std::nullopt, false},
    };
    for (const auto& c : cases) {
        ServedCore core(c.stored);
        const auto status = nlohmann::json::parse(core.call(R"({"domain":"ssh","operation":{"status":{}}})"));
        EXPECT_EQ(status["status"]["enabled"], c.enabled) << c.stored.value_or("(none)");
    }
    // A switch is saved as the setting's JSON data.
    ServedCore core(std::nullopt);
    (void)core.call(R"({"domain":"ssh","operation":{"enabled":{"_0":true}}})");
    const auto saved = runtime::defaultsData(core.defaults, core::ssh::sshCoreConfigurationDefaultsKey);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(nlohmann::json::parse(textOf(*saved)), nlohmann::json::parse(R"({"enabled":true})"));
}

// A switch of the SSH core whose setting cannot be written (a file where the
// defaults folder must be: the tests run as root, whom a read-only folder
// does not stop) fails the call with SSHCoreError(unavailable) and changes
// nothing: the SSH core stays off, as the (absent) saved setting says.
TEST(CoreServices, ASwitchOfTheSSHCoreThatCannotBeSavedFailsTheCall) {
    platform::testing::TempDirectory config;
    std::ofstream(config.path() / "Velthor") << "not a folder";
    platform::FileUserDefaults settings(config.path() / "Velthor" / "defaults");
    ServedCore core(std::nullopt, &settings);
    EXPECT_EQ(core.call(R"({"domain":"ssh","operation":{"enabled":{"_0":true}}})"),
              "error " + std::string(protocol::MacCoreIdentity::errorDomain) + " " +
                  std::to_string(static_cast<int>(protocol::SSHCoreErrorCode::unavailable)));
    const auto status = nlohmann::json::parse(core.call(R"({"domain":"ssh","operation":{"status":{}}})"));
    EXPECT_EQ(status["status"]["enabled"], false);
    // Nothing was written: a core started now starts the SSH core off too.
    std::ifstream in(config.path() / "Velthor");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a folder");
}

// The services as the core assembles them, in virtual time, their domain
// handlers called directly: the live realm runtime, its token domain and the
// realm's SSH side behind an enabled SSH core. Only the realm session the SSH
// side signs through is scripted: its vault lists one SSH key, and its
// approver exports that key with a reuse window of 60 s.
struct AssembledCore {
    platform::testing::TempDirectory home;
    platform::async::TestLoop loop;  // the continuous clock
    // The wall clock stands 0.75 s into a second.
    platform::async::ManualClock wall{platform::async::Clock::TimePoint(std::chrono::milliseconds(1'700'000'000'750))};
    platform::InMemoryUserDefaults memoryDefaults;
    platform::UserDefaults* defaults = &memoryDefaults;
    platform::InMemorySecretStore keychain;
    std::shared_ptr<core::ssh::testing::InMemoryRealmSSHSession> session =
        std::make_shared<core::ssh::testing::InMemoryRealmSSHSession>();
    identity::testing::EnrollmentRealm world;
    std::optional<CoreServices> services;

    static constexpr std::int64_t reuseUntil = 1'700'000'060;
    const base::Bytes publicKey{1, 2, 3};  // "AQID"

    AssembledCore() {
        runtime::setDefaultsData(memoryDefaults, core::ssh::sshCoreConfigurationDefaultsKey,
                                 base::asBytes(std::string_view(R"({"enabled":true})")));
        session->keys = {core::ssh::ReplicaSSHKey{
            .item = "item-id", .publicKey = "ssh-ed25519 AQID", .title = "Deploy key", .vault = "vault-id"}};
        session->answer = [](const identity::RealmOperation&) {
            return core::ssh::testing::sshResponse(identity::RealmOutcome::approved, identity::RealmResultKind::sshKey,
                                                 base::asBytes(std::string_view("exported-key")), reuseUntil);
        };
    }

    void assemble() {
        platform::UserDirectories directories;
        directories.home = home.path().string();
        directories.xdgDataHome = (home.path() / "data").string();
        directories.xdgConfigHome = (home.path() / "config").string();
        directories.xdgRuntimeDir = home.path().string();
        services = assembleCoreServices(
            {.executor = loop.executor(),
             .directories = directories,
             .runtimeDirectory = home.path() / "velthor",
             .defaults = *defaults,
             .sshConfigurationPath = "ssh-setting",
             .keychain = keychain,
             .continuousClock = loop.clock(),
             .wallClock = wall,
             .realmPlugins = [this](const CoreEnvironment& environment) {
                 CoreRealmPlugins plugins = coreRealmPlugins(environment);
                 plugins.sshSession = [this](std::shared_ptr<runtime::RealmRuntime> realm) {
                     return scriptedSession(session, std::move(realm));
                 };
                 return plugins;
             }});
        // The archive's "sign" stands in as the key's name in the signature.
        services->realm->installNativeFunctions(core::ssh::unavailableNativeFunction, [](base::ByteView request) {
            const auto json = nlohmann::json::parse(request.begin(), request.end());
            const auto key = base::decodeBase64(json.value("privateKey", ""));
            return base::SecretBytes(std::string_view("signed by " + std::string(key->begin(), key->end())));
        });
    }

    static boost::asio::awaitable<std::shared_ptr<core::ssh::RealmSSHSession>> scriptedSession(
        std::shared_ptr<core::ssh::testing::InMemoryRealmSSHSession> session,
        std::shared_ptr<runtime::RealmRuntime> realm) {
        if (!realm) throw schema::RealmRequestError::unavailable();
        co_return session;
    }

    // The reply as text, or "error" and the failure's case.
    std::string call(const protocol::MacCoreRequestHandler& handler, MacCoreClientRole role, std::string_view request) {
        auto task = platform::async::spawn(loop.executor(), handler(role, base::Bytes(request.begin(), request.end())));
        loop.runUntilIdle();
        if (!task.isFinished()) return "waiting";
        if (core::ssh::testing::outcomeOf(task) != "ok") return "error " + core::ssh::testing::outcomeOf(task);
        return textOf(task.result());
    }
    std::string realm(std::string_view request) {
        return call(services->handlers.realm, MacCoreClientRole::ui, request);
    }
    std::string token(std::string_view request) {
        return call(services->handlers.token, MacCoreClientRole::ui, request);
    }

    std::string loginState() {
        const auto status = nlohmann::json::parse(
            call(services->handlers.ssh, MacCoreClientRole::ui, R"({"domain":"ssh","operation":{"status":{}}})"));
        return status["status"]["login_state"];
    }

    // This device enrolled as a requester of `world` through the realm domain;
    // success answers an empty reply.
    std::string configure() {
        const std::string device = realm(R"({"domain":"realm","operation":{"publicKey":{}}})");
        const std::string document = world.issue(device, {identity::RealmRole::requester});
        return realm(R"({"domain":"realm","operation":{"configure":{"_0":")" +
                     base::encodeBase64(base::asBytes(document)) + R"("}}})");
    }

    // One signature through the SSH core, as keyporter asks for it.
    std::string sign() {
        const auto request =
            core::ssh::testing::sshRequest(protocol::ssh_operation::Sign{.publicKey = publicKey, .payload = {9}, .flags = 0});
        return call(services->handlers.ssh, MacCoreClientRole::sshAgent, textOf(request));
    }
    std::size_t approvals() const { return session->requests.size(); }
    std::size_t leases() { return loop.run(services->ssh->leaseCount()); }
};

TEST(AssembledCoreServices, TheSSHStatusFollowsTheEnrollmentInOneCore) {
    AssembledCore core;
    core.assemble();
    EXPECT_EQ(core.loginState(), "login_required");
    EXPECT_EQ(core.configure(), "");
    EXPECT_EQ(core.loginState(), "authenticated");
}

// A key lease is a private key held in memory: it must not outlive the token
// or the enrollment under which the approver handed it out.
TEST(AssembledCoreServices, TokenChangesAndANewEnrollmentEndTheKeyLeases) {
    AssembledCore core;
    core.assemble();
    ASSERT_EQ(core.configure(), "");
    // An exported key signs once for its approval and then from its lease.
    auto signTwice = [&](std::size_t approvalsBefore) {
        EXPECT_EQ(core.sign(), "signed by exported-key");
        EXPECT_EQ(core.approvals(), approvalsBefore + 1) << "the first signature asks for approval";
        EXPECT_EQ(core.sign(), "signed by exported-key");
        EXPECT_EQ(core.approvals(), approvalsBefore + 1) << "the second signs from the lease";
        EXPECT_EQ(core.leases(), 1U);
    };
    signTwice(0);

    const std::string replace = R"({"domain":"token","operation":{"replace":{"_0":")" +
                                base::encodeBase64(base::asBytes(std::string_view("ops_first-token"))) + R"("}}})";
    EXPECT_EQ(core.token(replace), R"({"success":{}})");
    EXPECT_EQ(core.leases(), 0U) << "after a token replace";
    signTwice(1);

    EXPECT_EQ(core.token(R"({"domain":"token","operation":{"delete":{}}})"), R"({"success":{}})");
    EXPECT_EQ(core.leases(), 0U) << "after a token removal";
    signTwice(2);

    EXPECT_EQ(core.configure(), "");
    EXPECT_EQ(core.leases(), 0U) << "after a new enrollment";
    EXPECT_EQ(core.sign(), "signed by exported-key");
    EXPECT_EQ(core.approvals(), 4U);
}

// The approver allowed reuse until a whole second on its clock; this device's
// wall clock stands 0.75 s into the second, so 59.25 s are left.
TEST(AssembledCoreServices, ALeaseEndsWithTheApproversReuseWindow) {
    AssembledCore core;
    core.assemble();
    EXPECT_EQ(core.sign(), "signed by exported-key");
    core.loop.advance(std::chrono::seconds(59));
    EXPECT_EQ(core.sign(), "signed by exported-key");
    EXPECT_EQ(core.approvals(), 1U);
    core.loop.advance(std::chrono::milliseconds(500));
    EXPECT_EQ(core.leases(), 0U);
    EXPECT_EQ(core.sign(), "signed by exported-key");
    EXPECT_EQ(core.approvals(), 2U);
}

// A setting file that cannot be read starts the SSH core off, with the cause
// in the log, as an absent or undecodable setting does.
TEST(AssembledCoreServices, AnUnreadableSSHSettingStartsTheSSHCoreDisabled) {
    AssembledCore core;
    platform::FileUserDefaults files(core.home.path() / "defaults");
    std::filesystem::create_directories(files.fileFor(core::ssh::sshCoreConfigurationDefaultsKey));
    core.defaults = &files;
    const auto sink = std::make_shared<platform::CapturingLogSink>();
    const platform::ScopedLogSink scope(sink);
    core.assemble();
    const auto status = nlohmann::json::parse(
        core.call(core.services->handlers.ssh, MacCoreClientRole::ui, R"({"domain":"ssh","operation":{"status":{}}})"));
    EXPECT_EQ(status["status"]["enabled"], false);
    bool logged = false;
    for (const auto& line : sink->lines()) {
        logged = logged || (line.level == platform::LogLevel::error &&
                            line.message.starts_with("ssh core configuration unreadable"));
    }
    EXPECT_TRUE(logged);
}

}  // namespace core_services_test
}  // namespace
}  // namespace velthor::core::assembly
