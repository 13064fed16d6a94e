#pragma once
// The whole state of the approval feature: the pending requests and the history
// last applied from the realm snapshot, the selection, the decisions in flight,
// the choice of items for unresolved references, the SSH reuse controls, the
// session phase and the messages shown with the item choice.
//
// Observation is the store's: a view observes a selector over the state (a field
// or a derived value) and is told when its result changes, so derived values
// here compute on every read and cache nothing.
//
// Change rules, applied after the new value is stored, on every write path (the
// three fields below are written only through their setters):
//  1. decisions: when the map differs from before (entry by entry), the
//     interaction revision goes up by one (wrapping).
//  2. selectedGrant, 3. selectedGrantID: when the new value differs from the old
//     one, reuse is turned off, its period goes back to five minutes and the
//     interaction revision goes up by one (wrapping).
//
// The item-choice operations (reference groups, the matching state machine, the
// selections an approval sends, the automatic row choices) are written down at
// their declarations below; they read the ranking from the current dependencies
// (ReferenceRanking).

#include <cstdint>
#include <exception>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/approver/approval_presentation.hpp"
#include "app/approver/reference_matching.hpp"
#include "schema/presentation.hpp"
#include "schema/uuid.hpp"

namespace velthor::app::approver {

// An alert over the approval surfaces (its action type has no cases). Every
// alert of the feature is made by `make`: the title "Velthor", the message and
// one button, "OK", that only dismisses.
struct ApproverAlert {
    // Each alert raised has a fresh identifier (raisedAlert): the same text
    // raised again is another alert.
    schema::Uuid id;
    std::string title;
    std::optional<std::string> message;
    std::string button = "OK";

    static ApproverAlert make(std::string message, schema::Uuid id = {}) {
        return ApproverAlert{id, "Velthor", std::move(message), "OK"};
    }
    bool operator==(const ApproverAlert&) const = default;
};
// The alert the approver raises for `message`, its identifier drawn from the
// current UUID generator (UuidGenerator dependency).
ApproverAlert raisedAlert(std::string message);

// The user message of a failed operation.
struct ApproverFailure {
    std::string message;

    // The HUD-shortcut text for MacHUDShortcutError, else the generic one.
    static ApproverFailure from(const std::exception& error);
    bool operator==(const ApproverFailure&) const = default;
};

// The global HUD hotkeys could not be registered.
class MacHUDShortcutError : public std::runtime_error {
public:
    MacHUDShortcutError() : std::runtime_error("MacHUDShortcutError.registrationUnavailable") {}
};

// The core's item candidates as reference candidates: vaultID = vault, itemID =
// item, itemTitle = title, templateID present, no fields, no tags.
std::vector<ReferenceCandidate> referenceCandidatesFrom(const std::vector<schema::RealmItemCandidate>& items);
// The catalog rows of candidates (the reverse, by "<vault>/<item>").
std::vector<catalog::CatalogItem> catalogItemsFrom(const std::vector<ReferenceCandidate>& candidates);

class ApproverState {
public:
    class Session {
    public:
        static Session ready(std::string approverID) { return Session(Case::ready, std::move(approverID)); }
        static Session loading() { return Session(Case::loading, {}); }
        static Session tokenSetup() { return Session(Case::tokenSetup, {}); }

        enum class Case { ready, loading, tokenSetup };
        Case kind() const noexcept { return case_; }
        // The approver id of ready; empty otherwise.
        const std::string& approverID() const noexcept { return approverID_; }
        bool operator==(const Session&) const = default;

    private:
        Session(Case kind, std::string approverID) : case_(kind), approverID_(std::move(approverID)) {}
        Case case_;
        std::string approverID_;
    };

    struct DecisionProgress {
        ApproverGrantDetail grant;
        ApprovalDecision decision = ApprovalDecision::approve;
        bool operator==(const DecisionProgress&) const = default;
    };

    using Selections = std::map<std::string, ReferenceCandidate>;  // by reference text

