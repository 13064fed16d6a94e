#include "database/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

#include "platform/atomic_file.hpp"

namespace velthor::database {

namespace {

// A new database file is private from its first byte: the engine would create
// it with its default mode (0644 less the umask), and gives its WAL and
// shared-memory companions the mode of the main file.
void createPrivateFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return;  // an existing file is left exactly as it is
        }
        throw platform::FileError(platform::FileErrorCode::io, "cannot create the database file", errno);
    }
    const int changed = ::fchmod(fd, 0600);  // exact, whatever the umask
    const int error = errno;
    ::close(fd);
    if (changed != 0) {
        throw platform::FileError(platform::FileErrorCode::io, "cannot make the database file private", error);
    }
}

// Rolls back after a failed body or commit; the failure being handled passes on.
void rollBack(Connection& connection) noexcept {
    if (!connection.inTransaction()) {
        return;
    }
    try {
        connection.execute("ROLLBACK");
    } catch (const DatabaseError&) {  // the engine has already rolled back or will on close
    }
}

// The writers this thread holds, innermost last: a transaction on a writer
// that the thread already holds would wait for itself.
thread_local std::vector<const Database*> writersHeld;

class WriterHeld {
public:
    explicit WriterHeld(const Database* database) {
        if (std::find(writersHeld.begin(), writersHeld.end(), database) != writersHeld.end()) {
            throw DatabaseError(DatabaseErrorCode::misuse);
        }
        writersHeld.push_back(database);
    }
    ~WriterHeld() { writersHeld.pop_back(); }
    WriterHeld(const WriterHeld&) = delete;
    WriterHeld& operator=(const WriterHeld&) = delete;
};

}  // namespace

std::shared_ptr<Database> Database::open(const std::filesystem::path& file, base::SecretBytes key,
                                         DatabaseOptions options) {
    if (key.size() != databaseKeyBytes) {
        throw DatabaseError(DatabaseErrorCode::misuse);
    }
    createPrivateFile(file);
    Connection writer = Connection::open(file, key, ConnectionOptions{.busyTimeout = options.busyTimeout});
    const std::optional<std::string> mode = writer.queryText("PRAGMA journal_mode = WAL");
    if (!mode || *mode != "wal") {
        throw DatabaseError(DatabaseErrorCode::other);
    }
    if (options.writerPageCache == DatabaseOptions::PageCache::small) {
        writer.execute("PRAGMA cache_size = -256");  // negative: KiB
    }
    return std::shared_ptr<Database>(new Database(file, std::move(key), options, std::move(writer)));
}

Database::Database(std::filesystem::path file, base::SecretBytes key, DatabaseOptions options, Connection writer)
    : file_(std::move(file)), key_(std::move(key)), options_(options), writer_(std::move(writer)) {}

Database::~Database() = default;

void Database::runWrite(const std::function<void(Connection&)>& body) { runOnWriter(Access::write, body); }

void Database::runOnWriter(Access access, const std::function<void(Connection&)>& body) {
    const WriterHeld held(this);
    std::lock_guard lock(writerMutex_);
    writer_.execute(access == Access::write ? SqlText("BEGIN IMMEDIATE") : SqlText("BEGIN"));
    // A read refuses to write here as it does on a reader connection.
    writer_.refuseWrites(access == Access::read);
    try {
        body(writer_);
        writer_.refuseWrites(false);
        writer_.execute("COMMIT");
    } catch (...) {
        writer_.refuseWrites(false);
        rollBack(writer_);
        throw;
    }
}

void Database::runRead(const std::function<void(Connection&)>& body) {
    if (options_.maximumReaders == 0) {
        runOnWriter(Access::read, body);
        return;
    }
    Connection reader = takeReader();
    try {
        reader.execute("BEGIN");
        body(reader);
        reader.execute("COMMIT");
    } catch (...) {
        rollBack(reader);
        giveBack(std::move(reader));
        throw;
    }
    giveBack(std::move(reader));
}

Connection Database::takeReader() {
    {
        std::unique_lock lock(readersMutex_);
        readerReturned_.wait(lock, [&] { return !idleReaders_.empty() || openReaders_ < options_.maximumReaders; });
        if (!idleReaders_.empty()) {
            Connection reader = std::move(idleReaders_.back());
            idleReaders_.pop_back();
            return reader;
        }
        ++openReaders_;
    }
    try {
        return Connection::open(file_, key_, ConnectionOptions{.busyTimeout = options_.busyTimeout, .readOnly = true});
    } catch (...) {
        std::lock_guard lock(readersMutex_);
        --openReaders_;
        readerReturned_.notify_one();
        throw;
    }
}

void Database::giveBack(Connection reader) {
    std::lock_guard lock(readersMutex_);
    idleReaders_.push_back(std::move(reader));
    readerReturned_.notify_one();
}

bool applyMigration(Connection& connection, const Migration& migration) {
    connection.execute("CREATE TABLE IF NOT EXISTS velthorMigrations (identifier TEXT PRIMARY KEY NOT NULL) STRICT");
    Statement applied = connection.prepare("SELECT 1 FROM velthorMigrations WHERE identifier = ?");
    applied.bindAll(migration.identifier);
    if (applied.step()) {
        return false;
    }
    migration.body(connection);
    connection.prepare("INSERT INTO velthorMigrations (identifier) VALUES (?)").bindAll(migration.identifier).run();
    return true;
}

void Database::migrate(std::span<const Migration> migrations) {
    for (const Migration& migration : migrations) {
        write([&](Connection& connection) { applyMigration(connection, migration); });
    }
}

}  // namespace velthor::database
