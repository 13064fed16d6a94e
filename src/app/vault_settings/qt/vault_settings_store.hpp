#pragma once
// The store the vault settings views work on: the feature's state and actions,
// scoped from the app store (its `vaultSettings` child) or a store of its own.

#include "app/root/app_feature.hpp"
#include "app/store/store.hpp"
#include "app/vault_settings/vault_settings_feature.hpp"

namespace velthor::app::vault_settings::qt {

using VaultSettingsStore =
    store::StoreView<vault_settings::VaultSettingsFeature::State, vault_settings::VaultSettingsFeature::Action>;

// The app store's `vaultSettings` child; its sends go through the root's case.
VaultSettingsStore vaultSettingsStore(const store::StoreView<root::AppState, root::AppAction>& app);

}  // namespace velthor::app::vault_settings::qt
