#pragma once
// The approval feature's actions that the rest of the app sends or reads, and
// the reducer that handles them on ApproverState:
//
//   refreshRequested (delegate)   the feature asks for a fresh snapshot; no change
//   realmDecisionFinished(r, o)   the decision in flight for r is cleared
//                                 (clearDecision); when r is the selected request,
//                                 macSelectionAwaitingResult = its request key
//   catalogInvalidated            rowCatalogGeneration + 1 (wrapping),
//                                 candidatesLoaded = false
//   loadReferenceCandidates, reloadRowReferenceCandidates,
//   copyReferenceTapped(access, grant)
//                                 accepted; the candidate loads and the copy are
//                                 the feature's own effects
//
// The feature's full action set and effects extend this type.

#include <variant>

#include "VelthorApp/approver/approval_presentation.hpp"
#include "VelthorApp/approver/approver_state.hpp"
#include "VelthorApp/clients/realm_app_client.hpp"
#include "VelthorApp/store/store.hpp"
#include "schema/access.hpp"

namespace velthor::app {

namespace approver_action {
struct DelegateRefreshRequested {
    bool operator==(const DelegateRefreshRequested&) const = default;
};
struct RealmDecisionFinished {
    schema::RealmPresentationRequest request;
    DecisionOutcome outcome = DecisionOutcome::unavailable();
    bool operator==(const RealmDecisionFinished&) const = default;
};
struct CatalogInvalidated {
    bool operator==(const CatalogInvalidated&) const = default;
};
struct LoadReferenceCandidates {
    bool operator==(const LoadReferenceCandidates&) const = default;
};
struct ReloadRowReferenceCandidates {
    bool operator==(const ReloadRowReferenceCandidates&) const = default;
};
struct CopyReferenceTapped {
    schema::RealmAccess access;
    ApproverGrantDetail grant;
    bool operator==(const CopyReferenceTapped&) const = default;
};
}  // namespace approver_action

using ApproverAction =
    std::variant<approver_action::DelegateRefreshRequested, approver_action::RealmDecisionFinished,
                 approver_action::CatalogInvalidated, approver_action::LoadReferenceCandidates,
                 approver_action::ReloadRowReferenceCandidates, approver_action::CopyReferenceTapped>;

Reducer<ApproverState, ApproverAction> approverReducer();

}  // namespace velthor::app
