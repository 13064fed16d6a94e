#pragma once
// The settings and enrollment children of the root feature, as far as the root
// reads their states and speaks their actions. Their own reducers are handed to
// the root feature when it is built (AppFeatureChildren); without one a child
// changes nothing. The notification settings child is the feature itself.

#include <optional>
#include <string>
#include <variant>

#include "VelthorApp/clients/notification_settings_action.hpp"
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

struct EnrollmentState {
    bool operator==(const EnrollmentState&) const = default;
};
namespace enrollment {
// The delegate's report that this device's enrollment is set up.
struct DelegateConfigured {
    bool operator==(const DelegateConfigured&) const = default;
};
struct Other {
    bool operator==(const Other&) const = default;
};
}  // namespace enrollment
using EnrollmentAction = std::variant<enrollment::DelegateConfigured, enrollment::Other>;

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
