#include "database/connection.hpp"

#include <sqlite3.h>

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace velthor::database {

namespace {

[[noreturn]] void fail(int resultCode) { throw DatabaseError(databaseErrorCode(resultCode), resultCode); }

// SQLite copies the rows it reads (item payloads in plain text among them) into
// blocks of its own. Its allocator here wipes every block before it frees it or
// moves it, so that no value outlives its use in freed memory. SQLCipher's own
// memory security would do the same but also lock each block into memory, a
// system call on every allocation (a fifth more core CPU per request).
void* wipingMalloc(int size) { return std::malloc(static_cast<std::size_t>(size)); }

void wipingFree(void* block) {
    if (block == nullptr) return;
    OPENSSL_cleanse(block, ::malloc_usable_size(block));
    std::free(block);
}

void* wipingRealloc(void* block, int size) {
    if (block == nullptr) return wipingMalloc(size);
    const std::size_t held = ::malloc_usable_size(block);
    if (static_cast<std::size_t>(size) <= held) return block;
    void* moved = std::malloc(static_cast<std::size_t>(size));
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, held);
    wipingFree(block);
    return moved;
}

int wipingSize(void* block) { return block == nullptr ? 0 : static_cast<int>(::malloc_usable_size(block)); }
int wipingRoundup(int size) { return (size + 7) & ~7; }
int wipingInit(void*) { return SQLITE_OK; }
void wipingShutdown(void*) {}

// SQLCipher writes its own diagnostics to standard error unless told not to;
// its level is process-wide and set once, after the engine's initialisation has
// installed its defaults (which it does only once per process).
void silenceEngineLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Before the initialisation, which alone reads the allocator; SQLCipher's
        // own allocator wraps this one.
        static const sqlite3_mem_methods wiping{wipingMalloc, wipingFree,    wipingRealloc, wipingSize,
                                                wipingRoundup, wipingInit, wipingShutdown, nullptr};
        sqlite3_config(SQLITE_CONFIG_MALLOC, &wiping);
        if (sqlite3_initialize() != SQLITE_OK) {
            return;  // the open that follows reports the failure
        }
        sqlite3* quiet = nullptr;
        if (sqlite3_open_v2(":memory:", &quiet, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK) {
            sqlite3_exec(quiet, "PRAGMA cipher_log_level = NONE", nullptr, nullptr, nullptr);
        }
        sqlite3_close_v2(quiet);
    });
}

}  // namespace

DatabaseErrorCode databaseErrorCode(int resultCode) noexcept {
    switch (resultCode & 0xff) {
        case SQLITE_CANTOPEN: return DatabaseErrorCode::cannotOpen;
        case SQLITE_NOTADB: return DatabaseErrorCode::notADatabase;
        case SQLITE_CORRUPT: return DatabaseErrorCode::corrupt;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return DatabaseErrorCode::busy;
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH: return DatabaseErrorCode::constraint;
        case SQLITE_READONLY: return DatabaseErrorCode::readOnly;
        case SQLITE_IOERR:
        case SQLITE_PERM:
        case SQLITE_AUTH: return DatabaseErrorCode::io;
        case SQLITE_FULL: return DatabaseErrorCode::full;
        case SQLITE_TOOBIG:
        case SQLITE_RANGE: return DatabaseErrorCode::tooBig;
        case SQLITE_MISUSE: return DatabaseErrorCode::misuse;
        default: return DatabaseErrorCode::other;
    }
}

// The statements a connection keeps, by the address of their SQL text (texts
// are string literals, so one text has one address for the whole run).
class StatementCache {
public:
    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache() { close(); }

    // The kept statement of `sql`, now the caller's; none when none is kept.
    sqlite3_stmt* take(const char* sql) noexcept {
        const auto found = kept_.find(sql);
        if (found == kept_.end()) {
            return nullptr;
        }
        sqlite3_stmt* statement = found->second;
        kept_.erase(found);
        return statement;
    }

    // Resets `statement` and clears its bindings, then keeps it for `sql`; it
    // is finalized instead when one is kept for `sql` already or the cache is
    // closed.
    void keep(const char* sql, sqlite3_stmt* statement) noexcept {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (closed_ || !kept_.emplace(sql, statement).second) {
            sqlite3_finalize(statement);
        }
    }

    // Finalizes every kept statement; statements still in use are finalized
    // when they end.
    void close() noexcept {
        closed_ = true;
        for (const auto& [sql, statement] : kept_) {
            sqlite3_finalize(statement);
        }
        kept_.clear();
    }

private:
    std::unordered_map<const char*, sqlite3_stmt*> kept_;
    bool closed_ = false;
};

