// The live pieces of the core's lifecycle: the agent over the service manager
// chosen at run time, the identity on a thread, the diagnostic on standard output.
// Kept apart from the start itself so that each unit stays cheap to compile.

#include "app/lifecycle/core_lifecycle.hpp"

#include <cstdio>
#include <utility>

#include "platform/async/blocking.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/service_manager/artifact_identity.hpp"

namespace velthor::app::lifecycle {

namespace async = platform::async;

// Each function holds the service, so it lives as long as some copy of one of them. The status
// becomes an int to match the constants registration compares with. registerAgent runs on the
// caller's thread and occupies the actor until it returns.
MacCoreAgent macCoreAgent(std::shared_ptr<platform::ManagedService> service) {
    return MacCoreAgent{
        .status = [service] { return static_cast<int>(service->status()); },
        .registerAgent = [service] { service->registerService(); },
        .unregisterAgent = [service]() -> asio::awaitable<void> {
            // Carries its own reference to the service, so the blocking call does not depend on
            // this coroutine's frame.
            auto stop = [service] { service->unregisterService(); };
            co_await async::runBlocking<void>(std::move(stop));
        },
    };
}

asio::awaitable<std::string> detachedArtifactIdentity(MacCoreArtifact artifact) {
    // The artifact moves into the closure, so the thread reads its own lists and shares nothing
    // with the actor.
    auto compute = [artifact = std::move(artifact)] {
        return platform::artifactIdentity(artifact.bundleRoot, artifact.required, artifact.optional,
                                          platform::maximumCoreArtifactFileBytes);
    };
    co_return co_await async::runBlocking<std::string>(std::move(compute));
}

std::shared_ptr<MacCoreLifecycle> MacCoreLifecycle::live(const asio::any_io_executor& mainActor,
                                                         std::filesystem::path bundleRoot,
                                                         std::filesystem::path executable,
                                                         std::vector<std::string> arguments,
                                                         std::shared_ptr<platform::UserDefaults> defaults,
                                                         const platform::UserDirectories& directories) {
    // Captures copies because the function outlives this call and directories is only a reference.
    // It runs once per start, so the service manager and runtime directory are chosen anew each
    // time.
    auto agent = [bundleRoot, executable, arguments, directories]() {
        const platform::ServiceManagerKind kind = platform::chooseServiceManager(directories);
        // A runtime directory that cannot be made private is reported by register.
        std::filesystem::path runtime;
        // The fallback path still lets the service be built and its status be read. Other
        // exceptions pass through to start, outside its try block, and so leave no diagnostic
        // line.
        try {
            runtime = platform::runtimeDirectory(directories);
        } catch (const platform::RuntimeDirectoryError&) {
            runtime = platform::runtimeDirectoryPath(directories);
        }
        auto service = platform::makeManagedService(
            kind, platform::coreServiceDefinition(bundleRoot, executable, arguments, runtime));
        return macCoreAgent(std::move(service));
    };
    // Maps an empty path to nullopt, which start reports as unavailable.
    auto locate = [executable]() -> std::optional<std::filesystem::path> {
        if (executable.empty()) return std::nullopt;
        return executable;
    };
    // bundleRoot can be moved here only because the agent closure above already took its copy.
    return make(mainActor, MacCoreLifecycleDependencies{
                               .agent = std::move(agent),
                               .bundleRoot = std::move(bundleRoot),
                               .executable = std::move(locate),
                               .identity = detachedArtifactIdentity,
                               .defaults = std::move(defaults),
                               .diagnostic =
                                   [](const std::string& line) {
                                       // Text and line break go out in one call, so other stdio
                                       // output cannot come between them. The flush matters when
                                       // stdout is a pipe or file, where the line would otherwise
                                       // wait in the buffer.
                                       std::fputs((line + "\n").c_str(), stdout);
                                       std::fflush(stdout);
                                   },
                           });
}

}  // namespace velthor::app::lifecycle
