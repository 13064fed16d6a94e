// The wiring of one device of the realm session road test; see
// realm_session_road_test_support.hpp.

#include "core/runtime/realm_session_road_test_support.hpp"

#include "core/approval/push_reconciler.hpp"
#include "core/vault/testing/loopback_client.hpp"

namespace velthor::core::runtime::realm_session_road {

namespace async = platform::async;
using velthor::testing::FakeVault;

// The approved road expects `kRoadLogin` and the password `pw` back from this login, so a change
// to either here breaks the checks there.
FakeVault::Options vaultWithOneLogin() {
    FakeVault::Options options;
    options.deviceRegistered = true;
    const std::vector<velthor::testing::FakeVaultAccess> access{{.acl = 0x20, .keyset = 0}};
    velthor::testing::FakeVaultItem login{
        .uuid = kRoadLogin,
        .overviewJSON = R"({"title":"Login"})",
        .detailsJSON = R"({"fields":[{"id":"password","value":"pw","enabled":true}]})"};
    options.vaults = {{core::vault::testing::vaultID('a'), "Personal", access, {login}}};
    return options;
}

// Whole seconds since the Unix epoch, the fraction cut off. Push, runtime and session environment
// take this same function as `now`, so expiries such as `wallNow() + 600` are measured on one
// scale.
std::int64_t wallNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

asio::awaitable<bool> noPushToken() { co_return false; }
// Awaits the work in place: the caller resumes once it has ended, and an error it throws passes
// through.
asio::awaitable<void> runWork(core::approval::RealmPushReconciler::Work work) { co_await work(); }
asio::awaitable<void> acceptRegistration(std::string, std::string, Bytes) { co_return; }
// Returns at once whatever the duration, so push retirement adds no waiting to a test.
asio::awaitable<void> noSleep(std::int64_t) { co_return; }
asio::awaitable<void> keepTokens(std::optional<std::string>) { co_return; }
asio::awaitable<void> removeNoToken(std::string) { co_return; }
asio::awaitable<void> writeNoToken(SecretBytes, std::string) { co_return; }
// The token comes by value because the coroutine frame must own the text that the `string_view`
// below points into.
asio::awaitable<std::optional<SecretBytes>> tokenOf(std::optional<std::string> token) {
    if (!token) co_return std::nullopt;
    co_return SecretBytes(std::string_view(*token));
}

}  // namespace

RoadDevice::RoadDevice(asio::io_context& io, async::Clock& wall, async::Clock& continuous,
                       RealmSessionEnvironment environment, std::optional<std::string> token) {
    start(io, wall, continuous, std::move(environment), std::move(token));
}

// Also serves as a restart: a second call replaces store, sessions and runtime, while keychain,
// defaults and collected notices stay. End the earlier session first, with halt and then close, as
// the restart test does.
void RoadDevice::start(asio::io_context& io, async::Clock& wall, async::Clock& continuous,
                       RealmSessionEnvironment environment, std::optional<std::string> token) {
    // Built over the device's own keychain, so a restarted device is still enrolled without
    // importing its document again.
    store = std::make_shared<identity::RealmIdentityStore>(io.get_executor(), keychain, wall);
    // `support` is read at each call, so a test can point it elsewhere after construction, as the
    // full-disk test does. Capturing `this` means the device must neither move nor die while its
    // sessions live.
    environment.applicationSupport = [this] {
        std::filesystem::create_directories(support);
        return support;
    };
    // `environment` is this device's own copy; the other device's keychain and notices stay
    // separate.
    environment.keychain = &keychain;
    environment.post = [this](RealmRuntimeNotice notice) { notices.push_back(std::move(notice)); };
    tokens.read = [token](std::string) { return tokenOf(token); };
    tokens.remove = removeNoToken;
    tokens.migrateLegacy = keepTokens;
    tokens.retainOnly = keepTokens;
    tokens.write = writeNoToken;
    // Loading finds no journal and saving drops it, so push state does not survive a restart.
    auto push = core::approval::RealmPushReconciler::make(
        io.get_executor(), false, identity::RealmPushPresentation::sound,
        {.monotonicClock = continuous,
         .now = wallNow,
         .load = [](const core::approval::JournalKey&) -> std::optional<core::approval::Journal> { return std::nullopt; },
         .save = [](const core::approval::JournalKey&, const core::approval::Journal&) {},
         .tokenPresent = noPushToken,
         .backgroundTime = runWork});
    // Moves `environment` away, so its callbacks and keychain must be set above.
    sessions = makeRealmSessionFactory(std::move(environment));
    auto native = std::make_shared<core::ssh::RealmNativeCryptoProvider>();
    native->install({.srp = core::vault::testing::bridgeSRP, .ssh = core::ssh::unavailableNativeFunction});
    // The runtime reads identity through the same `store` that tests import enrollment into.
    runtime = RealmRuntime::make(io.get_executor(),
                                 {.now = wallNow,
                                  .identity = RealmRuntimeIdentity::over(store),
                                  .tokens = tokens,
                                  .registerSubscription = acceptRegistration,
                                  .retirements = RealmPushRetirements::keychain(keychain),
                                  .retirementSleep = noSleep,
                                  .push = push,
                                  .sessions = sessions,
                                  .native = native,
                                  .defaults = &defaults});
}

}  // namespace velthor::core::runtime::realm_session_road
