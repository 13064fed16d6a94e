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
// interfaces hold without further locking.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

    explicit RealmRequestStore(std::shared_ptr<database::Database> database) : database_(std::move(database)) {}

private:
    static std::shared_ptr<RealmRequestStore> openIn(const std::filesystem::path& directory, base::SecretBytes key);

    // The requests of the last full listing and of the rows read alone since,
    // by the SHA-256 of their exact payload bytes: a row whose payload is
    // unchanged is not decoded again (the same bytes decode to the same
    // request); a changed row has other bytes and is.
    class DecodedRows {
    public:
        static constexpr std::size_t capacity = 4096;
        // At most this many rows read alone are kept between two listings, so
        // that reads without listings keep no more than a few.
        static constexpr std::size_t readAloneCapacity = 64;
        // The request `payload` decodes to, none when it does not decode. A
        // row read alone is kept until the next listing, so that reading it
        // again or listing it does not decode the same bytes again.
        std::optional<schema::RealmStoredRequest> decode(const database::Bytes& payload);
        // A listing: begin, then decodeListed for each row (which keeps what
        // it decodes, up to `capacity` rows), then finish, which drops what
        // the previous listing kept and this one did not meet.
        void beginListing();
        std::optional<schema::RealmStoredRequest> decodeListed(const database::Bytes& payload);
        void finishListing();
        std::size_t decoded() const;

    private:
        mutable std::mutex mutex_;
        std::unordered_map<std::string, schema::RealmStoredRequest> previous_;
        std::unordered_map<std::string, schema::RealmStoredRequest> listed_;
        std::size_t keptAlone_ = 0;
        std::size_t decoded_ = 0;
    };

    std::vector<schema::RealmStoredRequest> sweep(database::Connection& connection, Seconds now);
    std::optional<schema::RealmStoredRequest> loadRequestRow(database::Connection& connection, const database::Bytes& id);

    std::shared_ptr<database::Database> database_;
    DecodedRows decodedRows_;
};

}  // namespace velthor::core::store
