/*
 * Answers snapshot, sync and candidate requests by awaiting the current session's vault access and
 * then forwarding to it. Snapshot and sync read the configuration version before their first
 * suspension and compare it after the last, so an answer obtained under an older configuration is
 * not returned as current. A failure to get the session is thrown by two of the coroutines and
 * turned into a result value by syncVaults.
 */
#include "core/runtime/runtime_vault_operations.hpp"

#include "platform/async/errors.hpp"

namespace velthor::core::runtime {

namespace async = platform::async;
using schema::VaultSyncFailure;
using schema::VaultSyncResult;

asio::awaitable<schema::VaultSyncSnapshot> vaultSyncSnapshot(RealmVaultRuntime runtime) {
    const std::int64_t version = runtime.configurationVersion();
    const auto vault = co_await runtime.sessionVault();
    auto connection = co_await vault->connect();
    schema::VaultSyncSnapshot snapshot = co_await vault->snapshot(std::move(connection));
    if (runtime.configurationVersion() != version) {
        throw async::TaskCancelled();
    }
    co_return snapshot;
}

asio::awaitable<VaultSyncResult> syncVaults(RealmVaultRuntime runtime) {
    const std::int64_t version = runtime.configurationVersion();
    std::shared_ptr<RealmVaultAccess> vault;
    std::exception_ptr failure;
    try {
        vault = co_await runtime.sessionVault();
    } catch (...) {
        // Kept as a pointer because isCancellation examines it after the handler has ended.
        failure = std::current_exception();
    }
    if (failure) {
        co_return VaultSyncResult::failed(async::isCancellation(failure) ? VaultSyncFailure::interrupted
                                                                         : VaultSyncFailure::setupUnavailable);
    }
    VaultSyncResult result = co_await vault->sync();
    if (runtime.configurationVersion() != version) {
        co_return VaultSyncResult::failed(VaultSyncFailure::interrupted);
    }
    co_return result;
}

asio::awaitable<std::vector<schema::RealmItemCandidate>> itemCandidates(RealmVaultRuntime runtime) {
    const auto vault = co_await runtime.sessionVault();
    co_return co_await vault->candidates();
}

}  // namespace velthor::core::runtime
