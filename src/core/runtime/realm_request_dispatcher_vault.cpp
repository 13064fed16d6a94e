// The realm requests on the session's vaults: the vault operations
// (runtime_vault_operations.hpp) over the runtime as they see it.
#include <memory>

#include "core/runtime/realm_request_dispatcher_access.hpp"
#include "core/runtime/runtime_vault_operations.hpp"
#include "schema/failures.hpp"

namespace velthor::core::runtime {

namespace {

using Access = RealmDispatcherAccess;

asio::awaitable<std::shared_ptr<RealmVaultAccess>> sessionVault(std::shared_ptr<RealmRuntime> runtime) {
    const RealmSession session = co_await runtime->session();
    if (!session.vault) {
        throw schema::RealmRequestError::unavailable();
    }
    co_return session.vault;
}

// The runtime as the vault operations see it (read on the runtime's actor).
RealmVaultRuntime vaultRuntime(const std::shared_ptr<RealmRuntime>& runtime) {
    RealmVaultRuntime out;
    out.configurationVersion = [runtime] { return Access::version(*runtime); };
    out.sessionVault = [runtime] { return sessionVault(runtime); };
    return out;
}

}  // namespace

asio::awaitable<base::Bytes> dispatchVaultSyncSnapshot(const RealmDispatchCall& call,
                                                       protocol::realm_operation::VaultSyncSnapshot) {
    return jsonAfter(vaultSyncSnapshot(vaultRuntime(call.runtime)));
}

asio::awaitable<base::Bytes> dispatchSyncVaults(const RealmDispatchCall& call, protocol::realm_operation::SyncVaults) {
    return jsonAfter(syncVaults(vaultRuntime(call.runtime)));
}

asio::awaitable<base::Bytes> dispatchItemCandidates(const RealmDispatchCall& call,
                                                    protocol::realm_operation::ItemCandidates) {
    return jsonAfter(itemCandidates(vaultRuntime(call.runtime)));
}

}  // namespace velthor::core::runtime
