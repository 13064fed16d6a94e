#pragma once
// The realm runtime's three vault operations of the "realm" domain (the
// dispatcher admits them from the ui role only). They run on the runtime's
// actor; `runtime` gives the runtime's configuration version and the current
// session's vault access (building the session on first use; it fails with
// RealmRequestError.unavailable during a configuration or token change).
//
// vaultSyncSnapshot: note the version; the session's vault access; connect;
//   snapshot(connection); every failure passes unchanged; a version that moved
//   meanwhile drops the snapshot with TaskCancelled.
// syncVaults: never fails. No session: interrupted for a cancellation, else
//   setupUnavailable. Otherwise the access's sync(); a version that moved
//   meanwhile gives interrupted instead of its result.
// itemCandidates: the session's access's candidates; no version check.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/runtime/realm_vault_access.hpp"

namespace velthor::core::runtime {

struct RealmVaultRuntime {
    std::function<std::int64_t()> configurationVersion;
    std::function<asio::awaitable<std::shared_ptr<RealmVaultAccess>>()> sessionVault;
};

asio::awaitable<schema::VaultSyncSnapshot> vaultSyncSnapshot(RealmVaultRuntime runtime);
asio::awaitable<schema::VaultSyncResult> syncVaults(RealmVaultRuntime runtime);
asio::awaitable<std::vector<schema::RealmItemCandidate>> itemCandidates(RealmVaultRuntime runtime);

}  // namespace velthor::core::runtime
