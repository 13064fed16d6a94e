// The presentation catalog over the real in-memory engine: the migration, the
// replacements and their failures, emptying, the name order and the observed
// reads.

#include "app/catalog/presentation_catalog.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/database_error.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task.hpp"
#include "schema/json_fwd.hpp"

namespace velthor::app::catalog {
namespace {
namespace presentation_catalog_test {

using database::Connection;
using database::DatabaseError;
using database::DatabaseErrorCode;
using database::SerialDatabase;
using schema::RealmItemCandidate;
using schema::VaultSyncStatus;

// The defaults mean no items and no sync date. Equal arguments build equal values, so a test can
// build its expected status anew instead of keeping the stored one.
VaultSyncStatus vaultStatus(std::string id, std::string name, std::int64_t items = 0,
                            std::optional<schema::Date> synced = std::nullopt) {
    return VaultSyncStatus{.vault = {.id = std::move(id), .name = std::move(name), .accountID = "acct"},
                           .itemCount = items,
                           .lastSyncedAt = synced};
}

// The parameters follow the order of the row key: itemCandidate("X", "Y") is stored under "X/Y".
RealmItemCandidate itemCandidate(std::string vault, std::string item, std::string title = "Title") {
    return RealmItemCandidate{.item = std::move(item),
                              .templateID = "001",
                              .title = std::move(title),
                              .vault = std::move(vault),
                              .vaultName = "Vault"};
}

// GoogleTest builds a new fixture for each test, so every test starts with its own migrated, empty
// catalog. Each store helper call is one write job, which is the unit the observer tests count.
struct CatalogFixture : ::testing::Test {
    std::shared_ptr<SerialDatabase> database = openPresentationCatalogDatabase();