    // ---- fields (initial values: all empty, false, zero or absent) ----
    std::optional<ApproverAlert> alert;
    bool isLoadingReferenceCandidates = false;
    bool isRefreshing = false;
    std::vector<schema::RealmRequestHistoryEntry> history;
    std::vector<ApproverGrantDetail> realmDetails;  // each request key once
    std::vector<catalog::CatalogItem> catalogItems;          // the catalog's rows as observed (catalogItemsChanged)
    bool candidatesLoaded = false;
    std::optional<schema::Uuid> referenceCandidateLoadID;
    std::optional<std::vector<ReferenceCandidate>> rowReferenceCandidates;
    std::optional<schema::Uuid> rowReferenceCandidateLoadID;
    bool isLoadingRowReferenceCandidates = false;
    std::map<std::string, Selections> rowAutoSelections;  // by request key
    std::uint64_t rowCatalogGeneration = 0;
    std::int64_t vaultSyncRevision = 0;
    ReferenceMatchingState referenceMatching;
    std::optional<std::string> referenceMessage;
    std::optional<std::string> referenceCopyMessage;
    Selections referenceSelections;
    Session session = Session::loading();
    SSHApprovalReuseDuration sshApprovalReuseDuration = SSHApprovalReuseDuration::fiveMinutes;
    bool sshApprovalReuseEnabled = false;
    std::uint64_t sshApprovalInteractionRevision = 0;
    std::unordered_set<ApproverGrantDetail, ApproverGrantDetailHash> macDismissedGrants;
    std::optional<std::string> macSelectionAwaitingResult;

    // ---- fields with change rules ----
    const std::map<std::string, DecisionProgress>& decisions() const noexcept { return decisions_; }
    void setDecisions(std::map<std::string, DecisionProgress> decisions);
    // The keyed setter: stores or (with nothing) removes one entry.
    void setDecision(const std::string& requestKey, std::optional<DecisionProgress> progress);

    const std::optional<ApproverGrantDetail>& selectedGrant() const noexcept { return selectedGrant_; }
    void setSelectedGrant(std::optional<ApproverGrantDetail> grant);
    const std::optional<std::string>& selectedGrantID() const noexcept { return selectedGrantID_; }
    void setSelectedGrantID(std::optional<std::string> id);

    // ---- derived values ----
    // The decision in flight under selectedGrantID (not selectedGrant).
    std::optional<DecisionProgress> selectedDecision() const;
    bool isDeciding() const { return selectedDecision().has_value(); }
    // The selected request's decision in flight is exactly {grant, decision}.
    bool isDeciding(ApprovalDecision decision, const ApproverGrantDetail& grant) const;
    std::optional<schema::RealmRequestHistoryEntry> selectedHistoryEntry() const;
    // One pending row per grant of realmDetails, in order.
    std::vector<GrantSummary> pending() const;
    // The catalog rows as candidates; absent until a load succeeded.
    // (referenceCandidatesFrom converts the core's list the same way.)
    std::optional<std::vector<ReferenceCandidate>> referenceCandidates() const;

    // Whether an action aimed at `grant` may change anything at `nowSeconds`;
    // checked in this order, the first that fails answers false:
    //  1. session is ready;  2. no decision is in flight under selectedGrantID;
    //  3. selectedGrantID is the grant's id;  4. selectedGrant equals the grant;
    //  5. nowSeconds < the request's expiresAt.
    bool allowsInteraction(const ApproverGrantDetail& grant, std::int64_t nowSeconds) const;

    // The snapshot operation, in this order:
    //  1. session: ready("realm") when `ready`, else tokenSetup when `loaded`,
    //     else loading (written only when it differs);
    //  2. not ready: the row candidates are dropped (identifier, flag, list and
    //     auto-selections; a running load's result no longer matches);
    //  3. the new history is `history` when ready, else empty; the new pending
    //     list (only when ready) keeps, in order, each request with nowSeconds <
    //     expiresAt whose request id is neither in the new history nor on an
    //     earlier kept request;
    //  4. when both lists equal the current ones nothing more changes (selection
    //     and row auto-selections stay);
    //  5. the lists are written and the row auto-selections recomputed;
    //  6. selection: the pending grant under selectedGrantID if any; the history
    //     key when the selected id is in the new history. Ready and no history
    //     key: a decision in flight under the selected id (for a grant of that
    //     id) that is no longer pending makes macSelectionAwaitingResult that
    //     id, which is then the fallback key; otherwise macSelectionAwaitingResult
    //     is cleared and the history key is the fallback. Without a found grant
    //     and without a fallback key the first pending grant is selected;
    //     selectGrant(grant, fallback).
    void applySnapshot(bool loaded, bool ready, const std::vector<schema::RealmPresentationRequest>& requests,
                       std::vector<schema::RealmRequestHistoryEntry> history, std::int64_t nowSeconds);
    // The select operation. The target key is the grant's id, else `fallbackKey`.
    //  1. When selectedGrantID differs from the target, or equals it while a
    //     grant is selected and none is given, the per-request texts are reset:
    //     referenceSelections, referenceMatching, referenceMessage and
    //     referenceCopyMessage; selectedGrantID becomes the target.
    //  2. When selectedGrant differs from `grant` (absent counts), the detail
    //     candidates go back to not loaded (load identifier, loading flag,
    //     candidatesLoaded) and selectedGrant becomes `grant`. A running load is
    //     not cancelled: its result no longer matches.
    void selectGrant(std::optional<ApproverGrantDetail> grant, std::optional<std::string> fallbackKey);

