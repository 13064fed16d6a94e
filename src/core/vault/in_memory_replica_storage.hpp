#pragma once
// The reference replica storage: the rules of OnePasswordReplicaStorage over
// in-memory tables, for tests and benchmarks. Items are kept in their stored
// JSON form, as the encrypted replica keeps them. One mutex stands for the
// database's single writer; a write is prepared on a copy of the vault (the
// cancellation check before each item may suspend) and committed under the
// lock only when the vault's checkpoint is still the one it started from, so
// each write is whole or not at all.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/vault/vault_sync.hpp"

namespace velthor::core::vault {

class InMemoryReplicaStorage final : public OnePasswordReplicaStorage {
public:
    // Seconds since 1970 for lastSyncedAt.
    using WallClock = std::function<std::int64_t()>;

    explicit InMemoryReplicaStorage(WallClock now);

    asio::awaitable<std::int64_t> checkpoint(std::string vault) override;
    asio::awaitable<void> replaceVaults(std::vector<schema::VaultSummary> vaults) override;
    asio::awaitable<void> apply(VaultDelta delta, schema::VaultSummary vault, std::int64_t expectedCheckpoint) override;

    std::optional<StoredReplicaVault> storedVault(const std::string& vault) const;
    bool emptyListMarked() const;
    std::size_t itemCount() const;

private:
    struct Row {
        schema::VaultSummary summary;
        std::string name;
        std::int64_t checkpoint = 0;
        std::optional<std::int64_t> lastSyncedAt;
        std::map<std::string, std::string> items;  // stored JSON form
        std::uint64_t revision = 0;                 // of the write that stored the row
    };

    WallClock now_;
    mutable std::mutex mutex_;
    std::map<std::string, Row> vaults_;
    bool emptyListMarked_ = false;
    std::uint64_t revisions_ = 0;
};

}  // namespace velthor::core::vault
