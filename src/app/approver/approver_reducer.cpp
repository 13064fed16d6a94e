// The approver reducer: one switch over the action. The decision path, the SSH
// reuse controls, the alert and the 1Password hand-over are handled here; the
// snapshot, refresh and candidates live in approver_candidates.cpp.
#include <array>
#include <type_traits>
#include <utility>

#include "app/approver/approver_action.hpp"

namespace velthor::app::approver {

namespace {

namespace act = approver_action;
using Act = store::Effect<ApproverAction>;

std::int64_t nowSeconds() { return store::Dependency<store::DateGenerator>()->nowSeconds(); }

std::string_view decisionFailureMessage(schema::RealmDecisionFailure failure) noexcept {
    switch (failure) {
    case schema::RealmDecisionFailure::expired:
        return "This request expired.";
    case schema::RealmDecisionFailure::unsupportedWrite:
        return "Velthor V3 supports read and SSH approvals. Item writes are unavailable.";
    case schema::RealmDecisionFailure::itemAmbiguous:
        return "More than one item matches. Choose the item, then approve.";
    case schema::RealmDecisionFailure::itemNotFound:
        return "This device's 1Password copy has no matching item. Sync Now in Settings, choose another item, or "
               "approve on another device.";
    case schema::RealmDecisionFailure::onePasswordUnavailable:
        return "1Password did not accept this device's service account token. Import the token again in Settings.";
    case schema::RealmDecisionFailure::other:
        break;
    }
    return "The request could not be completed. Retry while it is still valid.";
}

// decisionTapped:
//  1. refused (no change) unless allowsInteraction and the grant allows the
//     decision;
//  2. deny: no selections, no reuse time;
//  3. approve: a highlighted candidate of the edited group is first recorded
//     for the group (the matching state stays); without complete selections the
//     reference message asks for them, candidates are asked for when none are
//     loaded, and no decision starts; the reuse time is the duration's seconds
//     only for a grant that allows SSH reuse with reuse turned on;
//  4. the decision is recorded, the alert cleared, and decide runs.
Act decisionTapped(ApproverState& state, const act::DecisionTapped& tapped) {
    const ApproverGrantDetail& grant = tapped.grant;
    if (!state.allowsInteraction(grant, nowSeconds()) || !grant.allowsDecision(tapped.decision)) {
        return Act::none();
    }
    std::vector<schema::RealmItemSelection> selections;
    std::optional<std::int64_t> reuseSeconds;
    if (tapped.decision == ApprovalDecision::approve) {
        if (state.referenceMatching.editingGroupID) {
            if (const auto highlighted = state.highlightedReferenceCandidate()) {
                state.select(*highlighted, *state.referenceMatching.editingGroupID);
            }
        }
        auto chosen = state.selectedGrantSelections();
        if (!chosen) {
            state.referenceMessage = "Choose an accessible item for each reference, then tap Approve.";
            return state.referenceCandidates() ? Act::none() : Act::send(act::LoadReferenceCandidates{});
        }
        selections = std::move(*chosen);
        if (grant.allowsSSHApprovalReuse() && state.sshApprovalReuseEnabled) {
            reuseSeconds = seconds(state.sshApprovalReuseDuration);
        }
    }
    state.beginDecision(tapped.decision, grant);
    state.alert.reset();
    return approver_effects::decide(grant.request, tapped.decision == ApprovalDecision::approve, reuseSeconds,
                                    std::move(selections));
}

// rowApproveTapped: refused unless the session is ready, nothing is in flight
// for the grant, it has not expired, it is pending as given, and the payload's
// selections are exactly the row selections of its auto-selection. A row
// approval never carries a reuse time.
Act rowApproveTapped(ApproverState& state, const act::RowApproveTapped& tapped) {
    const ApproverGrantDetail& grant = tapped.grant;
    if (state.session.kind() != ApproverState::Session::Case::ready || state.decisions().contains(grant.id()) ||
        nowSeconds() >= grant.request.expiresAt) {
        return Act::none();
    }
    if (state.pendingGrant(grant) != grant) {
        return Act::none();
    }
    if (state.rowSelections(grant) != tapped.selections) {
        return Act::none();
    }
    state.beginDecision(ApprovalDecision::approve, grant);
    state.alert.reset();
    return approver_effects::decide(grant.request, true, std::nullopt, tapped.selections);
}

// retryTapped: passes the request through the in-flight state without calling
// the core; the parent reloads on the unavailable outcome.
Act retryTapped(ApproverState& state, const act::RetryTapped& tapped) {
    const ApproverGrantDetail grant{tapped.request};
    if (state.decisions().contains(grant.id())) {
        return Act::none();
    }
    state.beginDecision(ApprovalDecision::approve, grant);
    return approver_effects::retry(tapped.request);
}

// realmDecisionFinished:
//  1. stale (no entry under the id, or one for another value of the request):
//     nothing changes;
//  2. a completed decision of the selected pending request (ready, no history
//     entry selected) keeps the selection on its id until the history has it;
//  3. the entry is cleared;
//  4. a failure is shown only while the request is selected or pending.
Act realmDecisionFinished(ApproverState& state, const act::RealmDecisionFinished& finished) {
    const ApproverGrantDetail grant{finished.request};
    const std::string id = grant.id();
    const auto entry = state.decisions().find(id);
    if (entry == state.decisions().end() || entry->second.grant != grant) {
        return Act::none();
    }
    if (state.session.kind() == ApproverState::Session::Case::ready &&
        finished.outcome.kind() == clients::DecisionOutcome::Case::completed && state.selectedGrantID() == id &&
        !state.selectedHistoryEntry()) {
        state.macSelectionAwaitingResult = id;
    }
    state.clearDecision(grant);
    if (state.selectedGrant() != grant && !state.containsPending(grant)) {
        return Act::none();
    }
    if (finished.outcome.kind() == clients::DecisionOutcome::Case::failed) {
        state.alert = raisedAlert(std::string(decisionFailureMessage(finished.outcome.failure())));
    }
    return Act::none();
}

Act sshReuseToggled(ApproverState& state, const ApproverGrantDetail& grant) {
    if (state.allowsInteraction(grant, nowSeconds()) && grant.allowsSSHApprovalReuse()) {
        state.sshApprovalReuseEnabled = !state.sshApprovalReuseEnabled;
    }
    return Act::none();
}

Act sshReuseDurationSelected(ApproverState& state, const act::SSHApprovalReuseDurationSelected& selected) {
    if (state.allowsInteraction(selected.grant, nowSeconds()) && selected.grant.allowsSSHApprovalReuse() &&
        state.sshApprovalReuseEnabled) {
        state.sshApprovalReuseDuration = selected.duration;
    }
    return Act::none();
}

// The grant is on screen: it is the selected one, or the request of the
// selected history entry.
bool isShown(const ApproverState& state, const ApproverGrantDetail& grant) {
    if (state.selectedGrant() == grant) {
        return true;
    }
    const auto entry = state.selectedHistoryEntry();
    return entry && entry->request == grant.request;
}

// copyReferenceTapped: for a shown grant and an access its request names, the
// resolved item name (else the requested item text) goes to the clipboard with
// the matching message, then 1Password is opened.
Act copyReferenceTapped(ApproverState& state, const act::CopyReferenceTapped& tapped) {
    if (!isShown(state, tapped.grant)) {
        return Act::none();
    }
    const auto entry = ApproverState::presentationAccess(tapped.grant.request.access, tapped.access);
    if (!entry) {
        return Act::none();
    }
    std::string text;
    if (entry->displayItem) {
        text = *entry->displayItem;
        state.referenceCopyMessage = "Item name copied. Search for it in 1Password.";
    } else {
        text = tapped.access.item;
        state.referenceCopyMessage =
            "Item name copied. Find it in 1Password, copy it into an accessible vault, then return to Velthor.";
    }
    return approver_effects::copyAndOpen(std::move(text), tapped.grant);
}

Act onePasswordCouldNotOpen(ApproverState& state, const act::OnePasswordCouldNotOpen& failed) {
    if (isShown(state, failed.grant)) {
        state.alert = raisedAlert("Could not open 1Password. The item name is still on your clipboard.");
    }
    return Act::none();
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

store::Reducer<ApproverState, ApproverAction> approverReducer() {
    return [](ApproverState& state, const ApproverAction& action) -> Act {
        namespace r = approver_reduce;
        return std::visit(
            Overloaded{
                [&](const act::AlertDismissed&) {
                    state.alert.reset();
                    return Act::none();
                },
                [&](const act::DelegateRefreshRequested&) { return Act::none(); },
                [&](const act::RetryTapped& a) { return retryTapped(state, a); },
                [&](const act::CopyReferenceTapped& a) { return copyReferenceTapped(state, a); },
                [&](const act::OnePasswordCouldNotOpen& a) { return onePasswordCouldNotOpen(state, a); },
                [&](const act::DecisionTapped& a) { return decisionTapped(state, a); },
                [&](const act::GrantSelected& a) { return r::grantSelected(state, a); },
                [&](const act::CatalogInvalidated&) { return r::catalogInvalidated(state); },
                [&](const act::CatalogItemsChanged& a) { return r::catalogItemsChanged(state, a); },
                [&](const act::LoadReferenceCandidates&) { return r::loadReferenceCandidates(state); },
                [&](const act::LoadRowReferenceCandidates&) { return r::loadRowReferenceCandidates(state); },
                [&](const act::MacManualRefreshRequested&) { return r::refresh(state); },
                [&](const act::OperationFailed& a) {
                    state.alert = raisedAlert(a.failure.message);
                    return Act::none();
                },
                [&](const act::RealmDecisionFinished& a) { return realmDecisionFinished(state, a); },
                [&](const act::RealmRefreshFinished& a) { return r::refreshFinished(state, a); },
                [&](const act::RealmSnapshot& a) { return r::realmSnapshot(state, a, nowSeconds()); },
                [&](const act::ReferenceCandidateSelected& a) {
                    return r::referenceCandidateSelected(state, a, nowSeconds());
                },
                [&](const act::ReferenceCandidatesLoaded& a) { return r::referenceCandidatesLoaded(state, a); },
                [&](const act::ReferenceCandidatesLoadCancelled& a) {
                    return r::referenceCandidatesLoadCancelled(state, a);
                },
                [&](const act::ReferenceMatching& a) { return r::referenceMatching(state, a, nowSeconds()); },
                [&](const act::RefreshRequested&) { return r::refresh(state); },
                [&](const act::ReloadRowReferenceCandidates&) { return r::reloadRowReferenceCandidates(state); },
                [&](const act::RowApproveTapped& a) { return rowApproveTapped(state, a); },
                [&](const act::RowReferenceCandidatesLoaded& a) { return r::rowReferenceCandidatesLoaded(state, a); },
                [&](const act::SSHApprovalReuseDurationSelected& a) { return sshReuseDurationSelected(state, a); },
                [&](const act::SSHApprovalReuseToggled& a) { return sshReuseToggled(state, a.grant); },
            },
            action);
    };
}

std::string_view approverActionName(const ApproverAction& action) noexcept {
    static constexpr std::array<std::string_view, std::variant_size_v<ApproverAction>> names{
        "alert",
        "delegate",
        "retryTapped",
        "copyReferenceTapped",
        "onePasswordCouldNotOpen",
        "decisionTapped",
        "grantSelected",
        "catalogInvalidated",
        "catalogItemsChanged",
        "loadReferenceCandidates",
        "loadRowReferenceCandidates",
        "macManualRefreshRequested",
        "operationFailed",
        "realmDecisionFinished",
        "realmRefreshFinished",
        "realmSnapshot",
        "referenceCandidateSelected",
        "referenceCandidatesLoaded",
        "referenceCandidatesLoadCancelled",
        "referenceMatching",
        "refreshRequested",
        "reloadRowReferenceCandidates",
        "rowApproveTapped",
        "rowReferenceCandidatesLoaded",
        "sshApprovalReuseDurationSelected",
        "sshApprovalReuseToggled",
    };
    return names[action.index()];
}

std::ostream& operator<<(std::ostream& out, const ApproverAction& action) { return out << approverActionName(action); }

}  // namespace velthor::app::approver
