#pragma once
// What the approval surfaces ask of the approver feature, one method per user
// intent. Views hold an ApproverIntents and never build approver actions
// themselves, so they stay free of the store's headers; the host gives them
// the implementation that turns each intent into its approver action
// (approver_intents_actions.hpp).

#include <optional>
#include <string>

#include "app/approver/approval_presentation.hpp"
#include "app/approver/reference_matching.hpp"
#include "schema/access.hpp"
#include "schema/uuid.hpp"

namespace velthor::app::surfaces {

class ApproverIntents {
public:
    virtual ~ApproverIntents() = default;

    virtual void grantSelected(std::optional<std::string> id) = 0;            // grantSelected
    virtual void manualRefresh() = 0;                                          // macManualRefreshRequested
    virtual void refreshItems() = 0;                                           // refreshRequested
    virtual void loadReferenceCandidates() = 0;                                // loadReferenceCandidates
    virtual void cancelReferenceCandidatesLoad(schema::Uuid loadID) = 0;      // referenceCandidatesLoadCancelled
    virtual void referenceMatching(approver::ReferenceMatchingAction action,
                                   const approver::ApproverGrantDetail& grant) = 0;
    virtual void referenceCandidateSelected(std::string reference, std::string candidateKey,
                                            const approver::ApproverGrantDetail& grant) = 0;
    virtual void decisionTapped(approver::ApprovalDecision decision, const approver::ApproverGrantDetail& grant) = 0;
    virtual void copyReferenceTapped(const schema::RealmAccess& access, const approver::ApproverGrantDetail& grant) = 0;
    virtual void sshReuseToggled(const approver::ApproverGrantDetail& grant) = 0;
    virtual void sshReuseDurationSelected(approver::SSHApprovalReuseDuration duration,
                                          const approver::ApproverGrantDetail& grant) = 0;
    virtual void alertDismissed() = 0;
};

}  // namespace velthor::app::surfaces