    CatalogQuery::Value query() { return database->read(&fetchCatalogQuery); }
    std::vector<CatalogItem> items() { return database->read(&fetchCatalogItems); }
    // The lambda refers to the caller's arguments, which works because the write has ended, or
    // thrown, by the time writeWithoutTransaction returns.
    void storeVaults(const std::vector<VaultSyncStatus>& vaults, bool confirmedEmpty) {
        database->writeWithoutTransaction(
            [&](Connection& connection) { replaceCatalogVaults(vaults, confirmedEmpty, connection); });
    }
    void storeItems(const std::vector<RealmItemCandidate>& candidates) {
        database->writeWithoutTransaction([&](Connection& connection) { replaceCatalogItems(candidates, connection); });
    }
    // Counts all rows and not just id 1, so it would show a stray second row that query() cannot
    // see. An aggregate without grouping yields exactly one row, hence the single step.
    std::int64_t inventoryRows() {
        return database->read([](Connection& connection) {
            auto count = connection.prepare("SELECT count(*) FROM catalogInventories");
            count.step();
            return count.int64(0);
        });
    }
};

using PresentationCatalogTest = CatalogFixture;

TEST_F(PresentationCatalogTest, StartsEmptyWithTheMigrationRecordedAndStrictTables) {
    EXPECT_EQ(query(), CatalogQuery::Value{});
    EXPECT_TRUE(items().empty());
    const auto recorded = database->read([](Connection& connection) {
        return connection.queryText("SELECT identifier FROM velthorMigrations");
    });
    EXPECT_EQ(recorded, std::optional<std::string>("Presentation catalog"));
    // STRICT and NOT NULL: a wrong type or a NULL is refused by the engine itself.
    const auto refused = [&](auto write) {
        // True only for a DatabaseError with the constraint code. An accepted write or another
        // database error gives false, and any other exception fails the test by escaping.
        try {
            database->writeWithoutTransaction(write);
        } catch (const DatabaseError& error) {
            return error.code() == DatabaseErrorCode::constraint;
        }
        return false;
    };
    // An ordinary SQLite table would keep 'yes' in an INTEGER column and a blob in a TEXT column.
    // STRICT refuses both, since neither can be converted to the column's type.
    EXPECT_TRUE(refused([](Connection& c) { c.execute("INSERT INTO catalogInventories VALUES (1, 'yes')"); }));
    EXPECT_TRUE(refused([](Connection& c) { c.execute("INSERT INTO catalogVaults VALUES ('v', NULL)"); }));
    EXPECT_TRUE(refused([](Connection& c) { c.execute("INSERT INTO catalogItems VALUES ('v/i', x'00')"); }));
}

TEST_F(PresentationCatalogTest, SnapshotsReplaceEverythingAndKeepOneInventoryRow) {
    // An empty list still stores the inventory row, and that sets a confirmed empty snapshot apart
    // from a new catalog, where `loaded` is false.
    storeVaults({}, true);
    EXPECT_EQ(query(), (CatalogQuery::Value{.confirmedEmpty = true, .loaded = true, .vaults = {}}));

    // A fraction of .25 is exact in binary, so it brings no rounding of its own into the equality
    // checks after the JSON round trip.
    const auto synced = schema::Date::fromUnixSeconds(1'700'000'000.25);
    storeVaults({vaultStatus("a", "Alpha", 3, synced), vaultStatus("b", "Beta")}, false);
    // Shares no id with the snapshot before it, so a and b can disappear only through the delete;
    // an upsert by vault id would leave three rows.
    storeVaults({vaultStatus("c", "Gamma", 1, synced)}, false);
    EXPECT_EQ(query(),
              (CatalogQuery::Value{.confirmedEmpty = false, .loaded = true, .vaults = {vaultStatus("c", "Gamma", 1, synced)}}));
    // Three snapshots have been stored by now. A plain insert of id 1 would have failed at the
    // second.
    EXPECT_EQ(inventoryRows(), 1);

    storeVaults({}, true);
    EXPECT_EQ(query(), (CatalogQuery::Value{.confirmedEmpty = true, .loaded = true, .vaults = {}}));
    EXPECT_EQ(inventoryRows(), 1);
}

TEST_F(PresentationCatalogTest, EmptyingResetsLoadedAndRemovesItems) {
    // Both flags are true beforehand, so the comparison with a default value shows that emptying
    // resets each of them.
    storeVaults({vaultStatus("a", "Alpha")}, true);
    storeItems({itemCandidate("v", "i")});
    database->writeWithoutTransaction(&emptyCatalog);
    EXPECT_EQ(query(), CatalogQuery::Value{});
    EXPECT_TRUE(items().empty());
}

TEST_F(PresentationCatalogTest, VaultsComeBackInTheFinderOrderAndEqualNamesKeepReadOrder) {
    // The expected order is ids 3, 2, 1, the reverse of both the insertion and the id order. A
    // code-point sort would fail too, as it puts "Vault 10" before "vault 2".
    storeVaults({vaultStatus("1", "Vault 10"), vaultStatus("2", "vault 2"), vaultStatus("3", "Archive")}, false);
    std::vector<std::string> names;
    for (const auto& status : query().vaults) {
        names.push_back(status.vault.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Archive", "vault 2", "Vault 10"}));

    // Names equal for the comparison (case, composed vs decomposed accent) keep
    // the order in which their rows were read.
    const std::vector<VaultSyncStatus> same{vaultStatus("z", "Caf\u00E9"), vaultStatus("y", "cafe\u0301"),
                                            vaultStatus("x", "CAF\u00C9")};
    storeVaults(same, false);
    // Neither this query nor the fetch has an ORDER BY, so the engine is asked for its order
    // instead of assuming one. Reading the id out of the status column matters: a query for the id
    // column alone could be answered from the primary key's index, in key order, while the fetch
    // has to read the table.
    const std::vector<std::string> expectedIDs = database->read([](Connection& connection) {
        std::vector<std::string> ids;
        auto select = connection.prepare("SELECT json_extract(status, '$.vault.id') FROM catalogVaults");
        while (select.step()) {
            ids.push_back(select.text(0));
        }
        return ids;
    });
    std::vector<std::string> sortedIDs;
    for (const auto& status : query().vaults) {
        sortedIDs.push_back(status.vault.id);
    }
    EXPECT_EQ(sortedIDs, expectedIDs);

    // Sorts without the database. The ids run z, y, x, so an unchanged vector shows that ties are
    // not broken by id.
    std::vector<VaultSyncStatus> direct = same;
    sortVaultsByName(direct);
    EXPECT_EQ(direct, same);
}

// The job deletes "old", inserts a and b, and is refused at the second a, so c is not reached. The
// upsert comes after the inserts, which is why confirmedEmpty keeps the true of the first call
// although the second passed false.
TEST_F(PresentationCatalogTest, DuplicateVaultFailsAtTheSecondInsertAndLeavesTheInventory) {
    storeVaults({vaultStatus("old", "Old")}, true);
    try {
        storeVaults({vaultStatus("a", "Alpha"), vaultStatus("b", "Beta"), vaultStatus("a", "Again"),
                     vaultStatus("c", "Gamma")},
                    false);
        FAIL() << "a vault id listed twice was stored";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), DatabaseErrorCode::constraint);
    }
    // The statements before the failing insert stay; nothing after it ran.
    EXPECT_EQ(query(), (CatalogQuery::Value{.confirmedEmpty = true,
                                            .loaded = true,
                                            .vaults = {vaultStatus("a", "Alpha"), vaultStatus("b", "Beta")}}));
}

TEST_F(PresentationCatalogTest, ItemsAreStoredUnderVaultSlashItemAndReplaced) {
    storeItems({itemCandidate("X", "Y", "First"), itemCandidate("X", "Z")});
    // X/Z is missing from the second list and must be gone, while X/Y must carry the new title:
    // the whole table is replaced, not merged.
    storeItems({itemCandidate("X", "Y", "Second")});
    EXPECT_EQ(items(), (std::vector<CatalogItem>{{.id = "X/Y", .candidate = itemCandidate("X", "Y", "Second")}}));

    // The delete and the first insert have taken effect when the second insert hits the same key,
    // so X/Y is gone and one v/i remains.
    EXPECT_THROW(storeItems({itemCandidate("v", "i"), itemCandidate("v", "i")}), DatabaseError);
    EXPECT_EQ(items(), (std::vector<CatalogItem>{{.id = "v/i", .candidate = itemCandidate("v", "i")}}));
}

// The token is cancelled before the job starts, so the check ahead of the delete throws: v/i
// survives and w/j is not written. The exception comes out of the write with its own type, not as
// a DatabaseError.
TEST_F(PresentationCatalogTest, CancelledCandidateWriteLeavesTheItems) {
    storeItems({itemCandidate("v", "i")});
    platform::async::CancellationSource cancelled;
    cancelled.cancel();
    EXPECT_THROW(database->writeWithoutTransaction([&](Connection& connection) {
        replaceCatalogItems({itemCandidate("w", "j")}, connection, cancelled.token());
    }),
                 platform::async::TaskCancelled);
    EXPECT_EQ(items().size(), 1u);
    EXPECT_EQ(items().front().id, "v/i");
}

TEST_F(PresentationCatalogTest, UndecodableRowFailsTheWholeRead) {
    storeItems({itemCandidate("v", "i")});
    // The table accepts this row because STRICT checks the type of the column and not the shape of
    // the JSON. The text lacks the candidate's other fields, so decoding fails and the valid v/i
    // is not returned either.
    database->writeWithoutTransaction(
        [](Connection& c) { c.execute("INSERT INTO catalogItems VALUES ('w/j', '{\"item\":\"j\"}')"); });
    EXPECT_THROW(items(), schema::JsonDecodingError);
}

// Observed reads see the state after each write job: once after the delete-all
// and once after the replacement, never the empty table between the delete and
// the inserts of one replacement; writes to tables they do not read do not
// refresh them.
TEST_F(PresentationCatalogTest, ObserversSeeTheFinalStateOfEachWriteJob) {
    // Declared before the observations, whose callbacks refer to them: locals are destroyed in
    // reverse order, so the observations go first.
    std::vector<CatalogQuery::Value> seenQueries;
    std::vector<std::vector<CatalogItem>> seenItems;
    int failures = 0;
    auto settings = observeCatalogQuery(
        *database, [&](CatalogQuery::Value value) { seenQueries.push_back(std::move(value)); },
        [&](std::exception_ptr) { ++failures; });
    auto approver = observeCatalogItems(
        *database, [&](std::vector<CatalogItem> rows) { seenItems.push_back(std::move(rows)); },
        [&](std::exception_ptr) { ++failures; });
    // Observing delivers the current state at once, here the empty catalog. Delivery is inline by
    // default, so the counts can be checked straight after each write.
    ASSERT_EQ(seenQueries.size(), 1u);
    ASSERT_EQ(seenItems.size(), 1u);

    storeVaults({vaultStatus("a", "Alpha"), vaultStatus("b", "Beta")}, false);
    storeItems({itemCandidate("v", "i"), itemCandidate("v", "j")});
    // Storing vaults writes to two tables with several statements and still adds one value. The
    // item write that followed added none here.
    ASSERT_EQ(seenQueries.size(), 2u);
    EXPECT_EQ(seenQueries.back().vaults.size(), 2u);
    ASSERT_EQ(seenItems.size(), 2u);
    EXPECT_EQ(seenItems.back().size(), 2u);

    database->writeWithoutTransaction(&emptyCatalog);
    // One job emptied all three tables, and each observer is refreshed once for it.
    ASSERT_EQ(seenQueries.size(), 3u);
    EXPECT_EQ(seenQueries.back(), CatalogQuery::Value{});
    ASSERT_EQ(seenItems.size(), 3u);
    EXPECT_TRUE(seenItems.back().empty());

    storeVaults({vaultStatus("c", "Gamma")}, true);
    ASSERT_EQ(seenQueries.size(), 4u);
    EXPECT_EQ(seenQueries.back(), (CatalogQuery::Value{.confirmedEmpty = true, .loaded = true, .vaults = {vaultStatus("c", "Gamma")}}));
    EXPECT_EQ(seenItems.size(), 3u);  // catalogItems untouched

    // A failing job still refreshes, with what it left behind.
    EXPECT_THROW(storeVaults({vaultStatus("d", "Delta"), vaultStatus("d", "Delta")}, false), DatabaseError);
    ASSERT_EQ(seenQueries.size(), 5u);
    EXPECT_EQ(seenQueries.back().vaults, (std::vector<VaultSyncStatus>{vaultStatus("d", "Delta")}));
    // The failure callback reports failed reads. The refused write threw to its own caller, and
    // the read after it succeeded.
    EXPECT_EQ(failures, 0);

    // A stopped observation is not refreshed again.
    settings.cancel();
    storeVaults({}, false);
    EXPECT_EQ(seenQueries.size(), 5u);
}

TEST_F(PresentationCatalogTest, DeliveryRunsOutsideTheQueueWhereTheObserverWants) {
    std::vector<std::function<void()>> mainQueue;
    std::vector<std::size_t> seen;
    // The last argument replaces inline delivery: results are parked in mainQueue, and the row
    // callback does not run until the test calls them.
    auto observation = observeCatalogItems(
        *database, [&](std::vector<CatalogItem> rows) { seen.push_back(rows.size()); },
        [](std::exception_ptr) {}, [&](std::function<void()> result) { mainQueue.push_back(std::move(result)); });
    storeItems({itemCandidate("v", "i")});
    EXPECT_TRUE(seen.empty());
    // Two results wait: the initial read and the refresh after the write.
    ASSERT_EQ(mainQueue.size(), 2u);
    for (auto& result : mainQueue) {
        result();  // a delivery may use the database: it runs outside the queue
        (void)items();
    }
    // The first result says 0 although the row was stored long before it was delivered, so the
    // rows are those read at the time of the job.
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
}

// Two writers on their own threads, as the catalog queue runs its jobs: the
// first one's result is held between the release of the queue and its
// delivery until the second writer's result was delivered. The held, older
// result runs last and changes nothing: the observer's last value is what a
// fresh read gives.
TEST_F(PresentationCatalogTest, OverlappingWritersDeliverInJobOrder) {
    std::vector<std::size_t> seen;
    std::promise<void> go;
    std::promise<void> firstHeld;
    std::promise<void> secondDelivered;
    // A default thread id equals that of no running thread, so the initial delivery passes the
    // check below without being held.
    std::thread::id heldThread;
    auto observation = observeCatalogItems(
        *database, [&](std::vector<CatalogItem> rows) { seen.push_back(rows.size()); }, [](std::exception_ptr) {},
        [&](std::function<void()> result) {
            // The delivery runs on the thread of the writer, so comparing ids picks out the first
            // writer. That thread writes once; a second pass would throw, because a promise can be
            // set only once.
            if (std::this_thread::get_id() == heldThread) {
                firstHeld.set_value();
                secondDelivered.get_future().wait();
            }
            result();
        });
    // Waits for `go`, because heldThread can be filled in only after the thread exists. Setting
    // the promise also makes that assignment visible to the new thread.
    std::thread first([&, started = go.get_future()]() mutable {
        started.wait();
        storeItems({itemCandidate("v", "old")});
    });
    heldThread = first.get_id();
    go.set_value();
    // From here the first write is stored and its result is held. The next storeItems would block
    // for good if a delivery kept the database queue occupied.
    firstHeld.get_future().wait();
    storeItems({itemCandidate("v", "i"), itemCandidate("v", "j")});
    secondDelivered.set_value();
    first.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), items().size());
    // 0 is the initial read and 2 the second writer's rows. The first writer's single row does not
    // appear, since a newer result had already been delivered.
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 2}));
}

