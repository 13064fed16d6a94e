#pragma once
// A real app store on the GUI thread's executor, with the store bridge, over
// a core that answers `snapshot` and records decisions; the actions the store
// handled are recorded. For the shell's Qt tests (a QApplication must exist);
// compiled once into the shell library, so the tests do not each instantiate it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "app/approver/testing/approver_fixtures.hpp"
#include "app/shell/app_store_bridge.hpp"
#include "app/shell/shell_preferences.hpp"
#include "app/store/qt/qt_executor.hpp"
#include "database/serial_database.hpp"
#include "schema/vault_sync.hpp"

namespace velthor::app::shell::testing {

// A device ready for approvals with one pending access request (id bytes `id`).
inline schema::RealmSnapshot snapshotWithPendingRequest(std::uint8_t id) {
    schema::RealmSnapshot snapshot;
    snapshot.enabled = true;
    snapshot.realm = "realm";
    snapshot.canApprove = true;
    snapshot.hasApproverToken = true;
    snapshot.requests = {approver::testing::accessRequest(id)};
    return snapshot;
}

struct ShellWorld {
    store::qt::QtExecutionContext gui{QCoreApplication::instance()};
    schema::RealmSnapshot snapshot{};
    std::vector<root::AppAction> actions{};
    std::vector<std::string> decisions{};
    std::vector<std::optional<std::int64_t>> reuseSeconds{};  // of each decision, in order
    // The enrollment side: the CLI is usable and lists these vaults; the
    // clipboard records what was written; the bundle's resources (nothing: no
    // MCP script).
    std::vector<enrollment::MacEnrollmentVault> vaults{};
    std::vector<std::string> clipboardWrites{};
    // The service-account tokens the core was given (accepted).
    std::vector<std::string> importedTokens{};
    std::optional<std::filesystem::path> resources{};
    // The vault replica that a load or sync of the vault settings reads; the
    // presentation catalog in memory, observed as the running app does.
    std::vector<schema::VaultSyncStatus> syncedVaults{};
    std::shared_ptr<database::SerialDatabase> catalog;
    database::Observation catalogWatch;
    database::Observation itemsWatch;  // the approver's item rows
    std::shared_ptr<void> alive = std::make_shared<int>(0);
    std::unique_ptr<root::AppStore> store;
    std::unique_ptr<AppStoreBridge> bridge;

    ShellWorld();
    ~ShellWorld();
    ShellWorld(const ShellWorld&) = delete;
    ShellWorld& operator=(const ShellWorld&) = delete;

    // The delegate's activation (it loads the snapshot), run until it is done.
    bool activate();
    // The running app's preferences window over the store (the views of
    // desktopPreferencesContent, no updater), bound and opened.
    std::unique_ptr<ShellPreferences> openPreferences();
};

}  // namespace velthor::app::shell::testing
