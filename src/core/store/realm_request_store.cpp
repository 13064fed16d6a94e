#include "core/store/realm_request_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "crypto/hash.hpp"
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

void upsertRequestRow(database::Connection& connection, const database::Bytes& id, const RealmStoredRequest& record) {
    const std::string payload = schema::encodeJsonText(record);
    connection
        .prepare("INSERT INTO requestRows (id, expiresAt, payload) VALUES (?, ?, ?) "
                 "ON CONFLICT(id) DO UPDATE SET expiresAt = excluded.expiresAt, payload = excluded.payload")
        .bindAll(id, record.expiresAt,
                 std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()))
        .run();
}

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

void deleteRow(database::Statement& remove, const database::Bytes& id) {
    remove.reset();
    remove.bindAll(id);
    remove.run();
}

}  // namespace

// ---- decoding ----

namespace {

// The SHA-256 of a payload's exact bytes: what the kept rows are found by.
std::string payloadKey(const database::Bytes& payload) {
    const crypto::Sha256Digest digest = crypto::sha256(payload);
    return std::string(digest.begin(), digest.end());
}

}  // namespace

std::optional<RealmStoredRequest> RealmRequestStore::DecodedRows::decode(const database::Bytes& payload) {
    std::string key = payloadKey(payload);
    {
        const std::lock_guard lock(mutex_);
        for (const auto* rows : {&listed_, &previous_}) {
            if (const auto found = rows->find(key); found != rows->end()) {
                return found->second;
            }
        }
        ++decoded_;
    }
    std::optional<RealmStoredRequest> record = decodeRequest(payload);
    if (record) {
        // Kept with the previous listing's rows: the next listing takes it
        // over if the row still holds these bytes and drops it otherwise.
        const std::lock_guard lock(mutex_);
        if (keptAlone_ < readAloneCapacity && previous_.size() < capacity &&
            previous_.emplace(std::move(key), *record).second) {
            ++keptAlone_;
        }
    }
    return record;
}

void RealmRequestStore::DecodedRows::beginListing() {
    const std::lock_guard lock(mutex_);
    listed_.clear();
}

std::optional<RealmStoredRequest> RealmRequestStore::DecodedRows::decodeListed(const database::Bytes& payload) {
    std::string key = payloadKey(payload);
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = listed_.find(key); found != listed_.end()) {
            return found->second;
        }
        if (auto found = previous_.find(key); found != previous_.end()) {
            auto moved = listed_.insert(previous_.extract(found)).position;
            return moved->second;
        }
        ++decoded_;
    }
    std::optional<RealmStoredRequest> record = decodeRequest(payload);
    if (record) {
        const std::lock_guard lock(mutex_);
        if (listed_.size() < capacity) {
            listed_.emplace(std::move(key), *record);
        }
    }
    return record;
}

void RealmRequestStore::DecodedRows::finishListing() {
    const std::lock_guard lock(mutex_);
    previous_ = std::move(listed_);
    listed_.clear();
    keptAlone_ = 0;
}

std::size_t RealmRequestStore::DecodedRows::decoded() const {
    const std::lock_guard lock(mutex_);
    return decoded_;
}

std::size_t RealmRequestStore::decodedPayloads() const { return decodedRows_.decoded(); }

std::optional<RealmStoredRequest> RealmRequestStore::loadRequestRow(database::Connection& connection, const database::Bytes& id) {
    database::Statement select = connection.prepare("SELECT payload FROM requestRows WHERE id = ?");
    select.bindAll(id);
    if (!select.step()) {
        return std::nullopt;
    }
    return decodedRows_.decode(select.requiredBlob(0));
}

