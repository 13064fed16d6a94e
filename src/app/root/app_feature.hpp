#pragma once
// The root feature of the app: the realm snapshot of this device kept loaded,
// merged with what the app learns on its own (requests opened from pushes,
// decisions finished here), handed to the approval feature; decisions taken on
// notifications; the focus on a request the user asked to see; the expiry tick.
//
// Readiness: isReady = loaded && enabled && (!canApprove || tokenPresent);
// isReadyForApprovals = isReady && canApprove.
//
// Snapshot loads: one at a time, named by refreshID. A load asked while one runs
// joins it (refreshRequested, unforced) or sets refreshAgain (forced: coreChanged,
// activated, finalized, vaultChanged, the approver's refresh); the answer of the
// running load then starts exactly one more. An answer under another id is
// ignored, failure included. Requests received during a load are kept in
// `admissions` and merged into its answer; finalizations keep a finished request
// from coming back from an older snapshot until they expire or the realm
// changes. The history handed on holds at most 100 entries.
//
// systemDecisionRequested answers its completion exactly once: unavailable
// unless the request is pending as given, not busy, not decisionPending and not
// expired (now < expiresAt) on a device ready for approvals; failed
// (unsupportedWrite) for an approval with write access; else the outcome of the
// core's decide, after the approver was sent realmDecisionFinished (the
// completion is called even when that effect was cancelled).
//
// Times: `now` is the DateGenerator in whole seconds; the ticker sleeps 1 s on
// the continuous clock. The reducer and its state are plain C++ (no Qt).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/approver/approver_action.hpp"
#include "app/approver/approver_state.hpp"
#include "app/clients/app_token_client.hpp"
#include "app/clients/realm_app_client.hpp"
#include "app/root/child_features.hpp"
#include "app/store/reducer.hpp"
#include "protocol/service_account_token_client.hpp"
#include "schema/presentation.hpp"
#include "schema/stored_request.hpp"
#include "schema/uuid.hpp"

namespace velthor::app::root {

struct AppFinalization {
    base::Bytes digest;
    std::int64_t expiresAt = 0;  // seconds since 1970
    std::optional<schema::RealmRequestFinality> finality;
    std::string realm;
    bool operator==(const AppFinalization&) const = default;
};

struct SnapshotFailure {
    std::string message;
    bool operator==(const SnapshotFailure&) const = default;
};

// The one message of a failed snapshot load.
inline constexpr std::string_view snapshotFailureMessage =
    "Could not load this device\u2019s Velthor setup. Retry to continue.";

enum class AppCancelID { expiry, snapshot };

struct AppState {
    MacLoginItemState loginItems;
    MacNotificationSettingsState notifications;
    MacSSHSettingsState sshSettings;
    onboarding::EnrollmentState enrollment;
    approver::ApproverState approver;
    VaultSettingsState vaultSettings;
    bool canApprove = false;
    bool canRequest = false;
    bool enabled = false;
    std::optional<std::string> error;
    bool loaded = false;
    bool tokenPresent = false;
    std::int64_t vaultSyncRevision = 0;
    bool showingMCPSetup = false;
    bool activateAfterRefresh = false;
    bool promptAfterRefresh = false;
    std::optional<std::string> realm;
    std::optional<schema::Uuid> refreshID;
    bool refreshAgain = false;
    std::map<base::Bytes, schema::RealmPresentationRequest, base::BytesLess> admissions;
    std::map<base::Bytes, AppFinalization, base::BytesLess> finalizations;
    std::optional<base::Bytes> focus;
    bool copyFocus = false;

    bool isReady() const noexcept { return loaded && enabled && (!canApprove || tokenPresent); }
    bool isReadyForApprovals() const noexcept { return isReady() && canApprove; }
    std::vector<schema::RealmPresentationRequest> requests() const;
    const std::vector<schema::RealmRequestHistoryEntry>& history() const noexcept { return approver.history; }
    std::vector<base::Bytes> busy() const;

    // A finalization under the request's id with its digest, or a history entry
    // with its id and digest.
    bool isFinished(const schema::RealmPresentationRequest& request) const;
    // Hands the lists to the approver's snapshot operation (with loaded and
    // isReadyForApprovals), then resolves a pending focus: found among the grants
    // (or only in the history) it is selected and focus becomes none; otherwise
    // it stays for the next call.
    void applyToApprover(const std::vector<schema::RealmPresentationRequest>& requests,
                         std::vector<schema::RealmRequestHistoryEntry> history, std::int64_t nowSeconds);

