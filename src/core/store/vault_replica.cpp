/*
 * Keeps one token's vaults and items in an encrypted SQLite database and answers lookups from it.
 * Opening derives the file name and key from the keychain's storage key, then opens and migrates
 * the database that the object holds from then on. Writes enter through coroutines that capture
 * the task's cancellation state and run one synchronous transaction. A vault's row appears with
 * its first page, because storing the vault list only removes rows and maintains the empty-list
 * marker. Pages must follow each other: a page is accepted only if it starts at the stored
 * checkpoint.
 */
#include "core/store/vault_replica.hpp"

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cmath>
#include <set>
#include <system_error>
#include <utility>

#include "core/vault/errors.hpp"
#include "core/vault/service_token.hpp"
#include "core/store/replica_rows.hpp"
#include "core/store/store_keys.hpp"
#include "platform/async/errors.hpp"
#include "platform/atomic_file.hpp"

namespace velthor::core::store {

using protocol::OnePasswordErrorCode;
using core::vault::ReplicaItem;
using core::vault::VaultDelta;

namespace {

// The schema, one statement each, in this order.
void createReplicaSchema(database::Connection& connection) {
    // STRICT makes SQLite refuse a value that does not fit the column's type. The name column
    // holds the lower-cased name that lookups compare with; the name as received stays in the
    // payload.
    connection.execute(
        "CREATE TABLE replicaVaults (\n"
        "id TEXT PRIMARY KEY NOT NULL, checkpoint INTEGER NOT NULL,\n"
        "lastSyncedAt TEXT, name TEXT NOT NULL, payload TEXT NOT NULL\n"
        ") STRICT");
    // Deliberately not UNIQUE: two vaults may share a lower-cased name, such as "Twin" and "TWIN".
    // findVault reports that as ambiguous, so storing the second vault must not fail.
    connection.execute("CREATE INDEX replicaVaultNames ON replicaVaults(name)");
    // The key is the pair, so the same item id can exist in two vaults without a conflict. The
    // cascade is what removes the items when storeVaultList deletes a vault row; no other
    // statement does that.
    connection.execute(
        "CREATE TABLE replicaItems (\n"
        "vault TEXT NOT NULL REFERENCES replicaVaults(id) ON DELETE CASCADE,\n"
        "item TEXT NOT NULL, alias TEXT, name TEXT, payload TEXT NOT NULL,\n"
        "PRIMARY KEY (vault, item)\n"
        ") STRICT");
    // Both item indexes lead with the vault, matching the two halves of the UNION in findItem,
    // each of which fixes the vault and one of the two names.
    connection.execute("CREATE INDEX replicaItemNames ON replicaItems(vault, name)");
    connection.execute("CREATE INDEX replicaItemAliases ON replicaItems(vault, alias)");
    connection.execute("CREATE TABLE replicaInventories (id INTEGER PRIMARY KEY NOT NULL) STRICT");
}

// An empty function means that the write cannot be cancelled. Called inside a write transaction,
// the exception leaves the callback and so rolls back what the transaction has done so far.
void throwIfCancelled(const VaultReplica::CancellationCheck& cancelled) {
    if (cancelled && cancelled()) {
        throw platform::async::TaskCancelled();
    }
}

// A check that reads the calling coroutine's cancellation state.
asio::awaitable<VaultReplica::CancellationCheck> taskCancellation() {
    // The state object is captured by the returned function, so the synchronous write can ask it
    // repeatedly without being a coroutine itself. Any kind of cancellation counts, not just a
    // terminal one.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return [state] { return state.cancelled() != asio::cancellation_type::none; };
}

// Fills the writer's temporary id list (created on first use; emptied here).
void fillIDList(database::Connection& connection, const auto& ids, const auto& idOf) {
    // The table belongs to the connection and outlives the transaction's statements, hence IF NOT
    // EXISTS and the DELETE: ids left from an earlier use would otherwise join the new list and
    // change which rows the caller deletes.
    connection.execute("CREATE TEMP TABLE IF NOT EXISTS replicaIDList (id TEXT PRIMARY KEY NOT NULL)");
    connection.execute("DELETE FROM temp.replicaIDList");
    // OR IGNORE lets a repeated id pass, as the list is only used for membership. One prepared
    // statement serves the whole list and must be reset before each new binding.
    database::Statement insert = connection.prepare("INSERT OR IGNORE INTO temp.replicaIDList (id) VALUES (?)");
    for (const auto& entry : ids) {
        insert.reset();
        insert.bindAll(idOf(entry));
        insert.run();
    }
}

// Compares the id exactly, without lower-casing, unlike findVault. A missing row is an ordinary
// answer here: applyPage treats it as checkpoint 0.
std::optional<ReplicaVault> loadVault(database::Connection& connection, std::string_view id) {
    database::Statement select = connection.prepare(
        "SELECT id, checkpoint, lastSyncedAt, name, payload FROM replicaVaults WHERE id = ? LIMIT 1");
    select.bindAll(id);
    if (!select.step()) {
        return std::nullopt;
    }
    return readReplicaVault(select);
}

// Decides by the form of the reference alone. A reference shaped like an id is never tried as a
// name, so a vault whose name happens to have that shape can be reached by its id only.
ReplicaVault findVault(database::Connection& connection, std::string_view reference) {
    const bool byID = core::vault::isOnePasswordIdentifier(reference);
    // LIMIT 2 is enough to tell one match from several without reading them all. The id form can
    // give at most one row, as id is the primary key.
    database::Statement select =
        byID ? connection.prepare(
                   "SELECT id, checkpoint, lastSyncedAt, name, payload FROM replicaVaults WHERE id = ? LIMIT 2")
             : connection.prepare(
                   "SELECT id, checkpoint, lastSyncedAt, name, payload FROM replicaVaults WHERE name = ? LIMIT 2");
    select.bindAll(core::vault::lowercased(reference));
    if (!select.step()) {
        protocol::fail(OnePasswordErrorCode::notFound);
    }
    ReplicaVault vault = readReplicaVault(select);
    if (select.step()) {
        protocol::fail(OnePasswordErrorCode::ambiguousReference);
    }
    return vault;
}

// Resolves the vault first, so its errors win over the item's, then looks for the one active item
// that matches. Since the state lies in the payload and not in a column, each candidate row is
// decoded before it can be ruled out.
ReplicaItemRead findItem(database::Connection& connection, std::string_view vaultReference, std::string_view itemReference) {
    ReplicaVault vault = findVault(connection, vaultReference);
    const std::string wanted = core::vault::lowercased(itemReference);
    database::Statement select =
        core::vault::isOnePasswordIdentifier(itemReference)
            ? connection.prepare(
                  "SELECT item, vault, alias, name, payload FROM replicaItems WHERE vault = ? AND item = ?")
            // One search per index (the planner would scan the vault for an
            // OR); UNION keeps a row that matches both once.
            : connection.prepare("SELECT item, vault, alias, name, payload FROM replicaItems "
                                 "WHERE vault = ?1 AND name = ?2 UNION "
                                 "SELECT item, vault, alias, name, payload FROM replicaItems "
                                 "WHERE vault = ?1 AND alias = ?2");
    // Both statement forms take exactly two parameters: the UNION numbers its placeholders ?1 and
    // ?2 and uses them twice. The vault id comes from the found row, not from the caller's
    // reference.
    select.bindAll(vault.id, wanted);
    std::optional<ReplicaItem> found;
    // Inactive rows are skipped before the ambiguity check. If an archived and an active item
    // share the name "legacy", the active one is found; if two active items answer to "server",
    // the second one fails the lookup. For this reason the query has no LIMIT.
    while (select.step()) {
        ReplicaItemRow row = readReplicaItemRow(select);
        if (!row.payload.isActive()) {
            continue;
        }
        if (found) {
            protocol::fail(OnePasswordErrorCode::ambiguousReference);
        }
        found = std::move(row.payload);
    }
    if (!found) {
        protocol::fail(OnePasswordErrorCode::notFound);
    }
    return ReplicaItemRead{std::move(vault.payload), std::move(*found)};
}

// Returns a reference into the item, so the item has to outlive its use; the callers copy the text
// into their result at once.
const std::string& titleOf(const ReplicaItem& item) { return item.names.empty() ? item.id : item.names.front(); }

// An entry name of the legacy directory that names a replica file.
bool isLegacyReplicaName(std::string_view name) {
    // The extension must occur exactly once. A name such as tag + ".sqlite.sqlite" is refused
    // here, before the tag and the suffix are looked at.
    constexpr std::string_view extension = ".sqlite";
    const std::size_t at = name.find(extension);
    if (at == std::string_view::npos || name.find(extension, at + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view tag = name.substr(0, at);
    const std::string_view rest = name.substr(at + extension.size());
    // Unpadded base64url needs 43 characters for 32 bytes: 256 bits at six bits each give 42.67,
    // rounded up. The loop below then admits that alphabet only, so '+', '/' and '=' are refused.
    if (tag.size() != 43) {
        return false;
    }
    for (const char c : tag) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_';
        if (!allowed) {
            return false;
        }
    }
    return rest.empty() || rest == "-wal" || rest == "-shm" || rest == "-journal";
}

}  // namespace

VaultReplica::Now VaultReplica::systemNow() {
    return [] { return schema::Date::fromTimePoint(std::chrono::system_clock::now()); };
}

// Expects a database whose schema is already in place; openFile migrates before it constructs the
// object.
VaultReplica::VaultReplica(std::shared_ptr<database::Database> database, Now now)
    : database_(std::move(database)), now_(std::move(now)) {}

// ---- opening ----

std::shared_ptr<VaultReplica> VaultReplica::open(const std::filesystem::path& applicationSupport,
                                                 platform::SecretStore& keychain, std::string_view realm,
                                                 std::string_view devicePublicKey, std::span<const std::uint8_t> token,
                                                 Now now) {
    // Checked before the keychain is read or a directory is made, so an empty token leaves no
    // trace.
    if (token.empty()) {
        protocol::fail(OnePasswordErrorCode::invalidToken);
    }
    base::SecretBytes key;
    std::string fileName;
    {
        // The storage key lives in this inner block only, so it is destroyed before the database
        // is opened. The tag yields both the file name and the database key, which ties a file to
        // its realm, device key and token.
        const base::SecretBytes storage = unlockedStorageKey(keychain);
        const ReplicaTag tag = replicaTag(storage, replicaKeyContext(realm, devicePublicKey), token);
        key = replicaDatabaseKey(storage, tag);
        fileName = replicaFileName(tag);
    }
    const std::filesystem::path directory = applicationSupport / replicaDirectoryName;
    platform::createDirectories(directory, 0700);
    // The legacy files go only after the new database has opened and migrated; if openFile throws,
    // they are still there.
    std::shared_ptr<VaultReplica> replica = openFile(directory / fileName, std::move(key), std::move(now));
    removeLegacyReplicas(applicationSupport);  // on failure the replica just opened goes with the stack
    return replica;
}

std::shared_ptr<VaultReplica> VaultReplica::openFile(const std::filesystem::path& file, base::SecretBytes key,
                                                     Now now) {
    // Refused before the engine sees the path, so a key of 0, 31 or 33 bytes creates no file.
    if (key.size() != database::databaseKeyBytes) {
        protocol::fail(OnePasswordErrorCode::invalidResponse);
    }
    std::shared_ptr<database::Database> database;
    try {
        // Reads share the writer: the core runs every transaction on its
        // event-loop thread, and a separate reader would read and decrypt
        // again every page that the last write changed.
        database = database::Database::open(file, std::move(key), database::DatabaseOptions{.maximumReaders = 0});
    } catch (const database::DatabaseError& error) {
        // Only the engine that does not encrypt is translated. Other database errors, for example
        // notADatabase for a key that does not fit, reach the caller unchanged.
        if (error.code() == database::DatabaseErrorCode::notSQLCipher) {
            protocol::fail(OnePasswordErrorCode::invalidResponse);
        }
        throw;
    }
    // The CREATE statements have no IF NOT EXISTS, so they depend on the migration being applied
    // once per file. Reopening an existing file keeps its rows.
    const database::Migration migrations[] = {{replicaMigration, createReplicaSchema}};
    database->migrate(migrations);
    return std::make_shared<VaultReplica>(std::move(database), std::move(now));
}

void VaultReplica::removeLegacyReplicas(const std::filesystem::path& applicationSupport) {
    const std::filesystem::path directory = applicationSupport / legacyReplicaDirectoryName;
    std::error_code error;
    // The error_code forms are used for opening and advancing, so a missing directory can be told
    // apart from a real failure. Any other error skips the loop and is thrown after it.
    std::filesystem::directory_iterator entries(directory, error);
    if (error == std::errc::no_such_file_or_directory) {
        return;
    }
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (!isLegacyReplicaName(entries->path().filename().string())) {
            continue;
        }
        // Kept apart from the listing's error, which controls the loop. An entry that has vanished
        // in the meantime counts as removed; any other failure throws at once and leaves the
        // remaining entries in place.
        std::error_code removal;
        std::filesystem::remove_all(entries->path(), removal);  // a link goes, never its target
        if (removal && removal != std::errc::no_such_file_or_directory) {
            throw platform::FileError(platform::FileErrorCode::io, "cannot remove a legacy replica file",
                                      removal.value());
        }
    }
    // Reached with an error if the directory could not be opened or if advancing failed halfway;
    // entries removed by then stay removed.
    if (error) {
        throw platform::FileError(platform::FileErrorCode::io, "cannot list the legacy replicas", error.value());
    }
}

// ---- storage ----

asio::awaitable<std::int64_t> VaultReplica::checkpoint(std::string vault) { co_return checkpointNow(vault); }

// Matches the id exactly. The 0 for an unknown vault is the same starting value that applyPage
// assumes, so a first page is fetched and applied from 0.
std::int64_t VaultReplica::checkpointNow(std::string_view vault) {
    return database_->read([&](database::Connection& connection) -> std::int64_t {
        database::Statement select = connection.prepare("SELECT checkpoint FROM replicaVaults WHERE id = ? LIMIT 1");
        select.bindAll(vault);
        return select.step() ? select.requiredInt64(0) : 0;
    });
}

asio::awaitable<void> VaultReplica::replaceVaults(std::vector<schema::VaultSummary> vaults) {
    const CancellationCheck cancelled = co_await taskCancellation();
    storeVaultList(vaults, cancelled);
}

asio::awaitable<void> VaultReplica::apply(VaultDelta delta, schema::VaultSummary vault,
                                          std::int64_t expectedCheckpoint) {
    const CancellationCheck cancelled = co_await taskCancellation();
    applyPage(delta, vault, expectedCheckpoint, cancelled);
}

void VaultReplica::storeVaultList(const std::vector<schema::VaultSummary>& vaults,
                                  const CancellationCheck& cancelled) {
    // The views point into the caller's vaults, which outlive this call. The set finds repeated
    // ids before the transaction starts and then serves as the id list.
    std::set<std::string_view> listed;
    for (const schema::VaultSummary& vault : vaults) {
        if (!listed.insert(vault.id).second) {
            protocol::fail(OnePasswordErrorCode::invalidResponse);
        }
    }
    database_->write([&](database::Connection& connection) {
        throwIfCancelled(cancelled);
        fillIDList(connection, listed, [](std::string_view id) { return id; });
        // With an empty list this deletes every vault, as NOT IN an empty set is true for each
        // row. Listed vaults that have no row yet are not inserted here.
        connection.execute("DELETE FROM replicaVaults WHERE id NOT IN (SELECT id FROM temp.replicaIDList)");
        connection.execute("DELETE FROM temp.replicaIDList");
        // The marker row exists exactly while the last stored list was empty:
        // it tells a token that reaches no vault from a replica not synced yet.
        // It is touched only when that changes: a DELETE of the whole table
        // rewrites the table's page even when it holds no row, which made every
        // sync of an unchanged list a commit to the disk.
        database::Statement marker = connection.prepare("SELECT count(*) FROM replicaInventories");
        marker.step();
        const bool marked = marker.requiredInt64(0) > 0;
        if (marked && !vaults.empty()) {
            connection.execute("DELETE FROM replicaInventories");
        } else if (!marked && vaults.empty()) {
            connection.prepare("INSERT INTO replicaInventories (id) VALUES (?)").bindAll(ReplicaInventory{}.id).run();
        }
    });
}

// Checks the page against `from` before opening the transaction, then compares `from` with the
// stored checkpoint inside it, so the check and the writes see the same state. Vault row, items
// and deletions are committed together or not at all.
void VaultReplica::applyPage(const VaultDelta& delta, const schema::VaultSummary& vault, std::int64_t from,
                             const CancellationCheck& cancelled) {
    core::vault::checkDeltaForApply(delta, from);
    database_->write([&](database::Connection& connection) {
        throwIfCancelled(cancelled);
        const std::optional<ReplicaVault> stored = loadVault(connection, vault.id);
        // A page fetched from checkpoint 1 applies only while 1 is stored. Applied a second time,
        // after the checkpoint has moved to 2, it is refused instead of overwriting newer rows.
        if ((stored ? stored->checkpoint : 0) != from) {
            protocol::fail(OnePasswordErrorCode::invalidResponse);
        }
        // The clock is read only for the last page of a batch. Otherwise a default date is passed
        // along with batchComplete false; a vault whose first page is incomplete has no sync time.
        const schema::Date now = delta.batchComplete ? now_() : schema::Date{};
        database::Statement upsertVault = connection.prepare(
            "INSERT INTO replicaVaults (id, checkpoint, lastSyncedAt, name, payload) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT(id) DO UPDATE SET checkpoint = excluded.checkpoint, lastSyncedAt = excluded.lastSyncedAt, "
            "name = excluded.name, payload = excluded.payload");
        bindReplicaVault(upsertVault, ReplicaVault::make(vault, delta.contentVersion, delta.batchComplete, now, stored));
        // The vault row has to be written before the items, because their foreign key refers to it
        // and a new vault has no row until now.
        upsertVault.run();

        database::Statement upsertItem = connection.prepare(
            "INSERT INTO replicaItems (item, vault, alias, name, payload) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT(vault, item) DO UPDATE SET alias = excluded.alias, name = excluded.name, "
            "payload = excluded.payload");
        // The check is asked once per item in addition to the one at the start, so a page of n
        // items asks n + 1 times if it runs to the end.
        for (const ReplicaItem& item : delta.items) {
            throwIfCancelled(cancelled);
            upsertItem.reset();
            bindReplicaItemRow(upsertItem, ReplicaItemRow::make(item, vault.id));
            upsertItem.run();
        }

        // Runs after the upserts and is limited to this vault, so an item with the same id in
        // another vault stays. Without deletions the temporary table is not touched.
        if (!delta.deletedIDs.empty()) {
            fillIDList(connection, delta.deletedIDs, [](const std::string& id) -> std::string_view { return id; });
            connection.prepare("DELETE FROM replicaItems WHERE vault = ? AND item IN (SELECT id FROM temp.replicaIDList)")
                .bindAll(vault.id)
                .run();
            connection.execute("DELETE FROM temp.replicaIDList");
        }
    });
}

// ---- lookups ----

asio::awaitable<schema::RealmScope> VaultReplica::resolve(schema::RealmScope scope) { co_return resolveNow(scope); }

// The strings are taken by value because the coroutine starts only when awaited, by which time a
// caller's temporaries could be gone.
asio::awaitable<ReplicaItemRead> VaultReplica::readItem(std::string vault, std::string item) {
    co_return readItemNow(vault, item);
}

asio::awaitable<core::vault::OnePasswordSSHMaterial> VaultReplica::readSSH(schema::RealmScope scope) {
    co_return readSSHNow(scope);
}

asio::awaitable<std::vector<ReplicaSSHKey>> VaultReplica::sshKeys() { co_return sshKeysNow(); }

asio::awaitable<std::vector<schema::RealmItemCandidate>> VaultReplica::candidates() { co_return candidatesNow(); }

asio::awaitable<schema::RealmScope> VaultReplica::displayScope(schema::RealmScope scope) {
    co_return displayScopeNow(scope);
}

asio::awaitable<schema::VaultSyncSnapshot> VaultReplica::syncSnapshot() { co_return syncSnapshotNow(); }

// Vault and item are looked up in one read transaction, so both come from the same state of the
// database.
ReplicaItemRead VaultReplica::readItemNow(std::string_view vault, std::string_view item) {
    return database_->read([&](database::Connection& connection) { return findItem(connection, vault, item); });
}

// Replaces the vault and item references by their ids. The field is handed back as given; whether
// the item has such a field is not checked here.
schema::RealmScope VaultReplica::resolveNow(const schema::RealmScope& scope) {
    ReplicaItemRead found = readItemNow(scope.vault, scope.item);
    return schema::RealmScope{std::move(found.vault.id), std::move(found.item.id), scope.field};
}

core::vault::OnePasswordSSHMaterial VaultReplica::readSSHNow(const schema::RealmScope& scope) {
    if (scope.field != sshPrivateKeyField) {
        protocol::fail(OnePasswordErrorCode::invalidResponse);
    }
    return core::vault::sshMaterial(readItemNow(scope.vault, scope.item).item);
}

// Takes the vault's name from the payload, which keeps the original case, and not from the
// lower-cased column.
schema::RealmScope VaultReplica::displayScopeNow(const schema::RealmScope& scope) {
    const ReplicaItemRead found = readItemNow(scope.vault, scope.item);
    return schema::RealmScope{found.vault.name, titleOf(found.item), scope.field};
}

// Reads and decodes the items of all vaults, so its cost grows with the whole replica. Items
// without a public key are dropped silently.
std::vector<ReplicaSSHKey> VaultReplica::sshKeysNow() {
    return database_->read([](database::Connection& connection) {
        std::vector<ReplicaSSHKey> out;
        database::Statement rows = connection.prepare("SELECT item, vault, alias, name, payload FROM replicaItems");
        while (rows.step()) {
            ReplicaItemRow row = readReplicaItemRow(rows);
            if (!row.payload.isActive()) {
                continue;
            }
            if (std::optional<std::string> publicKey = core::vault::sshPublicKey(row.payload)) {
                out.push_back(ReplicaSSHKey{row.payload.id, std::move(*publicKey), titleOf(row.payload),
                                            std::move(row.id.vault)});
            }
        }
        return out;
    });
}

std::vector<schema::RealmItemCandidate> VaultReplica::candidatesNow() {
    return database_->read([](database::Connection& connection) {
        std::vector<schema::RealmItemCandidate> out;
        database::Statement rows = connection.prepare(
            "SELECT i.item, i.vault, i.alias, i.name, i.payload, "
            "v.id, v.checkpoint, v.lastSyncedAt, v.name, v.payload "
            "FROM replicaItems AS i JOIN replicaVaults AS v ON i.vault = v.id");
        while (rows.step()) {
            ReplicaItemRow row = readReplicaItemRow(rows);
            if (!row.payload.isActive()) {
                continue;
            }
            // The item's columns are 0 to 4 in this SELECT and the vault's begin at 5. A column
            // added to the item part would have to move this offset as well.
            ReplicaVault vault = readReplicaVault(rows, 5);
            out.push_back(schema::RealmItemCandidate{row.payload.id, row.payload.templateID, titleOf(row.payload),
                                                     std::move(vault.id), std::move(vault.payload.name)});
        }
        return out;
    });
}

schema::VaultSyncSnapshot VaultReplica::syncSnapshotNow() {
    return database_->read([](database::Connection& connection) {
        schema::VaultSyncSnapshot snapshot;
        {
            database::Statement vaults =
                connection.prepare("SELECT id, checkpoint, lastSyncedAt, name, payload FROM replicaVaults");
            // One prepared count is reused for each vault row. It counts all rows of the vault,
            // archived items included, since it does not look into the payload.
            database::Statement count = connection.prepare("SELECT count(*) FROM replicaItems WHERE vault = ?");
            while (vaults.step()) {
                ReplicaVault vault = readReplicaVault(vaults);
                count.reset();
                count.bindAll(vault.id);
                count.step();
                snapshot.vaults.push_back(
                    schema::VaultSyncStatus{std::move(vault.payload), count.requiredInt64(0), vault.lastSyncedAt});
            }
        }
        // The marker matters only when there are no vault rows; with rows present the snapshot
        // returns before it is read.
        if (!snapshot.vaults.empty()) {
            sortByVaultName(snapshot.vaults);
            return snapshot;
        }
        database::Statement marker = connection.prepare("SELECT count(*) FROM replicaInventories");
        marker.step();
        snapshot.confirmedEmpty = marker.requiredInt64(0) > 0;
        return snapshot;
    });
}

// ---- inspection ----

std::optional<core::vault::StoredReplicaVault> VaultReplica::storedVault(const std::string& vault) {
    return database_->read([&](database::Connection& connection) -> std::optional<core::vault::StoredReplicaVault> {
        std::optional<ReplicaVault> row = loadVault(connection, vault);
        if (!row) {
            return std::nullopt;
        }
        core::vault::StoredReplicaVault out;
        out.summary = std::move(row->payload);
        out.name = std::move(row->name);
        out.checkpoint = row->checkpoint;
        // Whole seconds, rounded down: 1700000000.125 becomes 1700000000. floor also rounds down
        // before 1970, where a plain cast would round towards zero.
        if (row->lastSyncedAt) {
            out.lastSyncedAt = static_cast<std::int64_t>(std::floor(row->lastSyncedAt->unixSeconds()));
        }
        // Inactive items are included, as this shows what is stored and not what a lookup would
        // answer.
        database::Statement items = connection.prepare("SELECT item, vault, alias, name, payload FROM replicaItems WHERE vault = ?");
        items.bindAll(vault);
        while (items.step()) {
            ReplicaItemRow item = readReplicaItemRow(items);
            out.items.emplace(item.id.item, std::move(item.payload));
        }
        return out;
    });
}

bool VaultReplica::emptyListMarked() {
    return database_->read([](database::Connection& connection) {
        database::Statement marker = connection.prepare("SELECT count(*) FROM replicaInventories");
        marker.step();
        return marker.requiredInt64(0) > 0;
    });
}

}  // namespace velthor::core::store
