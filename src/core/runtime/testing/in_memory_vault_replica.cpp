/*
 * Keeps vault contents in an in-memory storage and answers reads by matching, filtering and
 * titling what it holds. Writes go to the storage first and then update vaultIDs_, the set of ids
 * that the reads walk, so a vault is visible only while its id is in that set and the storage
 * returns it. Reads draw on vaults(), where a set readFailure_ is rethrown, and lookup() narrows
 * its result to one vault and one item. The mutex guards vaultIDs_, itemReads_ and readFailure_,
 * and is not held during a storage call or a co_await.
 */
#include "core/runtime/testing/in_memory_vault_replica.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>

#include "core/vault/errors.hpp"
#include "core/vault/service_token.hpp"
#include "base/ascii.hpp"

namespace velthor::core::runtime::testing {

using protocol::OnePasswordErrorCode;

namespace {

// An empty name list must be caught before front(), which has no defined result on it. Names
// {"Mail", "post"} give "Mail"; no names give the id.
std::string titleOf(const core::vault::ReplicaItem& item) {
    return item.names.empty() ? item.id : item.names.front();
}

}  // namespace

InMemoryVaultReplica::InMemoryVaultReplica(core::vault::InMemoryReplicaStorage::WallClock now)
    : storage_(std::make_shared<core::vault::InMemoryReplicaStorage>(std::move(now))) {}

asio::awaitable<std::int64_t> InMemoryVaultReplica::checkpoint(std::string vault) {
    co_return co_await storage_->checkpoint(std::move(vault));
}

asio::awaitable<void> InMemoryVaultReplica::replaceVaults(std::vector<schema::VaultSummary> vaults) {
    // The ids are copied out first because the list itself is moved into the storage call.
    std::set<std::string> listed;
    for (const auto& vault : vaults) {
        listed.insert(vault.id);
    }
    co_await storage_->replaceVaults(std::move(vaults));
    // Reached only when the storage call did not throw, so a failed replacement leaves the known
    // ids as they were.
    std::lock_guard lock(mutex_);
    // Only removes: with known ids {a, b} and a list of {b, c}, {b} remains. Vault c becomes
    // readable here once apply() has inserted its id.
    std::erase_if(vaultIDs_, [&](const std::string& id) { return !listed.contains(id); });
}

asio::awaitable<void> InMemoryVaultReplica::apply(core::vault::VaultDelta delta, schema::VaultSummary vault,
                                                  std::int64_t expectedCheckpoint) {
    // Taken before vault is moved from, since the id is still needed after the storage has
    // accepted the delta.
    const std::string id = vault.id;
    co_await storage_->apply(std::move(delta), std::move(vault), expectedCheckpoint);
    std::lock_guard lock(mutex_);
    vaultIDs_.insert(id);
}

void InMemoryVaultReplica::put(const schema::VaultSummary& vault, std::vector<core::vault::ReplicaItem> items) {
    // The in-memory storage never suspends, so its coroutines run to their end
    // when driven here by hand.
    asio::io_context context;
    // The items are moved out of the closure, so it can be run only once. It takes the same path
    // as any other writer: checkpoint(), then apply().
    auto write = [this, vault, items = std::move(items)]() mutable -> asio::awaitable<void> {
        const std::int64_t from = co_await checkpoint(vault.id);
        // The new version must follow the checkpoint just read: a checkpoint of 4 gives
        // contentVersion 5 with 4 as the expected checkpoint.
        core::vault::VaultDelta delta{.contentVersion = from + 1, .batchComplete = true, .items = std::move(items), .deletedIDs = {}};
        co_await apply(std::move(delta), vault, from);
    };
    std::exception_ptr failure;
    // The completion handler only stores the error. It is rethrown after run() has returned, so
    // the caller of put() sees it as an ordinary exception.
    asio::co_spawn(context, write, [&](std::exception_ptr error) { failure = error; });
    context.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

int InMemoryVaultReplica::itemReads() const {
    std::lock_guard lock(mutex_);
    return itemReads_;
}

void InMemoryVaultReplica::failReads(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    readFailure_ = std::move(error);
}

// Returns the vaults ordered by id, because the ids come from a std::set. The injected failure is
// checked on each call, so it lasts until failReads() is given null.
std::vector<core::vault::StoredReplicaVault> InMemoryVaultReplica::vaults() const {
    std::set<std::string> ids;
    {
        std::lock_guard lock(mutex_);
        if (readFailure_) {
            std::rethrow_exception(readFailure_);
        }
        // Copying the ids lets the storage be asked without holding the mutex.
        ids = vaultIDs_;
    }
    std::vector<core::vault::StoredReplicaVault> out;
    for (const auto& id : ids) {
        // An id the storage has no vault for is skipped rather than treated as an error.
        if (auto stored = storage_->storedVault(id)) {
            out.push_back(std::move(*stored));
        }
    }
    return out;
}

// Turns a vault text and an item text into exactly one active item, or fails with notFound for no
// match and ambiguousReference for several. The vault is settled first, so an ambiguous vault name
// fails even if only one of those vaults has the item.
ReplicaItemRead InMemoryVaultReplica::lookup(const std::string& vault, const std::string& item) const {
    // A text in identifier form is compared with ids only, so a vault or item whose name has that
    // form cannot be found by that name.
    const bool vaultByID = core::vault::isOnePasswordIdentifier(vault);
    const std::string vaultKey = base::asciiLowercased(vault);
    std::vector<core::vault::StoredReplicaVault> matches;
    for (auto& stored : vaults()) {
        // stored.name is compared as it stands, unlike the item names below, so it has to be
        // lower-case already to match.
        if (vaultByID ? stored.summary.id == vaultKey : stored.name == vaultKey) {
            matches.push_back(std::move(stored));
        }
    }
    if (matches.empty()) {
        protocol::fail(OnePasswordErrorCode::notFound);
    }
    if (matches.size() > 1) {
        protocol::fail(OnePasswordErrorCode::ambiguousReference);
    }
    const bool itemByID = core::vault::isOnePasswordIdentifier(item);
    const std::string itemKey = base::asciiLowercased(item);
    std::vector<const core::vault::ReplicaItem*> found;
    for (const auto& [id, candidate] : matches.front().items) {
        // Only the first two names count as references. An item matching with both is still added
        // once, so it is not ambiguous with itself.
        const bool named = (!candidate.names.empty() && base::asciiLowercased(candidate.names[0]) == itemKey) ||
                           (candidate.names.size() > 1 && base::asciiLowercased(candidate.names[1]) == itemKey);
        // Inactive items are left out before counting: of two items named "mail", one of them
        // inactive, the active one is found without ambiguity.
        if ((itemByID ? id == itemKey : named) && candidate.isActive()) {
            // These pointers refer into matches, which must stay unchanged until the return below
            // has copied the item.
            found.push_back(&candidate);
        }
    }
    if (found.empty()) {
        protocol::fail(OnePasswordErrorCode::notFound);
    }
    if (found.size() > 1) {
        protocol::fail(OnePasswordErrorCode::ambiguousReference);
    }
    return ReplicaItemRead{matches.front().summary, *found.front()};
}

asio::awaitable<schema::RealmScope> InMemoryVaultReplica::resolve(schema::RealmScope scope) {
    const ReplicaItemRead read = lookup(scope.vault, scope.item);
    co_return schema::RealmScope{read.vault.id, read.item.id, std::move(scope.field)};
}

asio::awaitable<ReplicaItemRead> InMemoryVaultReplica::readItem(std::string vault, std::string item) {
    {
        std::lock_guard lock(mutex_);
        // Counted before the lookup, so a read that fails counts too. The other reads call
        // lookup() or vaults() directly and leave the counter alone.
        ++itemReads_;
    }
    co_return lookup(vault, item);
}

asio::awaitable<core::vault::OnePasswordSSHMaterial> InMemoryVaultReplica::readSSH(schema::RealmScope scope) {
    // Checked before the lookup, so another field gives invalidResponse even when the vault or
    // item does not exist.
    if (scope.field != "private_key") {
        protocol::fail(OnePasswordErrorCode::invalidResponse);
    }
    co_return core::vault::sshMaterial(lookup(scope.vault, scope.item).item);
}

asio::awaitable<std::vector<ReplicaSSHKey>> InMemoryVaultReplica::sshKeys() {
    std::vector<ReplicaSSHKey> keys;
    for (const auto& vault : vaults()) {
        for (const auto& [id, item] : vault.items) {
            // Inactive items and items that yield no public key are passed over without failing
            // the listing.
            auto publicKey = item.isActive() ? core::vault::sshPublicKey(item) : std::nullopt;
            if (publicKey) {
                keys.push_back(ReplicaSSHKey{id, std::move(*publicKey), titleOf(item), vault.summary.id});
            }
        }
    }
    co_return keys;
}

asio::awaitable<std::vector<schema::RealmItemCandidate>> InMemoryVaultReplica::candidates() {
    std::vector<schema::RealmItemCandidate> out;
    for (const auto& vault : vaults()) {
        for (const auto& [id, item] : vault.items) {
            if (item.isActive()) {
                out.push_back(schema::RealmItemCandidate{id, item.templateID, titleOf(item), vault.summary.id,
                                                         vault.summary.name});
            }
        }
    }
    co_return out;
}

asio::awaitable<schema::RealmScope> InMemoryVaultReplica::displayScope(schema::RealmScope scope) {
    const ReplicaItemRead read = lookup(scope.vault, scope.item);
    co_return schema::RealmScope{read.vault.name, titleOf(read.item), std::move(scope.field)};
}

asio::awaitable<schema::VaultSyncSnapshot> InMemoryVaultReplica::syncSnapshot() {
    schema::VaultSyncSnapshot snapshot;
    for (const auto& vault : vaults()) {
        // itemCount covers all stored items, inactive ones included, so it can exceed the number
        // that candidates() lists for the vault.
        schema::VaultSyncStatus status{.vault = vault.summary, .itemCount = static_cast<std::int64_t>(vault.items.size()), .lastSyncedAt = std::nullopt};
        if (vault.lastSyncedAt) {
            status.lastSyncedAt = schema::Date::fromUnixSeconds(*vault.lastSyncedAt);
        }
        snapshot.vaults.push_back(std::move(status));
    }
    // Case is ignored in ASCII, so "alpha" comes before "Beta". "Work" and "work" compare equal
    // and fall back to the id, which keeps the order the same on each call.
    std::sort(snapshot.vaults.begin(), snapshot.vaults.end(), [](const auto& a, const auto& b) {
        const auto left = base::asciiLowercased(a.vault.name);
        const auto right = base::asciiLowercased(b.vault.name);
        return left != right ? left < right : a.vault.id < b.vault.id;
    });
    // Having no vaults to show is not enough to confirm emptiness; the storage must also have
    // marked an empty list.
    snapshot.confirmedEmpty = snapshot.vaults.empty() && storage_->emptyListMarked();
    co_return snapshot;
}

}  // namespace velthor::core::runtime::testing
