#pragma once
// The "Synced Vaults" section (vaultCatalogSectionModel over the store's
// state): the sync button, the error, and the vault list that follows the
// live catalog. Each time it is shown it sends loadCatalog and holds the
// effects of that send; when it is hidden it cancels them (the load then sends
// nothing). MacVaultSyncSection is the name under which the preferences'
// account pane places it.
//
// Object names: "vaultCatalog" with "vaultCatalog.sync", "vaultCatalog.error",
// "vaultCatalog.empty", "vaultCatalog.progress" and "vaultCatalog.rows", whose
// children are one "vaultCatalog.row" per vault (property "vaultID") holding
// "vaultCatalog.row.name", "vaultCatalog.row.items" and, when the vault has
// synced, "vaultCatalog.row.lastSynced".
//
// Made and used on the store's thread (the GUI thread); the store outlives
// the widget.

#include <QGroupBox>

#include <cstdint>
#include <functional>

#include "app/store/store.hpp"
#include "app/vault_settings/qt/vault_settings_store.hpp"
#include "app/vault_settings/vault_settings_views.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace velthor::app::vault_settings::qt {

class VaultCatalogSection : public QGroupBox {
public:
    explicit VaultCatalogSection(VaultSettingsStore store, QWidget* parent = nullptr);
    ~VaultCatalogSection() override;

    // The clock of the rows' relative dates (whole seconds since 1970); the
    // wall clock unless a test sets another. Redraws at once, and every second
    // while shown, so the dates stay current; they take the widget's locale.
    void setNow(std::function<std::int64_t()> now);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void render(const vault_settings::VaultSettingsFeature::State& state);
    void renderRows(const vault_settings::VaultCatalogSectionModel& model);

    VaultSettingsStore store_;
    std::function<std::int64_t()> now_;
    QPushButton* sync_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* empty_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QWidget* rows_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QTimer* tick_ = nullptr;
    std::vector<vault_settings::VaultCatalogRowModel> shownRows_;
    store::StoreTask load_;
    store::Subscription watch_;
};

class MacVaultSyncSection : public VaultCatalogSection {
public:
    explicit MacVaultSyncSection(VaultSettingsStore store, QWidget* parent = nullptr)
        : VaultCatalogSection(std::move(store), parent) {}
};

}  // namespace velthor::app::vault_settings::qt
