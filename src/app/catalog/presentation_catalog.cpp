/*
 * Stores reported vault statuses and item candidates as JSON rows and turns them back into values
 * on read. Data enters through the replace functions, which clear a table and refill it on a write
 * job's connection, and leaves through the fetch functions, which serve direct reads and observers
 * alike. The tables must exist before either runs, so opening the database and migrating it are
 * one step. Effects carry the database and the queue as a CatalogWork, and its job runs wherever
 * that queue puts it. The vault order is not stored but computed after each read, with a collator
 * kept per thread.
 */
#include "app/catalog/presentation_catalog.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "database/database_error.hpp"
#include "platform/async/blocking.hpp"
#include "schema/json_codec.hpp"

namespace velthor::app::catalog {

namespace {

using database::Connection;
using database::DatabaseError;
using database::DatabaseErrorCode;

// Body of the single migration. The table names recur as plain strings in the statements and in
// the observers' table lists below, so a rename has to reach all of them.
void createTables(Connection& connection) {
    connection.execute("CREATE TABLE catalogVaults (id TEXT PRIMARY KEY NOT NULL, status TEXT NOT NULL) STRICT");
    connection.execute("CREATE TABLE catalogItems (id TEXT PRIMARY KEY NOT NULL, candidate TEXT NOT NULL) STRICT");
    // The primary key on id is the conflict target of the upsert in replaceCatalogVaults; SQLite
    // refuses an ON CONFLICT (id) clause without a matching unique constraint.
    connection.execute(
        "CREATE TABLE catalogInventories (id INTEGER PRIMARY KEY NOT NULL, confirmedEmpty INTEGER NOT NULL) STRICT");
}

// The Finder's name order through ICU: numeric collation (digit runs by value)
// at secondary strength (case is ignored, accents are not), with ICU's
// canonical normalisation on, so a decomposed and a composed name compare
// equal. The user's locale decides the rest; the POSIX locale (what a C or
// unset LANG gives) has a code-point tailoring that puts every capital before
// every small letter, so it falls back to the root collation.
std::unique_ptr<icu::Collator> makeNameCollator() {
    icu::Locale locale = icu::Locale::getDefault();
    // ICU marks the POSIX locale by its variant (en_US_POSIX), so the language alone would not
    // tell it from ordinary US English.
    if (std::string_view(locale.getVariant()) == "POSIX" || std::string_view(locale.getLanguage()).empty()) {
        locale = icu::Locale::getRoot();
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    // ICU warnings, such as falling back to default data, do not count as U_FAILURE, so a locale
    // without rules of its own still gets a collator.
    if (U_FAILURE(status) || !collator) {
        throw std::runtime_error("ICU collation is unavailable");
    }
    collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    collator->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
    // One check covers both setAttribute calls, because ICU functions do nothing when the status
    // passed in already holds a failure.
    if (U_FAILURE(status)) {
        throw std::runtime_error("ICU collation is unavailable");
    }
    return collator;
}

// A collator is not shared between threads: one per thread.
const icu::Collator& nameCollator() {
    // Built on the thread's first call. A throw leaves the variable uninitialised, so the next
    // call tries again; once built, it keeps the locale it started with, even if the default
    // changes later.
    thread_local const std::unique_ptr<icu::Collator> collator = makeNameCollator();
    return *collator;
}

// The id is returned as stored, not rebuilt from the candidate. A decoding error leaves the loop
// by exception, and the rows gathered so far go with it.
std::vector<CatalogItem> readItemRows(Connection& connection) {
    std::vector<CatalogItem> items;
    database::Statement rows = connection.prepare("SELECT id, candidate FROM catalogItems");
    while (rows.step()) {
        CatalogItem item;
        item.id = rows.requiredText(0);
        item.candidate = schema::decodeJsonText<schema::RealmItemCandidate>(rows.textView(1));
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace

std::shared_ptr<database::SerialDatabase> openPresentationCatalogDatabase() {
    auto database = database::SerialDatabase::openInMemory();
    const std::array<database::Migration, 1> migrations{
        database::Migration{.identifier = presentationCatalogMigrationID, .body = &createTables},
    };
    database->migrate(migrations);
    return database;
}

// The database is opened and migrated before set is called, so a throw leaves the entry in
// `values` as it was.
void openPresentationCatalog(store::DependencyValues& values) {
    values.set<DefaultDatabaseKey>(openPresentationCatalogDatabase());
}

// The reference shares no ownership: it holds only while the dependency values or another owner
// keep the database. Work that outlives the current scope should go through CatalogWork, which
// holds a shared pointer.
database::SerialDatabase& presentationCatalog() {
    const auto& database = store::DependencyValues::current().get<DefaultDatabaseKey>();
    if (!database) {
        throw DatabaseError(DatabaseErrorCode::misuse);
    }
    return *database;
}

// The inventory row comes last, so on a new catalog `loaded` turns true only after every vault row
// is in. The flag is stored as given and not compared with the list.
void replaceCatalogVaults(const std::vector<schema::VaultSyncStatus>& vaults, bool confirmedEmpty,
                          Connection& connection) {
    connection.execute("DELETE FROM catalogVaults");
    database::Statement insert = connection.prepare("INSERT INTO catalogVaults (id, status) VALUES (?, ?)");
    for (const auto& status : vaults) {
        // SQLite refuses new bindings on a statement that has run and was not reset.
        insert.reset();
        insert.bindAll(status.vault.id, schema::encodeJsonText(status)).run();
    }
    connection
        .prepare(
            "INSERT INTO catalogInventories (id, confirmedEmpty) VALUES (1, ?) "
            "ON CONFLICT (id) DO UPDATE SET confirmedEmpty = excluded.confirmedEmpty")
        .bindAll(confirmedEmpty ? 1 : 0)
        .run();
}

CatalogQueueKey::Value CatalogQueueKey::liveValue() {
    return [](std::function<void()> job) -> asio::awaitable<void> {
        co_await platform::async::runBlocking<void>(std::move(job));
    };
}

CatalogQueueKey::Value CatalogQueueKey::testValue() {
    // The lambda captures nothing and takes the job by value, so the coroutine does not depend on
    // the lifetime of the function object. If the job throws, the post is skipped and the
    // exception goes straight to the awaiting task.
    return [](std::function<void()> job) -> asio::awaitable<void> {
        job();
        // As with the live queue, the awaiting task resumes after what the job
        // posted to its executor (an observer's new rows come first).
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    };
}

CatalogWork CatalogWork::from(const store::DependencyValues& values) {
    return CatalogWork{.database = values.get<DefaultDatabaseKey>(), .queue = values.get<CatalogQueueKey>()};
}

// A coroutine, so the misuse error appears when the result is awaited, not at the call. It reads
// its members through `this`, so the CatalogWork must live until the await ends.
asio::awaitable<void> CatalogWork::run(std::function<void(database::SerialDatabase&)> job) const {
    if (!database) {
        throw DatabaseError(DatabaseErrorCode::misuse);
    }
    // The copied shared pointer keeps the database open for as long as the job exists.
    std::function<void()> body = [catalog = database, job = std::move(job)] { job(*catalog); };
    co_await queue(std::move(body));
}

// Cancellation is looked at once, before the delete. A cancel that arrives during the inserts does
// not stop them, so it cannot leave a half-filled table.
void replaceCatalogItems(const std::vector<schema::RealmItemCandidate>& candidates, Connection& connection,
                         const platform::async::CancellationToken& cancellation) {
    cancellation.throwIfCancelled();
    connection.execute("DELETE FROM catalogItems");
    database::Statement insert = connection.prepare("INSERT INTO catalogItems (id, candidate) VALUES (?, ?)");
    for (const auto& candidate : candidates) {
        insert.reset();
        insert.bindAll(candidate.vault + "/" + candidate.item, schema::encodeJsonText(candidate)).run();
    }
}

// Deleting the inventory row is what turns `loaded` back to false; replacing the vaults with an
// empty list leaves it true.
void emptyCatalog(Connection& connection) {
    connection.execute("DELETE FROM catalogVaults");
    connection.execute("DELETE FROM catalogItems");
    connection.execute("DELETE FROM catalogInventories");
}

void sortVaultsByName(std::vector<schema::VaultSyncStatus>& vaults) {
    const icu::Collator& collator = nameCollator();
    std::stable_sort(vaults.begin(), vaults.end(), [&](const schema::VaultSyncStatus& a, const schema::VaultSyncStatus& b) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult order = collator.compareUTF8(icu::StringPiece(a.vault.name.data(), static_cast<std::int32_t>(a.vault.name.size())),
                                                            icu::StringPiece(b.vault.name.data(), static_cast<std::int32_t>(b.vault.name.size())), status);
        // Equal names give false in both directions, which is how stable_sort knows to keep their
        // order. "vault 2" is less than "Vault 10" because 2 is below 10 and case is ignored.
        return U_SUCCESS(status) && order == UCOL_LESS;
    });
}

// The vault rows are read even without an inventory row. If the first replacement ever fails on a
// repeated id, as with a, a, the result holds vault a while `loaded` is false.
CatalogQuery::Value fetchCatalogQuery(Connection& connection) {
    CatalogQuery::Value value;
    database::Statement inventory = connection.prepare("SELECT confirmedEmpty FROM catalogInventories WHERE id = 1");
    if (inventory.step()) {
        value.loaded = true;
        value.confirmedEmpty = inventory.requiredInt64(0) != 0;
    }
    database::Statement rows = connection.prepare("SELECT status FROM catalogVaults");
    while (rows.step()) {
        value.vaults.push_back(schema::decodeJsonText<schema::VaultSyncStatus>(rows.textView(0)));
    }
    sortVaultsByName(value.vaults);
    return value;
}

std::vector<CatalogItem> fetchCatalogItems(Connection& connection) { return readItemRows(connection); }

database::Observation observeCatalogQuery(database::SerialDatabase& database,
                                             std::function<void(CatalogQuery::Value)> onValue,
                                             std::function<void(std::exception_ptr)> onFailure,
                                             database::SerialDatabase::Deliver deliver) {
    // The list decides which writes cause a refresh, so it must name each table that
    // fetchCatalogQuery reads.
    return database.observe({"catalogVaults", "catalogInventories"}, &fetchCatalogQuery, std::move(onValue),
                            std::move(onFailure), std::move(deliver));
}

database::Observation observeCatalogItems(database::SerialDatabase& database,
                                             std::function<void(std::vector<CatalogItem>)> onValue,
                                             std::function<void(std::exception_ptr)> onFailure,
                                             database::SerialDatabase::Deliver deliver) {
    return database.observe({"catalogItems"}, &fetchCatalogItems, std::move(onValue), std::move(onFailure),
                            std::move(deliver));
}

}  // namespace velthor::app::catalog
