#pragma once
// What the token editor and the "Synced Vaults" section show for a vault
// settings state: plain values that the toolkit's views map onto widgets.
//
// Token editor ("1Password Token"): the secure field "Service account token"
// bound to `token`; the error in orange when set; "Save Token" (saveTokenTapped)
// disabled while saving or while the untrimmed token is empty; "Cancel"
// (tokenEditorPresented false) disabled while saving; not dismissible
// interactively while saving. The editor never closes itself.
//
// "Synced Vaults": the sync button (symbol "arrow.clockwise", "Syncing…" while
// syncing, else "Sync Now"; syncTapped) disabled while syncing, saving or
// deleting; the error in the secondary style; then the list: with a loaded
// catalog the empty text (only without vaults: "No vaults are available to
// sync." when confirmed empty, else "No vaults have synced yet.") and one row
// per vault in the query's order; without one a progress indicator while a load
// runs, else nothing. A row: the vault's name; "<count> items"; the last sync
// as a relative date when known.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/vault_settings/vault_settings_feature.hpp"
#include "schema/date.hpp"

namespace velthor::app::vault_settings {

struct TokenEditorModel {
    static constexpr std::string_view title = "1Password Token";
    static constexpr std::string_view fieldTitle = "Service account token";
    static constexpr std::string_view saveTitle = "Save Token";
    static constexpr std::string_view cancelTitle = "Cancel";

    std::optional<std::string> error;  // shown in orange
    bool saveEnabled = false;
    bool cancelEnabled = true;
    bool interactiveDismissAllowed = true;

    bool operator==(const TokenEditorModel&) const = default;
};

TokenEditorModel tokenEditorModel(const VaultSettingsFeature::State& state);

struct VaultCatalogRowModel {
    std::string id;  // the vault's id: the row's identity
    std::string name;
    std::string itemCount;                 // "<count> items"
    std::optional<std::string> lastSynced;  // relative, caption font

    bool operator==(const VaultCatalogRowModel&) const = default;
};

struct VaultCatalogSectionModel {
    enum class List { nothing, progress, vaults };

    static constexpr std::string_view header = "Synced Vaults";
    static constexpr std::string_view syncSymbol = "arrow.clockwise";

    std::string_view syncTitle;
    bool syncEnabled = false;
    std::optional<std::string> error;  // secondary style
    List list = List::nothing;
    std::optional<std::string_view> emptyText;  // only with List::vaults
    std::vector<VaultCatalogRowModel> rows;

    bool operator==(const VaultCatalogSectionModel&) const = default;
};

inline constexpr std::string_view syncNowTitle = "Sync Now";
inline constexpr std::string_view syncingTitle = "Syncing\u2026";
inline constexpr std::string_view noVaultsAvailableText = "No vaults are available to sync.";
inline constexpr std::string_view noVaultsSyncedText = "No vaults have synced yet.";

// `nowUnixSeconds` dates the rows' relative texts, in `locale` (an ICU or
// POSIX locale name).
VaultCatalogSectionModel vaultCatalogSectionModel(const VaultSettingsFeature::State& state,
                                                  std::int64_t nowUnixSeconds, std::string_view locale = "en");

// How long ago `date` was, in its largest whole unit, in the relative date
// style of `locale` (ICU's): in English "12 seconds ago", "1 minute ago",
// "3 hours ago", "2 days ago", "5 weeks ago", "1 year ago"; "in 4 minutes" for
// a date ahead of `nowUnixSeconds`; "now" within a second. The POSIX locale
// ("C") reads as English.
std::string relativeDateText(schema::Date date, std::int64_t nowUnixSeconds, std::string_view locale = "en");

}  // namespace velthor::app::vault_settings
