// What the token editor and the "Synced Vaults" section show for each state:
// enabled and disabled controls, texts, the list's three forms and the rows'
// relative dates.
#include "app/vault_settings/vault_settings_views.hpp"

#include <gtest/gtest.h>

namespace velthor::app::vault_settings {
namespace {
namespace vault_settings_views_test {

using State = VaultSettingsFeature::State;
using List = VaultCatalogSectionModel::List;
using schema::VaultSyncStatus;

// A fixed clock: synced dates and expected texts are offsets from it, so results don't depend on
// when the tests run.
constexpr std::int64_t kNow = 1'800'000'000;

// Leaving out syncedAt keeps lastSyncedAt empty, which is how a test gets a row without a date.
VaultSyncStatus vault(const std::string& id, const std::string& name, std::int64_t items,
                      std::optional<double> syncedAt = std::nullopt) {
    VaultSyncStatus status{schema::VaultSummary{id, name, std::nullopt}, items, std::nullopt};
    if (syncedAt) status.lastSyncedAt = schema::Date::fromUnixSeconds(*syncedAt);
    return status;
}

TEST(TokenEditorModelTest, SaveAndCancelFollowTheTokenAndTheSave) {
    // The row of three spaces pins that the model tests the token untrimmed: Save is enabled
    // although the text holds nothing but blanks. The saving rows show that a running save
    // disables both buttons whatever the field holds.
    const struct {
        const char* name;
        const char* token;
        bool saving;
        bool saveEnabled;
        bool cancelEnabled;
    } rows[] = {
        {"empty field", "", false, false, true},
        {"spaces only (the feature ignores the tap)", "   ", false, true, true},
        {"a token", "ops_x", false, true, true},
        {"saving", "", true, false, false},
        {"saving with text", "ops_x", true, false, false},
    };
    for (const auto& row : rows) {
        // A fresh state for each row keeps a flag set by one case from leaking into the next.
        State state;
        state.token = TokenText(row.token);
        state.isSaving = row.saving;
        const TokenEditorModel model = tokenEditorModel(state);
        EXPECT_EQ(model.saveEnabled, row.saveEnabled) << row.name;
        EXPECT_EQ(model.cancelEnabled, row.cancelEnabled) << row.name;
        // Dismissal has no column of its own because it must be the exact opposite of saving.
        EXPECT_EQ(model.interactiveDismissAllowed, !row.saving) << row.name;
        EXPECT_FALSE(model.error) << row.name;
    }
    State failed;
    failed.error = "Could not save the token on this device.";
    EXPECT_EQ(tokenEditorModel(failed).error, "Could not save the token on this device.");
}

TEST(VaultCatalogSectionModelTest, TheSyncButtonReadsAndLocksAsOperationsRun) {
    // Each row sets at most one flag, so a failure points at one operation. Loading leaves the
    // button enabled, saving and deleting lock it under its usual title, and syncing alone changes
    // the title as well.
    const struct {
        const char* name;
        bool syncing, saving, deleting, loading;
        std::string_view title;
        bool enabled;
    } rows[] = {
        {"idle", false, false, false, false, "Sync Now", true},
        {"loading", false, false, false, true, "Sync Now", true},
        {"syncing", true, false, false, false, "Syncing\u2026", false},
        {"saving", false, true, false, false, "Sync Now", false},
        {"deleting", false, false, true, false, "Sync Now", false},
    };
    for (const auto& row : rows) {
        State state;
        state.isSyncing = row.syncing;
        state.isSaving = row.saving;
        state.isDeleting = row.deleting;
        state.isLoading = row.loading;
        const auto model = vaultCatalogSectionModel(state, kNow);
        EXPECT_EQ(model.syncTitle, row.title) << row.name;
        EXPECT_EQ(model.syncEnabled, row.enabled) << row.name;
    }
}

TEST(VaultCatalogSectionModelTest, TheListShowsVaultsAnEmptyTextAProgressIndicatorOrNothing) {
    // A loaded catalog takes precedence over a running load: the fourth row sets both and still
    // expects the vault list, not the progress indicator. The last row sets confirmedEmpty
    // together with a vault and expects no empty text, so actual vaults outweigh that flag.
    const struct {
        const char* name;
        bool loaded, confirmedEmpty, loading, withVaults;
        List list;
        std::optional<std::string_view> emptyText;
    } rows[] = {
        {"not loaded, idle", false, false, false, false, List::nothing, std::nullopt},
        {"not loaded, loading", false, false, true, false, List::progress, std::nullopt},
        {"loaded empty, confirmed", true, true, false, false, List::vaults, "No vaults are available to sync."},
        {"loaded empty, not confirmed", true, false, true, false, List::vaults, "No vaults have synced yet."},
        {"loaded with vaults", true, true, false, true, List::vaults, std::nullopt},
    };
    for (const auto& row : rows) {
        State state;
        state.catalog.loaded = row.loaded;
        state.catalog.confirmedEmpty = row.confirmedEmpty;
        state.isLoading = row.loading;
        if (row.withVaults) state.catalog.vaults = {vault("a", "Alpha", 2)};
        const auto model = vaultCatalogSectionModel(state, kNow);
        EXPECT_EQ(model.list, row.list) << row.name;
        EXPECT_EQ(model.emptyText, row.emptyText) << row.name;
        EXPECT_EQ(model.rows.size(), row.withVaults ? 1u : 0u) << row.name;
    }
}

TEST(VaultCatalogSectionModelTest, RowsKeepTheQueryOrderAndShowCountsAndDates) {
    State state;
    state.catalog.loaded = true;
    // Zeta stands before Alpha so that sorting by name or id would fail the test. Its sync lies
    // 300 seconds back, and 300 / 60 gives the "5 minutes ago" expected below.
    state.catalog.vaults = {vault("z", "Zeta", 1, kNow - 300), vault("a", "Alpha", 12)};
    state.error = "Vault sync was interrupted. Try again.";
    const auto model = vaultCatalogSectionModel(state, kNow);
    EXPECT_EQ(model.error, "Vault sync was interrupted. Try again.");
    // This has to be an ASSERT: the lines below index rows[0] and rows[1], which is undefined if
    // the vector is shorter.
    ASSERT_EQ(model.rows.size(), 2u);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces. Equality covers all four fields, and "1 items" pins that the count has no singular
    // form.
    EXPECT_EQ(model.rows[0], (VaultCatalogRowModel{"z", "Zeta", "1 items", "5 minutes ago"}));
    EXPECT_EQ(model.rows[1], (VaultCatalogRowModel{"a", "Alpha", "12 items", std::nullopt}));
}

TEST(RelativeDateTextTest, TheLargestWholeUnitAgoOrAhead) {
    // Positive offsets lie in the past, negative ones ahead. Units are cut, not rounded: 3599 / 60
    // is 59.98 and must read as 59 minutes, neither 60 minutes nor an hour. The -1e300 row demands
    // a finite text for a date far outside the integer range; 31,709,791 years of 365 days come to
    // just under 1e15 seconds.
    const struct {
        double offset;  // seconds before now
        const char* text;
    } rows[] = {
        {0, "now"},
        {0.4, "now"},
        {1, "1 second ago"},
        {59, "59 seconds ago"},
        {60, "1 minute ago"},
        {3599, "59 minutes ago"},
        {7200, "2 hours ago"},
        {86400 * 6 + 5, "6 days ago"},
        {86400 * 14, "2 weeks ago"},
        {86400 * 365 * 3, "3 years ago"},
        {-240, "in 4 minutes"},
        {-1e300, "in 31,709,791 years"},
    };
    for (const auto& row : rows) {
        // The subtraction runs in double so that the fractional 0.4 and the huge 1e300 both reach
        // the function; neither would survive in a 64-bit integer.
        EXPECT_EQ(relativeDateText(schema::Date::fromUnixSeconds(static_cast<double>(kNow) - row.offset), kNow),
                  row.text)
            << row.offset;
    }
}

TEST(RelativeDateTextTest, TakesTheLocalesRelativeStyle) {
    // 125 seconds are 2 minutes and 5 seconds, so each locale must drop the remainder and say 2
    // minutes.
    const auto minutesAgo = schema::Date::fromUnixSeconds(static_cast<double>(kNow) - 125);
    EXPECT_EQ(relativeDateText(minutesAgo, kNow, "de_DE"), "vor 2 Minuten");
    EXPECT_EQ(relativeDateText(minutesAgo, kNow, "fr_FR"), "il y a 2 minutes");
    EXPECT_EQ(relativeDateText(minutesAgo, kNow, "C"), "2 minutes ago");
}

}  // namespace vault_settings_views_test
}  // namespace
}  // namespace velthor::app::vault_settings