// Purges what has outlived its use and answers every remaining request, in
// table order: requests one day past their expiry, cancellation lists without
// an unexpired packet, and rows that no longer decode.
std::vector<RealmStoredRequest> RealmRequestStore::sweep(database::Connection& connection, core::approval::Seconds now) {
    if (now >= std::numeric_limits<core::approval::Seconds>::min() + core::approval::storedRequestRetention) {
        connection.prepare("DELETE FROM requestRows WHERE expiresAt <= ?")
            .bindAll(now - core::approval::storedRequestRetention)
            .run();
    }

    std::vector<database::Bytes> endedLists;
    {
        database::Statement lists = connection.prepare("SELECT id, payload FROM cancellationRows");
        while (lists.step()) {
            const std::optional<std::vector<CancellationPacket>> list = decodeCancellations(lists.requiredText(1));
            if (!list || !core::approval::hasUnexpiredEntry(*list, now)) {
                endedLists.push_back(lists.requiredBlob(0));
            }
        }
    }
    database::Statement removeList = connection.prepare("DELETE FROM cancellationRows WHERE id = ?");
    for (const database::Bytes& id : endedLists) {
        deleteRow(removeList, id);
    }

    std::vector<RealmStoredRequest> out;
    std::vector<database::Bytes> undecodable;
    {
        decodedRows_.beginListing();
        database::Statement rows = connection.prepare("SELECT id, payload FROM requestRows");
        while (rows.step()) {
            if (std::optional<RealmStoredRequest> record = decodedRows_.decodeListed(rows.requiredBlob(1))) {
                out.push_back(std::move(*record));
            } else {
                undecodable.push_back(rows.requiredBlob(0));
            }
        }
        decodedRows_.finishListing();
    }
    database::Statement removeRequest = connection.prepare("DELETE FROM requestRows WHERE id = ?");
    for (const database::Bytes& id : undecodable) {
        deleteRow(removeRequest, id);
    }
    return out;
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
        if (!entry.is_regular_file() || entry.is_symlink()) {
            continue;  // only files the old layout wrote; never follow a link
        }
        const std::string name = entry.path().filename().string();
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
    connection.execute("CREATE TABLE requestRows (id BLOB PRIMARY KEY NOT NULL, expiresAt INTEGER NOT NULL, payload BLOB NOT NULL) STRICT");
    connection.execute("CREATE TABLE cancellationRows (id BLOB PRIMARY KEY NOT NULL, payload TEXT NOT NULL) STRICT");
    for (const LegacyFile& file : legacy) {
        importLegacyFile(connection, file);
    }
}

void removeLegacyFiles(const std::vector<LegacyFile>& legacy) {
    for (const LegacyFile& file : legacy) {
        if (::unlink(file.path.c_str()) != 0 && errno != ENOENT) {
            throw platform::FileError(platform::FileErrorCode::io, "cannot remove a legacy request file", errno);
        }
    }
}

}  // namespace

std::filesystem::path RealmRequestStore::directoryFor(const std::filesystem::path& applicationSupport,
                                                      std::string_view realm) {
    if (!identity::base58DecodeCanonical(realm, realmKeyBytes)) {
        throw RequestStorePathError();
    }
    return applicationSupport / "realms" / std::string(realm) / "requests";
}