TEST_F(PresentationCatalogTest, InstalledAsTheDefaultDatabase) {
    store::DependencyValues values(store::DependencyContext::test);
    EXPECT_EQ(values.get<DefaultDatabaseKey>(), nullptr);
    openPresentationCatalog(values);
    ASSERT_NE(values.get<DefaultDatabaseKey>(), nullptr);
    // presentationCatalog reads the current values, and the scope makes `values` current. The
    // catalog read here is the one just opened, not the fixture's.
    store::DependencyScope scope(values);
    EXPECT_EQ(presentationCatalog().read(&fetchCatalogQuery), CatalogQuery::Value{});

    store::DependencyValues none(store::DependencyContext::test);
    // The inner scope hides the outer one, so the lookup finds no database although `values` still
    // holds one.
    store::DependencyScope without(none);
    try {
        (void)presentationCatalog();
        FAIL() << "a catalog without database";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), DatabaseErrorCode::misuse);
    }
}

// Catalog work runs where the queue puts it: the live queue runs each job on a
// thread other than the awaiting task's (the thread that draws, in the app),
// and the awaiting task gets the job's outcome, its failure included; the test
// queue runs it in place. Without a catalog the work fails as misuse.
TEST_F(PresentationCatalogTest, CatalogWorkRunsOnTheQueueOffTheAwaitingThread) {
    // The context is run by this thread, so the coroutine's own code runs here and `awaiting` is
    // the id to compare with.
    boost::asio::io_context context;
    const auto awaiting = std::this_thread::get_id();
    std::optional<std::thread::id> ranOn;
    std::exception_ptr failure;
    const CatalogWork live{.database = database, .queue = CatalogQueueKey::liveValue()};
    auto task = platform::async::spawn(context.get_executor(), [&]() -> asio::awaitable<void> {
        std::function<void(SerialDatabase&)> store = [&](SerialDatabase& catalog) {
            ranOn = std::this_thread::get_id();
            catalog.writeWithoutTransaction(
                [](Connection& connection) { replaceCatalogItems({itemCandidate("v", "i")}, connection); });
        };
        co_await live.run(std::move(store));
        // Reuses the key v/i that the first job stored, so the insert breaks the primary key. The
        // error arises on the job's thread and has to travel back to the co_await to be caught.
        std::function<void(SerialDatabase&)> refused = [](SerialDatabase& catalog) {
            catalog.writeWithoutTransaction(
                [](Connection& connection) { connection.execute("INSERT INTO catalogItems VALUES ('v/i', 'x')"); });
        };
        try {
            co_await live.run(std::move(refused));
        } catch (const DatabaseError&) {
            failure = std::current_exception();
        }
    });
    // Returns when the task has no work left, so the variables that the jobs and the coroutine
    // wrote can be read below without a lock.
    context.run();
    // Gives back any exception that left the coroutine. The refused insert was caught inside, so
    // none is expected.
    EXPECT_NO_THROW(task.result());
    ASSERT_TRUE(ranOn.has_value());
    EXPECT_NE(*ranOn, awaiting);
    EXPECT_EQ(items().size(), 1u);
    EXPECT_NE(failure, nullptr);

    // An io_context that has run out of work stays stopped until it is restarted, so the second
    // half uses a new one.
    boost::asio::io_context inPlace;
    const CatalogWork test{.database = database, .queue = CatalogQueueKey::testValue()};
    const CatalogWork none{.database = nullptr, .queue = CatalogQueueKey::testValue()};
    std::optional<DatabaseErrorCode> missing;
    auto second = platform::async::spawn(inPlace.get_executor(), [&]() -> asio::awaitable<void> {
        std::function<void(SerialDatabase&)> record = [&](SerialDatabase&) { ranOn = std::this_thread::get_id(); };
        // Passes a copy, because `record` is needed again for the run without a catalog.
        co_await test.run(record);
        try {
            co_await none.run(std::move(record));
        } catch (const DatabaseError& error) {
            missing = error.code();
        }
    });
    inPlace.run();
    EXPECT_NO_THROW(second.result());
    // ranOn still held the worker thread's id from the first half, so it matches only if the test
    // queue ran the job on this thread.
    EXPECT_EQ(ranOn, awaiting);
    EXPECT_EQ(missing, DatabaseErrorCode::misuse);
}

}  // namespace presentation_catalog_test
}  // namespace
}  // namespace velthor::app::catalog
