#pragma once
// The vault item sync: a source of vaults and item pages, a replica storage that
// keeps them, and the routine that drives the one into the other.
//
// OnePasswordReplicaStorage, the rules every storage keeps (the replica storage
// conformance suite in testing/ checks them):
// - checkpoint(vault): the content version last applied for the vault, 0 when
//   nothing is stored for it; exactly what the next apply for it expects.
// - replaceVaults(vaults): the complete list of vaults the source offered.
//   Two entries with one id: invalidResponse, nothing changed. Otherwise, in one
//   write, every stored vault not listed is dropped with its items, and the
//   marker of an empty list is set when the list is empty and cleared
//   otherwise (it tells a token that reaches no vault from a storage that has
//   not synced yet). Only ids are used.
// - apply(delta, vault, expectedCheckpoint): first refuses with invalidResponse
//   a delta whose contentVersion is below expectedCheckpoint, one that is
//   neither complete nor above it, one with two items of one id, a repeated
//   deleted id, or an id both changed and deleted. Then, in one write: the
//   stored checkpoint must equal expectedCheckpoint (no vault stored counts as
//   0), else invalidResponse; the vault is stored (checkpoint contentVersion,
//   name lower-cased, the summary, lastSyncedAt set to now when the delta is
//   complete and kept otherwise); items replace stored items of their id, a
//   cancelled task stops before each; deleted ids are removed. A failure
//   anywhere leaves the storage as it was.
// - Calls for different vaults may run at the same time.
//
// synchronize(source, storage):
//  1. accesses = source.vaultAccesses(); check for cancellation.
//  2. One child task per access, in list order. Each child: checks for
//     cancellation (outcome: no vault, the cancellation); summary =
//     vaultSummary (failure: no vault, its error); since = checkpoint; loop:
//     check cancellation, page = vaultDelta(id, since), check cancellation
//     (a page of a cancelled child is dropped), apply(page, summary, since);
//     a complete page ends the vault, otherwise check cancellation and go on
//     from page.contentVersion. An error from the checkpoint on ends the child
//     with (summary, error); applied pages stay.
//  3. Outcomes in completion order: every summary is collected; the kept error
//     is the first failure, except that a later sessionRejected replaces a kept
//     error of another kind (and then stays).
//  4. Check for cancellation.
//  5. When every access gave a summary, replaceVaults(summaries); its failure
//     is thrown unless a sessionRejected is kept, which is thrown instead.
//  6. Throw the kept error, if any.
// The sync keeps nothing between runs: the storage's checkpoints are its memory.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/vault/envelope.hpp"
#include "core/vault/replica_item.hpp"
#include "schema/vault_sync.hpp"

namespace velthor::core::vault {

namespace asio = boost::asio;

// Limits of one item page.
inline constexpr std::size_t kMaxPageItems = 10000;
inline constexpr std::size_t kMaxPageDeletions = 10000;

// One vault that a source lists: its lower-case id and the key envelope chosen
// for it, or the error of choosing one (thrown when its summary is asked for).
struct GrantedVault {
    std::string id;
    NativeEnvelope key;
};
struct InvalidVault {
    std::exception_ptr error;
};
using ReadableVault = std::variant<GrantedVault, InvalidVault>;

class OnePasswordVaultSyncSource {
public:
    virtual ~OnePasswordVaultSyncSource() = default;
    // Every vault to sync.
    virtual asio::awaitable<std::vector<ReadableVault>> vaultAccesses() = 0;
    virtual asio::awaitable<schema::VaultSummary> vaultSummary(ReadableVault vault) = 0;
    // One page of item changes after content version `since`.
    virtual asio::awaitable<VaultDelta> vaultDelta(std::string vault, std::int64_t since) = 0;
};

class OnePasswordReplicaStorage {
public:
    virtual ~OnePasswordReplicaStorage() = default;
    virtual asio::awaitable<std::int64_t> checkpoint(std::string vault) = 0;
    virtual asio::awaitable<void> replaceVaults(std::vector<schema::VaultSummary> vaults) = 0;
    virtual asio::awaitable<void> apply(VaultDelta delta, schema::VaultSummary vault,
                                        std::int64_t expectedCheckpoint) = 0;
};

// What a storage keeps for one vault, decoded: what storages offer for
// inspection (the conformance suite reads it back).
struct StoredReplicaVault {
    schema::VaultSummary summary;
    std::string name;  // lower case
    std::int64_t checkpoint = 0;
    std::optional<std::int64_t> lastSyncedAt;  // seconds since 1970
    std::map<std::string, ReplicaItem> items;  // by id
};

// The refusals apply() makes before it looks at the stored state (shared by
// every storage): throws invalidResponse.
void checkDeltaForApply(const VaultDelta& delta, std::int64_t expectedCheckpoint);

asio::awaitable<void> synchronize(std::shared_ptr<OnePasswordVaultSyncSource> source,
                                  std::shared_ptr<OnePasswordReplicaStorage> storage);

// Whether `error` is protocol::OnePasswordError.sessionRejected.
bool isSessionRejected(const std::exception_ptr& error) noexcept;

}  // namespace velthor::core::vault
