/*
 * Turns the approver's state at a given moment into plain values for the approval card, keeping no
 * state of its own. notchCard builds the presentation first and takes the picker, the error and
 * the content from it and the state, returning at the first kind of content that fits. It calls
 * grantCard when the selected grant's details are at hand, and otherwise puts together a shorter
 * summary from the pending entries.
 */
#include "app/notch/notch_card.hpp"

#include <cmath>

#include "app/approver/request_text.hpp"
#include "app/settings/ssh_reuse_controls.hpp"

namespace velthor::app::notch {

namespace {

constexpr std::string_view kSSHRowPrefix = "SSH \u00B7 ";

// Drops the fraction, so 100.9 gives 100. The value must be finite and fit 64 bits, or the
// conversion is undefined.
std::int64_t wholeSecondsOf(double now) { return static_cast<std::int64_t>(std::trunc(now)); }

}  // namespace

std::string rowTitle(const std::string& description) {
    if (!approver::hasCharacterPrefix(description, kSSHRowPrefix)) {
        return description;
    }
    // The prefix check above guarantees a text that is not empty, so there is a first line to
    // take.
    return std::string(approver::splitLines(description).front());
}

GrantCardModel grantCard(const approver::ApproverGrantDetail& grant, bool allowsDecisions, double now,
                         std::string_view locale) {
    const auto& request = grant.request;
    GrantCardModel out;
    out.ssh = grant.isSSH();
    out.spacing = out.ssh ? 12 : 18;
    // The two branches fill different fields: an SSH card leaves title, model, path and countdown
    // empty, any other card leaves sshSummary empty.
    if (out.ssh) {
        out.sshSummary = approver::SSHRequestPresentation::fromRequest(request);
        out.sectionTitle = "Key details";
    } else {
        // Bidi controls in a description could make the title display in another order than it is
        // stored.
        out.title =
            request.context.description ? approver::removingBidiControls(*request.context.description) : "Access items";
        out.model = grant.model();
        out.path = grant.path();
        out.remainingTime = settings::formattedRemainingTime(request.expiresAt, now, locale).value_or("Expired");
        out.sectionTitle = "REQUESTED ACCESS";
    }
    out.decisionStatus = surfaces::decisionStatus(grant);
    out.itemChoice = request.needsItemChoice();
    out.accessRows = !request.access.empty();
    out.reuseControls = grant.allowsSSHApprovalReuse();
    out.allowsDecisions = allowsDecisions;
    return out;
}

std::vector<std::pair<std::string, std::string>> sshSummaryRows(const approver::SSHRequestPresentation& summary) {
    std::vector<std::pair<std::string, std::string>> rows;
    if (summary.session) {
        rows.emplace_back("Session", *summary.session);
    }
    if (summary.project) {
        rows.emplace_back("Project", *summary.project);
    }
    rows.emplace_back("App", summary.app.value_or("Unknown"));
    if (!summary.model.empty()) {
        rows.emplace_back("Model", summary.model);
    }
    return rows;
}

NotchCardModel notchCard(const approver::ApproverState& state, double now, bool showsError, std::string_view locale) {
    NotchCardModel out;
    const std::int64_t seconds = wholeSecondsOf(now);
    out.presentation = MacNotchPresentation::make(state, seconds, showsError);
    const auto& p = out.presentation;
    if (p.pending.size() >= 2) {
        for (const auto& summary : p.pending) {
            out.picker.push_back(PickerRow{summary.grantID, rowTitle(summary.description)});
        }
        out.pickerTooltip = "Choose one of " + std::to_string(p.pending.size()) + " pending requests";
    }
    // Set before the early returns below, so the setup and empty cards carry the message too.
    if (showsError && state.alert && state.alert->message) {
        out.errorMessage = state.alert->message;
    }
    if (state.session.kind() != approver::ApproverState::Session::Case::ready) {
        out.content = CardContent::setup;
        return out;
    }
    if (!p.selectedGrantID) {
        out.content = CardContent::empty;
        return out;
    }
    const auto& selected = state.selectedGrant();
    // A selected grant with another id than the presentation's falls through to the summary.
    if (selected && selected->id() == *p.selectedGrantID) {
        out.content = CardContent::grantCard;
        out.grant = selected;
        out.card = grantCard(*selected, MacNotchPresentation::shows(selected, false, seconds, p), now, locale);
        return out;
    }
    out.content = CardContent::summary;
    CardSummaryModel summary;
    summary.grantID = *p.selectedGrantID;
    for (const auto& entry : p.pending) {
        if (entry.grantID != summary.grantID) {
            continue;
        }
        // The request itself: the pending summaries come from realmDetails.
        for (const auto& grant : state.realmDetails) {
            if (grant.id() == summary.grantID && grant.isSSH()) {
                summary.ssh = approver::SSHRequestPresentation::fromRequest(grant.request);
                break;
            }
        }
        // Reached without SSH details when no grant in realmDetails has this id or the one that
        // does is not SSH; the description then serves as headline.
        if (!summary.ssh) {
            summary.headline = entry.description;
        }
        break;
    }
    // False when the store has already selected this id but its grant is not available, since
    // selecting it again would change nothing.
    summary.reviewButton = state.selectedGrantID() != summary.grantID;
    out.summary = std::move(summary);
    return out;
}

std::size_t compactCount(const approver::ApproverState& state, std::int64_t now) {
    return MacNotchPresentation::make(state, now, true).pending.size();
}

}  // namespace velthor::app::notch
