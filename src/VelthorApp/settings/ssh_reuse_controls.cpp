/*
 * Derives what the SSH reuse controls show for a grant, and turns a change of the toggle or the
 * duration into the action to send. The functions keep no state and send nothing, so the caller
 * passes in the current state and time and delivers the result.
 */
#include "VelthorApp/settings/ssh_reuse_controls.hpp"

namespace velthor::app {

SSHApprovalReuseControlsModel sshApprovalReuseControls(const ApproverGrantDetail& grant, const ApproverState& state,
                                                       bool allowsDecisions, bool showsShiftHint,
                                                       std::int64_t nowSeconds) {
    const bool selected = state.selectedGrant() == grant;
    const auto& selectedID = state.selectedGrantID();
    const bool deciding = selectedID && state.decisions().count(*selectedID) > 0;
    SSHApprovalReuseControlsModel model;
    // The toggle reads as off for a grant that is not selected, while the menu follows the shared
    // flag alone.
    model.toggleOn = selected && state.sshApprovalReuseEnabled;
    model.durationMenu = state.sshApprovalReuseEnabled;
    model.duration = state.sshApprovalReuseDuration;
    model.shiftHint = showsShiftHint;
    // The expiry second is already too late: with expiresAt 2000, 1999 is enabled and 2000 is not.
    model.enabled = allowsDecisions && !deciding && selectedID == grant.id() && selected &&
                    nowSeconds < grant.request.expiresAt;
    return model;
}

std::optional<ApproverAction> sshApprovalReuseToggleAction(const ApproverGrantDetail& grant,
                                                           const ApproverState& state, bool value) {
    // The action carries no on or off value, so it is made only for a real change.
    if (value == state.sshApprovalReuseEnabled) {
        return std::nullopt;
    }
    return ApproverAction(approver_action::SSHApprovalReuseToggled{grant});
}

ApproverAction sshApprovalReuseDurationAction(SSHApprovalReuseDuration duration, const ApproverGrantDetail& grant) {
    return ApproverAction(approver_action::SSHApprovalReuseDurationSelected{duration, grant});
}

}  // namespace velthor::app
