/*
 * Turns calls on the ApproverIntents interface into ApproverAction values and passes them to one
 * send function. Each call builds a single action from its arguments and sends it before
 * returning, with no filtering or queueing here. The callers get no result back, so any effect of
 * a call has to show up through whatever handles the action. The factory at the end is the way to
 * obtain the adapter, whose class is local to this file.
 */
#include "app/surfaces/approver_intents_actions.hpp"

namespace velthor::app::surfaces {

namespace {

// Keeps no state besides the send function, so a new intent needs just an override that wraps its
// arguments in the matching action.
class ActionIntents final : public ApproverIntents {
public:
    explicit ActionIntents(std::function<void(approver::ApproverAction)> send) : send_(std::move(send)) {}

    void grantSelected(std::optional<std::string> id) override {
        // A missing id is passed on as it is, not replaced or rejected; the handler of the action
        // must deal with nullopt.
        send_(approver::approver_action::GrantSelected{std::move(id)});
    }
    // Sent as a different action from refreshItems, so the handler can tell the two requests
    // apart.
    void manualRefresh() override { send_(approver::approver_action::MacManualRefreshRequested{}); }
    void refreshItems() override { send_(approver::approver_action::RefreshRequested{}); }
    void loadReferenceCandidates() override { send_(approver::approver_action::LoadReferenceCandidates{}); }
    void cancelReferenceCandidatesLoad(schema::Uuid loadID) override {
        send_(approver::approver_action::ReferenceCandidatesLoadCancelled{loadID});
    }
    void referenceMatching(approver::ReferenceMatchingAction action,
                           const approver::ApproverGrantDetail& grant) override {
        send_(approver::approver_action::ReferenceMatching{std::move(action), grant});
    }
    void referenceCandidateSelected(std::string reference, std::string candidateKey,
                                    const approver::ApproverGrantDetail& grant) override {
        send_(approver::approver_action::ReferenceCandidateSelected{std::move(reference), std::move(candidateKey),
                                                                    grant});
    }
    void decisionTapped(approver::ApprovalDecision decision, const approver::ApproverGrantDetail& grant) override {
        send_(approver::approver_action::DecisionTapped{decision, grant});
    }
    void copyReferenceTapped(const schema::RealmAccess& access, const approver::ApproverGrantDetail& grant) override {
        send_(approver::approver_action::CopyReferenceTapped{access, grant});
    }
    void sshReuseToggled(const approver::ApproverGrantDetail& grant) override {
        send_(approver::approver_action::SSHApprovalReuseToggled{grant});
    }
    void sshReuseDurationSelected(approver::SSHApprovalReuseDuration duration,
                                  const approver::ApproverGrantDetail& grant) override {
        send_(approver::approver_action::SSHApprovalReuseDurationSelected{duration, grant});
    }
    void alertDismissed() override { send_(approver::approver_action::AlertDismissed{}); }

private:
    // Called without a check for emptiness: an empty std::function would throw
    // std::bad_function_call at the first intent.
    std::function<void(approver::ApproverAction)> send_;
};

}  // namespace

// The caller owns the result. Whatever send captures by reference must stay alive for as long as
// intents are called on it.
std::unique_ptr<ApproverIntents> approverActionIntents(std::function<void(approver::ApproverAction)> send) {
    return std::make_unique<ActionIntents>(std::move(send));
}

}  // namespace velthor::app::surfaces
