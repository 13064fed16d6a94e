// The approver's snapshot, selection and refresh actions.
#include <algorithm>
#include <utility>

#include "VelthorApp/approver/approver_action.hpp"

namespace velthor::app::approver_reduce {

namespace {
namespace act = approver_action;

bool selectedNeedsItemChoice(const ApproverState& state) {
    return state.selectedGrant() && state.selectedGrant()->needsItemChoice();
}
}  // namespace

// realmSnapshot: applySnapshot (approver_state.hpp), then, only when the
// vault-sync revision changed, the candidate reloads, in this order: the
// selected grant's candidates (its running load forgotten) when it needs an
// item choice; the row candidates when they were loaded or loading or a
// pending grant needs an item choice.
Act realmSnapshot(ApproverState& state, const act::RealmSnapshot& snapshot, std::int64_t nowSeconds) {
    state.applySnapshot(snapshot.loaded, snapshot.ready, snapshot.requests, snapshot.history, nowSeconds);
    if (snapshot.vaultSyncRevision == state.vaultSyncRevision) {
        return Act::none();
    }
    state.vaultSyncRevision = snapshot.vaultSyncRevision;
    std::vector<Act> effects;
    if (selectedNeedsItemChoice(state)) {
        state.referenceCandidateLoadID.reset();
        state.isLoadingReferenceCandidates = false;
        effects.push_back(Act::send(act::LoadReferenceCandidates{}));
    }
    if (state.rowReferenceCandidates || state.isLoadingRowReferenceCandidates || state.anyPendingNeedsItemChoice()) {
        effects.push_back(Act::send(act::ReloadRowReferenceCandidates{}));
    }
    return Act::merge(std::move(effects));
}

// grantSelected: forgets an awaited result, then selects the pending grant of
// that id, else keeps the id when the history holds it, else clears.
Act grantSelected(ApproverState& state, const act::GrantSelected& selected) {
    state.macSelectionAwaitingResult.reset();
    std::optional<ApproverGrantDetail> grant;
    std::optional<std::string> historyKey;
    if (selected.id) {
        const auto found = std::find_if(state.realmDetails.begin(), state.realmDetails.end(),
                                        [&](const ApproverGrantDetail& g) { return g.id() == *selected.id; });
        if (found != state.realmDetails.end()) {
            grant = *found;
        }
        if (const auto entry = state.historyEntry(selected.id)) {
            historyKey = requestKey(entry->request);
        }
    }
    state.selectGrant(std::move(grant), std::move(historyKey));
    return Act::none();
}

// refreshRequested, macManualRefreshRequested: one refresh at a time (a second
// is dropped); the vaults are synced first when the selected grant needs an
// item choice.
Act refresh(ApproverState& state) {
    if (state.isRefreshing) {
        return Act::none();
    }
    state.isRefreshing = true;
    return approver_effects::refresh(selectedNeedsItemChoice(state));
}

// realmRefreshFinished: shows the sync's message, and reloads the selected
// grant's candidates when the refresh synced for them and it still needs them.
Act refreshFinished(ApproverState& state, const act::RealmRefreshFinished& finished) {
    state.isRefreshing = false;
    if (finished.message) {
        state.alert = ApproverAlert::make(*finished.message);
    }
    if (finished.reloadCandidates && selectedNeedsItemChoice(state)) {
        return Act::send(act::LoadReferenceCandidates{});
    }
    return Act::none();
}

}  // namespace velthor::app::approver_reduce
