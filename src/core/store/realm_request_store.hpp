#pragma once
// The approver's durable request store: one encrypted database per realm
// holding the requests this device received (table requestRows: id, expiresAt,
// the stored request as JSON) and the cancellation packets that arrived for
// them (table cancellationRows: id, a JSON array of {packet, expiresAt}). It
// implements both storage interfaces of the approval core with the rules of
// core/approval/core_records.hpp, each write operation as one transaction of the
// database's single writer, each read as one snapshot.
//
// Operations run synchronously on the calling thread inside the coroutine (a
// transaction takes milliseconds); they never suspend, so the promises of the
// interfaces hold without further locking than the transactions' own.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/approval/core_records.hpp"
#include "database/database.hpp"

namespace velthor::platform {
class SecretStore;
}

namespace velthor::core::store {

namespace asio = boost::asio;
using core::approval::Seconds;

inline constexpr std::string_view requestStoreFileName = "requests.sqlite";
inline constexpr std::string_view requestStoreMigration = "Encrypted request recovery";

// Invalid realm texts for a store path.
enum class RequestStorePathErrorCode { invalidRealm };

class RequestStorePathError : public std::runtime_error {
public:
    RequestStorePathError() : std::runtime_error("request store path error: invalidRealm") {}
    RequestStorePathErrorCode code() const noexcept { return RequestStorePathErrorCode::invalidRealm; }
};

class RealmRequestStore final : public core::approval::RealmRequestIntakeStorage {
public:
    // <application support>/realms/<realm>/requests. The realm must be the
    // canonical base58 text of a 33-byte key (so it is one plain path
    // segment), else RequestStorePathError.
    static std::filesystem::path directoryFor(const std::filesystem::path& applicationSupport, std::string_view realm);

    // Opens the store in `directory` (created 0700 with missing parents; an
    // existing one is left as it is), its key derived from the storage key in
    // `keychain`: OnePasswordError(locked) when that key cannot be had (as the
    // vault replica reports it).
    static std::shared_ptr<RealmRequestStore> open(const std::filesystem::path& directory,
                                                   platform::SecretStore& keychain);
    // The same with the database key given: RealmRequestError(unavailable)
    // unless it is 32 bytes, before the database file is touched.
    static std::shared_ptr<RealmRequestStore> open(const std::filesystem::path& directory, base::SecretBytes key);
    // Both: database::DatabaseError from the engine (notADatabase for a key that does not
    // fit an existing file, which is then left byte for byte as it was);
    // RealmRequestError(unavailable) when the engine does not encrypt;
    // FileError for the directory and the legacy files.

    asio::awaitable<std::optional<schema::RealmStoredRequest>> unexpiredRequest(database::Bytes id, Seconds now) override;
    asio::awaitable<std::vector<schema::RealmStoredRequest>> unexpiredRequests(Seconds now) override;
    asio::awaitable<std::optional<core::approval::RealmRequestAdmission>> admitRequest(schema::RealmStoredRequest record,
                                                                             database::Bytes id, Seconds now) override;
    asio::awaitable<schema::RealmStoredRequest> savePreparedDecision(schema::RealmPreparedDecision decision, database::Bytes id,
                                                                     database::Bytes digest, Seconds now) override;
    asio::awaitable<std::optional<schema::RealmRequestFinality>> finalizeRequest(schema::RealmRequestFinality finality,
                                                                                 database::Bytes id, database::Bytes digest,
                                                                                 Seconds now) override;

    asio::awaitable<std::optional<schema::RealmStoredRequest>> storedRequest(database::Bytes id) override;
    asio::awaitable<std::vector<database::Bytes>> pendingRequestIDs(Seconds now) override;
    asio::awaitable<std::vector<schema::RealmStoredRequest>> storedRequests(Seconds now) override;
    asio::awaitable<core::approval::SharedStoredRequests> sharedStoredRequests(Seconds now) override;
    asio::awaitable<core::approval::SnapshotRequests> snapshotRequests(Seconds now, std::size_t count) override;
    asio::awaitable<void> storeCancellation(database::Bytes packet, database::Bytes id, Seconds expiresAt, Seconds now) override;
    asio::awaitable<std::vector<database::Bytes>> cancellationPackets(database::Bytes id, Seconds now) override;
    asio::awaitable<void> recordDisplayHistory(schema::RealmRequestHistoryEntry entry, Seconds now) override;

