#pragma once
// What the approval card at the top of the screen shows for an approver state
// and a moment, and the card state a change of that value leads to. Pure: no
// clock, no store, no side effects; the notch controller, the card views and
// the error placement (surface_model.hpp) compute it from the same state and
// so agree on the selection and on what the card offers.
//
// Building (make):
//  1. hasError: showsError and an alert is present;
//  2. hasLocallyDismissedSelection: the selected grant is in macDismissedGrants;
//  3. isReady: the session is ready;
//  4. pending: the visible summaries (less local dismissals) that are pending
//     and expire after `now` (a request expiring at `now` is left out);
//  5. selectedGrantID: the state's selection unchanged while a decision on it
//     is in flight; else the state's selection when it is pending; else the
//     first pending; none when nothing is pending.
//
// Transition rule, first answer that applies: not ready: hidden; nothing
// pending: hidden; a decision in flight: none (no change); an error on the
// card: expanded; an arrival (an id not in `previous`): expanded; a departure:
// expanded with a locally dismissed selection, else compact; otherwise none.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/approver/approver_state.hpp"

namespace velthor::app::surfaces {

struct MacNotchPresentation {
    enum class Transition { hidden, compact, expanded };

    std::vector<approver::GrantSummary> pending;
    std::optional<std::string> selectedGrantID;
    bool hasError = false;
    bool hasLocallyDismissedSelection = false;
    bool isReady = false;

    static MacNotchPresentation make(const approver::ApproverState& state, std::int64_t now, bool showsError);

    // None: leave the card as it is.
    static std::optional<Transition> transition(const std::set<std::string>& previous, bool decisionPending,
                                                const MacNotchPresentation& presentation);
    // Whether the card shows `grant`: present, not dismissed, the presentation's
    // selection, not expired at `now`, and among its pending summaries.
    static bool shows(const std::optional<approver::ApproverGrantDetail>& grant, bool dismissed, std::int64_t now,
                      const MacNotchPresentation& presentation);
    // The state's summaries less those hidden by a local dismissal (unless the
    // selection holds a newer form of that request).
    static std::vector<approver::GrantSummary> visibleSummaries(const approver::ApproverState& state);
    // The selected grant when it was dismissed on this Mac and is still pending
    // as it was; else none.
    static std::optional<approver::ApproverGrantDetail> dismissedSelection(const approver::ApproverState& state);
    static std::optional<std::int64_t> earliestExpiry(const std::vector<approver::GrantSummary>& summaries);

    std::set<std::string> ids() const;
    bool operator==(const MacNotchPresentation&) const = default;
};

// "hidden", "compact", "expanded".
std::string_view transitionName(MacNotchPresentation::Transition transition) noexcept;

}  // namespace velthor::app::surfaces
