#include "app/vault_settings/vault_settings_views.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace velthor::app::vault_settings {

TokenEditorModel tokenEditorModel(const VaultSettingsFeature::State& state) {
    TokenEditorModel model;
    model.error = state.error;
    model.saveEnabled = !state.isSaving && !state.token.empty();
    model.cancelEnabled = !state.isSaving;
    model.interactiveDismissAllowed = !state.isSaving;
    return model;
}

VaultCatalogSectionModel vaultCatalogSectionModel(const VaultSettingsFeature::State& state,
                                                  std::int64_t nowUnixSeconds) {
    VaultCatalogSectionModel model;
    model.syncTitle = state.isSyncing ? syncingTitle : syncNowTitle;
    model.syncEnabled = !state.isSyncing && !state.isSaving && !state.isDeleting;
    model.error = state.error;
    if (state.catalog.loaded) {
        model.list = VaultCatalogSectionModel::List::vaults;
        if (state.catalog.vaults.empty()) {
            model.emptyText = state.catalog.confirmedEmpty ? noVaultsAvailableText : noVaultsSyncedText;
        }
        for (const auto& status : state.catalog.vaults) {
            VaultCatalogRowModel row;
            row.id = status.id();
            row.name = status.vault.name;
            row.itemCount = std::to_string(status.itemCount) + " items";
            if (status.lastSyncedAt) {
                row.lastSynced = relativeDateText(*status.lastSyncedAt, nowUnixSeconds);
            }
            model.rows.push_back(std::move(row));
        }
    } else if (state.isLoading) {
        model.list = VaultCatalogSectionModel::List::progress;
    }
    return model;
}

std::string relativeDateText(schema::Date date, std::int64_t nowUnixSeconds) {
    struct Unit {
        std::int64_t seconds;
        std::string_view name;
    };
    static constexpr std::array<Unit, 6> units{{
        {365 * 86400, "year"},
        {7 * 86400, "week"},
        {86400, "day"},
        {3600, "hour"},
        {60, "minute"},
        {1, "second"},
    }};
    const double difference = static_cast<double>(nowUnixSeconds) - date.unixSeconds();
    if (!std::isfinite(difference)) {
        return "now";
    }
    // Beyond 10^15 s (30 million years) the count would not fit the integer.
    const double magnitude = std::min(std::floor(std::fabs(difference)), 1e15);
    if (magnitude < 1) {
        return "now";
    }
    for (const auto& unit : units) {
        if (magnitude < static_cast<double>(unit.seconds)) {
            continue;
        }
        const auto count = static_cast<std::int64_t>(magnitude / static_cast<double>(unit.seconds));
        std::string text = std::to_string(count) + " " + std::string(unit.name) + (count == 1 ? "" : "s");
        return difference > 0 ? text + " ago" : "in " + text;
    }
    return "now";
}

}  // namespace velthor::app::vault_settings
