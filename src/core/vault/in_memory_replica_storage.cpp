#include "core/vault/in_memory_replica_storage.hpp"

#include <set>

#include "core/vault/errors.hpp"
#include "base/ascii.hpp"
#include "platform/async/continuation.hpp"

namespace velthor::core::vault {

InMemoryReplicaStorage::InMemoryReplicaStorage(WallClock now) : now_(std::move(now)) {}

asio::awaitable<std::int64_t> InMemoryReplicaStorage::checkpoint(std::string vault) {
    std::lock_guard lock(mutex_);
    const auto found = vaults_.find(vault);
    co_return found == vaults_.end() ? 0 : found->second.checkpoint;
}

asio::awaitable<void> InMemoryReplicaStorage::replaceVaults(std::vector<schema::VaultSummary> vaults) {
    std::set<std::string> listed;
    for (const auto& vault : vaults) {
        if (!listed.insert(vault.id).second) {
            fail(protocol::OnePasswordErrorCode::invalidResponse);
        }
    }
    std::lock_guard lock(mutex_);
    std::erase_if(vaults_, [&](const auto& entry) { return !listed.contains(entry.first); });
    emptyListMarked_ = vaults.empty();
    co_return;
}

asio::awaitable<void> InMemoryReplicaStorage::apply(VaultDelta delta, schema::VaultSummary vault,
                                                    std::int64_t expectedCheckpoint) {
    checkDeltaForApply(delta, expectedCheckpoint);

    // The write, prepared on a copy of the vault's row.
    Row row;
    std::optional<std::uint64_t> startedFrom;  // the row's revision; none for a new vault
    {
        std::lock_guard lock(mutex_);
        const auto found = vaults_.find(vault.id);
        if (found != vaults_.end()) {
            row = found->second;
            startedFrom = row.revision;
        }
    }
    if (row.checkpoint != expectedCheckpoint) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    row.checkpoint = delta.contentVersion;
    if (delta.batchComplete) {
        row.lastSyncedAt = now_();
    }
    row.name = base::asciiLowercased(vault.name);
    row.summary = vault;
    for (const auto& item : delta.items) {
        co_await platform::async::throwIfCancelled();
        row.items.insert_or_assign(item.id, std::string(writeStoredReplicaItem(item).view()));
    }
    for (const auto& id : delta.deletedIDs) {
        row.items.erase(id);
    }

    // The commit: only over the state the write started from (another write of
    // the same vault meanwhile refuses this one, as a stale checkpoint would).
    std::lock_guard lock(mutex_);
    const auto found = vaults_.find(vault.id);
    const std::optional<std::uint64_t> current =
        found == vaults_.end() ? std::nullopt : std::optional<std::uint64_t>(found->second.revision);
    if (current != startedFrom) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    row.revision = ++revisions_;
    vaults_.insert_or_assign(vault.id, std::move(row));
}

std::optional<StoredReplicaVault> InMemoryReplicaStorage::storedVault(const std::string& vault) const {
    std::lock_guard lock(mutex_);
    const auto found = vaults_.find(vault);
    if (found == vaults_.end()) {
        return std::nullopt;
    }
    const Row& row = found->second;
    StoredReplicaVault out{row.summary, row.name, row.checkpoint, row.lastSyncedAt, {}};
    for (const auto& [id, json] : row.items) {
        out.items.emplace(id, readStoredReplicaItem(json));
    }
    return out;
}

bool InMemoryReplicaStorage::emptyListMarked() const {
    std::lock_guard lock(mutex_);
    return emptyListMarked_;
}

std::size_t InMemoryReplicaStorage::itemCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [id, row] : vaults_) {
        count += row.items.size();
    }
    return count;
}

}  // namespace velthor::core::vault
