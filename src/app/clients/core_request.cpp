/*
 * Builds the function that carries request bytes to the core over MacCoreConnection and hands back
 * the reply bytes.
 */
#include "app/clients/core_request.hpp"

#include <memory>

#include "protocol/mac_core_connection.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/user_directories.hpp"

namespace velthor::app::clients {

CorePerform liveCorePerform() {
    auto clock = std::make_shared<platform::async::ContinuousClock>();
    // The coroutine reads clock through this closure, so the function object has to outlive each
    // request it has started.
    return [clock](Bytes request, std::optional<platform::async::Clock::Duration> timeout,
                   protocol::MacCoreClientRole role) -> boost::asio::awaitable<Bytes> {
        auto directory = platform::runtimeDirectoryPath(platform::UserDirectories::fromProcess());
        co_return co_await protocol::MacCoreConnection::perform(std::move(request), timeout, role, std::move(directory),
                                                           *clock);
    };
}

}  // namespace velthor::app::clients
