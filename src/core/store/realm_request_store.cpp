/*
 * Keeps realm requests and their cancellation packets in an encrypted SQLite database, with a
 * decoded copy of the rows in memory while both tables are small enough. The storage calls run a
 * transaction, in which Rows finds and writes rows and core::approval decides what a request
 * becomes. Rows::begin checks whether the copy still matches the file, and writes go to the file
 * first and then to the copy. When the copy is not kept, the same Rows methods read the file
 * instead. Opening imports the older one-file-per-request layout in a migration and then deletes
 * those files.
 */
#include "core/store/realm_request_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "identity/base58.hpp"
#include "core/store/store_keys.hpp"
#include "platform/async/continuation.hpp"
#include "platform/atomic_file.hpp"
#include "schema/failures.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::store {

using core::approval::CancellationPacket;
using schema::RealmStoredRequest;

namespace {

constexpr std::size_t realmKeyBytes = 33;
// A legacy file larger than this is not one this program wrote.
constexpr std::size_t maximumLegacyFileBytes = 16U << 20;

// One entry of a cancellation row's JSON array.
struct StoredCancellation {
    database::Bytes packet;
    std::int64_t expiresAt = 0;
};

// These field names are also what fromJson reads from existing rows and from legacy files; after a
// rename, stored lists would no longer decode.
void toJson(schema::Json& out, const StoredCancellation& value) {
    out = schema::Json::object();
    schema::writeField(out, "packet", value.packet);
    schema::writeField(out, "expiresAt", value.expiresAt);
}

void fromJson(const schema::JsonReader& in, StoredCancellation& out) {
    out.packet = in.read<database::Bytes>("packet");
    out.expiresAt = in.read<std::int64_t>("expiresAt");
}

std::string encodeCancellations(const std::vector<CancellationPacket>& list) {
    std::vector<StoredCancellation> stored;
    stored.reserve(list.size());
    for (const CancellationPacket& entry : list) {
        stored.push_back(StoredCancellation{entry.packet, entry.expiresAt});
    }
    return schema::encodeJsonText(stored);
}

// None when the text does not decode.
std::optional<std::vector<CancellationPacket>> decodeCancellations(std::string_view text) {
    std::vector<StoredCancellation> stored;
    // The array decodes as a whole: one bad entry makes the entire list undecodable.
    try {
        stored = schema::decodeJsonText<std::vector<StoredCancellation>>(text);
    } catch (const schema::JsonDecodingError&) {
        return std::nullopt;
    }
    std::vector<CancellationPacket> out;
    out.reserve(stored.size());
    for (StoredCancellation& entry : stored) {
        out.push_back(CancellationPacket{std::move(entry.packet), entry.expiresAt});
    }
    return out;
}

std::optional<RealmStoredRequest> decodeRequest(const database::Bytes& payload) {
    try {
        return schema::decodeJsonText<RealmStoredRequest>(
            std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    } catch (const schema::JsonDecodingError&) {
        return std::nullopt;
    }
}

// Inserts or replaces the row under `id`; its rowid.
std::int64_t upsertRequestRow(database::Connection& connection, const database::Bytes& id, const RealmStoredRequest& record) {
    const std::string payload = schema::encodeJsonText(record);
    // The conflict clause updates the row in place and so keeps its rowid, by which the kept rows
    // are indexed; INSERT OR REPLACE would give the row a new one. The expiry is stored beside the
    // payload so that expired rows can be found without decoding.
    database::Statement upsert =
        connection.prepare("INSERT INTO requestRows (id, expiresAt, payload) VALUES (?, ?, ?) "
                           "ON CONFLICT(id) DO UPDATE SET expiresAt = excluded.expiresAt, payload = excluded.payload "
                           "RETURNING rowid");
    upsert.bindAll(id, record.expiresAt,
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    if (!upsert.step()) {
        throw database::DatabaseError(database::DatabaseErrorCode::other);
    }
    // Read while the statement still stands on the returned row, so before run().
    const std::int64_t rowid = upsert.requiredInt64(0);
    upsert.run();
    return rowid;
}

// Map key with the id's exact bytes; zero bytes are kept, since the string is built from a range.
std::string idKey(const database::Bytes& id) { return std::string(id.begin(), id.end()); }

// The list under id; empty when there is none or when it does not decode (the
// next write replaces an undecodable list, the sweep removes it).
std::vector<CancellationPacket> loadCancellationRow(database::Connection& connection, const database::Bytes& id) {
    database::Statement select = connection.prepare("SELECT payload FROM cancellationRows WHERE id = ?");
    select.bindAll(id);
    if (!select.step()) {
        return {};
    }
    return decodeCancellations(select.requiredText(0)).value_or(std::vector<CancellationPacket>{});
}

void upsertCancellationRow(database::Connection& connection, const database::Bytes& id, const std::vector<CancellationPacket>& list) {
    connection
        .prepare("INSERT INTO cancellationRows (id, payload) VALUES (?, ?) "
                 "ON CONFLICT(id) DO UPDATE SET payload = excluded.payload")
        .bindAll(id, encodeCancellations(list))
        .run();
}

// Runs a prepared one-row DELETE again for `key` (an id, or a rowid).
template <class Key>
void deleteRow(database::Statement& remove, const Key& key) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    remove.reset();
    remove.bindAll(key);
    remove.run();
}

}  // namespace

// ---- the rows ----

namespace {

// Kept among the open requests: decodable, without a confirmed finality and
// without display history (isPendingRequest, apart from the time).
bool staysOpen(const RealmStoredRequest& record) { return !record.confirmedFinality() && !record.displayHistory; }

// The latest expiry of a list's entries; the lowest value for an empty one.
Seconds endOf(const std::vector<CancellationPacket>& list) {
    // Entries ending at 50 and 80 give 80, and the list counts as ended from now = 80. An empty
    // list keeps the lowest value and so has ended at any time.
    Seconds end = std::numeric_limits<Seconds>::min();
    for (const CancellationPacket& entry : list) end = std::max(end, entry.expiresAt);
    return end;
}

std::size_t countRows(database::Statement count) {
    if (!count.step()) {
        throw database::DatabaseError(database::DatabaseErrorCode::other);
    }
    return static_cast<std::size_t>(count.requiredInt64(0));
}

}  // namespace

std::shared_ptr<const RealmStoredRequest> RealmRequestStore::Rows::decode(const database::Bytes& payload) {
    // Counts attempts, so a payload that fails to decode is counted too. The null record marks its
    // row for removal by list or snapshot.
    ++decoded_;
    std::optional<RealmStoredRequest> record = decodeRequest(payload);
    if (!record) return nullptr;
    return std::make_shared<const RealmStoredRequest>(std::move(*record));
}

// With a time given, the filter works on the expiresAt column, so expired rows are neither read
// nor decoded.
RealmRequestStore::Rows::Table RealmRequestStore::Rows::readTable(database::Connection& connection,
                                                                  std::optional<Seconds> unexpiredAt) {
    Table out;
    database::Statement rows = unexpiredAt
                                   ? connection.prepare("SELECT rowid, id, expiresAt, payload FROM requestRows WHERE expiresAt > ?")
                                   : connection.prepare("SELECT rowid, id, expiresAt, payload FROM requestRows");
    if (unexpiredAt) {
        rows.bindAll(*unexpiredAt);
    }
    while (rows.step()) {
        out.emplace(rows.requiredInt64(0),
                    Row{rows.requiredBlob(1), rows.requiredInt64(2), decode(rows.requiredBlob(3))});
    }
    return out;
}

// Decides whether the kept copy may serve this transaction. If the file is unchanged, the earlier
// choice stands, kept or not; otherwise the copy is dropped and loaded again when both tables fit.
void RealmRequestStore::Rows::begin(database::Connection& connection) {
    if (!keep_) {
        return;
    }
    // Changes when another connection commits to the file; this connection's
    // own commits leave it as it is.
    database::Statement version = connection.prepare("PRAGMA data_version");
    if (!version.step()) {
        throw database::DatabaseError(database::DatabaseErrorCode::other);
    }
    const std::int64_t current = version.requiredInt64(0);
    // The two numbers complement each other: the data version shows commits of other connections,
    // the change count shows writes of this connection that the copy did not follow.
    if (known_ && current == dataVersion_ && connection.totalChanges() == totalChanges_) {
        return;  // the file is as the last transaction left it
    }
    // forget() clears known_, so the new marks are set after it. They are set before the counting,
    // so that tables too large to keep are not counted again while nothing changes.
    forget();
    dataVersion_ = current;
    totalChanges_ = connection.totalChanges();
    known_ = true;
    // Exactly capacity rows are still kept. Either table being too large gives up the copy of
    // both.
    if (countRows(connection.prepare("SELECT count(*) FROM requestRows")) > capacity ||
        countRows(connection.prepare("SELECT count(*) FROM cancellationRows")) > capacity) {
        return;  // too many to keep: read from the file until the table changes
    }
    Table loaded = readTable(connection, std::nullopt);
    for (auto& [rowid, row] : loaded) {
        place(rowid, std::move(row));
    }
    database::Statement lists = connection.prepare("SELECT id, payload FROM cancellationRows");
    while (lists.step()) {
        const database::Bytes id = lists.requiredBlob(0);
        const std::optional<std::vector<CancellationPacket>> list = decodeCancellations(lists.requiredText(1));
        // An undecodable list gets the lowest end, so the next removeEndedCancellations deletes
        // it.
        placeCancellations(idKey(id), list ? endOf(*list) : std::numeric_limits<Seconds>::min());
    }
    // Set last: if loading throws halfway, kept_ stays false and the partly filled copy is not
    // used.
    kept_ = true;
}

void RealmRequestStore::Rows::end(const database::Connection& connection) noexcept {
    // The kept rows follow this store's writes. Unkept, a write of its own is
    // a reason to count the rows again at the next transaction.
    if (kept_) {
        // Without this, the store's own followed writes would look like foreign changes at the
        // next begin and force a full reload.
        totalChanges_ = connection.totalChanges();
    }
}

// Drops the copy and all indexes derived from it. With known_ false, the next begin reads the
// state of the file afresh.
void RealmRequestStore::Rows::forget() noexcept {
    known_ = false;
    kept_ = false;
    table_.clear();
    rowids_.clear();
    byExpiry_.clear();
    open_.clear();
    undisplayed_.clear();
    history_.clear();
    undecodable_.clear();
    listing_.reset();
    cancellationEnds_.clear();
    cancellationsByEnd_.clear();
}

// Sorts the latest end first, then by key bytes, then by rowid. The rowid keeps two rows with the
// same end and key distinct; without it one of them would count as a duplicate and be missing from
// the history.
bool RealmRequestStore::Rows::HistoryOrder::operator()(const HistoryKey& a, const HistoryKey& b) const noexcept {
    // historyBefore's order; a std::string compares its bytes as unsigned
    // characters, as the ids' bytes compare.
    if (a.end != b.end) return a.end > b.end;
    if (const int order = a.key.compare(b.key); order != 0) return order < 0;
    return a.rowid < b.rowid;
}

// Adds the row to each index it belongs in. An undecodable row appears only in byExpiry_ and
// undecodable_, so code that walks the other indexes may dereference the record. A new index needs
// its counterpart in unindex and forget.
void RealmRequestStore::Rows::index(std::int64_t rowid, const Row& row) {
    byExpiry_.emplace(row.expiresAt, rowid);
    if (!row.record) {
        undecodable_.insert(rowid);
        return;
    }
    const RealmStoredRequest& record = *row.record;
    if (staysOpen(record)) open_.insert(rowid);
    if (!record.displayHistory && record.expiresAt > 0) undisplayed_.emplace(record.expiresAt, rowid);
    if (const auto place = core::approval::historyPlace(record, row.id)) {
        history_.insert(HistoryKey{place->end, idKey(*place->key), rowid});
    }
}

// The index keys are computed again from the row, so this must get the row exactly as it was
// indexed, before it is replaced or moved from.
void RealmRequestStore::Rows::unindex(std::int64_t rowid, const Row& row) {
    byExpiry_.erase({row.expiresAt, rowid});
    if (!row.record) {
        undecodable_.erase(rowid);
        return;
    }
    const RealmStoredRequest& record = *row.record;
    // Erasing an entry that was not there does nothing, so the conditions of index need not be
    // repeated.
    open_.erase(rowid);
    undisplayed_.erase({record.expiresAt, rowid});
    if (const auto place = core::approval::historyPlace(record, row.id)) {
        history_.erase(HistoryKey{place->end, idKey(*place->key), rowid});
    }
}

void RealmRequestStore::Rows::place(std::int64_t rowid, Row row) {
    const auto found = table_.find(rowid);
    // The old row leaves the indexes by its old values first. If its expiry goes from 100 to 200,
    // the entry for 100 must go, or removeExpiredBy would later delete the row too early.
    if (found != table_.end()) {
        unindex(rowid, found->second);
    }
    index(rowid, row);
    rowids_.insert_or_assign(idKey(row.id), rowid);
    table_.insert_or_assign(rowid, std::move(row));
    // The cached listing no longer matches the table. Only this reference is dropped; a caller
    // that still holds the listing keeps it unchanged.
    listing_.reset();
}

void RealmRequestStore::Rows::erase(std::int64_t rowid) {
    const auto found = table_.find(rowid);
    if (found != table_.end()) {
        // The id and the index keys are read from the stored row, so the table entry itself goes
        // last.
        rowids_.erase(idKey(found->second.id));
        unindex(rowid, found->second);
        table_.erase(found);
        listing_.reset();
    }
}

void RealmRequestStore::Rows::placeCancellations(const std::string& key, Seconds end) {
    // The two maps mirror each other. A key that is already present first loses its old (end, key)
    // pair, or the list would be treated as ended at its former time.
    const auto [entry, inserted] = cancellationEnds_.try_emplace(key, end);
    if (!inserted) {
        cancellationsByEnd_.erase({entry->second, key});
        entry->second = end;
    }
    cancellationsByEnd_.emplace(end, key);
}

// Missing and undecodable rows both come back empty. The caller gets a copy of the record and
// cannot change the kept one through it.
std::optional<RealmStoredRequest> RealmRequestStore::Rows::find(database::Connection& connection, const database::Bytes& id) {
    if (kept_) {
        const auto rowid = rowids_.find(idKey(id));
        if (rowid == rowids_.end()) {
            return std::nullopt;
        }
        // rowids_ and table_ are changed together, so the rowid is expected to be present; at()
        // throws if they ever disagree.
        const auto& record = table_.at(rowid->second).record;
        if (!record) return std::nullopt;
        return *record;
    }
    database::Statement select = connection.prepare("SELECT payload FROM requestRows WHERE id = ?");
    select.bindAll(id);
    if (!select.step()) {
        return std::nullopt;
    }
    std::optional<RealmStoredRequest> record;
    if (auto decoded = decode(select.requiredBlob(0))) record = *decoded;
    return record;
}

void RealmRequestStore::Rows::put(database::Connection& connection, const database::Bytes& id, const RealmStoredRequest& record) {
    // The file is written first, which also yields the rowid that the copy needs.
    const std::int64_t rowid = upsertRequestRow(connection, id, record);
    if (!kept_) {
        return;
    }
    // Replacing a row in a full table is fine; only an additional row gives up the copy.
    if (table_.size() >= capacity && !table_.contains(rowid)) {
        forget();  // one row more than is kept: read from the file from now on
        return;
    }
    // Written by this connection, which the data version does not count: the
    // kept rows follow it here (and are forgotten should the commit fail).
    place(rowid, Row{id, record.expiresAt, std::make_shared<const RealmStoredRequest>(record)});
}

void RealmRequestStore::Rows::removeExpiredBy(database::Connection& connection, Seconds threshold) {
    // byExpiry_ is sorted, so its first entry holds the earliest expiry. If that is past the
    // threshold, no statement has to run.
    if (kept_ && (byExpiry_.empty() || byExpiry_.begin()->first > threshold)) {
        return;  // nothing to delete
    }
    connection.prepare("DELETE FROM requestRows WHERE expiresAt <= ?").bindAll(threshold).run();
    while (kept_ && !byExpiry_.empty() && byExpiry_.begin()->first <= threshold) {
        // Erasing the row also removes its byExpiry_ entry, which is what moves this loop forward.
        erase(byExpiry_.begin()->second);
    }
}

core::approval::SharedStoredRequests RealmRequestStore::Rows::list(database::Connection& connection) {
    // Repeated listings share one vector until place or erase drops it.
    if (kept_ && listing_) {
        return listing_;
    }
    Table read;
    // Refers to the kept table or to the local one just read; `read` is declared outside the
    // expression so that it outlives the loop.
    const Table& rows = kept_ ? table_ : (read = readTable(connection, std::nullopt));
    auto out = std::make_shared<std::vector<std::shared_ptr<const RealmStoredRequest>>>();
    out->reserve(rows.size());
    // Collected first and deleted after the loop, because removeRows erases from the very table
    // being walked.
    std::vector<std::int64_t> undecodable;
    for (const auto& [rowid, row] : rows) {
        if (row.record) {
            out->push_back(row.record);
        } else {
            undecodable.push_back(rowid);
        }
    }
    removeRows(connection, undecodable);
    // Stored after removeRows, whose erase would have reset it again.
    if (kept_) listing_ = out;
    return out;
}

void RealmRequestStore::Rows::removeRows(database::Connection& connection, const std::vector<std::int64_t>& rowids) {
    if (rowids.empty()) {
        return;
    }
    // One prepared statement serves all the rowids, and each row leaves the file and the copy in
    // the same step.
    database::Statement remove = connection.prepare("DELETE FROM requestRows WHERE rowid = ?");
    for (const std::int64_t rowid : rowids) {
        deleteRow(remove, rowid);
        if (kept_) erase(rowid);
    }
}

// Gathers the open requests, the expired ones whose end is not yet recorded, and up to count
// history rows. With kept rows the indexes supply each part, so nothing is decoded again.
core::approval::SnapshotRequests RealmRequestStore::Rows::snapshot(database::Connection& connection, Seconds now,
                                                                   std::size_t count) {
    using core::approval::SnapshotRequests;
    if (!kept_) {
        // Too many rows to keep: the whole table, walked once.
        std::vector<std::shared_ptr<const RealmStoredRequest>> listing;
        // Runs parallel to listing: ids[i] belongs to listing[i], so both are filled in the same
        // branch.
        std::vector<database::Bytes> ids;
        std::vector<std::int64_t> undecodable;
        for (auto& [rowid, row] : readTable(connection, std::nullopt)) {
            if (row.record) {
                listing.push_back(std::move(row.record));
                ids.push_back(std::move(row.id));
            } else {
                undecodable.push_back(rowid);
            }
        }
        removeRows(connection, undecodable);
        return core::approval::snapshotRequestsOf(listing, ids, now, count);
    }
    // The set is copied into a vector because removing the rows changes the set. The size is taken
    // afterwards and so leaves these rows out.
    removeRows(connection, std::vector<std::int64_t>(undecodable_.begin(), undecodable_.end()));
    SnapshotRequests out;
    out.stored = table_.size();
    const auto row = [this](std::int64_t rowid) {
        const Row& kept = table_.at(rowid);
        return SnapshotRequests::Row{kept.record, kept.id, static_cast<std::uint64_t>(rowid)};
    };
    for (const std::int64_t rowid : open_) {
        const RealmStoredRequest& record = *table_.at(rowid).record;
        // open_ does not depend on the time, so expiry is checked here against the given now.
        if (record.expiresAt > 0 && now < record.expiresAt) out.open.push_back(row(rowid));
    }
    std::vector<std::int64_t> expired;
    // Sorted by expiry, so the walk stops at the first later one. With now = 100 and expiries 40,
    // 90 and 150, the first two are taken.
    for (auto entry = undisplayed_.begin(); entry != undisplayed_.end() && entry->first <= now; ++entry) {
        expired.push_back(entry->second);
    }
    std::sort(expired.begin(), expired.end());  // table order
    for (const std::int64_t rowid : expired) out.expired.push_back(row(rowid));
    out.complete = true;
    // Walks history_ in its display order and stops as soon as it is known that more rows exist
    // than asked for.
    for (const HistoryKey& key : history_) {
        const RealmStoredRequest& record = *table_.at(key.rowid).record;
        if (!record.displayHistory && now >= record.expiresAt) {
            continue;  // expired and still to be recorded: among `expired`
        }
        // Tested after the skip above, so skipped rows do not count. With count = 2, two eligible
        // rows leave the result complete; only a third one makes it incomplete.
        if (out.history.size() == count) {
            out.complete = false;
            break;
        }
        out.history.push_back(row(key.rowid));
    }
    return out;
}

std::vector<database::Bytes> RealmRequestStore::Rows::pendingIDs(database::Connection& connection, Seconds now) {
    std::vector<database::Bytes> out;
    if (kept_) {
        for (const std::int64_t rowid : open_) {
            const Row& row = table_.at(rowid);
            // Rows in open_ have a record, so it can be dereferenced. isPendingRequest still has
            // the last word for the given time.
            if (row.expiresAt > now && core::approval::isPendingRequest(*row.record, now)) {
                out.push_back(row.id);
            }
        }
        return out;
    }
    // Without kept rows, every unexpired row is decoded, and undecodable ones are passed over but
    // not deleted here.
    for (const auto& [rowid, row] : readTable(connection, now)) {
        if (row.expiresAt > now && row.record && core::approval::isPendingRequest(*row.record, now)) {
            out.push_back(row.id);
        }
    }
    return out;
}

void RealmRequestStore::Rows::putCancellations(database::Connection& connection, const database::Bytes& id,
                                               const std::vector<CancellationPacket>& list) {
    // The row holds the whole list, so the caller passes the earlier entries along with the new
    // one.
    upsertCancellationRow(connection, id, list);
    if (!kept_) {
        return;
    }
    const std::string key = idKey(id);
    // As in put, only an additional list goes past the limit, and forgetting here drops the kept
    // requests as well.
    if (cancellationEnds_.size() >= capacity && !cancellationEnds_.contains(key)) {
        forget();  // one list more than is kept
        return;
    }
    placeCancellations(key, endOf(list));
}

void RealmRequestStore::Rows::removeEndedCancellations(database::Connection& connection, Seconds now) {
    std::vector<database::Bytes> ended;
    if (kept_) {
        // Ended: no entry expires after now.
        for (auto entry = cancellationsByEnd_.begin(); entry != cancellationsByEnd_.end() && entry->first <= now;) {
            ended.emplace_back(entry->second.begin(), entry->second.end());
            // The key is read through entry, so this comes before the entry is erased. The erase
            // on the next line returns the following position, which keeps the loop valid.
            cancellationEnds_.erase(entry->second);
            entry = cancellationsByEnd_.erase(entry);
        }
    } else {
        database::Statement lists = connection.prepare("SELECT id, payload FROM cancellationRows");
        while (lists.step()) {
            const std::optional<std::vector<CancellationPacket>> list = decodeCancellations(lists.requiredText(1));
            // An undecodable list is treated as ended, just as in the kept branch.
            if (!list || !core::approval::hasUnexpiredEntry(*list, now)) {
                ended.push_back(lists.requiredBlob(0));
            }
        }
    }
    if (ended.empty()) {
        return;
    }
    database::Statement removeList = connection.prepare("DELETE FROM cancellationRows WHERE id = ?");
    for (const database::Bytes& id : ended) {
        deleteRow(removeList, id);
    }
}

std::size_t RealmRequestStore::decodedPayloads() const { return rows_.decoded(); }

// Purges what has outlived its use and answers every remaining request, in
// table order: requests one day past their expiry, cancellation lists without
// an unexpired packet, and rows that no longer decode.
core::approval::SharedStoredRequests RealmRequestStore::sweep(database::Connection& connection,
                                                              core::approval::Seconds now) {
    // Purging comes first, so the listing is not built with rows that are about to go.
    purge(connection, now);
    return rows_.list(connection);
}

void RealmRequestStore::purge(database::Connection& connection, core::approval::Seconds now) {
    // For a time close to the lowest value, the subtraction would overflow, which is undefined for
    // signed numbers; nothing is old enough to remove then. Otherwise a request expiring at 1000
    // is deleted from now = 1000 + storedRequestRetention on.
    if (now >= std::numeric_limits<core::approval::Seconds>::min() + core::approval::storedRequestRetention) {
        rows_.removeExpiredBy(connection, now - core::approval::storedRequestRetention);
    }
    rows_.removeEndedCancellations(connection, now);
}

namespace {

// ---- opening ----

struct LegacyFile {
    std::filesystem::path path;
    std::string stem;
    bool cancellations = false;  // "cancellations" extension, else "json"
};

// Regular files of the directory whose extension is exactly "json" or
// "cancellations" (the text after the last "."; ".json" has an empty stem).
std::vector<LegacyFile> listLegacyFiles(const std::filesystem::path& directory) {
    std::vector<LegacyFile> out;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(directory)) {
        // is_regular_file follows a link to its target, so links need the separate test.
        if (!entry.is_regular_file() || entry.is_symlink()) {
            continue;  // only files the old layout wrote; never follow a link
        }
        const std::string name = entry.path().filename().string();
        // Only the last dot counts: "a.b.json" has the stem "a.b", which legacyID then refuses.
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos) {
            continue;
        }
        const std::string_view extension = std::string_view(name).substr(dot + 1);
        if (extension == "json" || extension == "cancellations") {
            out.push_back(LegacyFile{entry.path(), name.substr(0, dot), extension == "cancellations"});
        }
    }
    return out;
}

