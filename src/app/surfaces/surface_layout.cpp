// The grant detail, the approver view and list, the alert placement, the HUD
// card geometry and the approver window's close key (surface_model.hpp).
#include "app/surfaces/surface_model.hpp"

#include <algorithm>
#include <cmath>

#include "app/approver/request_text.hpp"
#include "app/surfaces/notch_presentation.hpp"

namespace velthor::app::surfaces {

// The checks run in order of precedence: a grant that needs no item choice has an exact scope,
// even in history. Otherwise a history entry reads "Requested access", and a pending one becomes
// "Exact access scope" only once the state can approve its references.
std::string accessSectionTitle(const approver::ApproverGrantDetail& grant, bool hasHistory,
                               const approver::ApproverState& state) {
    if (!grant.needsItemChoice()) {
        return "Exact access scope";
    }
    if (hasHistory) {
        return "Requested access";
    }
    return state.canApproveReferences() ? "Exact access scope" : "Requested access";
}

// Builds both the pending and the history view of a grant; the presence of `history` decides
// which. The order of the push_back calls below is the order of the sections, so a new section
// must be inserted at its place.
GrantDetailModel grantDetail(const approver::ApproverGrantDetail& grant,
                             const std::optional<schema::RealmRequestHistoryEntry>& history,
                             bool decisionActionsEnabled, const approver::ApproverState& state) {
    const auto& request = grant.request;
    const auto& context = request.context;
    GrantDetailModel out;
    std::optional<std::string> keyTitle;
    if (request.displayScope) {
        keyTitle = request.displayScope->item;
    } else if (request.scope) {
        keyTitle = request.scope->item;
    }
    // The pending state passed here only counts without a history entry: requestHeading takes the
    // label from the history status when there is one.
    out.heading =
        requestHeading(grant.title(), approver::GrantState::pending, grant.model(), grant.path(), keyTitle, history);
    if (!history) {
        out.decisionStatus = decisionStatus(grant);
    }
    out.sections = {DetailSection::heading, DetailSection::request};
    if (!grant.isSSH()) {
        if (context.model && !context.model->empty()) {
            out.modelRow = approver::cleanRequestText(*context.model);
        }
        if (context.path && !context.path->empty()) {
            out.pathRow = approver::cleanRequestText(*context.path);
        }
    }
    if (!history && grant.needsItemChoice()) {
        out.sections.push_back(DetailSection::requestedItems);
    }
    if (!request.access.empty()) {
        out.sections.push_back(DetailSection::accessScope);
        out.accessTitle = accessSectionTitle(grant, history.has_value(), state);
    }
    if (!history && grant.allowsSSHApprovalReuse()) {
        out.sections.push_back(DetailSection::sshReuse);
    }
    if (history) {
        out.sections.push_back(DetailSection::result);
        out.result = historyStatusLabel(history->status);
        out.endedAt = history->endedAt;
    }
    out.decisionBar = !history;
    // This flag is independent of decisionBar: with a decision pending the bar stays in the model
    // while its decisions are disallowed.
    out.allowsDecisions = decisionActionsEnabled && !request.isDecisionPending();
    return out;
}

std::optional<std::string> approverLoadingTitle(const approver::ApproverState& state) {
    if (state.session.kind() == approver::ApproverState::Session::Case::ready) {
        return std::nullopt;
    }
    return "Loading Velthor identity\u2026";
}

// Returns the selected grant only if it was dismissed here and a pending summary still matches it.
// Once the request has left the pending list, or its summary has changed, the result is empty and
// detailChoice shows the grant as an ordinary selection.
std::optional<approver::ApproverGrantDetail> locallyDismissedSelection(const approver::ApproverState& state) {
    const auto& selected = state.selectedGrant();
    if (!selected || !state.macDismissedGrants.contains(*selected)) {
        return std::nullopt;
    }
    const std::string id = selected->id();
    for (const auto& summary : state.pending()) {
        if (summary.grantID == id && selected->matches(summary)) {
            return selected;
        }
    }
    return std::nullopt;
}

// Drops the pending summaries that a local dismissal matches, keeping the order of the rest.
std::vector<approver::GrantSummary> visiblePendingGrants(const approver::ApproverState& state) {
    std::vector<approver::GrantSummary> out;
    const auto& selected = state.selectedGrant();
    for (auto& summary : state.pending()) {
        bool hidden = false;
        for (const auto& dismissed : state.macDismissedGrants) {
            if (!dismissed.matches(summary)) {
                continue;
            }
            // The selection can carry the same id as a dismissed grant but differ in content. Such
            // a grant stays listed, otherwise the sidebar would hide the very request that the
            // detail view shows. The loop goes on afterwards, since another dismissal may still
            // hide the row.
            const bool newerSelected = selected && selected->id() == dismissed.id() && *selected != dismissed;
            if (!newerSelected) {
                hidden = true;
                break;
            }
        }
        if (!hidden) {
            out.push_back(std::move(summary));
        }
    }
    return out;
}

SidebarModel sidebar(const approver::ApproverState& state) {
    SidebarModel out;
    out.pending = visiblePendingGrants(state);
    out.selection = state.selectedGrantID();
    // Uses the filtered list, so a state whose only pending grants are dismissed counts as empty
    // too. Either overlay returns before hasContent is set.
    if (out.pending.empty() && state.history.empty()) {
        if (state.isRefreshing) {
            out.overlayLoading = "Loading requests\u2026";
        } else {
            out.overlayEmpty =
                EmptyViewModel{"No approval requests", "checkmark.shield", "Pending requests will appear here."};
        }
        return out;
    }
    out.hasContent = true;
    out.pendingHeader = "Pending \u00B7 " + std::to_string(out.pending.size());
    // Reached with an empty list when only history exists: the header then ends in 0 and the label
    // stands in for the rows.
    out.noPendingLabel = out.pending.empty();
    for (const auto& entry : state.history) {
        out.history.push_back(HistoryRow{historySummary(entry), entry});
    }
    return out;
}

// Tries the sources in order: a loaded grant, a loaded history entry, a bare selected id whose
// content has not arrived, then nothing. Each branch returns, so a loaded grant wins over a
// history entry.
DetailChoice detailChoice(const approver::ApproverState& state) {
    DetailChoice out;
    if (const auto& selected = state.selectedGrant()) {
        if (locallyDismissedSelection(state)) {
            out.kind = DetailKind::dismissed;
            out.empty = EmptyViewModel{"Dismissed on this computer", "clock",
                                       "Other devices may still show this request until it resolves or expires."};
        } else {
            out.kind = DetailKind::pendingDetail;
            out.grant = selected;
        }
        return out;
    }
    if (auto entry = state.selectedHistoryEntry()) {
        out.kind = DetailKind::historyDetail;
        // The request is copied out before the entry is moved into out.history; swapping these two
        // lines would read a moved-from entry.
        out.grant = approver::ApproverGrantDetail{entry->request};
        out.history = std::move(entry);
        return out;
    }
    if (state.selectedGrantID()) {
        const bool awaiting = state.macSelectionAwaitingResult.has_value();
        out.kind = awaiting ? DetailKind::loadingResult : DetailKind::loadingApproval;
        out.loadingTitle = awaiting ? "Loading result\u2026" : "Loading approval\u2026";
        return out;
    }
    out.kind = DetailKind::nothingSelected;
    out.empty = EmptyViewModel{"Select a request", "key.viewfinder", std::nullopt};
    return out;
}

// Decides where the current alert is shown and returns true only if that place changed. A new
// alert that lands on the same surface as the old one therefore returns false.
bool ErrorPlacement::update(const approver::ApproverState& state, std::int64_t nowSeconds, Windows windows) {
    const auto before = surface_;
    if (!state.alert) {
        alert_.reset();
        surface_.reset();
        return before != surface_;
    }
    // A different alert forgets the old place, so the last branch below can choose again by the
    // preferred surface.
    if (alert_ != state.alert) {
        alert_ = state.alert;
        surface_.reset();
    }
    // While the session loads or needs token setup the alert belongs to the window, whether or not
    // that window is shown.
    const auto session = state.session.kind();
    if (session == approver::ApproverState::Session::Case::loading ||
        session == approver::ApproverState::Session::Case::tokenSetup) {
        surface_ = Surface::window;
    } else if (MacNotchPresentation::make(state, nowSeconds, true).pending.empty()) {
        // Without a pending request there is no card to carry the alert, so it goes to the window
        // or, if that is not shown, nowhere.
        surface_ = windows.windowShown ? std::optional(Surface::window) : std::nullopt;
    } else if (!surface_) {
        // Chosen only while no place is set, so a shown alert does not jump when the preference
        // changes. With the window shown and the card preferred, a new alert goes to the card,
        // while one already in the window stays there.
        surface_ = (!windows.windowShown || preferred_ == Surface::hud) ? Surface::hud : Surface::window;
    }
    return before != surface_;
}

// Rounds the content up to whole pixels and adds the margin on both sides. With the margin of 40
// that the tests imply, 300.2 by 150 gives 381 by 230. NaN, infinite, zero and negative sizes give
// no size.
std::optional<SizeD> hudPanelSize(double width, double height) {
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
        return std::nullopt;
    }
    return SizeD{std::ceil(width) + 2 * kHUDMargin, std::ceil(height) + 2 * kHUDMargin};
}

