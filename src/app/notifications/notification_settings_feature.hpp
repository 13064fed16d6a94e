#pragma once
// The notification settings feature: brings approval pushes to this device and
// keeps them working. It reads (and asks for) the notification permission, has
// the push service register the app, hands the token it yields to the core with
// retries, reads the core's push registration status, and condenses all of it
// into one setupStatus for the notifications section.
//
// Effects reach the outside only through MacNotificationRegistrationClient and
// wait only on the continuous clock. At most one effect runs under each of the
// identifiers permission, status and token; a realm change cancels all three.
//
// Token retry schedule: every submission counts one attempt before it is made;
// after the first failed submission of a new token the feature waits 2 s, after
// the second 4 s, after the third it stops (setupStatus brokerFailed for good).
// retryRegistration starts the count again and submits at once; refresh submits
// once more without resetting it; a new token restarts it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/clients/notification_settings_action.hpp"
#include "app/notifications/notification_registration_client.hpp"
#include "app/store/store.hpp"
#include "protocol/realm_push_status.hpp"
#include "base/bytes.hpp"

namespace velthor::app::notifications {

enum class MacNotificationSetupStatus {
    checking,
    denied,
    notDetermined,
    permissionFailed,
    waitingForSystem,
    registering,
    systemFailed,
    brokerFailed,
    enabled,
};

namespace notification_settings {
// The feature's own actions besides the six the rest of the app sends
// (notification_settings_action.hpp).
struct PermissionResponse {
    std::optional<PushAuthorizationStatus> status;  // none: the permission request failed
    bool operator==(const PermissionResponse&) const = default;
};
struct TokenSubmitted {
    base::Bytes token;
    bool succeeded = false;
    bool operator==(const TokenSubmitted&) const = default;
};
struct PushStatusChanged {
    protocol::RealmPushStatus status = protocol::RealmPushStatus::waiting;
    bool operator==(const PushStatusChanged&) const = default;
};
struct Enable {
    bool operator==(const Enable&) const = default;
};
struct RetryRegistration {
    bool operator==(const RetryRegistration&) const = default;
};
struct SubmitPendingToken {
    bool operator==(const SubmitPendingToken&) const = default;
};
}  // namespace notification_settings

struct MacNotificationSettingsFeature {
    enum class PermissionPurpose { refresh, enable, retryRegistration };

    struct State {
        std::optional<std::string> realm;
        std::optional<PushAuthorizationStatus> authorization;
        std::optional<PermissionPurpose> permissionCheck;
        bool permissionRequestFailed = false;
        bool systemFailed = false;
        protocol::RealmPushStatus brokerStatus = protocol::RealmPushStatus::waiting;
        std::optional<base::Bytes> pendingToken;
        std::int64_t tokenAttempts = 0;
        bool tokenSubmissionFailed = false;

        bool operator==(const State&) const = default;
    };

    using Action =
        std::variant<clients::notification_settings::RealmChanged, notification_settings::PermissionResponse,
                     clients::notification_settings::SystemTokenReceived, notification_settings::TokenSubmitted,
                     notification_settings::PushStatusChanged, clients::notification_settings::Refresh,
                     clients::notification_settings::PromptForSetup, notification_settings::Enable,
                     notification_settings::RetryRegistration, clients::notification_settings::SystemRegistrationFailed,
                     notification_settings::SubmitPendingToken, clients::notification_settings::ReadPushStatus>;

    // The identifiers of the feature's cancellable effects.
    enum class CancelID { permission, status, token };

    static store::Reducer<State, Action> reducer();

    // The feature action of one the rest of the app sends.
    static Action action(clients::MacNotificationSettingsAction outer);
};

// Decided by the first rule that applies: denied; no answer yet or a failed
// request (permissionFailed / checking); notDetermined; (authorized from here)
// systemFailed; a pending token (brokerFailed after a failed submission, else
// registering); else by the broker status (waiting, unregisterPending, disabled:
// waitingForSystem; syncing: registering; registered: enabled; failed: brokerFailed).
MacNotificationSetupStatus setupStatus(const MacNotificationSettingsFeature::State& state) noexcept;

}  // namespace velthor::app::notifications
