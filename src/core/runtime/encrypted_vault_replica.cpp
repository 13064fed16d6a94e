/*
 * Adapts the synchronous and coroutine calls of core::store::VaultReplica to the awaitable
 * RealmVaultReplica interface. open builds the store and wraps it; after that each operation is
 * handed to the shared store, which holds all the data and rules. Nothing is cached or translated
 * here, so results and failures reach the awaiting caller as the store gives them.
 */
#include "core/runtime/encrypted_vault_replica.hpp"

namespace velthor::core::runtime {

std::shared_ptr<EncryptedVaultReplica> EncryptedVaultReplica::open(const std::filesystem::path& applicationSupport,
                                                                   platform::SecretStore& keychain,
                                                                   std::string_view realm,
                                                                   std::string_view devicePublicKey,
                                                                   std::span<const std::uint8_t> token) {
    // The store is opened first; if that throws, no adapter is created.
    return std::make_shared<EncryptedVaultReplica>(
        core::store::VaultReplica::open(applicationSupport, keychain, realm, devicePublicKey, token));
}

// The pointer must not be null, since the operations dereference it unchecked. They reach it
// through this object, so the adapter has to live until an awaited operation ends.
EncryptedVaultReplica::EncryptedVaultReplica(std::shared_ptr<core::store::VaultReplica> replica)
    : replica_(std::move(replica)) {}

// The writes go through the database's coroutines (they read the task's
// cancellation state); the lookups are the synchronous forms, which is all the
// database's coroutines do for them.

asio::awaitable<std::int64_t> EncryptedVaultReplica::checkpoint(std::string vault) {
    // Though it sits among the writes, this is a lookup. An asio awaitable starts only when
    // awaited, so the store is read at that moment and not when the call is made.
    co_return replica_->checkpointNow(vault);
}

asio::awaitable<void> EncryptedVaultReplica::replaceVaults(std::vector<schema::VaultSummary> vaults) {
    co_await replica_->replaceVaults(std::move(vaults));
}

asio::awaitable<void> EncryptedVaultReplica::apply(core::vault::VaultDelta delta, schema::VaultSummary vault,
                                                   std::int64_t expectedCheckpoint) {
    // The checkpoint the caller expects goes on untouched; no comparison is made at this level.
    co_await replica_->apply(std::move(delta), std::move(vault), expectedCheckpoint);
}

asio::awaitable<schema::RealmScope> EncryptedVaultReplica::resolve(schema::RealmScope scope) {
    co_return replica_->resolveNow(scope);
}

asio::awaitable<ReplicaItemRead> EncryptedVaultReplica::readItem(std::string vault, std::string item) {
    // Both references are held by value in the coroutine's frame, so they are still valid when the
    // body runs, even if the caller passed temporaries.
    co_return replica_->readItemNow(vault, item);
}

asio::awaitable<core::vault::OnePasswordSSHMaterial> EncryptedVaultReplica::readSSH(schema::RealmScope scope) {
    co_return replica_->readSSHNow(scope);
}

asio::awaitable<std::vector<ReplicaSSHKey>> EncryptedVaultReplica::sshKeys() { co_return replica_->sshKeysNow(); }

asio::awaitable<std::vector<schema::RealmItemCandidate>> EncryptedVaultReplica::candidates() {
    co_return replica_->candidatesNow();
}

asio::awaitable<schema::RealmScope> EncryptedVaultReplica::displayScope(schema::RealmScope scope) {
    co_return replica_->displayScopeNow(scope);
}

asio::awaitable<schema::VaultSyncSnapshot> EncryptedVaultReplica::syncSnapshot() {
    co_return replica_->syncSnapshotNow();
}

}  // namespace velthor::core::runtime