std::pair<double, double> hudPanelOrigin(const RectD& available, const SizeD& panel) {
    // Centres the panel, and lifts it by its transparent margin so that the card itself, not the
    // panel's edge, sits kHUDTopGap below the top of the area.
    return {available.x + available.width / 2 - panel.width / 2, available.y + kHUDTopGap - kHUDMargin};
}

bool hudCardContains(const SizeD& panel, double x, double y) {
    const double left = kHUDMargin;
    const double top = kHUDMargin;
    const double right = panel.width - kHUDMargin;
    const double bottom = panel.height - kHUDMargin;
    // Points on the card's edge count as inside. The first two tests reject a panel too small to
    // hold any card between its margins.
    if (right <= left || bottom <= top || x < left || x > right || y < top || y > bottom) {
        return false;
    }
    // Capped at half the shorter side, so the corner circles of a small card do not overlap.
    const double radius = std::min({kHUDCornerRadius, (right - left) / 2, (bottom - top) / 2});
    // Outside the corner squares the rectangle decides; inside, the quarter circle.
    const double cx = x < left + radius ? left + radius : (x > right - radius ? right - radius : x);
    // The centre is the point clamped to the card inset by the radius. Away from the corners at
    // least one of dx and dy is 0 and the test passes; near a corner both count, which is why (41,
    // 41) misses a card that starts at (40, 40).
    const double cy = y < top + radius ? top + radius : (y > bottom - radius ? bottom - radius : y);
    const double dx = x - cx;
    const double dy = y - cy;
    return dx * dx + dy * dy <= radius * radius;
}

// Both letter cases are accepted because Caps Lock can yield a capital W without Shift. An
// attached sheet blocks the key, so the window does not close beneath it.
bool closesApproverWindow(KeyModifiers modifiers, char32_t keyCharacter, bool sheetAttached) {
    const bool onlyControl = modifiers.control && !modifiers.shift && !modifiers.alt && !modifiers.meta;
    return onlyControl && (keyCharacter == U'w' || keyCharacter == U'W') && !sheetAttached;
}

}  // namespace velthor::app::surfaces
