#pragma once
// The vault replica's stand-in for tests: the reference in-memory storage of
// the 1Password client for the writes, and the reads of RealmVaultReplica
// over what it holds (vault_replica.hpp). Reference texts are lower-cased in
// ASCII only. Each read can be counted, and a read can be made to fail.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/vault/in_memory_replica_storage.hpp"
#include "core/runtime/vault_replica.hpp"

namespace velthor::core::runtime::testing {

class InMemoryVaultReplica final : public RealmVaultReplica {
public:
    explicit InMemoryVaultReplica(core::vault::InMemoryReplicaStorage::WallClock now);

    asio::awaitable<std::int64_t> checkpoint(std::string vault) override;
    asio::awaitable<void> replaceVaults(std::vector<schema::VaultSummary> vaults) override;
    asio::awaitable<void> apply(core::vault::VaultDelta delta, schema::VaultSummary vault,
                                std::int64_t expectedCheckpoint) override;

    asio::awaitable<schema::RealmScope> resolve(schema::RealmScope scope) override;
    asio::awaitable<ReplicaItemRead> readItem(std::string vault, std::string item) override;
    asio::awaitable<core::vault::OnePasswordSSHMaterial> readSSH(schema::RealmScope scope) override;
    asio::awaitable<std::vector<ReplicaSSHKey>> sshKeys() override;
    asio::awaitable<std::vector<schema::RealmItemCandidate>> candidates() override;
    asio::awaitable<schema::RealmScope> displayScope(schema::RealmScope scope) override;
    asio::awaitable<schema::VaultSyncSnapshot> syncSnapshot() override;

    // Stores a vault page directly (as a complete sync would), for tests that
    // need no server.
    void put(const schema::VaultSummary& vault, std::vector<core::vault::ReplicaItem> items);

    int itemReads() const;
    // Fails every read with the given error while set.
    void failReads(std::exception_ptr error);

private:
    ReplicaItemRead lookup(const std::string& vault, const std::string& item) const;
    std::vector<core::vault::StoredReplicaVault> vaults() const;

    std::shared_ptr<core::vault::InMemoryReplicaStorage> storage_;
    mutable std::mutex mutex_;
    std::set<std::string> vaultIDs_;
    int itemReads_ = 0;
    std::exception_ptr readFailure_;
};

}  // namespace velthor::core::runtime::testing
