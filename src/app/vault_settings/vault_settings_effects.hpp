#pragma once
// The vault settings' four effects (the load, the sync, the token save and the
// token delete), each with its clients taken from the dependency values current
// when the reducer makes it. See vault_settings_feature.hpp for what each does.

#include "app/vault_settings/vault_settings_feature.hpp"

namespace velthor::app::vault_settings::vault_settings_effects {

store::Effect<VaultSettingsFeature::Action> loadCatalog();
store::Effect<VaultSettingsFeature::Action> sync();
store::Effect<VaultSettingsFeature::Action> saveToken(base::SecretBytes token);
store::Effect<VaultSettingsFeature::Action> deleteToken();

}  // namespace velthor::app::vault_settings::vault_settings_effects
