#pragma once
// The app's core start: the lifecycle of the core (registration with the
// user's service manager, or a direct spawn where no user manager runs)
// becomes the start that every live RealmAppIO awaits before its first
// snapshot load. A failed start reaches that load as the lifecycle's error
// (MacCoreIPCError(unavailable) when the core cannot be started) and the next
// load starts anew.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "app/lifecycle/core_lifecycle.hpp"
#include "platform/user_directories.hpp"

namespace velthor::app::shell {

namespace asio = boost::asio;

// The live lifecycle of the core of the bundle at `bundleRoot`: the app's own
// executable run with "--core", the defaults in the user's config directory.
std::shared_ptr<lifecycle::MacCoreLifecycle> liveAppCoreLifecycle(const asio::any_io_executor& mainActor,
                                                       const std::filesystem::path& bundleRoot,
                                                       const std::filesystem::path& executable,
                                                       const platform::UserDirectories& directories);

// Makes `lifecycle->ensureStarted()` the process's core start (installCoreStart)
// and `lifecycle->coreUnreachable()` what a load that finds the core not
// running reports (installCoreUnreachable); a null lifecycle removes both.
void installLifecycleCoreStart(std::shared_ptr<lifecycle::MacCoreLifecycle> lifecycle);

}  // namespace velthor::app::shell
