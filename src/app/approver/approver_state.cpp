/*
 * Turns realm snapshots, selections and decisions into one consistent approver state.
 * applySnapshot is the main path: it sets the session, filters the requests against the clock and
 * the history, and hands the grant or key it settles on to selectGrant. Selection and decisions
 * are written through setters that compare old and new values and raise
 * sshApprovalInteractionRevision on a real change. Requests are matched across the pending list,
 * the history and the decisions by request key, while full equality tells whether their content is
 * still the same. The lookups and derived values read the current fields and store nothing.
 */
#include "app/approver/approver_state.hpp"

#include <set>

#include <algorithm>
#include <utility>

#include "app/store/dependencies.hpp"

namespace velthor::app::approver {

// Each alert uses up one identifier from the current generator, so where alerts and loads share a
// generator, raising an alert shifts the identifier the next load gets.
ApproverAlert raisedAlert(std::string message) {
    return ApproverAlert::make(std::move(message), (*store::Dependency<store::UuidGenerator>())());
}

ApproverFailure ApproverFailure::from(const std::exception& error) {
    if (dynamic_cast<const MacHUDShortcutError*>(&error) != nullptr) {
        return {"This computer could not register the HUD shortcuts. Use Approve or Reject, then close another app "
                "using those shortcuts and reopen the card."};
    }
    return {"Velthor could not complete the request. Please try again."};
}

void ApproverState::setDecisions(std::map<std::string, DecisionProgress> decisions) {
    if (decisions == decisions_) {
        return;
    }
    decisions_ = std::move(decisions);
    raiseInteractionRevision();
}

void ApproverState::setDecision(const std::string& requestKey, std::optional<DecisionProgress> progress) {
    // The edit is made on a copy so that setDecisions can compare it with the old map. Erasing a
    // missing key or storing the same progress again therefore leaves the revision alone.
    auto changed = decisions_;
    if (progress) {
        changed.insert_or_assign(requestKey, std::move(*progress));
    } else {
        changed.erase(requestKey);
    }
    setDecisions(std::move(changed));
}

void ApproverState::setSelectedGrant(std::optional<ApproverGrantDetail> grant) {
    const bool changed = grant != selectedGrant_;
    selectedGrant_ = std::move(grant);
    if (changed) {
        selectionChanged();
    }
}

void ApproverState::setSelectedGrantID(std::optional<std::string> id) {
    const bool changed = id != selectedGrantID_;
    selectedGrantID_ = std::move(id);
    if (changed) {
        selectionChanged();
    }
}

void ApproverState::selectionChanged() {
    // Without this reset, reuse switched on for one request would carry over to the next one
    // selected. The id and the grant each count as a change, so a move to another request raises
    // the revision twice.
    sshApprovalReuseEnabled = false;
    sshApprovalReuseDuration = SSHApprovalReuseDuration::fiveMinutes;
    raiseInteractionRevision();
}

std::optional<ApproverState::DecisionProgress> ApproverState::selectedDecision() const {
    if (!selectedGrantID_) {
        return std::nullopt;
    }
    const auto found = decisions_.find(*selectedGrantID_);
    if (found == decisions_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool ApproverState::isDeciding(ApprovalDecision decision, const ApproverGrantDetail& grant) const {
    const auto selected = selectedDecision();
    return selected && *selected == DecisionProgress{grant, decision};
}

std::optional<schema::RealmRequestHistoryEntry> ApproverState::selectedHistoryEntry() const {
    return historyEntry(selectedGrantID_);
}

std::vector<GrantSummary> ApproverState::pending() const {
    std::vector<GrantSummary> rows;
    rows.reserve(realmDetails.size());
    for (const auto& grant : realmDetails) {
        rows.push_back(pendingSummary(grant.request));
    }
    return rows;
}

std::vector<ReferenceCandidate> referenceCandidatesFrom(const std::vector<schema::RealmItemCandidate>& items) {
    std::vector<ReferenceCandidate> candidates;
    candidates.reserve(items.size());
    for (const auto& item : items) {
        candidates.push_back(ReferenceCandidate{
            .vaultID = item.vault,
            .vaultName = item.vaultName,
            .itemID = item.item,
            .itemTitle = item.title,
            .fields = std::nullopt,
            .tags = std::nullopt,
            .templateID = item.templateID,
        });
    }
    return candidates;
}

std::vector<catalog::CatalogItem> catalogItemsFrom(const std::vector<ReferenceCandidate>& candidates) {
    std::vector<catalog::CatalogItem> rows;
    rows.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        // Fields and tags have no place in a catalog row, so a candidate that goes to rows and
        // back through referenceCandidatesFrom loses them, and a missing template id comes back as
        // a present one.
        rows.push_back(catalog::CatalogItem{candidate.id(),
                                   schema::RealmItemCandidate{candidate.itemID, candidate.templateID.value_or(""),
                                                              candidate.itemTitle, candidate.vaultID,
                                                              candidate.vaultName}});
    }
    return rows;
}

std::optional<std::vector<ReferenceCandidate>> ApproverState::referenceCandidates() const {
    if (!candidatesLoaded) {
        return std::nullopt;
    }
    std::vector<schema::RealmItemCandidate> items;
    items.reserve(catalogItems.size());
    for (const auto& row : catalogItems) {
        items.push_back(row.candidate);
    }
    return referenceCandidatesFrom(items);
}

bool ApproverState::allowsInteraction(const ApproverGrantDetail& grant, std::int64_t nowSeconds) const {
    if (session.kind() != Session::Case::ready) {
        return false;
    }
    if (selectedGrantID_ && decisions_.contains(*selectedGrantID_)) {
        return false;
    }
    if (selectedGrantID_ != grant.id()) {
        return false;
    }
    // The same id is not enough: if a snapshot brought changed content, an action aimed at the old
    // grant is refused.
    if (selectedGrant_ != grant) {
        return false;
    }
    // Strict, in step with the filter in applySnapshot: with expiresAt 1001 the request can be
    // acted on at 1000 and no longer at 1001.
    return nowSeconds < grant.request.expiresAt;
}

void ApproverState::applySnapshot(bool loaded, bool ready,
                                  const std::vector<schema::RealmPresentationRequest>& requests,
                                  std::vector<schema::RealmRequestHistoryEntry> newHistory, std::int64_t nowSeconds) {
    Session newSession = ready ? Session::ready("realm") : (loaded ? Session::tokenSetup() : Session::loading());
    if (newSession != session) {
        session = std::move(newSession);
    }
    // decisions_ is left alone, so a decision in flight can still be cleared when its result comes
    // in. The new history is emptied here, before the comparison below, so that entries already
    // stored are dropped too.
    if (!ready) {
        rowReferenceCandidateLoadID.reset();
        isLoadingRowReferenceCandidates = false;
        rowReferenceCandidates.reset();
        rowAutoSelections.clear();
        newHistory.clear();
    }

    std::vector<ApproverGrantDetail> details;
    if (ready) {
        std::set<base::Bytes, base::BytesLess> seen;
        for (const auto& entry : newHistory) {
            // Seeding the set with the history ids lets one insert test cover both rules: ended
            // requests and repeats of a kept one.
            seen.insert(entry.request.requestID);
        }
        for (const auto& request : requests) {
            // The order of the two tests matters: an expired request is skipped before its id is
            // inserted, so it does not hide a later copy that is still live. At nowSeconds 1000,
            // expiresAt 1000 is dropped and 1001 is kept.
            if (request.expiresAt <= nowSeconds || !seen.insert(request.requestID).second) {
                continue;
            }
            details.push_back(ApproverGrantDetail{request});
        }
    }
    // Beyond saving work, this keeps a cleared selection cleared: without the return, the same
    // snapshot sent again would select the first pending grant.
    if (details == realmDetails && newHistory == history) {
        return;
    }
    history = std::move(newHistory);
    realmDetails = std::move(details);
    refreshRowAutoSelections();

    std::optional<ApproverGrantDetail> found;
    if (selectedGrantID_) {
        for (const auto& grant : realmDetails) {
            if (grant.id() == *selectedGrantID_) {
                found = grant;
                break;
            }
        }
    }
    std::optional<std::string> historyKey;
    // Reads the history member, so it has to come after the new list is assigned to it above.
    if (const auto entry = selectedHistoryEntry()) {
        historyKey = requestKey(entry->request);
    }
    std::optional<std::string> fallbackKey;
    if (ready && !historyKey) {
        // The request is gone but its decision is still in flight, so its id is marked as awaited
        // to keep the selection in place. The stored grant's id is checked as well because
        // setDecisions accepts any map, whose keys need not match the grants.
        if (!found && selectedGrantID_) {
            const auto inFlight = decisions_.find(*selectedGrantID_);
            if (inFlight != decisions_.end() && inFlight->second.grant.id() == *selectedGrantID_) {
                macSelectionAwaitingResult = selectedGrantID_;
            }
        }
        // The awaited id may also come from a decision that already completed. With request 1
        // awaited and only 2 pending, the fallback is the key of 1, found stays empty, and the
        // selection does not jump to 2.
        fallbackKey = macSelectionAwaitingResult;
    } else {
        macSelectionAwaitingResult.reset();
        fallbackKey = historyKey;
    }
    if (!found && !fallbackKey && !realmDetails.empty()) {
        found = realmDetails.front();
    }
    selectGrant(std::move(found), std::move(fallbackKey));
}

void ApproverState::selectGrant(std::optional<ApproverGrantDetail> grant, std::optional<std::string> fallbackKey) {
    std::optional<std::string> target = grant ? std::optional<std::string>(grant->id()) : std::move(fallbackKey);
    // A grant with the same id but new content skips this block, so item choices already made
    // survive and only the candidates below go back to not loaded. When the id stays but the grant
    // disappears, the choices are dropped.
    if (selectedGrantID_ != target || (selectedGrant_ && !grant)) {
        referenceSelections.clear();
        referenceMatching = ReferenceMatchingState{};
        referenceMessage.reset();
        referenceCopyMessage.reset();
        setSelectedGrantID(std::move(target));
    }
    if (selectedGrant_ == grant) {
        return;
    }
    referenceCandidateLoadID.reset();
    candidatesLoaded = false;
    isLoadingReferenceCandidates = false;
    setSelectedGrant(std::move(grant));
}

void ApproverState::beginDecision(ApprovalDecision decision, const ApproverGrantDetail& grant) {
    setDecision(grant.id(), DecisionProgress{grant, decision});
}

void ApproverState::clearDecision(const ApproverGrantDetail& grant) {
    const std::string key = grant.id();
    const auto found = decisions_.find(key);
    // A late result for earlier content of the request must not remove the entry of a decision
    // begun on the current content.
    if (found != decisions_.end() && found->second.grant == grant) {
        setDecision(key, std::nullopt);
    }
}

bool ApproverState::anyPendingNeedsItemChoice() const {
    return std::any_of(realmDetails.begin(), realmDetails.end(),
                       [](const ApproverGrantDetail& grant) { return grant.request.needsItemChoice(); });
}

bool ApproverState::containsPending(const std::optional<ApproverGrantDetail>& grant) const {
    // Matches the full content, unlike pendingGrant, which finds the current version of a request
    // by its key alone.
    return grant && std::find(realmDetails.begin(), realmDetails.end(), *grant) != realmDetails.end();
}

std::optional<schema::RealmRequestHistoryEntry> ApproverState::historyEntry(const std::optional<std::string>& id) const {
    if (!id) {
        return std::nullopt;
    }
    for (const auto& entry : history) {
        // A selected grant's id is compared with the key of the ended request, which is how a
        // selection carries over from the pending list to the history.
        if (requestKey(entry.request) == *id) {
            return entry;
        }
    }
    return std::nullopt;
}

std::optional<ApproverGrantDetail> ApproverState::pendingGrant(const ApproverGrantDetail& matching) const {
    const std::string key = matching.id();
    for (const auto& grant : realmDetails) {
        if (grant.id() == key) {
            return grant;
        }
    }
    return std::nullopt;
}

std::optional<ReferenceItemGroup> ApproverState::group(const std::vector<ReferenceItemGroup>& groups,
                                                       const std::string& containingReference) {
    for (const auto& group : groups) {
        for (const auto& reference : group.references) {
            if (reference.reference == containingReference) {
                return group;
            }
        }
    }
    return std::nullopt;
}

std::optional<schema::RealmPresentationAccess> ApproverState::presentationAccess(
    const std::vector<schema::RealmPresentationAccess>& access, const schema::RealmAccess& matching) {
    for (const auto& entry : access) {
        if (entry.access == matching) {
            return entry;
        }
    }
    return std::nullopt;
}

std::optional<ReferenceCandidate> ApproverState::candidate(const std::vector<ReferenceCandidate>& candidates,
                                                           const std::string& id) {
    for (const auto& candidate : candidates) {
        if (candidate.id() == id) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace velthor::app::approver

namespace velthor::app::approver {

namespace {
void printText(std::ostream& out, const char* name, const std::optional<std::string>& text) {
    out << " " << name << "=" << (text ? "\"" + *text + "\"" : std::string("none"));
}
}  // namespace

// The fields a reader of a failed test needs first; request texts only through
// their ids.
std::ostream& operator<<(std::ostream& out, const ApproverState& state) {
    // Indexed by the value of Session::Case, so the names must keep its order, and a case added
    // there needs a name here or the read goes past the array.
    static constexpr const char* sessions[] = {"ready", "loading", "tokenSetup"};
    out << "{session=" << sessions[static_cast<int>(state.session.kind())];
    printText(out, "selectedGrantID", state.selectedGrantID());
    out << " selectedGrant=" << (state.selectedGrant() ? state.selectedGrant()->id() : std::string("none"));
    out << " pending=[";
    for (const auto& grant : state.realmDetails) {
        out << grant.id() << " ";
    }
    out << "] history=" << state.history.size() << " decisions=[";
    for (const auto& [key, progress] : state.decisions()) {
        out << key << (progress.decision == ApprovalDecision::approve ? ":approve " : ":deny ");
    }
    out << "]";
    printText(out, "alert", state.alert ? state.alert->message : std::nullopt);
    printText(out, "alertID", state.alert ? std::optional(state.alert->id.text()) : std::nullopt);
    printText(out, "referenceMessage", state.referenceMessage);
    printText(out, "referenceCopyMessage", state.referenceCopyMessage);
    printText(out, "awaiting", state.macSelectionAwaitingResult);
    printText(out, "editing", state.referenceMatching.editingGroupID);
    printText(out, "highlighted", state.referenceMatching.highlightedID);
    // Collections appear as sizes only; for the row candidates, none means there is no list and 0
    // means an empty one.
    out << " selections=" << state.referenceSelections.size() << " rowAuto=" << state.rowAutoSelections.size()
        << " rowCandidates=" << (state.rowReferenceCandidates ? std::to_string(state.rowReferenceCandidates->size()) : "none")
        << " candidatesLoaded=" << state.candidatesLoaded << " loading=" << state.isLoadingReferenceCandidates
        << " rowLoading=" << state.isLoadingRowReferenceCandidates << " refreshing=" << state.isRefreshing
        << " reuse=" << state.sshApprovalReuseEnabled << "/" << seconds(state.sshApprovalReuseDuration)
        << " revision=" << state.sshApprovalInteractionRevision << " generation=" << state.rowCatalogGeneration
        << " vaultSyncRevision=" << state.vaultSyncRevision << "}";
    return out;
}

}  // namespace velthor::app::approver
