#include "app/vault_settings/qt/vault_settings_store.hpp"

#include <utility>

namespace velthor::app {

VaultSettingsStore vaultSettingsStore(const StoreView<AppState, AppAction>& app) {
    return app.scope<VaultSettingsFeature::State, VaultSettingsFeature::Action>(
        [](const AppState& state) -> const VaultSettingsFeature::State& { return state.vaultSettings; },
        [](VaultSettingsFeature::Action action) { return AppAction(app_action::VaultSettings{std::move(action)}); });
}

}  // namespace velthor::app
