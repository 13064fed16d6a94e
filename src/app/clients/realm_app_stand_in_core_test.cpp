// The stand-in core of the realm app client's tests; see
// realm_app_stand_in_core.hpp.
#include "app/clients/realm_app_stand_in_core.hpp"

#include <map>
#include <utility>

#include "protocol/mac_core_connection.hpp"

namespace velthor::app::realm_app_testing {

StandInCore::StandInCore() {
    std::map<std::string, std::vector<std::filesystem::path>, std::less<>> allowed;
    for (auto role : {ipc::MacCoreClientRole::ui, ipc::MacCoreClientRole::sshAgent,
                      ipc::MacCoreClientRole::requester, ipc::MacCoreClientRole::notificationService}) {
        allowed[std::string(ipc::MacCoreIdentity::serviceFor(role))] = {"/proc/self/exe"};
    }
    auto handler = [this](ipc::MacCoreClientRole role, Bytes request) -> asio::awaitable<Bytes> {
        received.push_back(ipc::admitRealmRequest(role, request));
        co_return answer(received.back());
    };
    listener = std::make_unique<ipc::MacCoreListener>(
        context.get_executor(), std::move(handler),
        std::make_shared<platform::ipc::ExecutablePeerPolicy>(std::move(allowed)));
    listener->resume(dir.path());
}

StandInCore::~StandInCore() {
    listener->invalidate();
    platform::testing::driveUntilFinished(context, [this] { return listener->stopped(); });
}

RealmAppIO StandInCore::io() {
    return RealmAppIO{
        .perform = [this](Bytes request, std::optional<platform::async::Clock::Duration> timeout,
                          ipc::MacCoreClientRole role) {
            timeouts.push_back(timeout);
            return ipc::MacCoreConnection::perform(std::move(request), timeout, role, dir.path(), *clock);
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

}  // namespace velthor::app::realm_app_testing
