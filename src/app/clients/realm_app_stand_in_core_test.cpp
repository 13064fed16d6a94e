// The stand-in core of the realm app client's tests; see
// realm_app_stand_in_core.hpp.
#include "app/clients/realm_app_stand_in_core.hpp"

#include <map>
#include <utility>

#include "protocol/mac_core_connection.hpp"

namespace velthor::app::clients::realm_app_testing {

namespace asio = boost::asio;

StandInCore::StandInCore() {
    std::map<std::string, std::vector<std::filesystem::path>, std::less<>> allowed;
    for (auto role : {protocol::MacCoreClientRole::ui, protocol::MacCoreClientRole::sshAgent,
                      protocol::MacCoreClientRole::requester, protocol::MacCoreClientRole::notificationService}) {
        // The client connects from this same test process, so its own executable is what the peer
        // policy has to admit for each of the four services.
        allowed[std::string(protocol::MacCoreIdentity::serviceFor(role))] = {"/proc/self/exe"};
    }
    auto handler = [this](protocol::MacCoreClientRole role, Bytes request) -> asio::awaitable<Bytes> {
        // A request is recorded once admitted and before it is answered: a refused one leaves no
        // entry, while one whose `answer` throws does.
        received.push_back(protocol::admitRealmRequest(role, request));
        co_return answer(received.back());
    };
    listener = std::make_unique<protocol::MacCoreListener>(
        context.get_executor(), std::move(handler),
        std::make_shared<platform::ipc::ExecutablePeerPolicy>(std::move(allowed)));
    listener->resume(dir.path());
}

StandInCore::~StandInCore() {
    // The listener winds down on `context`, so the context is driven here until the listener has
    // stopped, before the members are destroyed.
    listener->invalidate();
    platform::testing::driveUntilFinished(context, [this] { return listener->stopped(); });
}

RealmAppIO StandInCore::io() {
    return RealmAppIO{
        .perform = [this](Bytes request, std::optional<platform::async::Clock::Duration> timeout,
                          protocol::MacCoreClientRole role) {
            // This lambda is no coroutine, so the timeout is noted at the call itself. The body of
            // ensureCoreStarted runs only once awaited, so `starts` counts awaited starts and not
            // mere calls.
            timeouts.push_back(timeout);
            return protocol::MacCoreConnection::perform(std::move(request), timeout, role, dir.path(), *clock);
        },
        .ensureCoreStarted = [this]() -> asio::awaitable<void> {
            ++starts;
            co_return;
        },
        .clock = clock,
    };
}

std::vector<std::string> StandInCore::operations() const {
    std::vector<std::string> names;
    for (const auto& r : received) {
        names.emplace_back(r.operationName());
    }
    return names;
}

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace velthor::app::clients::realm_app_testing
