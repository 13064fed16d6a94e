// The core's services behind the real host on real sockets, with in-memory
// stores: each domain reaches its service, the realm domain is served by the
// live runtime and dispatcher, and the SSH core starts as the stored setting
// says.
#include "VelthorMac/core_services.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "VelthorMac/core_realm_plugins.hpp"
#include "VelthorMacIPC/mac_core_connection.hpp"
#include "VelthorRuntime/realm_push_stores.hpp"
#include "VelthorSSHCore/ssh_core_values.hpp"
#include "platform/bundle.hpp"
#include "platform/ipc/client.hpp"
#include "platform/testing/drive_context.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::app {
namespace {
namespace core_services_test {

using ipc::MacCoreClientRole;

std::string textOf(base::ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// A complete core for one test, with clients and host on the same loop. Member order matters:
// runtimeDirectory is built from home, and host comes last so that it is destroyed first, while
// the loop, clocks and stores it refers to still exist.
struct ServedCore {
    platform::testing::TempDirectory home;
    std::filesystem::path runtimeDirectory = home.path() / "velthor";
    boost::asio::io_context loop;
    platform::async::ContinuousClock continuous;
    platform::async::WallClock wall;
    platform::InMemoryUserDefaults defaults;
    platform::InMemorySecretStore keychain;
    std::unique_ptr<MacBackgroundCore> host;

    // `storedSSHSetting`: the bytes kept under the SSH core's key, if any.
    explicit ServedCore(const std::optional<std::string>& storedSSHSetting) {
        // assembleCoreServices takes the runtime directory as given, so the fixture makes it, open
        // to its owner alone.
        std::filesystem::create_directory(runtimeDirectory);
        ::chmod(runtimeDirectory.c_str(), 0700);
        // Must happen before the services are assembled, because the SSH setting is read once
        // during assembly.
        if (storedSSHSetting) {
            runtime::setDefaultsData(defaults, runtime::sshCoreConfigurationDefaultsKey,
                                     base::Bytes(storedSSHSetting->begin(), storedSSHSetting->end()));
        }
        // Each path lies under the temporary home, which keeps what the services derive from them
        // out of the real user's folders.
        platform::UserDirectories directories;
        directories.home = home.path().string();
        directories.xdgDataHome = (home.path() / "data").string();
        directories.xdgConfigHome = (home.path() / "config").string();
        directories.xdgRuntimeDir = home.path().string();
        // This object ends with the constructor. The host goes on with the handlers and pointers
        // that coreHostDependencies copied from it.
        const CoreServices services = assembleCoreServices({.executor = loop.get_executor(),
                                                            .directories = directories,
                                                            .runtimeDirectory = runtimeDirectory,
                                                            .defaults = defaults,
                                                            .sshConfigurationPath = "ssh-setting",
                                                            .keychain = keychain,
                                                            .continuousClock = continuous,
                                                            .wallClock = wall});
        std::map<std::string, std::vector<std::filesystem::path>, std::less<>> allowed;
        for (auto role : {MacCoreClientRole::ui, MacCoreClientRole::sshAgent, MacCoreClientRole::requester,
                          MacCoreClientRole::notificationService}) {
            // Client and host run in the same process, so the test binary itself is the program
            // allowed for each of the four roles.
            allowed[std::string(ipc::MacCoreIdentity::serviceFor(role))] = {"/proc/self/exe"};
        }
        // The empty map means no inherited sockets, so clients find the host through
        // runtimeDirectory alone.
        host = MacBackgroundCore::start(
            loop.get_executor(),
            coreHostDependencies(services, std::make_shared<platform::ipc::ExecutablePeerPolicy>(std::move(allowed)),
                                 runtimeDirectory, {}));
    }

    // stop() is followed by driving the loop until stopped() finishes, since the host needs the
    // loop to complete its shutdown. This has to happen here, before the members are destroyed.
    ~ServedCore() {
        host->stop();
        platform::testing::driveUntilFinished(loop, [&] { return host->stopped(); });
    }

    // The reply as text, or "error <domain> <code>".
    std::string call(std::string request, MacCoreClientRole role = MacCoreClientRole::ui) {
        // Captures by reference, which holds because the coroutine is driven to its end before
        // call returns.
        auto body = [&]() -> boost::asio::awaitable<std::string> {
            try {
                const base::Bytes reply = co_await ipc::MacCoreConnection::perform(
                    base::Bytes(request.begin(), request.end()), std::chrono::seconds(20), role, runtimeDirectory,
                    continuous);
                // Only errors sent back by the host are turned into text; a failed connection or a
                // timeout leaves call as an exception and fails the test.
                co_return textOf(reply);
            } catch (const platform::ipc::RemoteError& error) {
                co_return "error " + error.error().domain + " " + std::to_string(error.error().code);
            }
        };
        // Drives client and host together on this thread. Waiting for the reply without running
        // the loop would block the host that has to send it.
        return platform::testing::driveUntilFinished(loop, body);
    }
};

TEST(CoreServices, EachDomainReachesItsService) {
    ServedCore core(std::nullopt);
    // The stores start empty, so there is no enrolled realm and no token to be found.
    EXPECT_EQ(core.call(R"({"domain":"token","operation":{"isPresent":{}}})"), R"({"present":{"_0":false}})");
    // The token domain gates its own role.
    EXPECT_EQ(core.call(R"({"domain":"token","operation":{"isPresent":{}}})", MacCoreClientRole::requester),
              "error me.qlx.velthor.core.ipc 0");
    const auto status = nlohmann::json::parse(core.call(R"({"domain":"ssh","operation":{"status":{}}})"));
    // The path is passed through unchanged. With defaults held in memory it names no real file.
    EXPECT_EQ(status["status"]["config_path"], "ssh-setting");
    // The socket path is built from the runtime directory given to the services, so it lies under
    // the temporary home.
    EXPECT_EQ(status["status"]["socket_path"], (core.runtimeDirectory / "keyporter" / "agent.sock").string());
}

// The realm side of a device that is not enrolled: the live dispatcher over
// the live runtime answers each request (the role gate first), where the
// unplugged core answered every one "unavailable".
TEST(CoreServices, TheRealmDomainIsServedByTheLiveRuntime) {
    ServedCore core(std::nullopt);
    // Replies are compared as whole texts, so the order of keys and the spacing count as well.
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
    // The rows share one core and run in order, so a row that changed its state would affect those
    // after it.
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
    // Only supplies an executor; the loop is never run, because coreRealmPlugins is called
    // directly and nothing is awaited.
    boost::asio::io_context loop;
    platform::async::ContinuousClock continuous;
    platform::async::WallClock wall;
    platform::InMemoryUserDefaults defaults;
    platform::InMemorySecretStore keychain;
    using onepassword::SignInAddresses;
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
        // The row without text leaves info empty and passes a null pointer. In the other rows
        // bundleInfo points into info, which lives until the end of the iteration.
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

// Checks both directions of the setting: what a stored value does at the start, and what a switch
// made by request leaves in the store.
TEST(CoreServices, StartsTheSSHCoreAsTheStoredSettingSays) {
    // Only a stored true is expected to start the SSH core enabled. A missing key, text that is
    // not JSON and no stored value at all are expected to leave it off without stopping the start.
    const struct {
        std::optional<std::string> stored;
        bool enabled;
    } cases[] = {
        {R"({"enabled":true})", true}, {R"({"enabled":false})", false}, {R"({})", false},
        {"not json", false},           {std::nullopt, false},
    };
    for (const auto& c : cases) {
        // A new core per row, because the setting takes effect only at assembly. The destructor
        // stops it before the next row begins.
        ServedCore core(c.stored);
        const auto status = nlohmann::json::parse(core.call(R"({"domain":"ssh","operation":{"status":{}}})"));
        EXPECT_EQ(status["status"]["enabled"], c.enabled) << c.stored.value_or("(none)");
    }
    // A switch is saved as the setting's JSON data.
    ServedCore core(std::nullopt);
    (void)core.call(R"({"domain":"ssh","operation":{"enabled":{"_0":true}}})");
    // Read from the store right after the reply, so the save must be complete by the time the
    // switch is answered.
    const auto saved = runtime::defaultsData(core.defaults, runtime::sshCoreConfigurationDefaultsKey);
    // Stops the test when nothing was saved, since the next line dereferences the value.
    ASSERT_TRUE(saved.has_value());
    // Compares parsed JSON, so spacing in the saved bytes does not matter, but an additional key
    // would fail.
    EXPECT_EQ(nlohmann::json::parse(textOf(*saved)), nlohmann::json::parse(R"({"enabled":true})"));
}

}  // namespace core_services_test
}  // namespace
}  // namespace velthor::app
