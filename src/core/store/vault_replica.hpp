#pragma once
// The encrypted vault replica: this device's copy of the vaults and items that
// one service-account token can read, one database per (realm, device key,
// token) under <application support>/encrypted-replicas, named and keyed from
// the storage key (store_keys.hpp). It is the 1Password reader's replica
// storage, and it answers every item lookup of the realm's vault access
// without a network call.
//
// Storage (OnePasswordReplicaStorage, the rules of core/vault/vault_sync.hpp):
// - checkpoint(vault): the row's checkpoint for exactly that id, 0 without one.
// - replaceVaults(vaults): a repeated id is invalidResponse before any write.
//   One write: cancelled task -> TaskCancelled; every vault not listed is
//   deleted (its items go with it through the foreign key's cascade); the
//   marker row (replicaInventories id 1) is stored.
// - apply(delta, vault, from): checkDeltaForApply first. One write: cancelled
//   task -> TaskCancelled; the stored checkpoint (0 without a row) must equal
//   `from` (else invalidResponse); the vault row is upserted (an update in
//   place: a replace would delete its items through the cascade); each item,
//   after a cancellation check, is upserted; the deleted ids of the vault go.
//   Any failure rolls the whole page back.
// Long id lists (the listed vaults, the deleted ids) go through a temporary
// table of the writer, never into SQL text nor past the parameter limit.
//
// Lookups (each one read transaction; no cancellation checks):
// - A reference that is 26 ASCII letters or digits is an id, anything else a
//   name; either way it is lower-cased and compared with the stored id, or the
//   lower-cased name (vault) / first name or alias (item).
// - Vault: at most two rows; none is notFound, two ambiguousReference. Items of
//   that vault that match and are active: exactly one, else notFound (none) or
//   ambiguousReference (more).
// - resolve: {vault id, item id, field}; displayScope: {the vault's name as
//   received, the item's first name or its id, field}; readItem: the summary
//   and the item; readSSH: the field must be "private_key" (else
//   invalidResponse, before any read), then the item's SSH material.
// - sshKeys / candidates: every active item (with a public key, for sshKeys)
//   in the store's row order; the title is the first name or the id.
// - syncSnapshot: each vault with its item count (all states) and last sync,
//   in the root collation's order, case-insensitive with digits as numbers,
//   ties by id; with no vault, confirmedEmpty tells whether the marker is set.
//
// Operations run synchronously on the calling thread inside the coroutine;
// the database pool lets reads run beside the one writer.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault/vault_sync.hpp"
#include "database/database.hpp"
#include "core/store/replica_values.hpp"
#include "schema/access.hpp"
#include "schema/date.hpp"
#include "schema/scope.hpp"

namespace velthor::platform {
class SecretStore;
}

namespace velthor::core::store {

namespace asio = boost::asio;

inline constexpr std::string_view replicaDirectoryName = "encrypted-replicas";
inline constexpr std::string_view legacyReplicaDirectoryName = "replicas";
inline constexpr std::string_view replicaMigration = "Encrypted vault replica";
inline constexpr std::string_view sshPrivateKeyField = "private_key";

// Orders statuses by vault name as a person would (the root collation,
// case-insensitive, digits compared as numbers), equal names by vault id.
void sortByVaultName(std::vector<schema::VaultSyncStatus>& statuses);

class VaultReplica final : public core::vault::OnePasswordReplicaStorage {
public:
    // The wall clock of lastSyncedAt.
    using Now = std::function<schema::Date()>;
    static Now systemNow();

    // Opens (creating on first use) the replica of (realm, devicePublicKey,
    // token) under `applicationSupport` (the "Velthor" folder), then removes
    // the legacy replica files (applicationSupport/replicas). Failures: an
    // empty token is OnePasswordError(invalidToken) before anything is
    // touched; a storage key that cannot be had, OnePasswordError(locked);
    // the directory and legacy files, FileError; the engine, as openFile.
    static std::shared_ptr<VaultReplica> open(const std::filesystem::path& applicationSupport,
                                              platform::SecretStore& keychain, std::string_view realm,
                                              std::string_view devicePublicKey, std::span<const std::uint8_t> token,
                                              Now now = systemNow());
    // The database part of the opening: a key that is not 32 bytes, or an
    // engine that does not encrypt, is OnePasswordError(invalidResponse); a
    // key that does not fit the file (or a damaged file) is the database::DatabaseError,
    // and the file is left as it was.
    static std::shared_ptr<VaultReplica> openFile(const std::filesystem::path& file, base::SecretBytes key,
                                                  Now now = systemNow());
    // Deletes, in applicationSupport/replicas, the entries named by a 43
    // character base64url tag, ".sqlite" and one of "", "-wal", "-shm",
    // "-journal"; leaves every other entry and the directory. A missing
    // directory or entry is no failure; any other is FileError, at once.
    static void removeLegacyReplicas(const std::filesystem::path& applicationSupport);

    VaultReplica(std::shared_ptr<database::Database> database, Now now);

    // ---- storage ----
    asio::awaitable<std::int64_t> checkpoint(std::string vault) override;
    asio::awaitable<void> replaceVaults(std::vector<schema::VaultSummary> vaults) override;
    asio::awaitable<void> apply(core::vault::VaultDelta delta, schema::VaultSummary vault,
                                std::int64_t expectedCheckpoint) override;

    // The writes themselves, synchronous; `cancelled` is asked at the start of
    // the transaction (both) and before each item (applyPage), and a true
    // answer fails the write with TaskCancelled.
    using CancellationCheck = std::function<bool()>;
    void storeVaultList(const std::vector<schema::VaultSummary>& vaults, const CancellationCheck& cancelled);
    void applyPage(const core::vault::VaultDelta& delta, const schema::VaultSummary& vault, std::int64_t from,
                   const CancellationCheck& cancelled);

    // ---- lookups ----
    asio::awaitable<schema::RealmScope> resolve(schema::RealmScope scope);
    asio::awaitable<ReplicaItemRead> readItem(std::string vault, std::string item);
    asio::awaitable<core::vault::OnePasswordSSHMaterial> readSSH(schema::RealmScope scope);
    asio::awaitable<std::vector<ReplicaSSHKey>> sshKeys();
    asio::awaitable<std::vector<schema::RealmItemCandidate>> candidates();
    asio::awaitable<schema::RealmScope> displayScope(schema::RealmScope scope);
    asio::awaitable<schema::VaultSyncSnapshot> syncSnapshot();

    // The same, synchronous (what the operations above run).
    std::int64_t checkpointNow(std::string_view vault);
    schema::RealmScope resolveNow(const schema::RealmScope& scope);
    ReplicaItemRead readItemNow(std::string_view vault, std::string_view item);
    core::vault::OnePasswordSSHMaterial readSSHNow(const schema::RealmScope& scope);
    std::vector<ReplicaSSHKey> sshKeysNow();
    std::vector<schema::RealmItemCandidate> candidatesNow();
    schema::RealmScope displayScopeNow(const schema::RealmScope& scope);
    schema::VaultSyncSnapshot syncSnapshotNow();

    // ---- inspection ----
    std::optional<core::vault::StoredReplicaVault> storedVault(const std::string& vault);
    bool emptyListMarked();

    const std::shared_ptr<database::Database>& database() const noexcept { return database_; }

private:
    std::shared_ptr<database::Database> database_;
    Now now_;
};

}  // namespace velthor::core::store
