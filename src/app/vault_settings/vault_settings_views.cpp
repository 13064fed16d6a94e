/*
 * Turns the feature's state into plain models for the token editor and the vault catalog section,
 * and a date into a relative phrase through ICU. The section model asks for such a phrase for each
 * vault with a sync time. The state is only read, and the current time and the locale come in as
 * arguments, so the texts do not depend on a clock read here.
 */
#include "app/vault_settings/vault_settings_views.hpp"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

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
                                                  std::int64_t nowUnixSeconds, std::string_view locale) {
    VaultCatalogSectionModel model;
    model.syncTitle = state.isSyncing ? syncingTitle : syncNowTitle;
    model.syncEnabled = !state.isSyncing && !state.isSaving && !state.isDeleting;
    model.error = state.error;
    // A loaded catalog takes precedence over isLoading, so rows stay visible during a reload.
    // Progress shows only when nothing is loaded yet; with neither, the list keeps its default.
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
                row.lastSynced = relativeDateText(*status.lastSyncedAt, nowUnixSeconds, locale);
            }
            model.rows.push_back(std::move(row));
        }
    } else if (state.isLoading) {
        model.list = VaultCatalogSectionModel::List::progress;
    }
    return model;
}

std::string relativeDateText(schema::Date date, std::int64_t nowUnixSeconds, std::string_view locale) {
    struct Unit {
        std::int64_t seconds;
        UDateRelativeUnit unit;
    };
    // Ordered from largest to smallest because the search takes the first unit that fits. There
    // are no months: 45 days become 6 weeks, and 364 days become 52.
    static constexpr std::array<Unit, 6> units{{
        {365 * 86400, UDAT_RELATIVE_YEARS},
        {7 * 86400, UDAT_RELATIVE_WEEKS},
        {86400, UDAT_RELATIVE_DAYS},
        {3600, UDAT_RELATIVE_HOURS},
        {60, UDAT_RELATIVE_MINUTES},
        {1, UDAT_RELATIVE_SECONDS},
    }};
    // The POSIX locale has no texts of its own: English stands in.
    const std::string name = locale.empty() || locale == "C" || locale == "POSIX" ? "en" : std::string(locale);
    UErrorCode status = U_ZERO_ERROR;
    const icu::RelativeDateTimeFormatter formatter(icu::Locale(name.c_str()), status);
    if (U_FAILURE(status)) {
        return "";
    }
    icu::UnicodeString text;
    // Positive means the date lies in the past. A difference that is not finite counts as zero and
    // reads as now.
    const double difference = static_cast<double>(nowUnixSeconds) - date.unixSeconds();
    // Beyond 10^15 s (30 million years) the count would not fit the integer.
    const double magnitude = std::isfinite(difference) ? std::min(std::floor(std::fabs(difference)), 1e15) : 0;
    const auto unit = std::find_if(units.begin(), units.end(),
                                   [magnitude](const Unit& each) { return magnitude >= static_cast<double>(each.seconds); });
    if (unit == units.end()) {
        formatter.format(UDAT_DIRECTION_PLAIN, UDAT_ABSOLUTE_NOW, text, status);
    } else {
        // Rounds down to whole units: 90000 s is one day, not 1.04. A date 7200 s ahead gives a
        // count of 2 hours in the direction of next.
        const double count = std::floor(magnitude / static_cast<double>(unit->seconds));
        formatter.format(count, difference > 0 ? UDAT_DIRECTION_LAST : UDAT_DIRECTION_NEXT, unit->unit, text, status);
    }
    std::string out;
    // A formatting failure gives an empty text, as a formatter that could not be created does
    // above.
    if (U_SUCCESS(status)) {
        text.toUTF8String(out);
    }
    return out;
}

}  // namespace velthor::app::vault_settings