    // Records {grant, decision} under the grant's request key (rule 1 applies).
    void beginDecision(ApprovalDecision decision, const ApproverGrantDetail& grant);
    // Removes the entry under the grant's key when it holds this very grant.
    void clearDecision(const ApproverGrantDetail& grant);

    // ---- lookups (first match in list order) ----
    bool anyPendingNeedsItemChoice() const;
    bool containsPending(const std::optional<ApproverGrantDetail>& grant) const;
    std::optional<schema::RealmRequestHistoryEntry> historyEntry(const std::optional<std::string>& id) const;
    std::optional<ApproverGrantDetail> pendingGrant(const ApproverGrantDetail& matching) const;
    static std::optional<ReferenceItemGroup> group(const std::vector<ReferenceItemGroup>& groups,
                                                   const std::string& containingReference);
    static std::optional<schema::RealmPresentationAccess> presentationAccess(
        const std::vector<schema::RealmPresentationAccess>& access, const schema::RealmAccess& matching);
    static std::optional<ReferenceCandidate> candidate(const std::vector<ReferenceCandidate>& candidates,
                                                       const std::string& id);

    // ---- item choice for the selected request ----
    // The groups of the selected request (none without a selection).
    std::vector<ReferenceItemGroup> referenceGroups() const;
    // What the ranking matches against: the row summary text, a space, the path.
    std::string referenceMatchingContext() const;
    // The ranked suggestions of the group being edited (none when no group is
    // edited or it is not among referenceGroups).
    std::vector<ReferenceSuggestion> matchingResults() const;
    std::optional<ReferenceCandidate> highlightedReferenceCandidate() const;
    // The edited group is chosen exactly while a suggestion is highlighted; any
    // other group when each of its references has a selection.
    bool isChosen(const ReferenceItemGroup& group) const;
    // False while candidates load; else every group is chosen.
    bool canApproveReferences() const;
    // One selection per unresolved access of the selected request, in order;
    // absent when one has no choice; empty with no selection.
    std::optional<std::vector<schema::RealmItemSelection>> selectedGrantSelections() const;
    // The selections of a row's Approve; absent when the row cannot be approved
    // from the list (see the definition for the order of checks).
    std::optional<std::vector<schema::RealmItemSelection>> rowSelections(const ApproverGrantDetail& grant) const;

    void select(const ReferenceCandidate& candidate, const std::string& groupID);
    void highlightFirstSuggestion();
    void beginEditing(const ReferenceItemGroup& group);
    void applyReferenceMatching(const ReferenceMatchingAction& action);
    void refreshRowAutoSelections();

    // The automatic choices for one request: for each group, the best of its
    // ranked suggestions without a field note (empty query) when it scores at
    // least 40 and is alone or scores differently from the second.
    static Selections autoSelections(const ApproverGrantDetail& grant, const std::vector<ReferenceCandidate>& candidates);

    bool operator==(const ApproverState&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const ApproverState& state);

private:
    void selectionChanged();
    void raiseInteractionRevision() { ++sshApprovalInteractionRevision; }

    std::map<std::string, DecisionProgress> decisions_;
    std::optional<ApproverGrantDetail> selectedGrant_;
    std::optional<std::string> selectedGrantID_;
};

}  // namespace velthor::app::approver
