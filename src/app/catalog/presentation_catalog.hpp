#pragma once
// The presentation catalog: the UI process's own in-memory database of the
// vault sync states and item candidates that the core last reported. Only the
// settings' vault list and the approver's item choices read it; its content is
// lost with the process and rebuilt from the core.
//
// - One private ":memory:" database behind the serial queue of the SQL layer
//   (database::SerialDatabase): no file, no key.
// - One migration, "Presentation catalog", creating three STRICT tables whose
//   columns are all NOT NULL: catalogVaults (id TEXT key, status TEXT = the
//   VaultSyncStatus as JSON), catalogItems (id TEXT key, candidate TEXT = the
//   RealmItemCandidate as JSON), catalogInventories (id INTEGER key, always 1;
//   confirmedEmpty INTEGER 0 or 1).
// - Writes run without a transaction (each statement commits on its own, see
//   SerialDatabase): the first failing statement ends the operation with its
//   DatabaseError and the earlier ones stay in effect. Observers refresh once
//   after each write job.
// - Reads fail as a whole when a stored JSON text does not decode
//   (schema::JsonDecodingError); no partial list.

#include <memory>
#include <string_view>
#include <vector>

#include "app/catalog/catalog_rows.hpp"
#include "app/store/dependencies.hpp"
#include "database/serial_database.hpp"
#include "platform/async/cancellation.hpp"

namespace velthor::app::catalog {

namespace asio = boost::asio;

// The default database of the dependency values (key "defaultDatabase"):
// absent until openPresentationCatalog installs it; every catalog reader and
// writer of the UI process reaches the catalog here.
struct DefaultDatabaseKey {
    using Value = std::shared_ptr<database::SerialDatabase>;
    static constexpr std::string_view name = "defaultDatabase";
    static Value liveValue() { return nullptr; }
    static Value testValue() { return nullptr; }
};

inline constexpr std::string_view presentationCatalogMigrationID = "Presentation catalog";

// Opens the in-memory database, applies the migration and installs the
// database as the default database of `values`; any failure of the open or the
// migration is thrown and nothing is installed.
void openPresentationCatalog(store::DependencyValues& values);

// The same without installing it (tests and the app's preparation share it).
std::shared_ptr<database::SerialDatabase> openPresentationCatalogDatabase();

// Where catalog work runs (key "catalogQueue"): the features' effects await it,
// so it never holds the thread that draws. The live value runs each job on a
// thread of its own (the database's queue still lets one job run at a time) and
// resumes the awaiting task on its executor; the test value runs the job at
// once, so tests in virtual time stay deterministic, and resumes the awaiting
// task, like the live value, after what the job posted. The job's exception
// reaches the awaiting task; the job always runs to its end.
struct CatalogQueueKey {
    using Value = std::function<asio::awaitable<void>(std::function<void()>)>;
    static constexpr std::string_view name = "catalogQueue";
    static Value liveValue();
    static Value testValue();
};

// The catalog and its queue as an effect takes them from its dependency values.
struct CatalogWork {
    std::shared_ptr<database::SerialDatabase> database;
    CatalogQueueKey::Value queue;

    static CatalogWork from(const store::DependencyValues& values);
    // Runs `job` on the catalog through the queue; DatabaseError(misuse) when
    // the catalog did not open.
    asio::awaitable<void> run(std::function<void(database::SerialDatabase&)> job) const;
};

// The default database of the current values; DatabaseError(misuse) when none
// is installed (the catalog failed to open).
database::SerialDatabase& presentationCatalog();

// Replaces the stored vault snapshot: deletes every vault row, inserts one row
// per status in order (a plain insert: a vault id listed twice fails there),
// then upserts the inventory row (id 1) with `confirmedEmpty`.
void replaceCatalogVaults(const std::vector<schema::VaultSyncStatus>& vaults, bool confirmedEmpty,
                          database::Connection& connection);

// Replaces the stored item candidates: stops with TaskCancelled when
// `cancellation` is already cancelled, before touching the database; else
// deletes every item row and inserts one row per candidate in order under
// "<vault>/<item>" (a plain insert).
void replaceCatalogItems(const std::vector<schema::RealmItemCandidate>& candidates,
                         database::Connection& connection,
                         const platform::async::CancellationToken& cancellation = {});

// Empties the catalog: every row of catalogVaults, then of catalogItems, then
// of catalogInventories.
void emptyCatalog(database::Connection& connection);

// The settings' query: the inventory row (id 1), then every vault row, the
// statuses sorted by vault name (sortVaultsByName).
CatalogQuery::Value fetchCatalogQuery(database::Connection& connection);

// Every item row, in the engine's order (the query has no ordering clause).
std::vector<CatalogItem> fetchCatalogItems(database::Connection& connection);

// Sorts ascending by vault name in the Finder's order: case-insensitive, runs
// of digits compared by their numeric value, in the user's locale; stable, so
// names that compare equal keep their order.
void sortVaultsByName(std::vector<schema::VaultSyncStatus>& vaults);

// Observed reads: the settings' query over catalogVaults and
// catalogInventories, the approver's items over catalogItems.
[[nodiscard]] database::Observation observeCatalogQuery(
    database::SerialDatabase& database, std::function<void(CatalogQuery::Value)> onValue,
    std::function<void(std::exception_ptr)> onFailure,
    database::SerialDatabase::Deliver deliver = &database::SerialDatabase::deliverInline);
[[nodiscard]] database::Observation observeCatalogItems(
    database::SerialDatabase& database, std::function<void(std::vector<CatalogItem>)> onValue,
    std::function<void(std::exception_ptr)> onFailure,
    database::SerialDatabase::Deliver deliver = &database::SerialDatabase::deliverInline);

}  // namespace velthor::app::catalog
