/*
 * Keeps the approver's open requests, history, selection and running decisions, and answers
 * lookups over them. A snapshot replaces requests, history and session together; selecting a
 * request then stores its key and detail, and the key is what the decision and history lookups go
 * by. The setters for decisions and selection compare old and new first, so the interaction
 * revision moves on a real change and not on a repeat. Lookups hand out copies, with an empty
 * optional for no match.
 */
#include "VelthorApp/approver/approver_state.hpp"

#include <set>

#include <algorithm>
#include <utility>

namespace velthor::app {

ApproverFailure ApproverFailure::from(const std::exception& error) {
    // The pointer form of dynamic_cast gives null for other types instead of throwing, so errors
    // of other types reach the general text below.
    if (dynamic_cast<const MacHUDShortcutError*>(&error) != nullptr) {
        return {"macOS could not register the HUD shortcuts. Use Approve or Reject, then close another app using "
                "those shortcuts and reopen the card."};
    }
    return {"Velthor could not complete the request. Please try again."};
}

void ApproverState::setDecisions(std::map<std::string, DecisionProgress> decisions) {
    // Setting an equal map must not look like an interaction, so the revision stays as it is.
    if (decisions == decisions_) {
        return;
    }
    decisions_ = std::move(decisions);
    raiseInteractionRevision();
}

void ApproverState::setDecision(const std::string& requestKey, std::optional<DecisionProgress> progress) {
    // Edits a copy so that setDecisions can compare it with the current map. Erasing an absent key
    // or storing the same progress again therefore raises no revision.
    auto changed = decisions_;
    if (progress) {
        changed.insert_or_assign(requestKey, std::move(*progress));
    } else {
        changed.erase(requestKey);
    }
    setDecisions(std::move(changed));
}

void ApproverState::setSelectedGrant(std::optional<ApproverGrantDetail> grant) {
    // Compared before the move, because grant no longer has a reliable value after it.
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
    // Reuse goes back to off and five minutes with each change of selection, so a choice made for
    // one request does not carry over to the next.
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
    // Compares the stored grant as well as the decision: progress recorded for a different detail
    // under the same key does not count. A grant that is not the selected one gives false, even
    // while its own decision is running.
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

std::optional<std::vector<ReferenceCandidate>> ApproverState::referenceCandidates() const {
    // Not loaded is nullopt; a loaded but empty catalog is an empty vector. Callers can tell the
    // two apart.
    if (!candidatesLoaded) {
        return std::nullopt;
    }
    std::vector<ReferenceCandidate> candidates;
    candidates.reserve(catalogItems.size());
    for (const auto& row : catalogItems) {
        const auto& item = row.candidate;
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

void ApproverState::applySnapshot(bool loaded, bool ready,
                                  const std::vector<schema::RealmPresentationRequest>& requests,
                                  std::vector<schema::RealmRequestHistoryEntry> newHistory, std::int64_t nowSeconds) {
    std::vector<ApproverGrantDetail> details;
    // When not ready, the requests are ignored and the open list becomes empty, while the history
    // is still replaced.
    if (ready) {
        // Starting with the history's ids drops requests that are already there, and the same set
        // drops repeats. With history A and requests A, B, B, one B remains.
        std::set<base::Bytes> seen;
        for (const auto& entry : newHistory) {
            seen.insert(entry.request.requestID);
        }
        for (const auto& request : requests) {
            // The expiry second itself counts as expired: expiresAt 2000 is kept at 1999 and
            // dropped at 2000. Expiry is tested first, so an expired entry does not claim its id
            // in the set.
            if (nowSeconds >= request.expiresAt || !seen.insert(request.requestID).second) {
                continue;
            }
            details.push_back(ApproverGrantDetail{request});
        }
    }
    realmDetails = std::move(details);
    history = std::move(newHistory);
    // Ready wins over loaded; loaded without ready means token setup, and neither means loading.
    session = ready ? Session::ready("realm") : (loaded ? Session::tokenSetup() : Session::loading());
}

void ApproverState::selectGrant(std::optional<ApproverGrantDetail> grant, std::string id) {
    // Must run before the setters below, which overwrite the values compared here. Selecting the
    // same key and detail again keeps the picks and the search; a change of either discards them
    // and marks the candidates as not loaded.
    if (selectedGrantID_ != id || selectedGrant_ != grant) {
        referenceSelections.clear();
        referenceMatching = ReferenceMatchingState{};
        referenceCandidateLoadID.reset();
        isLoadingReferenceCandidates = false;
        candidatesLoaded = false;
    }
    setSelectedGrantID(std::move(id));
    setSelectedGrant(std::move(grant));
}

void ApproverState::beginDecision(ApprovalDecision decision, const ApproverGrantDetail& grant) {
    setDecision(grant.id(), DecisionProgress{grant, decision});
}

void ApproverState::clearDecision(const ApproverGrantDetail& grant) {
    const std::string key = grant.id();
    const auto found = decisions_.find(key);
    // Clears just the progress of this exact grant. A late finish for an older detail leaves the
    // entry of a newer one under the same key in place.
    if (found != decisions_.end() && found->second.grant == grant) {
        setDecision(key, std::nullopt);
    }
}

bool ApproverState::anyPendingNeedsItemChoice() const {
    return std::any_of(realmDetails.begin(), realmDetails.end(),
                       [](const ApproverGrantDetail& grant) { return grant.request.needsItemChoice(); });
}

bool ApproverState::containsPending(const std::optional<ApproverGrantDetail>& grant) const {
    // Needs the whole detail to be equal, while pendingGrant goes by id and so also finds a
    // request whose detail has since changed.
    return grant && std::find(realmDetails.begin(), realmDetails.end(), *grant) != realmDetails.end();
}

std::optional<schema::RealmRequestHistoryEntry> ApproverState::historyEntry(const std::optional<std::string>& id) const {
    if (!id) {
        return std::nullopt;
    }
    for (const auto& entry : history) {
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

// Goes by the reference text and ignores the permission. If two groups hold the same text, the
// first one is returned.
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

}  // namespace velthor::app