    // For tests: replaces the stored payload under `id` by bytes that do not
    // decode; whether any row lies under `id`; how many cancellation rows exist.
    void corruptRequest(const database::Bytes& id);
    bool holdsRecord(const database::Bytes& id);
    std::size_t cancellationListCount();

    const std::shared_ptr<database::Database>& database() const noexcept { return database_; }
    // How many stored payloads this store has decoded.
    std::size_t decodedPayloads() const;
    // At most this many rows are kept decoded in memory (see Rows below): a
    // day of a few thousand requests, with their display records.
    static constexpr std::size_t keptRowsCapacity = 8192;

    explicit RealmRequestStore(std::shared_ptr<database::Database> database)
        : database_(std::move(database)), rows_(database_->readsOnWriter()) {}

private:
    static std::shared_ptr<RealmRequestStore> openIn(const std::filesystem::path& directory, base::SecretBytes key);

    // The rows of requestRows, and the ends of the cancellation lists, as the
    // store's transactions see them. When the database runs every
    // transaction on its writer connection, they are kept in memory in step
    // with the file:
    // - loaded once, at the first transaction;
    // - changed by this store's own writes as they are made;
    // - forgotten when a transaction fails (its writes were rolled back);
    // - loaded again when the file's data version shows a commit of another
    //   connection, or the connection's change count a write that went past
    //   the store on its own connection (through database()).
    // A table of more than `capacity` rows (requests, or cancellation lists)
    // is not kept: every operation then reads and decodes the rows it needs
    // from the file. Either way an operation answers what the file holds at
    // its transaction. Kept, the rows are indexed by expiry (the purge finds
    // what it deletes without a scan), the open requests are known (the
    // pending ids walk only those), and the listing of every row is made once
    // per change and shared by everyone who asks for it until the next one.
    // A snapshot reads three more indexes, so that its work follows what it
    // shows and what changed, not how many rows are stored: the rows without
    // a display record by expiry (those that expired and are still to be
    // recorded), the history rows in history order (it reads the first
    // page), and the rows that do not decode (deleted as the listing deletes
    // them).
    // Used only inside the store's transactions (transact), one at a time.
    class Rows {
    public:
        static constexpr std::size_t capacity = keptRowsCapacity;

        explicit Rows(bool keep) : keep_(keep) {}
        bool keeps() const noexcept { return keep_; }

        // At the start and at the end of the body of each transaction.
        void begin(database::Connection& connection);
        void end(const database::Connection& connection) noexcept;
        // After a transaction failed.
        void forget() noexcept;

        // The request under `id`; none when there is no row or it does not decode.
        std::optional<schema::RealmStoredRequest> find(database::Connection& connection, const database::Bytes& id);
        // Inserts or replaces the row under `id`.
        void put(database::Connection& connection, const database::Bytes& id, const schema::RealmStoredRequest& record);
        // Deletes the rows that expired at `threshold` or before.
        void removeExpiredBy(database::Connection& connection, Seconds threshold);
        // Every request in table order; rows that no longer decode are deleted.
        core::approval::SharedStoredRequests list(database::Connection& connection);
        // The ids of the requests open at `now` (isPendingRequest), in table order.
        std::vector<database::Bytes> pendingIDs(database::Connection& connection, Seconds now);
        // What snapshotRequests answers, after the purge; rows that no longer
        // decode are deleted, as by list.
        core::approval::SnapshotRequests snapshot(database::Connection& connection, Seconds now, std::size_t count);

        // Inserts or replaces the cancellation list under `id`.
        void putCancellations(database::Connection& connection, const database::Bytes& id,
                              const std::vector<core::approval::CancellationPacket>& list);
        // Deletes the cancellation lists without an entry unexpired at `now`
        // (and those that do not decode).
        void removeEndedCancellations(database::Connection& connection, Seconds now);

