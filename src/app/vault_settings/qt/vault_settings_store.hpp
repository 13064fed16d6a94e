#pragma once
// The store the vault settings views work on: the feature's state and actions,
// scoped from the app store (its `vaultSettings` child) or a store of its own.

#include "app/root/app_feature.hpp"
#include "app/store/store.hpp"
#include "app/vault_settings/vault_settings_feature.hpp"

namespace velthor::app {

using VaultSettingsStore = StoreView<VaultSettingsFeature::State, VaultSettingsFeature::Action>;

// The app store's `vaultSettings` child; its sends go through the root's case.
VaultSettingsStore vaultSettingsStore(const StoreView<AppState, AppAction>& app);

}  // namespace velthor::app
