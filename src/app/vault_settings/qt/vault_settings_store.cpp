#include "app/vault_settings/qt/vault_settings_store.hpp"

#include <utility>

namespace velthor::app::vault_settings::qt {

VaultSettingsStore vaultSettingsStore(const store::StoreView<root::AppState, root::AppAction>& app) {
    return app.scope<vault_settings::VaultSettingsFeature::State, vault_settings::VaultSettingsFeature::Action>(
        [](const root::AppState& state) -> const vault_settings::VaultSettingsFeature::State& {
            return state.vaultSettings;
        },
        [](vault_settings::VaultSettingsFeature::Action action) {
            return root::AppAction(root::app_action::VaultSettings{std::move(action)});
        });
}

}  // namespace velthor::app::vault_settings::qt
