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

namespace velthor::app {

using MacLoginItemState = MacLoginItemFeature::State;
using MacLoginItemAction = MacLoginItemFeature::Action;

// The notification settings child: MacNotificationSettingsFeature, whose
// reducer the root runs by default.
using MacNotificationSettingsState = MacNotificationSettingsFeature::State;
using MacNotificationSettingsFeatureAction = MacNotificationSettingsFeature::Action;

using MacSSHSettingsState = MacSSHSettingsFeature::State;
using MacSSHSettingsAction = MacSSHSettingsFeature::Action;

// The vault settings child is the feature itself.
using VaultSettingsState = VaultSettingsFeature::State;
using VaultSettingsAction = VaultSettingsFeature::Action;
namespace vault_settings {
using DelegateAction = VaultSettingsFeature::Actions::DelegateAction;
using DeleteTokenTapped = VaultSettingsFeature::Actions::DeleteTokenTapped;
using SaveTokenTapped = VaultSettingsFeature::Actions::SaveTokenTapped;
using LoadCatalog = VaultSettingsFeature::Actions::LoadCatalog;
using SyncTapped = VaultSettingsFeature::Actions::SyncTapped;
}  // namespace vault_settings

}  // namespace velthor::app
