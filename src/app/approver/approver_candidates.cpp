// The approver's snapshot, selection and refresh actions, and its item
// candidates: the load for the selected grant (stored in the presentation
// catalog), the separate load for approving from rows, the automatic picks, the
// user's pick and the keyboard matching. (One unit: both are plain code over
// the same heavy headers.)
#include <algorithm>
#include <utility>

#include "app/approver/approver_action.hpp"

namespace velthor::app::approver::approver_reduce {

namespace {
namespace act = approver_action;

schema::Uuid nextLoadID() { return (*store::Dependency<store::UuidGenerator>())(); }

void dropRowCandidates(ApproverState& state) {
    state.rowReferenceCandidateLoadID.reset();
    state.isLoadingRowReferenceCandidates = false;
    state.rowReferenceCandidates.reset();
    state.rowAutoSelections.clear();
}

bool readyForRows(const ApproverState& state) {
    return state.session.kind() == ApproverState::Session::Case::ready && state.anyPendingNeedsItemChoice();
}

// A new row load replaces a running one.
Act startRowLoad(ApproverState& state) {
    const schema::Uuid id = nextLoadID();
    state.rowReferenceCandidateLoadID = id;
    state.isLoadingRowReferenceCandidates = true;
    return approver_effects::loadRowCandidates(id);
}

// Enters the automatic pick of each group that the user has not touched (no
// reference of it has a selection) and whose first reference has one.
void applyAutoSelections(ApproverState& state, const std::vector<ReferenceCandidate>& candidates) {
    if (!state.selectedGrant()) {
        return;
    }
    const auto automatic = ApproverState::autoSelections(*state.selectedGrant(), candidates);
    if (automatic.empty()) {
        return;
    }
    for (const auto& group : state.referenceGroups()) {
        if (group.references.empty()) {
            continue;
        }
        const bool touched = std::any_of(group.references.begin(), group.references.end(),
                                         [&](const RequestedReference& reference) {
                                             return state.referenceSelections.contains(reference.reference);
                                         });
        const auto pick = automatic.find(group.references.front().reference);
        if (!touched && pick != automatic.end()) {
            state.select(pick->second, group.id);
        }
    }
}
}  // namespace

// loadReferenceCandidates: not while a load runs or a decision is in flight for
// the selection; only for a selected grant that needs an item choice. A new
// load replaces a running one; its result is named by the new identifier and
// the grant selected now.
Act loadReferenceCandidates(ApproverState& state) {
    if (state.isLoadingReferenceCandidates || state.isDeciding()) {
        return Act::none();
    }
    if (!state.selectedGrant() || !state.selectedGrant()->needsItemChoice()) {
        return Act::none();
    }
    const schema::Uuid id = nextLoadID();
    state.referenceCandidateLoadID = id;
    state.isLoadingReferenceCandidates = true;
    state.referenceMessage.reset();
    return approver_effects::loadCandidates(id, state.selectedGrant()->id());
}

// referenceCandidatesLoaded: only the latest load for the grant still selected
// counts. A failure shows the retry message; a success marks the candidates
// loaded (what they are is the catalog's rows as observed, catalogItemsChanged), enters
// the automatic picks of untouched groups, sets or clears the empty-list
// message and highlights the first suggestion of the edited group.
Act referenceCandidatesLoaded(ApproverState& state, const act::ReferenceCandidatesLoaded& loaded) {
    if (state.referenceCandidateLoadID != loaded.loadID || state.selectedGrantID() != loaded.grantID) {
        return Act::none();
    }
    state.isLoadingReferenceCandidates = false;
    state.referenceCandidateLoadID.reset();
    const auto* candidates = std::get_if<std::vector<ReferenceCandidate>>(&loaded.result);
    if (candidates == nullptr) {
        state.referenceMessage = "Could not load items. Try again.";
        return Act::none();
    }
    state.candidatesLoaded = true;
    applyAutoSelections(state, *candidates);
    if (candidates->empty()) {
        state.referenceMessage = "No items available. Sync Now to look again.";
    } else {
        state.referenceMessage.reset();
    }
    state.highlightFirstSuggestion();
    return Act::none();
}

// referenceCandidatesLoadCancelled: the running load, when it is the one named,
// is cancelled and ends without a result (a cancelled effect sends nothing), so
// the next load is not refused as overlapping. Any other identifier names a
// load that has ended or been replaced: nothing changes.
Act referenceCandidatesLoadCancelled(ApproverState& state, const act::ReferenceCandidatesLoadCancelled& cancelled) {
    if (state.referenceCandidateLoadID != cancelled.loadID) {
        return Act::none();
    }
    state.referenceCandidateLoadID.reset();
    state.isLoadingReferenceCandidates = false;
    return Act::cancel(ApproverCancelID::candidates);
}

// referenceCandidateSelected: the user's pick of a loaded candidate for the
// group of the selected grant that holds the reference; ends the matching.
Act referenceCandidateSelected(ApproverState& state, const act::ReferenceCandidateSelected& selected,
                               std::int64_t nowSeconds) {
    if (!state.allowsInteraction(selected.grant, nowSeconds)) {
        return Act::none();
    }
    const auto group = ApproverState::group(state.referenceGroups(), selected.reference);
    const auto candidates = state.referenceCandidates();
    if (!group || !candidates) {
        return Act::none();
    }
    const auto candidate = ApproverState::candidate(*candidates, selected.candidateKey);
    if (!candidate) {
        return Act::none();
    }
    state.select(*candidate, group->id);
    state.referenceMatching = ReferenceMatchingState{};
    return Act::none();
}

// referenceMatching: one step of the keyboard matching; asks for candidates
// when none are loaded.
Act referenceMatching(ApproverState& state, const act::ReferenceMatching& matching, std::int64_t nowSeconds) {
    if (!state.allowsInteraction(matching.grant, nowSeconds)) {
        return Act::none();
    }
    state.applyReferenceMatching(matching.action);
    return state.referenceCandidates() ? Act::none() : Act::send(act::LoadReferenceCandidates{});
}

// catalogInvalidated: both candidate lists and the user's picks are dropped,
// both loads cancelled, and the row catalog generation rises by one.
Act catalogInvalidated(ApproverState& state) {
    state.referenceCandidateLoadID.reset();
    state.isLoadingReferenceCandidates = false;
    state.candidatesLoaded = false;
    state.referenceSelections.clear();
    state.referenceMatching = ReferenceMatchingState{};
    dropRowCandidates(state);
    ++state.rowCatalogGeneration;
    return Act::merge(Act::cancel(ApproverCancelID::candidates), Act::cancel(ApproverCancelID::rowCandidates));
}

// catalogItemsChanged: the observed rows of the catalog; nothing else follows.
Act catalogItemsChanged(ApproverState& state, const act::CatalogItemsChanged& changed) {
    state.catalogItems = changed.items;
    return Act::none();
}

// loadRowReferenceCandidates: once per row list (not while loading or loaded),
// on a ready device with a pending grant that needs an item choice.
Act loadRowReferenceCandidates(ApproverState& state) {
    if (state.session.kind() != ApproverState::Session::Case::ready || state.isLoadingRowReferenceCandidates ||
        state.rowReferenceCandidates || !state.anyPendingNeedsItemChoice()) {
        return Act::none();
    }
    return startRowLoad(state);
}

// reloadRowReferenceCandidates: drops the row candidates; loads them again only
// when they were loaded or loading and are still wanted, else cancels.
Act reloadRowReferenceCandidates(ApproverState& state) {
    const bool wasLoaded = state.rowReferenceCandidates.has_value();
    const bool wasLoading = state.isLoadingRowReferenceCandidates;
    dropRowCandidates(state);
    if ((wasLoaded || wasLoading) && readyForRows(state)) {
        return startRowLoad(state);
    }
    return Act::cancel(ApproverCancelID::rowCandidates);
}

// rowReferenceCandidatesLoaded: only the latest row load on a ready device
// counts; a failure is silent.
Act rowReferenceCandidatesLoaded(ApproverState& state, const act::RowReferenceCandidatesLoaded& loaded) {
    if (state.rowReferenceCandidateLoadID != loaded.loadID ||
        state.session.kind() != ApproverState::Session::Case::ready) {
        return Act::none();
    }
    state.isLoadingRowReferenceCandidates = false;
    state.rowReferenceCandidateLoadID.reset();
    if (const auto* candidates = std::get_if<std::vector<ReferenceCandidate>>(&loaded.result)) {
        state.rowReferenceCandidates = *candidates;
        state.refreshRowAutoSelections();
    } else {
        state.rowReferenceCandidates.reset();
        state.rowAutoSelections.clear();
    }
    return Act::none();
}

// ---- Snapshot, selection and refresh ----


namespace {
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
        state.alert = raisedAlert(*finished.message);
    }
    if (finished.reloadCandidates && selectedNeedsItemChoice(state)) {
        return Act::send(act::LoadReferenceCandidates{});
    }
    return Act::none();
}

}  // namespace velthor::app::approver::approver_reduce
