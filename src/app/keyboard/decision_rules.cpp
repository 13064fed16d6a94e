/*
 * Decides how the approve and reject buttons appear and whether a press on one may be sent.
 * decisionButtons fills the model for display, while decisionPress judges the state again at the
 * moment of the press. Both take the time from the caller, change nothing, and treat the second of
 * expiry as too late.
 */
#include "app/keyboard/decision_rules.hpp"

namespace velthor::app::keyboard {

namespace {
const char* decisionBool(bool value) { return value ? "true" : "false"; }
}  // namespace

// The grant itself must allow the decision. Approving one that needs an item choice also waits
// until the state can approve the references; denying does not.
bool decisionAllowed(approver::ApprovalDecision decision, const approver::ApproverGrantDetail& grant,
                     const approver::ApproverState& state) {
    if (!grant.allowsDecision(decision)) return false;
    if (decision == approver::ApprovalDecision::approve && grant.needsItemChoice()) return state.canApproveReferences();
    return true;
}

// The selected ID alone is not enough: the selected grant must also be there and carry the same
// ID.
bool selectedMatches(const approver::ApproverGrantDetail& grant, const approver::ApproverState& state) {
    const std::string id = grant.id();
    return state.selectedGrantID() == id && state.selectedGrant() && state.selectedGrant()->id() == id;
}

MacGrantDecisionButtonsModel decisionButtons(const approver::ApproverGrantDetail& grant,
                                             const approver::ApproverState& state, bool allowsDecisions,
                                             bool showsShortcuts, std::int64_t nowSeconds) {
    const bool pending = grant.request.decisionPending.value_or(false);
    // An absent pending flag counts as not pending. With expiry at 100, the buttons work at 99 and
    // are disabled at 100.
    const bool pairDisabled = !allowsDecisions || state.isDeciding() || pending || nowSeconds >= grant.expiresAt();
    MacGrantDecisionButtonsModel model;
    model.rejectEnabled = !pairDisabled;
    model.approveEnabled = !pairDisabled && decisionAllowed(approver::ApprovalDecision::approve, grant, state);
    model.rejectLoading = state.isDeciding(approver::ApprovalDecision::deny, grant);
    model.approveLoading = state.isDeciding(approver::ApprovalDecision::approve, grant);
    if (showsShortcuts) {
        model.approveShortcut = MacGrantDecisionShortcut::approve;
        // While a reference group is being edited, reject has no shortcut; approve keeps its own.
        if (!state.referenceMatching.editingGroupID) model.rejectShortcut = MacGrantDecisionShortcut::reject;
    }
    return model;
}

MacGrantDecisionPress decisionPress(approver::ApprovalDecision decision, const approver::ApproverGrantDetail& grant,
                                    const approver::ApproverState& state, bool allowsDecisions,
                                    std::int64_t nowSeconds) {
    const bool matches = selectedMatches(grant, state);
    const bool unexpired = nowSeconds < grant.expiresAt();
    MacGrantDecisionPress press;
    press.line = std::string("VelthorMacDiagnostic component=") +
                 (decision == approver::ApprovalDecision::approve ? "approve" : "reject") +
                 " stage=button-entry allowed=" + decisionBool(allowsDecisions) +
                 " busy=" + decisionBool(state.isDeciding()) + " pending=true unexpired=" + decisionBool(unexpired) +
                 " selectedMatches=" + decisionBool(matches);
    // Unlike the button model, this also requires the grant to be the selected one. The diagnostic
    // line is filled in even when send is false.
    press.send = allowsDecisions && decisionAllowed(decision, grant, state) && !state.isDeciding() && unexpired &&
                 matches;
    return press;
}

}  // namespace velthor::app::keyboard
