/*
 * Applies approval actions to ApproverState in place: two of the six variants change it, the other
 * four fall through, and every path returns no effect.
 */
#include "VelthorApp/approver/approver_action.hpp"

namespace velthor::app {

Reducer<ApproverState, ApproverAction> approverReducer() {
    return [](ApproverState& state, const ApproverAction& action) -> Effect<ApproverAction> {
        if (const auto* finished = std::get_if<approver_action::RealmDecisionFinished>(&action)) {
            const ApproverGrantDetail grant{finished->request};
            state.clearDecision(grant);
            const std::string key = grant.id();
            // With request A selected, a decision finishing for B skips this assignment, so B's
            // key never becomes the awaited one.
            if (state.selectedGrantID() == key) {
                state.macSelectionAwaitingResult = key;
            }
        } else if (std::holds_alternative<approver_action::CatalogInvalidated>(action)) {
            ++state.rowCatalogGeneration;
            state.candidatesLoaded = false;
        }
        return Effect<ApproverAction>::none();
    };
}

}  // namespace velthor::app
