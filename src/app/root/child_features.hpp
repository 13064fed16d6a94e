#pragma once
// The settings children of the root feature, as far as the root reads their
// states and speaks their actions. Their own reducers are handed to the root
// feature when it is built (AppFeatureChildren); without one a child changes
// nothing. The launch-at-login, notification settings, SSH settings, vault
// settings and enrollment children are the features themselves.

#include <optional>
#include <string>
#include <variant>

#include "app/clients/notification_settings_action.hpp"
#include "app/onboarding/enrollment_feature.hpp"
#include "app/notifications/notification_settings_feature.hpp"
#include "app/settings/login_item_feature.hpp"
#include "app/settings/ssh_settings_feature.hpp"
#include "app/vault_settings/vault_settings_feature.hpp"

namespace velthor::app::root {

using MacLoginItemState = settings::MacLoginItemFeature::State;
using MacLoginItemAction = settings::MacLoginItemFeature::Action;

// The notification settings child: MacNotificationSettingsFeature, whose
// reducer the root runs by default.
using MacNotificationSettingsState = notifications::MacNotificationSettingsFeature::State;
using MacNotificationSettingsFeatureAction = notifications::MacNotificationSettingsFeature::Action;

using MacSSHSettingsState = settings::MacSSHSettingsFeature::State;
using MacSSHSettingsAction = settings::MacSSHSettingsFeature::Action;

// The vault settings child is the feature itself.
using VaultSettingsState = vault_settings::VaultSettingsFeature::State;
using VaultSettingsAction = vault_settings::VaultSettingsFeature::Action;
namespace vault_settings_action {
using DelegateAction = vault_settings::VaultSettingsFeature::Actions::DelegateAction;
using DeleteTokenTapped = vault_settings::VaultSettingsFeature::Actions::DeleteTokenTapped;
using SaveTokenTapped = vault_settings::VaultSettingsFeature::Actions::SaveTokenTapped;
using LoadCatalog = vault_settings::VaultSettingsFeature::Actions::LoadCatalog;
using SyncTapped = vault_settings::VaultSettingsFeature::Actions::SyncTapped;
}  // namespace vault_settings_action

}  // namespace velthor::app::root