        std::size_t decoded() const noexcept { return decoded_; }

    private:
        struct Row {
            database::Bytes id;
            std::int64_t expiresAt = 0;  // the column, also for a payload that does not decode
            std::shared_ptr<const schema::RealmStoredRequest> record;  // null: the payload does not decode
        };
        // By rowid, which is the table's order.
        using Table = std::map<std::int64_t, Row>;

        // A history row's place in the index: its end, its key's bytes, its rowid.
        struct HistoryKey {
            Seconds end = 0;
            std::string key;
            std::int64_t rowid = 0;
        };
        struct HistoryOrder {
            bool operator()(const HistoryKey& a, const HistoryKey& b) const noexcept;
        };

        Table readTable(database::Connection& connection, std::optional<Seconds> unexpiredAt);
        // Deletes `rowids` from the file (and from the kept rows).
        void removeRows(database::Connection& connection, const std::vector<std::int64_t>& rowids);
        void index(std::int64_t rowid, const Row& row);
        void unindex(std::int64_t rowid, const Row& row);
        std::shared_ptr<const schema::RealmStoredRequest> decode(const database::Bytes& payload);
        void place(std::int64_t rowid, Row row);
        void erase(std::int64_t rowid);
        void placeCancellations(const std::string& key, Seconds end);

        const bool keep_;
        // The data version and the connection's change count that the last
        // transaction left; kept_: the members below hold the file's rows as
        // of then.
        bool known_ = false;
        bool kept_ = false;
        std::int64_t dataVersion_ = 0;
        std::int64_t totalChanges_ = 0;
        Table table_;
        std::unordered_map<std::string, std::int64_t> rowids_;  // id bytes -> rowid
        std::set<std::pair<std::int64_t, std::int64_t>> byExpiry_;  // (expiresAt, rowid)
        std::set<std::int64_t> open_;  // rowids of requests without finality or display history
        std::set<std::pair<Seconds, std::int64_t>> undisplayed_;  // (record's expiresAt > 0, rowid), no display record
        std::set<HistoryKey, HistoryOrder> history_;             // rows with a historyPlace
        std::set<std::int64_t> undecodable_;                     // rowids whose payload does not decode
        core::approval::SharedStoredRequests listing_;  // null: made at the next listing
        // Cancellation lists: id bytes -> the latest expiry of its entries
        // (the lowest value for an empty list or one that does not decode),
        // and the same ordered by that end.
        std::unordered_map<std::string, Seconds> cancellationEnds_;
        std::set<std::pair<Seconds, std::string>> cancellationsByEnd_;
        std::size_t decoded_ = 0;
    };

    // A transaction of the store: the kept rows are forgotten when it fails.
    template <class Body>
    auto write(Body&& body) {
        return transact(true, std::forward<Body>(body));
    }
    template <class Body>
    auto read(Body&& body) {
        return transact(false, std::forward<Body>(body));
    }
    template <class Body>
    auto transact(bool writes, Body&& body) {
        const auto run = [&](database::Connection& connection) {
            rows_.begin(connection);
            if constexpr (std::is_void_v<decltype(body(connection))>) {
                body(connection);
                rows_.end(connection);
            } else {
                auto result = body(connection);
                rows_.end(connection);
                return result;
            }
        };
        // Held across the whole transaction, so that forgetting after a
        // failure cannot meet another thread's transaction on the kept rows;
        // recursive, so that a nested transaction still fails as misuse.
        std::unique_lock lock(rowsMutex_, std::defer_lock);
        if (rows_.keeps()) lock.lock();
        try {
            return writes ? database_->write(run) : database_->read(run);
        } catch (...) {
            rows_.forget();
            throw;
        }
    }

    core::approval::SharedStoredRequests sweep(database::Connection& connection, Seconds now);
    void purge(database::Connection& connection, Seconds now);

    std::shared_ptr<database::Database> database_;
    std::recursive_mutex rowsMutex_;
    Rows rows_;
};

}  // namespace velthor::core::store