// Statement

Statement::Statement(Statement&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)),
      cache_(std::move(other.cache_)),
      sql_(std::exchange(other.sql_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        connection_ = std::exchange(other.connection_, nullptr);
        statement_ = std::exchange(other.statement_, nullptr);
        cache_ = std::move(other.cache_);
        sql_ = std::exchange(other.sql_, nullptr);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
    if (statement_ == nullptr) {
        return;
    }
    if (cache_) {
        cache_->keep(sql_, std::exchange(statement_, nullptr));
        cache_.reset();
    } else {
        sqlite3_finalize(std::exchange(statement_, nullptr));
    }
}

void Statement::check(int resultCode) const {
    if (resultCode != SQLITE_OK) {
        fail(resultCode);
    }
}

Statement& Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw DatabaseError(DatabaseErrorCode::tooBig);
    }
    // A non-null pointer even for the empty text, so it binds as '' and not NULL.
    check(sqlite3_bind_text(statement_, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind(int index, ByteView blob) {
    if (blob.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw DatabaseError(DatabaseErrorCode::tooBig);
    }
    static constexpr std::uint8_t none = 0;
    check(sqlite3_bind_blob(statement_, index, blob.empty() ? &none : blob.data(), static_cast<int>(blob.size()),
                            SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bindNull(int index) {
    check(sqlite3_bind_null(statement_, index));
    return *this;
}

bool Statement::step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result == SQLITE_DONE) {
        return false;
    }
    // The extended code of the failure lies on the connection.
    fail(sqlite3_extended_errcode(connection_));
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() { sqlite3_reset(statement_); }

int Statement::recompilations() const noexcept { return sqlite3_stmt_status(statement_, SQLITE_STMTSTATUS_REPREPARE, 0); }

bool Statement::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Statement::text(int column) const { return std::string(textView(column)); }

std::string_view Statement::textView(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return data == nullptr ? std::string_view() : std::string_view(data, static_cast<std::size_t>(size));
}

Bytes Statement::blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return data == nullptr ? Bytes() : Bytes(data, data + size);
}

std::int64_t Statement::requiredInt64(int column) const {
    if (isNull(column)) {
        throw DatabaseError(DatabaseErrorCode::decoding);
    }
    return int64(column);
}

std::string Statement::requiredText(int column) const {
    if (isNull(column)) {
        throw DatabaseError(DatabaseErrorCode::decoding);
    }
    return text(column);
}

Bytes Statement::requiredBlob(int column) const {
    if (isNull(column)) {
        throw DatabaseError(DatabaseErrorCode::decoding);
    }
    return blob(column);
}

// Connection

Connection Connection::open(const std::filesystem::path& file, const base::SecretBytes& key,
                            const ConnectionOptions& options) {
    if (key.size() != databaseKeyBytes) {
        throw DatabaseError(DatabaseErrorCode::misuse);
    }
    silenceEngineLog();
    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &handle,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    Connection connection(handle);  // closes the handle on every failure below, even a failed open
    if (opened != SQLITE_OK) {
        fail(handle == nullptr ? opened : sqlite3_extended_errcode(handle));
    }
    // The engine quietly falls back to reading a file it may not write (its
    // mode, or its folder's). A connection meant to write refuses it here, so
    // that the owner fails at its open rather than at every later write.
    if (!options.readOnly && sqlite3_db_readonly(handle, "main") == 1) {
        fail(SQLITE_READONLY);
    }
    sqlite3_extended_result_codes(handle, 1);
    // The passphrase form with 32 raw bytes; the engine keeps (and wipes) its own copy.
    if (const int keyed = sqlite3_key(handle, key.data(), static_cast<int>(key.size())); keyed != SQLITE_OK) {
        fail(keyed);
    }
    const std::optional<std::string> version = connection.queryText("PRAGMA cipher_version");
    if (!version || version->empty()) {
        throw DatabaseError(DatabaseErrorCode::notSQLCipher);
    }
    const auto timeout = options.busyTimeout.count();
    sqlite3_busy_timeout(handle, timeout > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                            : static_cast<int>(timeout));
    connection.execute("PRAGMA foreign_keys = ON");
    connection.execute("PRAGMA synchronous = FULL");
    if (options.readOnly) {
        connection.execute("PRAGMA query_only = ON");
    }
    return connection;
}

Connection Connection::openInMemory() {
    silenceEngineLog();
    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
    Connection connection(handle);
    if (opened != SQLITE_OK) {
        fail(handle == nullptr ? opened : sqlite3_extended_errcode(handle));
    }
    sqlite3_extended_result_codes(handle, 1);
    const std::optional<std::string> version = connection.queryText("PRAGMA cipher_version");
    if (!version || version->empty()) {
        throw DatabaseError(DatabaseErrorCode::notSQLCipher);
    }
    connection.execute("PRAGMA foreign_keys = ON");
    return connection;
}

Connection::Connection(sqlite3* handle) : handle_(handle) {
    try {
        cache_ = std::make_shared<StatementCache>();
    } catch (...) {
        sqlite3_close_v2(handle);
        throw;
    }
}

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      cache_(std::move(other.cache_)),
      compiled_(std::exchange(other.compiled_, 0)),
      writesRefused_(std::exchange(other.writesRefused_, false)),
      writeListener_(std::move(other.writeListener_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        dropCache();
        sqlite3_close_v2(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        cache_ = std::move(other.cache_);
        compiled_ = std::exchange(other.compiled_, 0);
        writesRefused_ = std::exchange(other.writesRefused_, false);
        writeListener_ = std::move(other.writeListener_);
    }
    return *this;
}

void Connection::dropCache() noexcept {
    if (cache_) {
        cache_->close();
        cache_.reset();
    }
}

namespace {

int reportWrites(void* context, int action, const char* table, const char*, const char*, const char*) {
    if ((action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE) && table != nullptr) {
        try {
            (*static_cast<Connection::WriteListener*>(context))(table);
        } catch (...) {
            return SQLITE_DENY;  // the statement fails to prepare rather than escape unseen
        }
    }
    return SQLITE_OK;
}

}  // namespace

void Connection::setWriteListener(WriteListener listener) {
    // The listener sees statements as they are compiled: none is kept while
    // it is set, and none kept from before it.
    dropCache();
    if (!listener) {
        sqlite3_set_authorizer(handle_, nullptr, nullptr);
        writeListener_.reset();
        cache_ = std::make_shared<StatementCache>();
        return;
    }
    writeListener_ = std::make_unique<WriteListener>(std::move(listener));
    sqlite3_set_authorizer(handle_, &reportWrites, writeListener_.get());
}

Connection::~Connection() {
    dropCache();
    sqlite3_close_v2(handle_);
}

Statement Connection::prepare(SqlText sql) {
    Statement statement = compile(sql);
    if (writesRefused_ && sqlite3_stmt_readonly(statement.statement_) == 0) {
        throw DatabaseError(DatabaseErrorCode::readOnly);  // the statement goes back to the cache unrun
    }
    return statement;
}

Statement Connection::compile(SqlText sql) {
    if (cache_) {
        if (sqlite3_stmt* kept = cache_->take(sql.c_str())) {
            return Statement(handle_, kept, cache_, sql.c_str());
        }
    }
    ++compiled_;
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int result = sqlite3_prepare_v2(handle_, sql.c_str(), -1, &statement, &tail);
    if (result != SQLITE_OK) {
        sqlite3_finalize(statement);
        fail(sqlite3_extended_errcode(handle_));
    }
    // Exactly one statement: none (only whitespace) or a second one is a bug of the caller.
    const std::string_view rest = tail == nullptr ? std::string_view() : std::string_view(tail);
    if (statement == nullptr || rest.find_first_not_of(" \t\n;") != std::string_view::npos) {
        sqlite3_finalize(statement);
        throw DatabaseError(DatabaseErrorCode::misuse);
    }
    return Statement(handle_, statement, cache_, sql.c_str());
}

void Connection::execute(SqlText sql) { prepare(sql).run(); }

std::optional<std::string> Connection::queryText(SqlText sql) {
    Statement statement = prepare(sql);
    if (!statement.step() || statement.isNull(0)) {
        return std::nullopt;
    }
    return statement.text(0);
}

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(handle_); }

std::int64_t Connection::totalChanges() const noexcept { return sqlite3_total_changes64(handle_); }

std::int64_t Connection::pagesReadFromFile() const noexcept {
    int current = 0;
    int highest = 0;
    if (handle_ == nullptr || sqlite3_db_status(handle_, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0) != SQLITE_OK) {
        return 0;
    }
    return current;
}

bool Connection::inTransaction() const noexcept { return sqlite3_get_autocommit(handle_) == 0; }

}  // namespace velthor::database
