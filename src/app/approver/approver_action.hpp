#pragma once
// The approval feature's actions (ApproverAction, one alternative per case, in
// the order below) and its reducer over ApproverState.
//
// What each action does is written down where it is handled:
//  - approver_reducer.cpp: alert, operationFailed, decisionTapped,
//    rowApproveTapped, retryTapped, realmDecisionFinished, the SSH reuse
//    controls, delegate, copyReferenceTapped and onePasswordCouldNotOpen;
//  - approver_candidates.cpp: realmSnapshot, grantSelected and the refresh;
//    the detail and row candidate loads, the user's pick and the keyboard
//    matching, catalogInvalidated, catalogItemsChanged;
//  - approver_effects.cpp: the effects, each of which checks just before it
//    sends whether it was cancelled and then sends nothing.
//
// Dependencies read (all injected through the dependency values): the
// RealmAppClient (decide, candidates), the RealmVaultSyncClient (sync), the
// presentation catalog (DefaultDatabaseKey), DateGenerator (the current second
// of every expiry check), UuidGenerator (candidate load identifiers),
// ClipboardClient and OpenURLClient (the 1Password hand-over).

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/approver/approval_presentation.hpp"
#include "app/approver/approver_state.hpp"
#include "app/clients/realm_app_client.hpp"
#include "app/store/store.hpp"
#include "schema/access.hpp"
#include "schema/uuid.hpp"

