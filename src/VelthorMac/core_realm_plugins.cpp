#include "VelthorMac/core_realm_plugins.hpp"

#include "VelthorMac/core_services.hpp"
#include "schema/failures.hpp"

namespace velthor::app {
namespace {

class UnavailableSessions final : public runtime::RealmSessionFactory {
public:
    // The co_return is never reached, but it makes this a coroutine: the exception is raised when
    // the result is awaited, not when make is called.
    boost::asio::awaitable<runtime::RealmSession> make(Request) override {
        throw schema::RealmRequestError::unavailable();
        co_return runtime::RealmSession{};
    }
};

boost::asio::awaitable<std::shared_ptr<runtime::RealmSSHSession>> unavailableSSHSession(
    std::shared_ptr<runtime::RealmRuntime>) {
    throw schema::RealmRequestError::unavailable();
    co_return nullptr;
}

boost::asio::awaitable<base::Bytes> unavailableDispatch(std::shared_ptr<runtime::RealmRuntime>, ipc::MacCoreClientRole,
                                                        base::Bytes) {
    ipc::throwMacCoreIPCError(ipc::MacCoreIPCErrorCode::unavailable);
    co_return base::Bytes{};
}

}  // namespace

CoreRealmPlugins coreRealmPlugins(const CoreEnvironment&) {
    return {.sessions = std::make_shared<UnavailableSessions>(),
            .sshSession = unavailableSSHSession,
            .dispatch = unavailableDispatch};
}

}  // namespace velthor::app
