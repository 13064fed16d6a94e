#pragma once
// The settings children of the root feature, as far as the root reads their
// states and speaks their actions. Their own reducers are handed to the root
// feature when it is built (AppFeatureChildren); without one a child changes
// nothing. The enrollment child is the enrollment feature itself.

#include <optional>
#include <string>
#include <variant>

#include "VelthorApp/clients/notification_settings_action.hpp"
#include "VelthorApp/enrollment/enrollment_feature.hpp"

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

struct MacNotificationSettingsState {
    bool operator==(const MacNotificationSettingsState&) const = default;
};

struct MacSSHSettingsState {
    bool operator==(const MacSSHSettingsState&) const = default;
};
namespace ssh_settings {
struct Refresh {
    bool operator==(const Refresh&) const = default;
};
}  // namespace ssh_settings
using MacSSHSettingsAction = std::variant<ssh_settings::Refresh>;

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
