#include "database/database.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "database/database_error.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::database {
namespace {

class DatabaseTest : public ::testing::Test {
protected:
    std::shared_ptr<Database> open(std::size_t readers, const std::string& name = "pool.db") {
        auto database = Database::open(directory / name, base::SecretBytes(std::string(databaseKeyBytes, 'k')),
                                       DatabaseOptions{.maximumReaders = readers});
        database->write([](Connection& connection) {
            connection.execute("CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, payload BLOB NOT NULL)");
        });
        return database;
    }

    // Enough rows of a few KiB for the table to span many pages.
    static void fill(Database& database, int first, int count) {
        database.write([&](Connection& connection) {
            for (int id = first; id < first + count; ++id) {
                connection.prepare("INSERT INTO rows (id, payload) VALUES (?, ?)")
                    .bindAll(std::int64_t{id}, Bytes(3000, static_cast<std::uint8_t>(id)))
                    .run();
            }
        });
    }

    static std::int64_t count(Connection& connection) {
        Statement rows = connection.prepare("SELECT count(*), sum(length(payload)) FROM rows");
        if (!rows.step()) throw std::logic_error("no count");
        return rows.int64(0);
    }

    platform::testing::TempDirectory directory;
};

// Every read scans the whole table right after a write. On reader connections
// each such read drops its cache and reads every page from the file again; on
// the writer the pages of its own commits are still cached.
TEST_F(DatabaseTest, AReadAfterAWriteReadsPagesAgainOnlyOnAReaderConnection) {
    struct Case {
        std::size_t readers;
        bool readsPagesAgain;
    };
    for (const Case& row : {Case{0, false}, Case{4, true}}) {
        SCOPED_TRACE("readers " + std::to_string(row.readers));
        const auto database = open(row.readers, "readers-" + std::to_string(row.readers) + ".db");
        fill(*database, 0, 40);
        database->read([](Connection& connection) { count(connection); });  // a reader's first fill
        for (int round = 1; round <= 3; ++round) {
            fill(*database, 100 * round, 1);
            const std::int64_t pages = database->read([round](Connection& connection) {
                const std::int64_t before = connection.pagesReadFromFile();
                EXPECT_EQ(count(connection), 40 + round);
                return connection.pagesReadFromFile() - before;
            });
            if (row.readsPagesAgain) {
                EXPECT_GT(pages, 20) << "round " << round;
            } else {
                EXPECT_EQ(pages, 0) << "round " << round;
            }
        }
    }
}

// A read on the writer is a transaction of its own: what it sees is committed,
// it cannot write, and a body that throws leaves no transaction open.
TEST_F(DatabaseTest, AReadOnTheWriterSeesCommittedRowsRefusesToWriteAndEndsItsTransaction) {
    const auto database = open(0);
    fill(*database, 0, 3);
    EXPECT_THROW(database->write([](Connection& connection) {
        connection.execute("DELETE FROM rows");
        throw std::runtime_error("rolled back");
    }),
                 std::runtime_error);
    EXPECT_THROW(database->read([](Connection& connection) {
        EXPECT_TRUE(connection.inTransaction());
        throw std::runtime_error("read failed");
    }),
                 std::runtime_error);
    // A read refuses to write, as on a reader connection, and the writer
    // writes again afterwards.
    try {
        database->read([](Connection& connection) { connection.execute("DELETE FROM rows"); });
        ADD_FAILURE() << "a read wrote";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), DatabaseErrorCode::readOnly);
    }
    const bool inside = database->read([](Connection& connection) {
        EXPECT_EQ(count(connection), 3);
        return connection.inTransaction();
    });
    EXPECT_TRUE(inside);  // inside its own transaction
    fill(*database, 10, 1);
    EXPECT_EQ(database->read([](Connection& connection) { return count(connection); }), 4);
    // The same holds on reader connections.
    const auto readers = open(4, "readers.db");
    fill(*readers, 0, 1);
    EXPECT_THROW(readers->read([](Connection& connection) { connection.execute("DELETE FROM rows"); }), DatabaseError);
    EXPECT_EQ(readers->read([](Connection& connection) { return count(connection); }), 1);
}

// Reads and writes take turns on the writer, as the core's stores do: the
// statements it keeps stay compiled through them (a setting toggled for each
// read would expire all of them, and each would be compiled again at its next
// use), and a kept statement that writes is still refused inside a read.
TEST_F(DatabaseTest, ReadsOnTheWriterKeepItsStatementsCompiled) {
    const auto database = open(0);
    fill(*database, 0, 2);
    const auto recompiled = [](Connection& connection) {
        Statement rows = connection.prepare("SELECT count(*), sum(length(payload)) FROM rows");
        return rows.recompilations();
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(database->read([](Connection& connection) { return count(connection); }), 2 + round);
        EXPECT_THROW(database->read([](Connection& connection) {
            connection.prepare("INSERT INTO rows (id, payload) VALUES (?, ?)");
        }),
                     DatabaseError);
        fill(*database, 10 + round, 1);
        EXPECT_EQ(database->read(recompiled), 0);
        EXPECT_EQ(database->write(recompiled), 0);
    }
}

// The writer's page cache is the engine's standard one unless the pool asks
// for the small one; readers keep the standard one.
TEST_F(DatabaseTest, TheWriterPageCacheIsTheOneThePoolAsksFor) {
    struct Case {
        DatabaseOptions::PageCache cache;
        const char* expected;
    };
    for (const Case& row : {Case{DatabaseOptions::PageCache::standard, "-2000"}, Case{DatabaseOptions::PageCache::small, "-256"}}) {
        const auto database =
            Database::open(directory / ("cache-" + std::string(row.expected) + ".db"),
                           base::SecretBytes(std::string(databaseKeyBytes, 'k')),
                           DatabaseOptions{.maximumReaders = 1, .writerPageCache = row.cache});
        EXPECT_EQ(database->write([](Connection& connection) { return connection.queryText("PRAGMA cache_size"); }),
                  std::optional<std::string>(row.expected));
        EXPECT_EQ(database->read([](Connection& connection) { return connection.queryText("PRAGMA cache_size"); }),
                  std::optional<std::string>("-2000"));
    }
}

// A transaction started inside another on the same writer would wait for
// itself: it fails with misuse, the outer one goes on, and other databases and
// separate readers are not affected.
TEST_F(DatabaseTest, ANestedTransactionOnAWriterItHoldsFailsWithMisuseInsteadOfWaitingForItself) {
    const auto shared = open(0, "shared.db");
    const auto readers = open(4, "readers.db");
    const auto expectMisuse = [](auto&& start) {
        try {
            start();
            ADD_FAILURE() << "no failure";
        } catch (const DatabaseError& error) {
            EXPECT_EQ(error.code(), DatabaseErrorCode::misuse);
        }
    };
    shared->write([&](Connection& connection) {
        expectMisuse([&] { shared->write([](Connection&) {}); });
        expectMisuse([&] { shared->read([](Connection&) {}); });
        connection.prepare("INSERT INTO rows (id, payload) VALUES (1, x'01')").run();
        readers->write([&](Connection&) {
            expectMisuse([&] { readers->write([](Connection&) {}); });
            expectMisuse([&] { shared->read([](Connection&) {}); });
            EXPECT_EQ(readers->read([](Connection& inner) { return count(inner); }), 0);
        });
    });
    shared->read([&](Connection&) { expectMisuse([&] { shared->read([](Connection&) {}); }); });
    EXPECT_EQ(shared->read([](Connection& connection) { return count(connection); }), 1);
}

}  // namespace
}  // namespace velthor::database
