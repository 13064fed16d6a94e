#pragma once
// The rules every decision path shares (the buttons, the in-app keys and the
// global hotkeys), and the decision buttons' view model.
//
// A decision needs what the Approve and Reject buttons need: an approval by key
// or hotkey is refused exactly where the Approve button is disabled, including
// while the item choice of the selected request is incomplete.

#include <cstdint>
#include <optional>
#include <string>

#include "app/approver/approver_state.hpp"

namespace velthor::app::keyboard {

// Not while a decision is pending; approve only without write access and, for
// a request that needs an item choice, only once the choice is complete
// (ApproverState::canApproveReferences: false while candidates load).
bool decisionAllowed(approver::ApprovalDecision decision, const approver::ApproverGrantDetail& grant,
                     const approver::ApproverState& state);

// Whether `grant` is the selected request: selectedGrantID is its id and
// selectedGrant is present with the same id.
bool selectedMatches(const approver::ApproverGrantDetail& grant, const approver::ApproverState& state);

enum class MacGrantDecisionShortcut { approve, reject };

// The Reject and Approve pair under a pending request.
struct MacGrantDecisionButtonsModel {
    bool rejectEnabled = false;
    bool approveEnabled = false;
    bool rejectLoading = false;  // the decision in flight is deny for this grant
    bool approveLoading = false;
    std::optional<MacGrantDecisionShortcut> rejectShortcut;
    std::optional<MacGrantDecisionShortcut> approveShortcut;
    bool operator==(const MacGrantDecisionButtonsModel&) const = default;
};

// The pair at `nowSeconds`: both disabled when the surface allows no decision,
// a decision runs for the selection, the request's decision is pending or it
// has expired; Approve also when write access is asked or the item choice is
// incomplete. Key caps only with `showsShortcuts`; Reject loses them while an
// item search is edited.
MacGrantDecisionButtonsModel decisionButtons(const approver::ApproverGrantDetail& grant,
                                             const approver::ApproverState& state, bool allowsDecisions,
                                             bool showsShortcuts, std::int64_t nowSeconds);

struct MacGrantDecisionPress {
    std::string line;  // the "button-entry" diagnostic line
    bool send = false;  // send decisionTapped(decision, grant)
};
// A press of Approve (approve) or Reject (deny) at `nowSeconds`.
MacGrantDecisionPress decisionPress(approver::ApprovalDecision decision, const approver::ApproverGrantDetail& grant,
                                    const approver::ApproverState& state, bool allowsDecisions,
                                    std::int64_t nowSeconds);

}  // namespace velthor::app::keyboard
