#pragma once
// The settings and enrollment children of the root feature, as far as the root
// reads their states and speaks their actions. Their own reducers are handed to
// the root feature when it is built (AppFeatureChildren); without one a child
// changes nothing.

#include <optional>
#include <string>
#include <variant>

#include "VelthorApp/clients/notification_settings_action.hpp"
#include "VelthorApp/settings/login_item_feature.hpp"
#include "VelthorApp/settings/ssh_settings_feature.hpp"

namespace velthor::app {

using MacLoginItemState = MacLoginItemFeature::State;
using MacLoginItemAction = MacLoginItemFeature::Action;

struct MacNotificationSettingsState {
    bool operator==(const MacNotificationSettingsState&) const = default;
};

using MacSSHSettingsState = MacSSHSettingsFeature::State;
using MacSSHSettingsAction = MacSSHSettingsFeature::Action;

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

struct VaultSettingsState {
    bool isSaving = false;    // a token save is under way
    bool isDeleting = false;  // a token delete is under way
    bool operator==(const VaultSettingsState&) const = default;
};
namespace vault_settings {
struct DelegateTokenChanged {
    bool operator==(const DelegateTokenChanged&) const = default;
};
struct DelegateVaultChanged {
    bool operator==(const DelegateVaultChanged&) const = default;
};
struct DeleteTokenTapped {
    bool operator==(const DeleteTokenTapped&) const = default;
};
struct SaveTokenTapped {
    bool operator==(const SaveTokenTapped&) const = default;
};
struct LoadCatalog {
    bool operator==(const LoadCatalog&) const = default;
};
struct SyncTapped {
    bool operator==(const SyncTapped&) const = default;
};
}  // namespace vault_settings
using VaultSettingsAction =
    std::variant<vault_settings::DelegateTokenChanged, vault_settings::DelegateVaultChanged,
                 vault_settings::DeleteTokenTapped, vault_settings::SaveTokenTapped, vault_settings::LoadCatalog,
                 vault_settings::SyncTapped>;

}  // namespace velthor::app
