#pragma once
// One device of the realm session road test (realm_session_road_test.cpp): its
// keychain, identity store and realm runtime over the live session factory,
// with a real push reconciler. The wiring's coroutines live in
// realm_session_road_device_test.cpp, compiled apart from the test's fixture.

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/realm_runtime.hpp"
#include "core/runtime/realm_session_factory.hpp"
#include "fakes/vault/fake_vault.hpp"
#include "core/store/test_support.hpp"
#include "platform/user_defaults.hpp"

namespace velthor::core::runtime::realm_session_road {

// The one login of the approver's vault.
inline const std::string kRoadLogin = "loginloginloginloginlogin1";

// The vault stand-in's options: one vault holding kRoadLogin.
velthor::testing::FakeVault::Options vaultWithOneLogin();

// Seconds since the epoch, now.
std::int64_t wallNow();

// One device: its keychain, identity store, runtime and the live factory.
struct RoadDevice {
    platform::InMemorySecretStore keychain;
    platform::InMemoryUserDefaults defaults;
    std::shared_ptr<identity::RealmIdentityStore> store;
    std::shared_ptr<RealmRuntime> runtime;
    // The runtime's session factory and token access, for sessions a test builds itself.
    std::shared_ptr<RealmSessionFactory> sessions;
    RealmApprovalTokens tokens;
    std::vector<RealmRuntimeNotice> notices;
    std::filesystem::path support = core::store::testing::freshDirectory("session-road");

    // `token` is the service-account token the device reads (none: it has none).
    RoadDevice(boost::asio::io_context& io, platform::async::Clock& wall, platform::async::Clock& continuous,
               RealmSessionEnvironment environment, std::optional<std::string> token);
    // A fresh identity store, session factory and runtime over the same
    // keychain, defaults and support directory: the device as a restarted core
    // finds it (the earlier runtime's session closed first).
    void start(boost::asio::io_context& io, platform::async::Clock& wall, platform::async::Clock& continuous,
               RealmSessionEnvironment environment, std::optional<std::string> token);
};

}  // namespace velthor::core::runtime::realm_session_road
