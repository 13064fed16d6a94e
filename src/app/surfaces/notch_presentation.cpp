/*
 * Reduces an approver state and a moment to a plain value, then answers from that value how the
 * card should change and whether it still offers a given grant. A caller builds the value with
 * make, and passes it to transition together with the ids of the value it had before. Nothing is
 * remembered between calls, so those earlier ids must come from the caller. Local dismissals are
 * judged by the shared surface helpers, not here.
 */
#include "app/surfaces/notch_presentation.hpp"

#include <algorithm>

#include "app/surfaces/surface_model.hpp"

namespace velthor::app::surfaces {

using Transition = MacNotchPresentation::Transition;

std::string_view transitionName(Transition transition) noexcept {
    switch (transition) {
    case Transition::hidden:
        return "hidden";
    case Transition::compact:
        return "compact";
    case Transition::expanded:
        // Leaves the switch for the final return, so the function returns a name on every path.
        break;
    }
    return "expanded";
}

std::vector<approver::GrantSummary> MacNotchPresentation::visibleSummaries(const approver::ApproverState& state) {
    return visiblePendingGrants(state);
}

std::optional<approver::ApproverGrantDetail> MacNotchPresentation::dismissedSelection(
    const approver::ApproverState& state) {
    return locallyDismissedSelection(state);
}

MacNotchPresentation MacNotchPresentation::make(const approver::ApproverState& state, std::int64_t now,
                                                bool showsError) {
    MacNotchPresentation out;
    out.hasError = showsError && state.alert.has_value();
    out.hasLocallyDismissedSelection = state.selectedGrant() && state.macDismissedGrants.contains(*state.selectedGrant());
    out.isReady = state.session.kind() == approver::ApproverState::Session::Case::ready;
    // The summaries arrive as a fresh vector, so moving them out leaves the state untouched.
    for (auto& summary : visibleSummaries(state)) {
        if (summary.state == approver::GrantState::pending && summary.expiresAt > now) {
            out.pending.push_back(std::move(summary));
        }
    }
    const auto& selected = state.selectedGrantID();
    // Tested first because a decision keeps the selection even when it has left `pending`; the
    // result may then name an id that `pending` lacks.
    if (state.isDeciding()) {
        out.selectedGrantID = selected;
    } else if (selected && std::any_of(out.pending.begin(), out.pending.end(),
                                       [&](const approver::GrantSummary& s) { return s.grantID == *selected; })) {
        out.selectedGrantID = selected;
    } else if (!out.pending.empty()) {
        out.selectedGrantID = out.pending.front().grantID;
    }
    return out;
}

std::set<std::string> MacNotchPresentation::ids() const {
    std::set<std::string> out;
    for (const auto& summary : pending) {
        out.insert(summary.grantID);
    }
    return out;
}

std::optional<Transition> MacNotchPresentation::transition(const std::set<std::string>& previous,
                                                           bool decisionPending, const MacNotchPresentation& p) {
    if (!p.isReady) {
        return Transition::hidden;
    }
    const auto ids = p.ids();
    if (ids.empty()) {
        return Transition::hidden;
    }
    if (decisionPending) {
        return std::nullopt;
    }
    if (p.hasError) {
        return Transition::expanded;
    }
    // A set lookup, so a mere reordering of the requests counts as no arrival.
    if (std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return !previous.contains(id); })) {
        return Transition::expanded;
    }
    // Reached only when every current id was known before, so a difference can only be a
    // departure: {a, b, c} to {a, b} finds c.
    if (std::any_of(previous.begin(), previous.end(), [&](const std::string& id) { return !ids.contains(id); })) {
        return p.hasLocallyDismissedSelection ? Transition::expanded : Transition::compact;
    }
    return std::nullopt;
}

bool MacNotchPresentation::shows(const std::optional<approver::ApproverGrantDetail>& grant, bool dismissed,
                                 std::int64_t now, const MacNotchPresentation& p) {
    if (!grant || dismissed || !p.selectedGrantID || p.pending.empty()) {
        return false;
    }
    const std::string id = grant->id();
    // Expiry is checked again because the presentation may have been built at an earlier moment.
    if (*p.selectedGrantID != id || now >= grant->expiresAt()) {
        return false;
    }
    // A matching selection is not enough, since make keeps it during a decision without requiring
    // it to be pending.
    return std::any_of(p.pending.begin(), p.pending.end(),
                       [&](const approver::GrantSummary& s) { return s.grantID == id; });
}

std::optional<std::int64_t> MacNotchPresentation::earliestExpiry(const std::vector<approver::GrantSummary>& summaries) {
    // min_element returns the end iterator for an empty range, which must not be dereferenced.
    if (summaries.empty()) {
        return std::nullopt;
    }
    return std::min_element(summaries.begin(), summaries.end(),
                            [](const approver::GrantSummary& a, const approver::GrantSummary& b) {
                                return a.expiresAt < b.expiresAt;
                            })
        ->expiresAt;
}

}  // namespace velthor::app::surfaces