    bool operator==(const AppState&) const = default;
};

// The completion of a decision taken outside the approval views: callable once
// from any thread. Two are equal when they are the same callback.
class DecisionCompletion {
public:
    explicit DecisionCompletion(std::function<void(clients::DecisionOutcome)> callback)
        : callback_(std::make_shared<std::function<void(clients::DecisionOutcome)>>(std::move(callback))) {}
    void operator()(clients::DecisionOutcome outcome) const { (*callback_)(outcome); }
    bool operator==(const DecisionCompletion& other) const noexcept { return callback_ == other.callback_; }

private:
    std::shared_ptr<std::function<void(clients::DecisionOutcome)>> callback_;
};

namespace app_action {
struct LoginItems {
    MacLoginItemAction action;
    bool operator==(const LoginItems&) const = default;
};
// Every action of the notification settings feature (those the rest of the app
// sends convert with MacNotificationSettingsFeature::action).
struct Notifications {
    MacNotificationSettingsFeatureAction action;
    bool operator==(const Notifications&) const = default;
};
struct SSHSettings {
    MacSSHSettingsAction action;
    bool operator==(const SSHSettings&) const = default;
};
struct ExpiryTick {
    bool operator==(const ExpiryTick&) const = default;
};
struct VaultSettings {
    VaultSettingsAction action;
    bool operator==(const VaultSettings&) const = default;
};
struct Enrollment {
    onboarding::EnrollmentAction action;
    bool operator==(const Enrollment&) const = default;
};
struct SystemDecisionRequested {
    schema::RealmPresentationRequest request;
    bool approve = false;
    std::optional<std::int64_t> reuseSeconds;
    std::vector<schema::RealmItemSelection> selections;
    DecisionCompletion completion;
    bool operator==(const SystemDecisionRequested&) const = default;
};
struct Activated {
    bool operator==(const Activated&) const = default;
};
struct Approver {
    approver::ApproverAction action;
    bool operator==(const Approver&) const = default;
};
struct FocusCleared {
    bool operator==(const FocusCleared&) const = default;
};
struct FocusRequested {
    base::Bytes id;
    bool copy = false;
    bool operator==(const FocusRequested&) const = default;
};
struct CoreChanged {
    bool operator==(const CoreChanged&) const = default;
};
struct RefreshRequested {
    bool operator==(const RefreshRequested&) const = default;
};
struct SnapshotResponse {
    schema::Uuid id;
    std::variant<schema::RealmSnapshot, SnapshotFailure> result;
    bool operator==(const SnapshotResponse& other) const;
};
struct RequestReceived {
    schema::RealmPresentationRequest request;
    bool operator==(const RequestReceived&) const = default;
};
struct Finalized {
    std::string realm;
    base::Bytes id;
    base::Bytes digest;
    std::int64_t expiresAt = 0;
    std::optional<schema::RealmRequestFinality> finality;
    bool operator==(const Finalized&) const = default;
};
struct VaultChanged {
    bool operator==(const VaultChanged&) const = default;
};
struct Task {
    bool operator==(const Task&) const = default;
};
}  // namespace app_action

using AppAction =
    std::variant<app_action::LoginItems, app_action::Notifications, app_action::SSHSettings, app_action::ExpiryTick,
                 app_action::VaultSettings, app_action::Enrollment, app_action::SystemDecisionRequested,
                 app_action::Activated, app_action::Approver, store::BindingAction<AppState>, app_action::FocusCleared,
                 app_action::FocusRequested, app_action::CoreChanged, app_action::RefreshRequested,
                 app_action::SnapshotResponse, app_action::RequestReceived, app_action::Finalized,
                 app_action::VaultChanged, app_action::Task>;

// The case name of an action ("snapshotResponse", ...), for test failures.
std::string_view actionName(const AppAction& action) noexcept;
std::ostream& operator<<(std::ostream& out, const AppAction& action);

// Field-by-field equality of snapshots (the shared value has none).
bool sameSnapshot(const schema::RealmSnapshot& a, const schema::RealmSnapshot& b);

// The reducers of the children; an unset one changes nothing.
struct AppFeatureChildren {
    store::Reducer<MacLoginItemState, MacLoginItemAction> loginItems = settings::MacLoginItemFeature::reducer();
    store::Reducer<MacNotificationSettingsState, MacNotificationSettingsFeatureAction> notifications =
        notifications::MacNotificationSettingsFeature::reducer();
    store::Reducer<MacSSHSettingsState, MacSSHSettingsAction> sshSettings = settings::MacSSHSettingsFeature::reducer();
    store::Reducer<onboarding::EnrollmentState, onboarding::EnrollmentAction> enrollment =
        onboarding::enrollmentFeature();
    store::Reducer<approver::ApproverState, approver::ApproverAction> approver = approver::approverReducer();
    store::Reducer<VaultSettingsState, VaultSettingsAction> vaultSettings =
        vault_settings::VaultSettingsFeature::reducer();
};

// The root reducer: the binding handler, the six children in the order above
// (each before the root sees its action), then the root handler.
store::Reducer<AppState, AppAction> appFeature(AppFeatureChildren children = {});

// The root handler alone, and its effects (app_effects.cpp).
store::Effect<AppAction> appRootHandler(AppState& state, const AppAction& action);

namespace app_effects {
store::Effect<AppAction> snapshotLoad(schema::Uuid id);
store::Effect<AppAction> afterSnapshotNotices(std::vector<base::Bytes> finished, bool wasReady, bool nowReady,
                                       std::optional<std::string> realm, bool activate, bool prompt);
store::Effect<AppAction> decidedNotice(base::Bytes id);
store::Effect<AppAction> decisionRun(app_action::SystemDecisionRequested decision);
store::Effect<AppAction> answer(DecisionCompletion completion, clients::DecisionOutcome outcome);
store::Effect<AppAction> expiryTicker();
}  // namespace app_effects

}  // namespace velthor::app::root
