// The item-choice operations of the approver state: the groups and suggestions
// of the selected request, the keyboard matching state machine, the selections
// an approval sends and the automatic choices of the pending rows.
#include <algorithm>
#include <type_traits>
#include <utility>

#include "app/approver/approver_state.hpp"
#include "app/approver/reference_ranking.hpp"
#include "app/approver/request_text.hpp"

namespace velthor::app::approver {

namespace {

// The ranking is looked up on every call, so it comes from whichever dependency values are current
// at that moment.
const ReferenceRanking& ranking() { return store::DependencyValues::current().get<ReferenceRanking>(); }

// The ranking's context for one request: its row summary text, a space, its path.
std::string matchingContext(const schema::RealmPresentationRequest& request) {
    return requestSummaryText(request) + " " + cleanRequestText(request.context.path.value_or(""));
}

// The result points into the vector passed in, so callers keep the groups in a named local for as
// long as they use it. Null means no group has the id.
const ReferenceItemGroup* findGroup(const std::vector<ReferenceItemGroup>& groups, const std::string& id) {
    const auto found =
        std::find_if(groups.begin(), groups.end(), [&](const ReferenceItemGroup& group) { return group.id == id; });
    return found == groups.end() ? nullptr : &*found;
}

// Absent text and present but empty text both count as missing.
bool isNonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

schema::RealmItemSelection selection(const schema::RealmAccess& access, const ReferenceCandidate& candidate) {
    return schema::RealmItemSelection{.access = access, .item = candidate.itemID, .vault = candidate.vaultID};
}

}  // namespace

// The groups are rebuilt from the selected grant on each call, so an id held in the matching state
// may no longer name one of them.
std::vector<ReferenceItemGroup> ApproverState::referenceGroups() const {
    if (!selectedGrant_) {
        return {};
    }
    return ReferenceItemGroup::groups(*selectedGrant_);
}

std::string ApproverState::referenceMatchingContext() const {
    return selectedGrant_ ? matchingContext(selectedGrant_->request) : std::string();
}

// Nothing is cached: the suggestions are ranked again from the edited group, the loaded candidates
// and the query. No edited group, or an id the selected request doesn't have, gives an empty list.
// Candidates that are not loaded are ranked as an empty list.
std::vector<ReferenceSuggestion> ApproverState::matchingResults() const {
    if (!referenceMatching.editingGroupID) {
        return {};
    }
    const auto groups = referenceGroups();
    const ReferenceItemGroup* editing = findGroup(groups, *referenceMatching.editingGroupID);
    if (editing == nullptr) {
        return {};
    }
    return ranking().searchResults(*editing, referenceCandidates().value_or(std::vector<ReferenceCandidate>{}),
                                   referenceMatchingContext(), referenceMatching.query);
}

// Only the highlighted id is stored, so it is resolved against the current suggestions. A
// highlight whose candidate has dropped out of them yields nothing.
std::optional<ReferenceCandidate> ApproverState::highlightedReferenceCandidate() const {
    if (!referenceMatching.highlightedID) {
        return std::nullopt;
    }
    for (auto& suggestion : matchingResults()) {
        if (suggestion.candidate.id() == *referenceMatching.highlightedID) {
            return std::move(suggestion.candidate);
        }
    }
    return std::nullopt;
}

// For the group being edited only the highlight counts, even over a recorded selection, because
// approving records that highlight first. Any other group needs a recorded selection for each of
// its references.
bool ApproverState::isChosen(const ReferenceItemGroup& group) const {
    if (referenceMatching.editingGroupID == group.id) {
        return highlightedReferenceCandidate().has_value();
    }
    return std::all_of(group.references.begin(), group.references.end(), [&](const RequestedReference& reference) {
        return referenceSelections.contains(reference.reference);
    });
}

// A running candidate load blocks approval. With no groups to choose for, the answer is true.
bool ApproverState::canApproveReferences() const {
    if (isLoadingReferenceCandidates) {
        return false;
    }
    const auto groups = referenceGroups();
    return std::all_of(groups.begin(), groups.end(), [&](const ReferenceItemGroup& group) { return isChosen(group); });
}

// Nothing and an empty list mean different things: nothing says a choice is still missing and
// stops the approval, while an empty list says there is no choice to send. One unchosen access
// discards the selections already gathered.
std::optional<std::vector<schema::RealmItemSelection>> ApproverState::selectedGrantSelections() const {
    std::vector<schema::RealmItemSelection> out;
    if (!selectedGrant_) {
        return out;
    }
    for (const auto& access : selectedGrant_->request.access) {
        // An access that already carries a display item needs no choice and adds no selection.
        if (access.displayItem) {
            continue;
        }
        // This lookup works only while referenceText gives the same key as the group's reference
        // text, under which select stores the candidate.
        const auto chosen = referenceSelections.find(referenceText(access.access));
        if (chosen == referenceSelections.end()) {
            return std::nullopt;
        }
        out.push_back(selection(access.access, chosen->second));
    }
    return out;
}

// Nothing means the row can't be approved. The row approval compares this result with the tapped
// selections, so nothing never matches and the tap is refused.
std::optional<std::vector<schema::RealmItemSelection>> ApproverState::rowSelections(
    const ApproverGrantDetail& grant) const {
    const auto& request = grant.request;
    if (request.isDecisionPending() || request.containsWriteAccess()) {
        return std::nullopt;
    }
    // An SSH signature with a scope sends no item selections, so it returns an empty list. This
    // comes before the empty access check, which would otherwise turn away a request that names no
    // items.
    if (request.operation == "ssh_sign") {
        if (!request.scope) {
            return std::nullopt;
        }
        return std::vector<schema::RealmItemSelection>{};
    }
    // Without this check the loop below would be skipped and the empty list would read as
    // approvable.
    if (request.access.empty()) {
        return std::nullopt;
    }
    // Having no automatic choices is not yet a refusal: a request whose accesses are all resolved
    // never needs them.
    const auto rowChoices = rowAutoSelections.find(grant.id());
    std::vector<schema::RealmItemSelection> out;
    for (const auto& access : request.access) {
        if (access.displayItem) {
            // A resolved access counts only when both its item and its vault have text.
            if (access.displayItem->empty() || !isNonEmpty(access.displayVault)) {
                return std::nullopt;
            }
            continue;
        }
        if (rowChoices == rowAutoSelections.end()) {
            return std::nullopt;
        }
        const auto chosen = rowChoices->second.find(referenceText(access.access));
        if (chosen == rowChoices->second.end()) {
            return std::nullopt;
        }
        const ReferenceCandidate& candidate = chosen->second;
        // The ids are what gets sent, but the title and vault name must be present as well.
        if (candidate.itemID.empty() || candidate.itemTitle.empty() || candidate.vaultID.empty() ||
            candidate.vaultName.empty()) {
            return std::nullopt;
        }
        out.push_back(selection(access.access, candidate));
    }
    return out;
}

// One candidate is recorded for every reference of the group, replacing earlier choices. An
// unknown group changes nothing, and the matching state is left to the caller.
void ApproverState::select(const ReferenceCandidate& candidate, const std::string& groupID) {
    const auto groups = referenceGroups();
    const ReferenceItemGroup* group = findGroup(groups, groupID);
    if (group == nullptr) {
        return;
    }
    Selections changed = referenceSelections;
    for (const auto& reference : group->references) {
        changed.insert_or_assign(reference.reference, candidate);
    }
    referenceSelections = std::move(changed);
}

void ApproverState::highlightFirstSuggestion() {
    const auto suggestions = matchingResults();
    referenceMatching.highlightedID =
        suggestions.empty() ? std::nullopt : std::optional<std::string>(suggestions.front().candidate.id());
}

// The group and the cleared query must be set before highlighting, since the suggestions are
// computed from both.
void ApproverState::beginEditing(const ReferenceItemGroup& group) {
    referenceMatching.editingGroupID = group.id;
    ++referenceMatching.editingRevision;
    referenceMatching.query.clear();
    highlightFirstSuggestion();

    // An earlier choice takes over the highlight from the first suggestion, provided it is still
    // among the suggestions. Only the first reference that has a choice is considered.
    for (const auto& reference : group.references) {
        const auto chosen = referenceSelections.find(reference.reference);
        if (chosen == referenceSelections.end()) {
            continue;
        }
        const std::string chosenID = chosen->second.id();
        const auto suggestions = matchingResults();
        if (std::any_of(suggestions.begin(), suggestions.end(),
                        [&](const ReferenceSuggestion& suggestion) { return suggestion.candidate.id() == chosenID; })) {
            referenceMatching.highlightedID = chosenID;
        }
        return;
    }
}

void ApproverState::applyReferenceMatching(const ReferenceMatchingAction& action) {
    namespace m = reference_matching;
    std::visit(
        [this](const auto& step) {
            using Step = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<Step, m::Edit>) {
                const auto groups = referenceGroups();
                if (const ReferenceItemGroup* group = findGroup(groups, step.groupID)) {
                    beginEditing(*group);
                }
            } else if constexpr (std::is_same_v<Step, m::NextItem>) {
                const auto groups = referenceGroups();
                const auto n = static_cast<std::int64_t>(groups.size());
                if (n == 0) {
                    return;
                }
                // With no edited group, or one that is gone, a negative delta starts at the last
                // group and any other at the first.
                std::int64_t next = step.delta < 0 ? n - 1 : 0;
                if (referenceMatching.editingGroupID) {
                    const auto found = std::find_if(groups.begin(), groups.end(), [&](const ReferenceItemGroup& g) {
                        return g.id == *referenceMatching.editingGroupID;
                    });
                    // The remainder keeps the sign of delta, so n is added before the second
                    // remainder. With 3 groups, index 0 and delta -4: -4 % 3 is -1, plus 3 is 2,
                    // the last group.
                    if (found != groups.end()) {
                        // Any delta wraps within the list.
                        next = ((found - groups.begin()) + step.delta % n + n) % n;
                    }
                }
                beginEditing(groups[static_cast<std::size_t>(next)]);
            } else if constexpr (std::is_same_v<Step, m::Query>) {
                // A query with no group being edited opens the first one. During an edit the group
                // and revision stay as they are.
                if (!referenceMatching.editingGroupID) {
                    const auto groups = referenceGroups();
                    if (!groups.empty()) {
                        referenceMatching.editingGroupID = groups.front().id;
                    }
                    ++referenceMatching.editingRevision;
                }
                referenceMatching.query = step.text;
                highlightFirstSuggestion();
            } else if constexpr (std::is_same_v<Step, m::Move>) {
                const auto suggestions = matchingResults();
                if (suggestions.empty()) {
                    referenceMatching.highlightedID.reset();
                    return;
                }
                const auto n = static_cast<std::int64_t>(suggestions.size());
                // A highlight that is missing from the suggestions counts as position 0, so a
                // delta of 1 then lands on the second suggestion.
                std::int64_t at = 0;
                for (std::int64_t i = 0; i < n; ++i) {
                    if (suggestions[static_cast<std::size_t>(i)].candidate.id() == referenceMatching.highlightedID) {
                        at = i;
                        break;
                    }
                }
                // Unlike the step between groups, this stops at the ends: with 4 suggestions,
                // position 3 and delta 1 stay at 3.
                const std::int64_t moved = std::clamp<std::int64_t>(at + step.delta, 0, n - 1);
                referenceMatching.highlightedID = suggestions[static_cast<std::size_t>(moved)].candidate.id();
            } else if constexpr (std::is_same_v<Step, m::Choose>) {
                if (!referenceMatching.editingGroupID) {
                    return;
                }
                const auto highlighted = highlightedReferenceCandidate();
                if (!highlighted) {
                    return;
                }
                // The selection must be recorded before the reset, which clears the group id it is
                // stored under.
                select(*highlighted, *referenceMatching.editingGroupID);
                referenceMatching = ReferenceMatchingState{};
            } else {
                static_assert(std::is_same_v<Step, m::Cancel>);
                // Cancelling drops the edit but keeps the selections already recorded.
                referenceMatching = ReferenceMatchingState{};
            }
        },
        action);
}

