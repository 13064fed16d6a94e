/*
 * Builds the live core lifecycle and installs it as the process-wide start and unreachable hooks
 * of the app client.
 */
#include "app/shell/core_start.hpp"

#include "app/clients/realm_app_client.hpp"
#include "platform/user_defaults.hpp"

namespace velthor::app::shell {

std::shared_ptr<lifecycle::MacCoreLifecycle> liveAppCoreLifecycle(const asio::any_io_executor& mainActor,
                                                       const std::filesystem::path& bundleRoot,
                                                       const std::filesystem::path& executable,
                                                       const platform::UserDirectories& directories) {
    auto defaults =
        std::make_shared<platform::FileUserDefaults>(platform::FileUserDefaults::defaultDirectory(directories));
    return lifecycle::MacCoreLifecycle::live(mainActor, bundleRoot, executable, {"--core"}, std::move(defaults),
                                             directories);
}

void installLifecycleCoreStart(std::shared_ptr<lifecycle::MacCoreLifecycle> lifecycle) {
    // Empty functions take the place of both hooks, so neither still refers to an earlier
    // lifecycle.
    if (!lifecycle) {
        clients::installCoreStart({});
        clients::installCoreUnreachable({});
        return;
    }
    // This hook copies the pointer and must come first: the next one moves it, and in reverse
    // order this closure would capture null and dereference it when called.
    clients::installCoreUnreachable([lifecycle] { return lifecycle->coreUnreachable(); });
    clients::installCoreStart([lifecycle = std::move(lifecycle)] { return lifecycle->ensureStarted(); });
}

}  // namespace velthor::app::shell