// The id a legacy file name stands for: non-empty hexadecimal of even length,
// either case.
std::optional<database::Bytes> legacyID(std::string_view stem) {
    if (stem.empty() || stem.size() % 2 != 0) {
        return std::nullopt;
    }
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    database::Bytes out;
    out.reserve(stem.size() / 2);
    // Two digits make one byte: "0aFF" gives 0 * 16 + 10 = 10 and 15 * 16 + 15 = 255. One bad
    // digit rejects the whole name.
    for (std::size_t i = 0; i < stem.size(); i += 2) {
        const int high = nibble(stem[i]);
        const int low = nibble(stem[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

// A file whose name is not an id, or whose content does not decode, is skipped without an error,
// so it cannot stop the store from opening. If two names differ only in letter case they give the
// same id, and the one listed later replaces the earlier.
void importLegacyFile(database::Connection& connection, const LegacyFile& file) {
    const std::optional<database::Bytes> id = legacyID(file.stem);
    if (!id) {
        return;
    }
    const std::optional<std::vector<std::uint8_t>> contents = platform::readFile(file.path, maximumLegacyFileBytes);
    if (!contents) {
        return;  // gone since the listing: nothing to import
    }
    const std::string_view text(reinterpret_cast<const char*>(contents->data()), contents->size());
    if (file.cancellations) {
        if (const std::optional<std::vector<CancellationPacket>> list = decodeCancellations(text)) {
            upsertCancellationRow(connection, *id, *list);
        }
    } else if (const std::optional<RealmStoredRequest> record = decodeRequest(*contents)) {
        upsertRequestRow(connection, *id, *record);
    }
}

void recoverRequests(database::Connection& connection, const std::vector<LegacyFile>& legacy) {
    // Both tables are created even without legacy files. STRICT makes SQLite reject values that do
    // not fit the declared column types.
    connection.execute("CREATE TABLE requestRows (id BLOB PRIMARY KEY NOT NULL, expiresAt INTEGER NOT NULL, payload BLOB NOT NULL) STRICT");
    connection.execute("CREATE TABLE cancellationRows (id BLOB PRIMARY KEY NOT NULL, payload TEXT NOT NULL) STRICT");
    for (const LegacyFile& file : legacy) {
        importLegacyFile(connection, file);
    }
}

void removeLegacyFiles(const std::vector<LegacyFile>& legacy) {
    for (const LegacyFile& file : legacy) {
        // A file that is already gone is what was wanted. Any other failure makes the open fail,
        // and the next open lists the remaining files and tries again.
        if (::unlink(file.path.c_str()) != 0 && errno != ENOENT) {
            throw platform::FileError(platform::FileErrorCode::io, "cannot remove a legacy request file", errno);
        }
    }
}

}  // namespace

std::filesystem::path RealmRequestStore::directoryFor(const std::filesystem::path& applicationSupport,
                                                      std::string_view realm) {
    // The realm becomes a directory name. Base58 has neither a slash nor a dot, so text that
    // passes stays a single path component.
    if (!identity::base58DecodeCanonical(realm, realmKeyBytes)) {
        throw RequestStorePathError();
    }
    return applicationSupport / "realms" / std::string(realm) / "requests";
}

std::shared_ptr<RealmRequestStore> RealmRequestStore::open(const std::filesystem::path& directory,
                                                           platform::SecretStore& keychain) {
    // Mode 0700 gives access to the owner only.
    platform::createDirectories(directory, 0700);
    base::SecretBytes key;
    {
        // The inner scope ends the storage key's life before the database is opened; only the key
        // derived for this store goes on.
        const base::SecretBytes storage = unlockedStorageKey(keychain);
        key = requestStoreKey(storage);
    }
    return openIn(directory, std::move(key));
}

std::shared_ptr<RealmRequestStore> RealmRequestStore::open(const std::filesystem::path& directory,
                                                           base::SecretBytes key) {
    platform::createDirectories(directory, 0700);
    return openIn(directory, std::move(key));
}

std::shared_ptr<RealmRequestStore> RealmRequestStore::openIn(const std::filesystem::path& directory,
                                                             base::SecretBytes key) {
    // A key of the wrong length is reported with the same error as a file that does not open as an
    // encrypted database. The check has to come before the key is moved into the database.
    if (key.size() != database::databaseKeyBytes) {
        throw schema::RealmRequestError::unavailable();
    }
    std::shared_ptr<database::Database> database;
    try {
        // Reads share the writer: the core runs every transaction on its
        // event-loop thread, and a separate reader would read and decrypt
        // again every page that the last write changed.
        // The store keeps its rows decoded (Rows), so the writer's pages are
        // read only to find the rows a write replaces: a small page cache does.
        database = database::Database::open(
            directory / requestStoreFileName, std::move(key),
            database::DatabaseOptions{.maximumReaders = 0, .writerPageCache = database::DatabaseOptions::PageCache::small});
    } catch (const database::DatabaseError& error) {
        if (error.code() == database::DatabaseErrorCode::notSQLCipher) {
            throw schema::RealmRequestError::unavailable();
        }
        throw;
    }
    // Legacy files are listed after the database opened, imported once (the
    // migration runs once per file) and deleted on every open.
    const std::vector<LegacyFile> legacy = listLegacyFiles(directory);
    // The callback refers to the local list, which is enough because migrate runs it before this
    // function returns.
    const database::Migration migrations[] = {
        {requestStoreMigration, [&legacy](database::Connection& connection) { recoverRequests(connection, legacy); }},
    };
    // The files are deleted only after migrate has returned. If the import throws, they are still
    // there for the next open.
    database->migrate(migrations);
    removeLegacyFiles(legacy);
    return std::make_shared<RealmRequestStore>(std::move(database));
}

// ---- RealmRequestStorage ----

asio::awaitable<std::optional<RealmStoredRequest>> RealmRequestStore::unexpiredRequest(database::Bytes id, Seconds now) {
    std::optional<RealmStoredRequest> record =
        read([&](database::Connection& connection) { return rows_.find(connection, id); });
    // A request counts as expired from exactly expiresAt on.
    if (!record || now >= record->expiresAt) {
        co_return std::nullopt;
    }
    co_return record;
}

asio::awaitable<std::vector<RealmStoredRequest>> RealmRequestStore::unexpiredRequests(Seconds now) {
    // A write transaction although the caller only wants to read, because sweep deletes rows.
    const core::approval::SharedStoredRequests all =
        write([&](database::Connection& connection) { return sweep(connection, now); });
    std::vector<RealmStoredRequest> out;
    for (const auto& record : *all) {
        // Expired requests stay in the table through their retention, so they are still filtered
        // here.
        if (now < record->expiresAt) out.push_back(*record);
    }
    co_return out;
}

asio::awaitable<std::optional<core::approval::RealmRequestAdmission>> RealmRequestStore::admitRequest(RealmStoredRequest record,
                                                                                            database::Bytes id, Seconds now) {
    co_return write([&](database::Connection& connection) {
        // The lookup and the write share one transaction, so the decision is made on the row that
        // is then replaced. The answer is returned whether or not anything was stored.
        core::approval::AdmissionDecision decision = core::approval::decideAdmission(rows_.find(connection, id), record, now);
        if (decision.store) {
            rows_.put(connection, id, record);
        }
        return std::move(decision.answer);
    });
}

asio::awaitable<RealmStoredRequest> RealmRequestStore::savePreparedDecision(schema::RealmPreparedDecision decision,
                                                                            database::Bytes id, database::Bytes digest, Seconds now) {
    // The last point at which cancellation is looked at; the transaction below has no suspension
    // point and runs through.
    co_await platform::async::throwIfCancelled();
    co_return write([&](database::Connection& connection) {
        RealmStoredRequest updated =
            core::approval::prepareStoredDecision(rows_.find(connection, id), std::move(decision), digest, now);
        rows_.put(connection, id, updated);
        return updated;
    });
}

asio::awaitable<std::optional<schema::RealmRequestFinality>> RealmRequestStore::finalizeRequest(
    schema::RealmRequestFinality finality, database::Bytes id, database::Bytes digest, Seconds now) {
    co_return write([&](database::Connection& connection) {
        core::approval::FinalizationDecision decision =
            core::approval::finalizeStoredRequest(rows_.find(connection, id), finality, digest, now);
        // Without a record to write the row stays as it was, and the caller still gets the answer.
        if (decision.write) {
            rows_.put(connection, id, *decision.write);
        }
        return std::move(decision.answer);
    });
}

// ---- RealmRequestIntakeStorage ----

asio::awaitable<std::optional<RealmStoredRequest>> RealmRequestStore::storedRequest(database::Bytes id) {
    // No time check here: an expired request is returned too as long as its row exists, unlike in
    // unexpiredRequest.
    co_return read([&](database::Connection& connection) { return rows_.find(connection, id); });
}

asio::awaitable<std::vector<database::Bytes>> RealmRequestStore::pendingRequestIDs(Seconds now) {
    co_return read([&](database::Connection& connection) { return rows_.pendingIDs(connection, now); });
}

asio::awaitable<std::vector<RealmStoredRequest>> RealmRequestStore::storedRequests(Seconds now) {
    const core::approval::SharedStoredRequests all =
        write([&](database::Connection& connection) { return sweep(connection, now); });
    std::vector<RealmStoredRequest> out;
    out.reserve(all->size());
    // Includes expired requests still within their retention. Each record is copied;
    // sharedStoredRequests gives out the shared ones instead.
    for (const auto& record : *all) out.push_back(*record);
    co_return out;
}

asio::awaitable<core::approval::SharedStoredRequests> RealmRequestStore::sharedStoredRequests(Seconds now) {
    co_return write([&](database::Connection& connection) { return sweep(connection, now); });
}

asio::awaitable<core::approval::SnapshotRequests> RealmRequestStore::snapshotRequests(Seconds now, std::size_t count) {
    co_return write([&](database::Connection& connection) {
        // Purged first, so the counts and the history leave out requests past their retention.
        purge(connection, now);
        return rows_.snapshot(connection, now, count);
    });
}

asio::awaitable<void> RealmRequestStore::storeCancellation(database::Bytes packet, database::Bytes id, Seconds expiresAt, Seconds now) {
    // An id of the wrong length or a packet that has already expired is dropped without an error.
    if (id.size() != core::approval::requestIDBytes || now >= expiresAt) {
        co_return;
    }
    write([&](database::Connection& connection) {
        // Loading, appending and writing back happen in one transaction; otherwise a packet stored
        // in between would be lost.
        rows_.putCancellations(
            connection, id, core::approval::appendCancellation(loadCancellationRow(connection, id), packet, expiresAt, now));
    });
}

asio::awaitable<std::vector<database::Bytes>> RealmRequestStore::cancellationPackets(database::Bytes id, Seconds now) {
    co_return read([&](database::Connection& connection) {
        std::vector<database::Bytes> out;
        for (CancellationPacket& entry : loadCancellationRow(connection, id)) {
            // Expired packets are only passed over. Their list stays in the table until its last
            // packet has expired and purge removes it.
            if (now < entry.expiresAt) {
                out.push_back(std::move(entry.packet));
            }
        }
        return out;
    });
}

asio::awaitable<void> RealmRequestStore::recordDisplayHistory(schema::RealmRequestHistoryEntry entry, Seconds now) {
    write([&](database::Connection& connection) {
        const database::Bytes& id = entry.request.requestID;
        // When displayRecord gives nothing, the row is left alone.
        if (std::optional<RealmStoredRequest> record = core::approval::displayRecord(rows_.find(connection, id), entry, now)) {
            rows_.put(connection, id, *record);
        }
    });
    co_return;
}

// ---- test hooks ----

void RealmRequestStore::corruptRequest(const database::Bytes& id) {
    // JSON that breaks off after a key, so it cannot decode. An existing row keeps its expiresAt,
    // since the conflict clause replaces only the payload; a new row gets 0.
    static constexpr std::uint8_t broken[] = {'{', '"', 't', 'o', 'k', 'e', 'n', '"', ':'};
    write([&](database::Connection& connection) {
        connection
            .prepare("INSERT INTO requestRows (id, expiresAt, payload) VALUES (?, 0, ?) "
                     "ON CONFLICT(id) DO UPDATE SET payload = excluded.payload")
            .bindAll(id, std::span<const std::uint8_t>(broken))
            .run();
    });
    rows_.forget();  // written past the kept rows
}

bool RealmRequestStore::holdsRecord(const database::Bytes& id) {
    // Asks the file directly rather than Rows, so an undecodable row also counts as held.
    return database_->read([&](database::Connection& connection) {
        database::Statement select = connection.prepare("SELECT 1 FROM requestRows WHERE id = ?");
        select.bindAll(id);
        return select.step();
    });
}

std::size_t RealmRequestStore::cancellationListCount() {
    return database_->read([](database::Connection& connection) {
        database::Statement count = connection.prepare("SELECT count(*) FROM cancellationRows");
        count.step();
        return static_cast<std::size_t>(count.requiredInt64(0));
    });
}

}  // namespace velthor::core::store
