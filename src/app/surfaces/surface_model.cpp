// The shared views, the row and heading, the access scope and the reference
// matching view models (surface_model.hpp).
#include "app/surfaces/surface_model.hpp"

#include <algorithm>

#include "app/approver/request_text.hpp"

namespace velthor::app::surfaces {

// Loading starts from either flag. When neither is set the default model is returned untouched,
// which is how a button gets its normal label back.
LoadingLabelModel loadingLabel(bool styleLoading, bool actionRunning, bool enabled,
                               const std::optional<std::string>& loadingTint,
                               const std::optional<std::string>& disabledLoadingTint) {
    LoadingLabelModel out;
    const bool loading = styleLoading || actionRunning;
    if (!loading) {
        return out;
    }
    out.spinner = true;
    out.labelOpacity = 0;
    // The disabled tint applies only if the control is disabled and such a tint was given;
    // otherwise the loading tint is used, which may itself be empty.
    out.spinnerTint = (!enabled && disabledLoadingTint) ? disabledLoadingTint : loadingTint;
    out.accessibilityValue = "Working";
    return out;
}

// Until the content has been measured the full maximum is used. With a maximum of 300, content of
// 120 gives 120 and content of 500 gives 300.
double approvalScrollHeight(double maximumHeight, std::optional<double> contentHeight) {
    return contentHeight ? std::min(maximumHeight, *contentHeight) : maximumHeight;
}

// Unmeasured content does not bounce, nor does content exactly as high as the maximum.
bool approvalScrollBounces(double maximumHeight, std::optional<double> contentHeight) {
    return contentHeight && *contentHeight > maximumHeight;
}

StatusLabel grantStatusLabel(approver::GrantState state) {
    return StatusLabel{std::string(approver::grantStatusTitle(state)), std::string(approver::grantStatusSymbol(state))};
}

approver::GrantState grantState(schema::RealmRequestHistoryStatus status) noexcept {
    using Status = schema::RealmRequestHistoryStatus;
    switch (status) {
    case Status::approved:
        return approver::GrantState::approved;
    case Status::rejected:
        return approver::GrantState::denied;
    case Status::expired:
        return approver::GrantState::expired;
    // A resolved request has no grant state of its own and becomes cancelled. historyStatusLabel
    // catches it earlier, so the label does not say so.
    case Status::resolved:
        break;
    }
    return approver::GrantState::cancelled;
}

// Resolved must be handled before the conversion: grantState folds it into cancelled, and the
// difference would be lost.
StatusLabel historyStatusLabel(schema::RealmRequestHistoryStatus status) {
    if (status == schema::RealmRequestHistoryStatus::resolved) {
        return StatusLabel{"Resolved on another device", "checkmark.circle"};
    }
    return grantStatusLabel(grantState(status));
}

// A decision under way is reported first, even for a request that contains write access. No label
// means that neither case applies.
std::optional<StatusLabel> decisionStatus(const approver::ApproverGrantDetail& grant) {
    if (grant.request.isDecisionPending()) {
        return StatusLabel{"Awaiting decision confirmation", "clock"};
    }
    if (grant.request.containsWriteAccess()) {
        return StatusLabel{"Write approvals are unavailable", "pencil.slash"};
    }
    return std::nullopt;
}

approver::GrantSummary historySummary(const schema::RealmRequestHistoryEntry& entry) {
    approver::GrantSummary summary = approver::pendingSummary(entry.request);
    // The summary is built as if the request were still pending, so its state has to be replaced
    // with the outcome.
    summary.state = grantState(entry.status);
    return summary;
}

namespace {

// The history status wins over the state, which callers may therefore pass as a plain default.
StatusLabel statusOf(approver::GrantState state, const std::optional<schema::RealmRequestHistoryEntry>& history) {
    return history ? historyStatusLabel(history->status) : grantStatusLabel(state);
}

std::string capitalizedPermission(schema::RealmPermission permission) {
    return permission == schema::RealmPermission::write ? "Write" : "Read";
}

// Returns a pointer into one of the arguments, or null if both are empty. The optionals must
// outlive the result, so do not pass temporaries.
template <class T>
const T* firstOf(const std::optional<T>& a, const std::optional<T>& b) {
    return a ? &*a : (b ? &*b : nullptr);
}

}  // namespace

GrantRowModel grantRow(const approver::GrantSummary& grant,
                       const std::optional<schema::RealmRequestHistoryEntry>& history) {
    GrantRowModel row;
    row.status = statusOf(grant.state, history);
    row.description = grant.description;
    row.model = grant.model;
    row.path = grant.path;
    return row;
}

RequestHeadingModel requestHeading(const std::string& description, approver::GrantState state, const std::string& model,
                                   const std::string& path, const std::optional<std::string>& keyTitle,
                                   const std::optional<schema::RealmRequestHistoryEntry>& history) {
    RequestHeadingModel heading;
    heading.status = statusOf(state, history);
    heading.description = description;
    // SSH requests are recognised by this exact description prefix, so a change to the text where
    // descriptions are made has to be matched here. For other requests the ssh part is left unset.
    if (description.starts_with("SSH \u00B7 ")) {
        heading.ssh = approver::SSHRequestPresentation::read(description, model, path, keyTitle);
    }
    return heading;
}

// Describes what the approval covers: a key if the request has a scope, otherwise the app and, if
// known, its session.
GrantScopeModel grantScope(const schema::RealmPresentationRequest& request) {
    GrantScopeModel out;
    const auto& context = request.context;
    // The display scope is preferred for the readable row and the raw scope is the fallback.
    if (const auto* scope = firstOf(request.displayScope, request.scope)) {
        out.rows.push_back(
            {"Key", approver::cleanRequestText(scope->item) + " \u00B7 " + approver::cleanRequestText(scope->vault),
             false});
        // Identifiers come from the raw scope alone. A request with only a display scope shows its
        // key row without them.
        if (request.scope) {
            out.identifiers = std::vector<RequestValueRow>{{"Vault", request.scope->vault, true},
                                                           {"Item", request.scope->item, true}};
        }
    } else {
        out.rows.push_back(
            {"App", context.clientName ? approver::cleanRequestText(*context.clientName) : "Unknown", false});
        if (context.sessionTitle) {
            out.rows.push_back({"Session", approver::cleanRequestText(*context.sessionTitle), false});
        }
    }
    out.deviceTitle = "Requesting device: " + (context.deviceName ? approver::cleanRequestText(*context.deviceName)
                                                                  : std::string("Unnamed device"));
    out.requester = request.requester;
    return out;
}

// Each id is encoded on its own before joining, so the separators written here are not encoded
// along with it.
std::string onePasswordItemURL(const std::string& accountID, const std::string& vaultID, const std::string& itemID) {
    return "onepassword://view-item?a=" + approver::encodeReferenceComponent(accountID) + "&v=" +
           approver::encodeReferenceComponent(vaultID) + "&i=" + approver::encodeReferenceComponent(itemID);
}

namespace {

// The item the approval will use for an unresolved entry of the selected grant:
// the highlighted suggestion while its group is edited, else the stored choice.
std::optional<approver::ReferenceCandidate> entryCandidate(
    const schema::RealmPresentationAccess& entry, const approver::ApproverGrantDetail& grant,
    const approver::ApproverState& state, const std::vector<approver::ReferenceSuggestion>& suggestions) {
    // Entries of another grant, and entries that already have a display item, get no candidate;
    // accessScope then falls back to the entry's own names.
    if (!state.selectedGrant() || *state.selectedGrant() != grant || entry.displayItem) {
        return std::nullopt;
    }
    const std::string reference = approver::referenceText(entry.access);
    // Group ids are compared with the reference text less its first five characters, so this must
    // stay in step with how ReferenceItemGroup forms its ids.
    const std::string groupID(approver::dropCharacters(reference, 5));
    const auto& matching = state.referenceMatching;
    if (matching.editingGroupID == groupID) {
        for (const auto& suggestion : suggestions) {
            if (matching.highlightedID && suggestion.candidate.id() == *matching.highlightedID) {
                return suggestion.candidate;
            }
        }
        // While the group is edited its stored choice is not used, even if nothing is highlighted
        // or the highlighted item is not among the suggestions.
        return std::nullopt;
    }
    const auto found = state.referenceSelections.find(reference);
    if (found == state.referenceSelections.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace

// Makes one entry per requested access, in request order. Title and subtitle come from the
// candidate if there is one, then from the display names, and last from the raw item and vault of
// the access.
AccessScopeModel accessScope(const schema::RealmPresentationRequest& request,
                             const approver::ApproverGrantDetail& grant, const approver::ApproverState& state,
                             const std::vector<approver::ReferenceSuggestion>& suggestions) {
    AccessScopeModel out;
    for (const auto& entry : request.access) {
        const auto candidate = entryCandidate(entry, grant, state, suggestions);
        AccessEntryModel model;
        model.access = entry.access;
        const std::string title = candidate ? candidate->itemTitle
                                            : approver::cleanRequestText(entry.displayItem.value_or(entry.access.item));
        model.label = capitalizedPermission(entry.access.permission) + " " + title;
        model.symbol = entry.access.permission == schema::RealmPermission::write ? "pencil" : "doc.text";
        model.subtitle = candidate ? candidate->vaultName
                                   : approver::cleanRequestText(entry.displayVault.value_or(entry.access.vault));
        model.reference = approver::referenceText(entry.access);
        // The identifiers follow the same candidate as the title, so the ids shown belong to the
        // item named. An entry's own ids are used only as a pair.
        if (candidate) {
            model.identifiers = std::make_pair(candidate->vaultID, candidate->itemID);
        } else if (entry.vaultID && entry.itemID) {
            model.identifiers = std::make_pair(*entry.vaultID, *entry.itemID);
        }
        // The link is built from the entry's own three ids and never from the candidate, so an
        // entry that lacks any of them has no link even when a candidate is shown.
        if (entry.accountID && entry.vaultID && entry.itemID) {
            model.link = onePasswordItemURL(*entry.accountID, *entry.vaultID, *entry.itemID);
        }
        out.entries.push_back(std::move(model));
    }
    out.copyMessage = state.referenceCopyMessage;
    return out;
}

namespace {

// Takes the first reference of the group that has a stored selection, so one selection is enough
// for the whole group to count as chosen.
std::optional<approver::ReferenceCandidate> chosenCandidate(const approver::ReferenceItemGroup& group,
                                                            const approver::ApproverState& state) {
    for (const auto& reference : group.references) {
        const auto found = state.referenceSelections.find(reference.reference);
        if (found != state.referenceSelections.end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

// Before a choice the row shows the requested names; afterwards it shows the chosen item, with the
// request moved to forLine.
GroupRowModel groupRow(const approver::ReferenceItemGroup& group, const approver::ApproverState& state) {
    GroupRowModel row;
    const auto chosen = chosenCandidate(group, state);
    const bool editing = state.referenceMatching.editingGroupID == group.id;
    row.id = group.id;
    row.title = chosen ? chosen->itemTitle : group.title();
    row.subtitle = chosen ? chosen->vaultName : group.vaultTitle();
    if (chosen) {
        // If the source already names the chosen item by id, the "For ... in ..." line is left
        // out. A missing source or id counts as not named, and the line is shown.
        const bool namedItem = group.source && group.source->itemID && *group.source->itemID == chosen->itemID;
        if (!namedItem) {
            row.forLine = "For " + group.title() + " in " + group.vaultTitle();
        }
        row.fieldNote = group.fieldNote(*chosen);
    }
    row.permissionLine = group.permissionLabel();
    const auto fields = group.requestedFieldNames();
    // With the fields "user" and "password" the line ends in "Fields: user, password"; without
    // fields the permission label stands alone.
    if (!fields.empty()) {
        row.permissionLine += " \u00B7 Fields: ";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            row.permissionLine += (i == 0 ? "" : ", ") + fields[i];
        }
    }
    row.objectName = "reference.change." + group.id;
    // The button toggles: it cancels for the group being edited and opens every other group,
    // whether or not that one already has a choice.
    if (editing) {
        row.buttonTitle = "Cancel";
        row.buttonHint = std::string(kCancelHint);
        row.buttonAction = approver::reference_matching::Cancel{};
    } else {
        row.buttonTitle = chosen ? "Change" : "Choose item";
        row.buttonHint = std::string(kEditHint);
        row.buttonAction = approver::reference_matching::Edit{group.id};
    }
    return row;
}

SuggestionRowModel suggestionRow(const approver::ReferenceSuggestion& suggestion,
                                 const std::optional<std::string>& highlighted) {
    SuggestionRowModel row;
    const auto& candidate = suggestion.candidate;
    row.candidateKey = candidate.id();
    row.title = candidate.itemTitle;
    row.vaultName = candidate.vaultName;
    row.fieldNote = suggestion.fieldNote;
    // False when nothing is highlighted. referenceMatching reads this flag back to decide which
    // item the approval sentence names.
    row.highlighted = highlighted && *highlighted == row.candidateKey;
    row.accessibilityLabel = candidate.itemTitle + ", " + candidate.vaultName;
    row.accessibilityHint = suggestion.fieldNote ? "Choose this item. " + *suggestion.fieldNote : "Choose this item";
    return row;
}

}  // namespace

// Assembles one row per group, the search panel while a group is edited, and the refresh button.
// The suggestions come from the caller and are not filtered by the query here.
ReferenceMatchingModel referenceMatching(const approver::ApproverState& state,
                                         const std::vector<approver::ReferenceSuggestion>& suggestions) {
    ReferenceMatchingModel out;
    const auto groups = state.referenceGroups();
    const auto& matching = state.referenceMatching;
    for (const auto& group : groups) {
        out.groups.push_back(groupRow(group, state));
    }
    if (matching.editingGroupID) {
        SearchPanelModel panel;
        panel.groupID = *matching.editingGroupID;
        panel.query = matching.query;
        // A single group needs no heading, as it is plain what the search is for. With two or
        // more, the heading names the edited group.
        if (groups.size() >= 2) {
            for (const auto& group : groups) {
                if (group.id == panel.groupID) {
                    panel.heading = "Choose for " + group.title();
                    break;
                }
            }
        }
        for (const auto& suggestion : suggestions) {
            panel.suggestions.push_back(suggestionRow(suggestion, matching.highlightedID));
            // Only the first highlighted suggestion sets the sentence. Without a highlight it
            // stays unset.
            if (!panel.approveUses && panel.suggestions.back().highlighted) {
                panel.approveUses =
                    "Approve uses " + suggestion.candidate.itemTitle + " in " + suggestion.candidate.vaultName + ".";
            }
        }
        // Not shown while candidates load, since an empty list then does not mean that the search
        // failed.
        if (suggestions.empty() && !state.isLoadingReferenceCandidates) {
            panel.emptyText = "No items match your search.";
        }
        out.panel = std::move(panel);
    }
    out.loading = state.isLoadingReferenceCandidates;
    out.message = state.referenceMessage;
    const auto candidates = state.referenceCandidates();
    // Refresh is offered while a group is edited, or when the candidates have loaded and there are
    // none. Candidates not loaded yet do not count as empty.
    if (matching.editingGroupID || (candidates && candidates->empty())) {
        out.refresh = RefreshButtonModel{state.isRefreshing ? "Refreshing\u2026" : "Refresh Items",
                                         !state.isRefreshing && !state.isDeciding()};
    }
    out.enabled = !state.isDeciding();
    return out;
}

// Gives the first reference of the panel's group, but only while that group is still the one
// edited. A click from a panel that no longer matches the state gets no reference, as does a group
// that is gone or has no references.
std::optional<std::string> suggestionReference(const approver::ApproverState& state, const std::string& panelGroupID) {
    if (state.referenceMatching.editingGroupID != panelGroupID) {
        return std::nullopt;
    }
    for (const auto& group : state.referenceGroups()) {
        if (group.id == panelGroupID && !group.references.empty()) {
            return group.references.front().reference;
        }
    }
    return std::nullopt;
}

// Asks for a load only for the grant now selected and only while its candidates are unset. A
// loaded but empty list counts as loaded, so it does not set off another load.
bool loadsReferenceCandidates(const approver::ApproverState& state, const approver::ApproverGrantDetail& grant) {
    return state.selectedGrant() && *state.selectedGrant() == grant && !state.referenceCandidates();
}

}  // namespace velthor::app::surfaces