ApproverState::Selections ApproverState::autoSelections(const ApproverGrantDetail& grant,
                                                        const std::vector<ReferenceCandidate>& candidates) {
    Selections out;
    if (!grant.request.needsItemChoice()) {
        return out;
    }
    const std::string context = matchingContext(grant.request);
    for (const auto& group : ReferenceItemGroup::groups(grant)) {
        auto ranked = ranking().searchResults(group, candidates, context, "");
        // Suggestions with a field note are removed before the score checks, so they can neither
        // be chosen nor cause a tie.
        std::erase_if(ranked, [](const ReferenceSuggestion& suggestion) { return suggestion.fieldNote.has_value(); });
        if (ranked.empty() || ranked.front().score < 40) {
            continue;
        }
        // A tie for the top score leaves the group to the user: 80 and 80 choose nothing, 80 and
        // 79 choose the first. Comparing just two entries relies on the results being ordered best
        // first.
        if (ranked.size() > 1 && ranked[0].score == ranked[1].score) {
            continue;
        }
        for (const auto& reference : group.references) {
            out.insert_or_assign(reference.reference, ranked.front().candidate);
        }
    }
    return out;
}

// The map is rebuilt from scratch, so choices of requests no longer in the details disappear. It
// must run again after the row candidates or the details change, because rowSelections reads only
// the stored result.
void ApproverState::refreshRowAutoSelections() {
    if (!rowReferenceCandidates) {
        rowAutoSelections = {};
        return;
    }
    std::map<std::string, Selections> refreshed;
    for (const auto& grant : realmDetails) {
        if (!grant.request.needsItemChoice()) {
            continue;
        }
        auto choices = autoSelections(grant, *rowReferenceCandidates);
        if (!choices.empty()) {
            refreshed.insert_or_assign(grant.id(), std::move(choices));
        }
    }
    rowAutoSelections = std::move(refreshed);
}

}  // namespace velthor::app::approver
