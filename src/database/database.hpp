#pragma once
// The connection pool of one encrypted database file: one writer that
// serialises every write transaction, and a few readers that run read
// transactions concurrently with each other and with the writer (WAL mode).
// Named migrations run once per file, each in one write transaction, and are
// recorded in the file itself.
//
// Transactions are synchronous and run on the calling thread: a write holds the
// writer for its whole body (BEGIN IMMEDIATE ... COMMIT); a read sees one
// consistent snapshot (BEGIN ... COMMIT on a reader). In the core that thread
// is the one event-loop thread, by choice: a transaction of the request store
// or the vault replica (its SQLCipher pages and the WAL commit) takes
// milliseconds and runs between two awaits, so the actors that own a store
// keep their promises without locks; every other request waits meanwhile. A body that throws rolls
// its transaction back and the failure passes on unchanged. Bodies must not
// start another transaction of the same pool on the writer (a write, or a read
// when reads share the writer): that fails with misuse, where it would wait on
// itself for ever.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/connection.hpp"

namespace velthor::database {

struct DatabaseOptions {
    // Read transactions run on up to this many reader connections of their
    // own, concurrently with each other and with the writer. 0: they run on
    // the writer connection, one at a time with the writes. That suits a pool
    // whose transactions all run on one thread, where readers buy no
    // concurrency and cost much: a reader drops its whole page cache whenever
    // the file changed since its last transaction, so a read after a write
    // reads and decrypts again every page it touches, while the writer's cache
    // stays valid across its own commits.
    std::size_t maximumReaders = 4;
    std::chrono::milliseconds busyTimeout{5000};
    // The writer's page cache: the engine's standard 2,000 KiB, or 256 KiB for
    // a pool whose owner keeps the rows it reads in memory itself, so that the
    // cache would mostly hold pages written once and never read again.
    enum class PageCache { standard, small };
    PageCache writerPageCache = PageCache::standard;
};

struct Migration {
    std::string_view identifier;  // recorded in the file once the body has committed
    std::function<void(Connection&)> body;
};

// Runs `migration` on `connection` unless the connection's database has
// recorded its identifier, and records it; true when it ran. The caller holds
// the write transaction around it.
bool applyMigration(Connection& connection, const Migration& migration);

class Database {
public:
    // Creates a missing file with mode 0600 (an existing file keeps its mode and
    // content), opens and prepares the writer (Connection::open) and switches
    // the file to WAL mode, which is the first read of the file: a key that
    // does not fit fails here with notADatabase and nothing is written.
    static std::shared_ptr<Database> open(const std::filesystem::path& file, base::SecretBytes key,
                                          DatabaseOptions options = {});

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    template <class Body>
    std::invoke_result_t<Body&, Connection&> write(Body&& body) {
        return transact(&Database::runWrite, body);
    }

    template <class Body>
    std::invoke_result_t<Body&, Connection&> read(Body&& body) {
        return transact(&Database::runRead, body);
    }

    // Runs, in order, each migration whose identifier the file has not recorded.
    void migrate(std::span<const Migration> migrations);

    const std::filesystem::path& file() const noexcept { return file_; }
    // Whether every transaction, read or write, runs on the one writer
    // connection (maximumReaders 0), one at a time.
    bool readsOnWriter() const noexcept { return options_.maximumReaders == 0; }

private:
    Database(std::filesystem::path file, base::SecretBytes key, DatabaseOptions options, Connection writer);

    using Runner = void (Database::*)(const std::function<void(Connection&)>&);

    template <class Body>
    std::invoke_result_t<Body&, Connection&> transact(Runner runner, Body& body) {
        using Result = std::invoke_result_t<Body&, Connection&>;
        if constexpr (std::is_void_v<Result>) {
            (this->*runner)([&](Connection& connection) { body(connection); });
        } else {
            std::optional<Result> result;
            (this->*runner)([&](Connection& connection) { result.emplace(body(connection)); });
            return std::move(*result);
        }
    }

    void runWrite(const std::function<void(Connection&)>& body);
    void runRead(const std::function<void(Connection&)>& body);
    // One transaction on the writer: a write (BEGIN IMMEDIATE), or a read
    // (BEGIN, with writes refused as on a reader connection).
    enum class Access { read, write };
    void runOnWriter(Access access, const std::function<void(Connection&)>& body);
    Connection takeReader();
    void giveBack(Connection reader);

    const std::filesystem::path file_;
    const base::SecretBytes key_;
    const DatabaseOptions options_;

    std::mutex writerMutex_;
    Connection writer_;

    std::mutex readersMutex_;
    std::condition_variable readerReturned_;
    std::vector<Connection> idleReaders_;
    std::size_t openReaders_ = 0;
};

}  // namespace velthor::database