std::shared_ptr<RealmRequestStore> RealmRequestStore::open(const std::filesystem::path& directory,
                                                           platform::SecretStore& keychain) {
    platform::createDirectories(directory, 0700);
    base::SecretBytes key;
    {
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
    if (key.size() != database::databaseKeyBytes) {
        throw schema::RealmRequestError::unavailable();
    }
    std::shared_ptr<database::Database> database;
    try {
        // Reads share the writer: the core runs every transaction on its
        // event-loop thread, and a separate reader would read and decrypt
        // again every page that the last write changed.
        database = database::Database::open(directory / requestStoreFileName, std::move(key), database::DatabaseOptions{.maximumReaders = 0});
    } catch (const database::DatabaseError& error) {
        if (error.code() == database::DatabaseErrorCode::notSQLCipher) {
            throw schema::RealmRequestError::unavailable();
        }
        throw;
    }
    // Legacy files are listed after the database opened, imported once (the
    // migration runs once per file) and deleted on every open.
    const std::vector<LegacyFile> legacy = listLegacyFiles(directory);
    const database::Migration migrations[] = {
        {requestStoreMigration, [&legacy](database::Connection& connection) { recoverRequests(connection, legacy); }},
    };
    database->migrate(migrations);
    removeLegacyFiles(legacy);
    return std::make_shared<RealmRequestStore>(std::move(database));
}

// ---- RealmRequestStorage ----

asio::awaitable<std::optional<RealmStoredRequest>> RealmRequestStore::unexpiredRequest(database::Bytes id, Seconds now) {
    std::optional<RealmStoredRequest> record =
        database_->read([&](database::Connection& connection) { return loadRequestRow(connection, id); });
    if (!record || now >= record->expiresAt) {
        co_return std::nullopt;
    }
    co_return record;
}

asio::awaitable<std::vector<RealmStoredRequest>> RealmRequestStore::unexpiredRequests(Seconds now) {
    std::vector<RealmStoredRequest> all = database_->write([&](database::Connection& connection) { return sweep(connection, now); });
    std::erase_if(all, [now](const RealmStoredRequest& record) { return now >= record.expiresAt; });
    co_return all;
}

asio::awaitable<std::optional<core::approval::RealmRequestAdmission>> RealmRequestStore::admitRequest(RealmStoredRequest record,
                                                                                            database::Bytes id, Seconds now) {
    co_return database_->write([&](database::Connection& connection) {
        core::approval::AdmissionDecision decision = core::approval::decideAdmission(loadRequestRow(connection, id), record, now);
        if (decision.store) {
            upsertRequestRow(connection, id, record);
        }
        return std::move(decision.answer);
    });
}

asio::awaitable<RealmStoredRequest> RealmRequestStore::savePreparedDecision(schema::RealmPreparedDecision decision,
                                                                            database::Bytes id, database::Bytes digest, Seconds now) {
    co_await platform::async::throwIfCancelled();
    co_return database_->write([&](database::Connection& connection) {
        RealmStoredRequest updated =
            core::approval::prepareStoredDecision(loadRequestRow(connection, id), std::move(decision), digest, now);
        upsertRequestRow(connection, id, updated);
        return updated;
    });
}

asio::awaitable<std::optional<schema::RealmRequestFinality>> RealmRequestStore::finalizeRequest(
    schema::RealmRequestFinality finality, database::Bytes id, database::Bytes digest, Seconds now) {
    co_return database_->write([&](database::Connection& connection) {
        core::approval::FinalizationDecision decision =
            core::approval::finalizeStoredRequest(loadRequestRow(connection, id), finality, digest, now);
        if (decision.write) {
            upsertRequestRow(connection, id, *decision.write);
        }
        return std::move(decision.answer);
    });
}

// ---- RealmRequestIntakeStorage ----

asio::awaitable<std::optional<RealmStoredRequest>> RealmRequestStore::storedRequest(database::Bytes id) {
    co_return database_->read([&](database::Connection& connection) { return loadRequestRow(connection, id); });
}

asio::awaitable<std::vector<database::Bytes>> RealmRequestStore::pendingRequestIDs(Seconds now) {
    co_return database_->read([&](database::Connection& connection) {
        std::vector<database::Bytes> out;
        database::Statement rows = connection.prepare("SELECT id, payload FROM requestRows WHERE expiresAt > ?");
        rows.bindAll(now);
        while (rows.step()) {
            const std::optional<RealmStoredRequest> record = decodedRows_.decode(rows.requiredBlob(1));
            if (record && core::approval::isPendingRequest(*record, now)) {
                out.push_back(rows.requiredBlob(0));
            }
        }
        return out;
    });
}

asio::awaitable<std::vector<RealmStoredRequest>> RealmRequestStore::storedRequests(Seconds now) {
    co_return database_->write([&](database::Connection& connection) { return sweep(connection, now); });
}

asio::awaitable<void> RealmRequestStore::storeCancellation(database::Bytes packet, database::Bytes id, Seconds expiresAt, Seconds now) {
    if (id.size() != core::approval::requestIDBytes || now >= expiresAt) {
        co_return;
    }
    database_->write([&](database::Connection& connection) {
        upsertCancellationRow(connection, id,
                              core::approval::appendCancellation(loadCancellationRow(connection, id), packet, expiresAt, now));
    });
}

asio::awaitable<std::vector<database::Bytes>> RealmRequestStore::cancellationPackets(database::Bytes id, Seconds now) {
    co_return database_->read([&](database::Connection& connection) {
        std::vector<database::Bytes> out;
        for (CancellationPacket& entry : loadCancellationRow(connection, id)) {
            if (now < entry.expiresAt) {
                out.push_back(std::move(entry.packet));
            }
        }
        return out;
    });
}

asio::awaitable<void> RealmRequestStore::recordDisplayHistory(schema::RealmRequestHistoryEntry entry, Seconds now) {
    database_->write([&](database::Connection& connection) {
        const database::Bytes& id = entry.request.requestID;
        if (std::optional<RealmStoredRequest> record = core::approval::displayRecord(loadRequestRow(connection, id), entry, now)) {
            upsertRequestRow(connection, id, *record);
        }
    });
    co_return;
}

// ---- test hooks ----

void RealmRequestStore::corruptRequest(const database::Bytes& id) {
    static constexpr std::uint8_t broken[] = {'{', '"', 't', 'o', 'k', 'e', 'n', '"', ':'};
    database_->write([&](database::Connection& connection) {
        connection
            .prepare("INSERT INTO requestRows (id, expiresAt, payload) VALUES (?, 0, ?) "
                     "ON CONFLICT(id) DO UPDATE SET payload = excluded.payload")
            .bindAll(id, std::span<const std::uint8_t>(broken))
            .run();
    });
}

bool RealmRequestStore::holdsRecord(const database::Bytes& id) {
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
