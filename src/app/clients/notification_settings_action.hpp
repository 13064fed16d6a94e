#pragma once
// The actions of the notification settings feature that the rest of the app
// sends to it (through the root action `notifications`): the realm it serves
// changed (none when the device is not ready), read the registration again,
// prompt for setup, the system's device token or registration failure, and
// read the push status.

#include <optional>
#include <string>
#include <variant>

#include "base/bytes.hpp"

namespace velthor::app::clients {

namespace notification_settings {
struct RealmChanged {
    std::optional<std::string> realm;
    bool operator==(const RealmChanged&) const = default;
};
struct Refresh {
    bool operator==(const Refresh&) const = default;
};
struct PromptForSetup {
    bool operator==(const PromptForSetup&) const = default;
};
struct SystemTokenReceived {
    base::Bytes token;
    bool operator==(const SystemTokenReceived&) const = default;
};
struct SystemRegistrationFailed {
    bool operator==(const SystemRegistrationFailed&) const = default;
};
struct ReadPushStatus {
    bool operator==(const ReadPushStatus&) const = default;
};
}  // namespace notification_settings

using MacNotificationSettingsAction =
    std::variant<notification_settings::RealmChanged, notification_settings::Refresh,
                 notification_settings::PromptForSetup, notification_settings::SystemTokenReceived,
                 notification_settings::SystemRegistrationFailed, notification_settings::ReadPushStatus>;

}  // namespace velthor::app::clients