namespace velthor::app::approver {

// The outcome of a candidate load: the candidates, or the failure to show.
using ReferenceCandidatesResult = std::variant<std::vector<ReferenceCandidate>, ApproverFailure>;

namespace approver_action {
// The alert's one action: its dismissal (approval alerts have no button action).
struct AlertDismissed {
    bool operator==(const AlertDismissed&) const = default;
};
// To the parent: load a fresh realm snapshot with activation.
struct DelegateRefreshRequested {
    bool operator==(const DelegateRefreshRequested&) const = default;
};
struct RetryTapped {
    schema::RealmPresentationRequest request;
    bool operator==(const RetryTapped&) const = default;
};
struct CopyReferenceTapped {
    schema::RealmAccess access;
    ApproverGrantDetail grant;
    bool operator==(const CopyReferenceTapped&) const = default;
};
struct OnePasswordCouldNotOpen {
    ApproverGrantDetail grant;
    bool operator==(const OnePasswordCouldNotOpen&) const = default;
};
struct DecisionTapped {
    ApprovalDecision decision = ApprovalDecision::approve;
    ApproverGrantDetail grant;
    bool operator==(const DecisionTapped&) const = default;
};
struct GrantSelected {
    std::optional<std::string> id;
    bool operator==(const GrantSelected&) const = default;
};
struct CatalogInvalidated {
    bool operator==(const CatalogInvalidated&) const = default;
};
// The catalog's item rows as they now stand: the live read of the catalog
// (approver_catalog_observation.hpp) sends it after every write of the table.
struct CatalogItemsChanged {
    std::vector<catalog::CatalogItem> items;
    bool operator==(const CatalogItemsChanged&) const = default;
};
struct LoadReferenceCandidates {
    bool operator==(const LoadReferenceCandidates&) const = default;
};
struct LoadRowReferenceCandidates {
    bool operator==(const LoadRowReferenceCandidates&) const = default;
};
struct MacManualRefreshRequested {
    bool operator==(const MacManualRefreshRequested&) const = default;
};
struct OperationFailed {
    ApproverFailure failure;
    bool operator==(const OperationFailed&) const = default;
};
struct RealmDecisionFinished {
    schema::RealmPresentationRequest request;
    clients::DecisionOutcome outcome = clients::DecisionOutcome::unavailable();
    bool operator==(const RealmDecisionFinished&) const = default;
};
struct RealmRefreshFinished {
    std::optional<std::string> message;
    bool reloadCandidates = false;
    bool operator==(const RealmRefreshFinished&) const = default;
};
struct RealmSnapshot {
    bool loaded = false;
    bool ready = false;
    std::vector<schema::RealmPresentationRequest> requests;
    std::vector<schema::RealmRequestHistoryEntry> history;
    std::int64_t vaultSyncRevision = 0;
    bool operator==(const RealmSnapshot&) const = default;
};
struct ReferenceCandidateSelected {
    std::string reference;
    std::string candidateKey;  // vault id "/" item id
    ApproverGrantDetail grant;
    bool operator==(const ReferenceCandidateSelected&) const = default;
};
struct ReferenceCandidatesLoaded {
    schema::Uuid loadID;
    std::string grantID;
    ReferenceCandidatesResult result;
    bool operator==(const ReferenceCandidatesLoaded&) const = default;
};
// The owner of a candidate load let it go before it ended (the view that asked
// for it went away): its effect sends nothing more, so the load ends here.
struct ReferenceCandidatesLoadCancelled {
    schema::Uuid loadID;
    bool operator==(const ReferenceCandidatesLoadCancelled&) const = default;
};
struct ReferenceMatching {
    ReferenceMatchingAction action;
    ApproverGrantDetail grant;
    bool operator==(const ReferenceMatching&) const = default;
};
struct RefreshRequested {
    bool operator==(const RefreshRequested&) const = default;
};
struct ReloadRowReferenceCandidates {
    bool operator==(const ReloadRowReferenceCandidates&) const = default;
};
struct RowApproveTapped {
    ApproverGrantDetail grant;
    std::vector<schema::RealmItemSelection> selections;
    bool operator==(const RowApproveTapped&) const = default;
};
struct RowReferenceCandidatesLoaded {
    schema::Uuid loadID;
    ReferenceCandidatesResult result;
    bool operator==(const RowReferenceCandidatesLoaded&) const = default;
};
struct SSHApprovalReuseDurationSelected {
    SSHApprovalReuseDuration duration = SSHApprovalReuseDuration::fiveMinutes;
    ApproverGrantDetail grant;
    bool operator==(const SSHApprovalReuseDurationSelected&) const = default;
};
struct SSHApprovalReuseToggled {
    ApproverGrantDetail grant;
    bool operator==(const SSHApprovalReuseToggled&) const = default;
};
}  // namespace approver_action

using ApproverAction = std::variant<
    approver_action::AlertDismissed, approver_action::DelegateRefreshRequested, approver_action::RetryTapped,
    approver_action::CopyReferenceTapped, approver_action::OnePasswordCouldNotOpen, approver_action::DecisionTapped,
    approver_action::GrantSelected, approver_action::CatalogInvalidated, approver_action::CatalogItemsChanged,
    approver_action::LoadReferenceCandidates,
    approver_action::LoadRowReferenceCandidates, approver_action::MacManualRefreshRequested,
    approver_action::OperationFailed, approver_action::RealmDecisionFinished, approver_action::RealmRefreshFinished,
    approver_action::RealmSnapshot, approver_action::ReferenceCandidateSelected,
    approver_action::ReferenceCandidatesLoaded, approver_action::ReferenceCandidatesLoadCancelled,
    approver_action::ReferenceMatching, approver_action::RefreshRequested,
    approver_action::ReloadRowReferenceCandidates, approver_action::RowApproveTapped,
    approver_action::RowReferenceCandidatesLoaded, approver_action::SSHApprovalReuseDurationSelected,
    approver_action::SSHApprovalReuseToggled>;

// The case name of an action ("decisionTapped", ...), for logs and test failures.
std::string_view approverActionName(const ApproverAction& action) noexcept;
std::ostream& operator<<(std::ostream& out, const ApproverAction& action);

// Cancellation identifiers of the two candidate loads.
enum class ApproverCancelID { candidates, rowCandidates };

store::Reducer<ApproverState, ApproverAction> approverReducer();

// The handlers behind the reducer, by the file they live in (the reducer is one
// switch over the action that forwards to them).
namespace approver_reduce {
using Act = store::Effect<ApproverAction>;
// approver_candidates.cpp: the snapshot, selection and refresh
Act realmSnapshot(ApproverState& state, const approver_action::RealmSnapshot& snapshot, std::int64_t nowSeconds);
Act grantSelected(ApproverState& state, const approver_action::GrantSelected& selected);
Act refresh(ApproverState& state);
Act refreshFinished(ApproverState& state, const approver_action::RealmRefreshFinished& finished);
// approver_candidates.cpp: the candidates
Act loadReferenceCandidates(ApproverState& state);
Act referenceCandidatesLoaded(ApproverState& state, const approver_action::ReferenceCandidatesLoaded& loaded);
Act referenceCandidatesLoadCancelled(ApproverState& state,
                                     const approver_action::ReferenceCandidatesLoadCancelled& cancelled);
Act referenceCandidateSelected(ApproverState& state, const approver_action::ReferenceCandidateSelected& selected,
                               std::int64_t nowSeconds);
Act referenceMatching(ApproverState& state, const approver_action::ReferenceMatching& matching,
                      std::int64_t nowSeconds);
Act catalogInvalidated(ApproverState& state);
Act catalogItemsChanged(ApproverState& state, const approver_action::CatalogItemsChanged& changed);
Act loadRowReferenceCandidates(ApproverState& state);
Act reloadRowReferenceCandidates(ApproverState& state);
Act rowReferenceCandidatesLoaded(ApproverState& state, const approver_action::RowReferenceCandidatesLoaded& loaded);
}  // namespace approver_reduce

// The effects (approver_effects.cpp); each reads its clients from the
// dependency values current when it was made.
namespace approver_effects {
using Act = store::Effect<ApproverAction>;
Act decide(schema::RealmPresentationRequest request, bool approve, std::optional<std::int64_t> reuseSeconds,
           std::vector<schema::RealmItemSelection> selections);
Act retry(schema::RealmPresentationRequest request);
Act loadCandidates(schema::Uuid loadID, std::string grantID);
Act loadRowCandidates(schema::Uuid loadID);
Act refresh(bool reloadCandidates);
Act copyAndOpen(std::string text, ApproverGrantDetail grant);
}  // namespace approver_effects

}  // namespace velthor::app::approver
