#pragma once
// RAII handles over one SQLCipher connection and its prepared statements.
//
// SQL text comes only from string literals of this code (SqlText has a
// consteval constructor, so a runtime string does not compile); every value
// reaches the engine as a bound parameter. Every connection is keyed with a raw
// 32-byte key and must answer "PRAGMA cipher_version" before any other use; it
// then gets foreign-key enforcement, a busy timeout and full synchronous
// commits. Connections are not shared between threads at the same time (the
// pool hands each to one user at a time).
//
// A connection keeps the statements it compiled: a Statement ends by going back
// to its connection, reset and with its bindings cleared, and the next prepare
// of the same SQL text takes it instead of compiling the text again (the engine
// compiles it again itself when the schema changed). A text prepared while its
// kept statement is in use gets a statement of its own. A connection with a
// write listener keeps nothing, so that the listener sees every statement.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/database_error.hpp"
#include "base/secret_bytes.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velthor::database {

class StatementCache;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Length of every database key.
inline constexpr std::size_t databaseKeyBytes = 32;

// SQL text written in this code. Only a constant expression converts to it.
class SqlText {
public:
    consteval SqlText(const char* text) : text_(text) {}  // NOLINT(google-explicit-constructor)
    const char* c_str() const noexcept { return text_; }

private:
    const char* text_;
};

class Statement {
public:
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    // Parameters count from 1. Text and blobs are copied by the engine.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, ByteView blob);
    Statement& bindNull(int index);

    // Binds the values to parameters 1, 2, ... in order.
    template <class... Values>
    Statement& bindAll(const Values&... values) {
        int index = 0;
        (bindOne(++index, values), ...);
        return *this;
    }

    // Advances to the next row: true when one is there, false when done.
    bool step();
    // Runs a statement that returns no rows to its end.
    void run();
    // Back to the start with the bindings kept.
    void reset();
    // How often the engine has compiled this statement again since it was
    // first compiled (it does when the schema or a setting it depends on changed).
    int recompilations() const noexcept;

    bool isNull(int column) const;
    std::int64_t int64(int column) const;
    std::string text(int column) const;  // the stored bytes as they are
    // The same without a copy: valid until the next step, reset or read of
    // this column in another form.
    std::string_view textView(int column) const;
    Bytes blob(int column) const;
    // A column that must not be NULL: DatabaseError(decoding) when it is.
    std::int64_t requiredInt64(int column) const;
    std::string requiredText(int column) const;
    Bytes requiredBlob(int column) const;

private:
    friend class Connection;
    Statement(sqlite3* connection, sqlite3_stmt* statement, std::shared_ptr<StatementCache> cache,
              const char* sql) noexcept
        : connection_(connection), statement_(statement), cache_(std::move(cache)), sql_(sql) {}
    // Back to the connection's cache, or finalized when there is none.
    void release() noexcept;

    template <class T>
    void bindOne(int index, const T& value) {
        if constexpr (std::is_same_v<T, std::nullopt_t>) {
            bindNull(index);
        } else if constexpr (requires { value.has_value(); }) {
            if (value) {
                bindOne(index, *value);
            } else {
                bindNull(index);
            }
        } else if constexpr (std::is_integral_v<T>) {
            bind(index, static_cast<std::int64_t>(value));
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            bind(index, std::string_view(value));
        } else {
            bind(index, ByteView(value));
        }
    }

    void check(int resultCode) const;

    sqlite3* connection_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
    std::shared_ptr<StatementCache> cache_;  // none: finalized at the end
    const char* sql_ = nullptr;              // the cache's key
};

struct ConnectionOptions {
    std::chrono::milliseconds busyTimeout{5000};
    bool readOnly = false;  // refuses writes (PRAGMA query_only)
};

class Connection {
public:
    // Opens (creating a missing file) and prepares the connection: key, probe,
    // foreign keys, busy timeout, synchronous FULL. The key must be 32 bytes
    // (else misuse); the probe fails with notSQLCipher. Nothing here reads the
    // file yet, so a wrong key shows at the first statement that does.
    static Connection open(const std::filesystem::path& file, const base::SecretBytes& key,
                           const ConnectionOptions& options = {});
    // A private database kept in memory (the engine's ":memory:"), without a
    // key: for data that never touches the disk and is rebuilt at every start.
    // It must answer the same probe (the one engine of the project) and gets
    // foreign-key enforcement; nothing else of the file setup applies.
    static Connection openInMemory();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    Statement prepare(SqlText sql);
    // Runs one statement without parameters and drops its rows.
    void execute(SqlText sql);
    // The first column of the first row as text; none for no row or NULL.
    std::optional<std::string> queryText(SqlText sql);
    // Rows changed by the last insert, update or delete.
    std::int64_t changes() const noexcept;
    // Rows changed by every insert, update and delete since the connection opened.
    std::int64_t totalChanges() const noexcept;
    // Whether a transaction is open on this connection.
    bool inTransaction() const noexcept;
    // While refused, preparing a statement that may write fails with readOnly
    // (the engine's own verdict on each statement). Unlike PRAGMA query_only
    // this leaves the compiled statements valid: that pragma expires every
    // statement of the connection, and each is compiled again at its next use.
    void refuseWrites(bool refused) noexcept { writesRefused_ = refused; }

    // Calls `listener` with the table name of every insert, update or delete
    // that a statement prepared from now on may perform (the engine's
    // authorizer, which sees each statement when it is prepared, also a
    // "DELETE FROM t" that the engine later runs as a truncation without row
    // callbacks). Tables of the engine's own schema are included. An empty
    // listener removes it.
    using WriteListener = std::function<void(std::string_view table)>;
    void setWriteListener(WriteListener listener);

    // How many statements this connection has compiled.
    std::size_t compiledStatements() const noexcept { return compiled_; }
    // How many pages this connection has read from the file (and decrypted)
    // because its page cache did not hold them.
    std::int64_t pagesReadFromFile() const noexcept;

private:
    explicit Connection(sqlite3* handle);
    void dropCache() noexcept;
    // The kept statement of `sql`, or a newly compiled one.
    Statement compile(SqlText sql);

    sqlite3* handle_ = nullptr;
    std::shared_ptr<StatementCache> cache_;
    std::size_t compiled_ = 0;
    bool writesRefused_ = false;
    // On the heap so that the engine's pointer to it survives a move.
    std::unique_ptr<WriteListener> writeListener_;
};

// Maps an engine result code (extended or primary) to the error case.
DatabaseErrorCode databaseErrorCode(int resultCode) noexcept;

}  // namespace velthor::database
