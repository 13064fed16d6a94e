// The vault settings feature as the root's child: its actions reach it through
// the root's case, and a token change it starts invalidates the approver's
// item catalog.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/root/app_feature.hpp"

namespace velthor::app::root {
namespace {
namespace app_vault_settings_test {

namespace act = app_action;

bool sendsCatalogInvalidated(const store::Effect<AppAction>& effect) {
    return std::any_of(effect.items().begin(), effect.items().end(), [](const store::Effect<AppAction>::Item& item) {
        if (item.kind != store::Effect<AppAction>::Item::Kind::send) return false;
        const auto* approver = std::get_if<act::Approver>(&*item.action);
        return approver && std::holds_alternative<approver::approver_action::CatalogInvalidated>(approver->action);
    });
}

TEST(AppVaultSettingsTest, TheRootRunsTheVaultSettingsFeatureOnItsChildState) {
    const auto reducer = appFeature();
    AppState state;
    (void)reducer(state, act::VaultSettings{vault_settings::bindTokenEditorPresented(true)});
    EXPECT_TRUE(state.vaultSettings.tokenEditorPresented);
    (void)reducer(state, act::VaultSettings{vault_settings::bindToken("ops_typed")});
    EXPECT_EQ(state.vaultSettings.token.view(), "ops_typed");

    // A blank token starts nothing: the approver is not told.
    AppState blank;
    blank.vaultSettings.token = vault_settings::TokenText("  ");
    EXPECT_FALSE(sendsCatalogInvalidated(reducer(blank, act::VaultSettings{vault_settings_action::SaveTokenTapped{}})));
    EXPECT_FALSE(blank.vaultSettings.isSaving);

    const auto save = reducer(state, act::VaultSettings{vault_settings_action::SaveTokenTapped{}});
    EXPECT_TRUE(state.vaultSettings.isSaving);
    EXPECT_TRUE(state.vaultSettings.token.empty());
    EXPECT_TRUE(sendsCatalogInvalidated(save));

    AppState deleting;
    const auto remove = reducer(deleting, act::VaultSettings{vault_settings_action::DeleteTokenTapped{}});
    EXPECT_TRUE(deleting.vaultSettings.isDeleting);
    EXPECT_TRUE(sendsCatalogInvalidated(remove));
}

}  // namespace app_vault_settings_test
}  // namespace
}  // namespace velthor::app::root
