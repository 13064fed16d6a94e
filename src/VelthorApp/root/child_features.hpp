#pragma once
// The settings children of the root feature, as far as the root reads their
// states and speaks their actions. Their own reducers are handed to the root
// feature when it is built (AppFeatureChildren); without one a child changes
// nothing. The notification settings, vault settings and enrollment children
// are the features themselves.

#include <optional>
#include <string>
#include <variant>

#include "VelthorApp/clients/notification_settings_action.hpp"
#include "VelthorApp/enrollment/enrollment_feature.hpp"
#include "VelthorApp/notifications/notification_settings_feature.hpp"
#include "VelthorApp/vault_settings/vault_settings_feature.hpp"

namespace velthor::app {

struct MacLoginItemState {
    bool operator==(const MacLoginItemState&) const = default;
};
namespace login_items {
struct Start {
    bool operator==(const Start&) const = default;
};
struct Refresh {
    bool operator==(const Refresh&) const = default;
};
}  // namespace login_items
using MacLoginItemAction = std::variant<login_items::Start, login_items::Refresh>;

// The notification settings child: MacNotificationSettingsFeature, whose
// reducer the root runs by default.
using MacNotificationSettingsState = MacNotificationSettingsFeature::State;
using MacNotificationSettingsFeatureAction = MacNotificationSettingsFeature::Action;

struct MacSSHSettingsState {
    bool operator==(const MacSSHSettingsState&) const = default;
};
namespace ssh_settings {
struct Refresh {
    bool operator==(const Refresh&) const = default;
};
}  // namespace ssh_settings
using MacSSHSettingsAction = std::variant<ssh_settings::Refresh>;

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
