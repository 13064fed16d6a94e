#pragma once
// The services of the background core and what they stand on, built once per
// process: the live realm runtime (realm_runtime_shared.hpp) with the session
// assembly (core_realm_plugins.hpp), the token domain's dispatcher, the SSH
// core controller over the realm's SSH side, and the three domain handlers
// the core host routes to.
//
// The native functions are not installed here: the entry installs the
// archive's before the host starts (tests install their own or none).

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/host/background_core.hpp"
#include "platform/async/clock.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"
#include "platform/user_directories.hpp"

namespace velthor::core::runtime {
class RealmRuntime;
}  // namespace velthor::core::runtime
namespace velthor::core::ssh {
class RealmSSHRuntime;
}  // namespace velthor::core::ssh
namespace velthor::platform {
class InfoDictionary;
}  // namespace velthor::platform
namespace velthor::core::approval {
class RealmPushReconciler;
}  // namespace velthor::core::approval

namespace velthor::core::assembly {

struct CoreRealmPlugins;

// What the core's services are built on; every reference must outlive them.
struct CoreEnvironment {
    boost::asio::any_io_executor executor;
    platform::UserDirectories directories;
    std::filesystem::path runtimeDirectory;
    platform::UserDefaults& defaults;
    // The file that keeps the SSH core's saved configuration (shown in its status).
    std::string sshConfigurationPath;
    platform::SecretStore& keychain;
    platform::async::Clock& continuousClock;
    platform::async::Clock& wallClock;
    // The push environment of this build: "production".
    std::string apnsEnvironment = "production";
    // The enrollment program the realm side runs to enroll another device.
    std::filesystem::path enrollmentProgram = {};
    // The bundle settings (the relay map); none: the defaults.
    const platform::InfoDictionary* bundleInfo = nullptr;
    // Where the realm parts plug in; empty: coreRealmPlugins (tests give
    // their own sessions here).
    std::function<CoreRealmPlugins(const CoreEnvironment&)> realmPlugins = {};
};

struct CoreServices {
    std::shared_ptr<runtime::RealmRuntime> realm;
    std::shared_ptr<core::approval::RealmPushReconciler> push;
    // The realm's SSH side: the key leases behind the SSH core.
    std::shared_ptr<core::ssh::RealmSSHRuntime> ssh;
    host::CoreDomainHandlers handlers;
    // The stores and clients the services refer to.
    std::shared_ptr<void> parts;
};

// Throws what a store's construction throws.
CoreServices assembleCoreServices(const CoreEnvironment& environment);

// The host's dependencies over the services: the handlers, the runtime's
// reply recovery and push refresh, and the push reconciler's statuses.
host::MacBackgroundCore::Dependencies coreHostDependencies(const CoreServices& services,
                                                     std::shared_ptr<const platform::ipc::PeerPolicy> policy,
                                                     std::filesystem::path runtimeDirectory,
                                                     std::map<std::string, platform::FileDescriptor> inherited);

}  // namespace velthor::core::assembly
