#pragma once
// What the approval surfaces show, as pure functions of the approver state: the
// Qt widgets of qt/ only map these values onto widgets and send the actions
// they name. Nothing here includes Qt.
//
// Key names in texts are the Linux names of the Qt key mapping (Ctrl is the
// command modifier there, see keystrel/qt/key_mapping.hpp): "Ctrl+R" for the
// refresh, "Ctrl+," for the settings, "Tab" and "Esc" as the group button
// hints, and "Up/Down", "Return", "Ctrl+Return", "Esc" in the matching hint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/approver/approval_presentation.hpp"
#include "app/approver/approver_state.hpp"
#include "app/approver/reference_matching.hpp"
#include "schema/presentation.hpp"

namespace velthor::app::surfaces {

// ---- Fixed texts that carry key names ----
inline constexpr std::string_view kRefreshHelp = "Refresh requests (Ctrl+R)";
inline constexpr std::string_view kSettingsHelp = "Velthor settings (Ctrl+,)";
inline constexpr std::string_view kMatchingHint = "Up/Down Match \u00B7 Return Choose \u00B7 Ctrl+Return Approve \u00B7 Esc Back";
inline constexpr std::string_view kEditHint = "Tab";
inline constexpr std::string_view kCancelHint = "Esc";

// ---- Shared views ----

// The label of an asynchronous button: the label stays in place (opacity 0
// while loading, so the button keeps its size) under a 16 x 16 spinner.
struct LoadingLabelModel {
    bool spinner = false;
    double labelOpacity = 1;
    std::optional<std::string> spinnerTint;  // a colour name; none: the default
    std::string accessibilityValue;          // "Working" while loading

    bool operator==(const LoadingLabelModel&) const = default;
};
// Loading when the style says so or the action runs. The tint is the disabled
// tint only for a disabled button that has one; else the loading tint.
LoadingLabelModel loadingLabel(bool styleLoading, bool actionRunning, bool enabled,
                               const std::optional<std::string>& loadingTint,
                               const std::optional<std::string>& disabledLoadingTint);

// The height of the scroll view that grows with its content: the smaller of
// the maximum and the content height (the maximum before the first report).
double approvalScrollHeight(double maximumHeight, std::optional<double> contentHeight);
// It bounces (and scrolls) only when the content is taller than the view.
bool approvalScrollBounces(double maximumHeight, std::optional<double> contentHeight);

struct StatusLabel {
    std::string title;
    std::string symbol;
    bool operator==(const StatusLabel&) const = default;
};
StatusLabel grantStatusLabel(approver::GrantState state);
// The row state of an ended request: approved, rejected→denied,
// resolved→cancelled, expired.
approver::GrantState grantState(schema::RealmRequestHistoryStatus status) noexcept;
// The status of an ended request; "resolved" reads "Resolved on another device".
StatusLabel historyStatusLabel(schema::RealmRequestHistoryStatus status);
// Under the heading of a pending request: "Awaiting decision confirmation"
// while a decision is pending, else "Write approvals are unavailable" for a
// request with write access, else nothing.
std::optional<StatusLabel> decisionStatus(const approver::ApproverGrantDetail& grant);

// ---- Request row and heading ----

// The row model of an ended request, made the way pending rows are made, with
// the state from the status (approved, rejected→denied, resolved→cancelled,
// expired).
approver::GrantSummary historySummary(const schema::RealmRequestHistoryEntry& entry);

struct GrantRowModel {
    StatusLabel status;  // the history status for a history row
    std::string description;
    std::string model;
    std::string path;
    std::string accessibilityHint = "Review the request, exact access scope, and expiration";
    bool operator==(const GrantRowModel&) const = default;
};
GrantRowModel grantRow(const approver::GrantSummary& grant,
                       const std::optional<schema::RealmRequestHistoryEntry>& history);

struct RequestHeadingModel {
    StatusLabel status;
    std::string description;
    // Present when the description begins with "SSH · ": the summary view.
    std::optional<approver::SSHRequestPresentation> ssh;
    bool operator==(const RequestHeadingModel&) const = default;
};
RequestHeadingModel requestHeading(const std::string& description, approver::GrantState state, const std::string& model,
                                   const std::string& path, const std::optional<std::string>& keyTitle,
                                   const std::optional<schema::RealmRequestHistoryEntry>& history);

// ---- Access scope and reference copy ----

struct RequestValueRow {
    std::string title;
    std::string value;
    bool monospaced = false;
    bool operator==(const RequestValueRow&) const = default;
};

struct GrantScopeModel {
    std::vector<RequestValueRow> rows;                        // "Key", or "App" and "Session"
    std::optional<std::vector<RequestValueRow>> identifiers;  // "Vault", "Item" of the scope
    std::string deviceTitle;                                  // "Requesting device: ..."
    std::string requester;
    bool operator==(const GrantScopeModel&) const = default;
};
GrantScopeModel grantScope(const schema::RealmPresentationRequest& request);

struct AccessEntryModel {
    schema::RealmAccess access;  // identity, and the payload of the copy button
    std::string label;           // "Read <title>" / "Write <title>"
    std::string symbol;          // "doc.text" / "pencil"
    std::string subtitle;
    std::string reference;  // the original reference text
    std::optional<std::pair<std::string, std::string>> identifiers;  // vault id, item id
    std::optional<std::string> link;  // "View in 1Password" target; none: the copy button
    bool operator==(const AccessEntryModel&) const = default;
};
struct AccessScopeModel {
    std::vector<AccessEntryModel> entries;
    std::optional<std::string> copyMessage;
    bool operator==(const AccessScopeModel&) const = default;
};
inline constexpr std::string_view kAccessFootnote = "Access applies to the whole item.";
// `suggestions` are the current suggestions of the edited group
// (ApproverState::matchingResults).
AccessScopeModel accessScope(const schema::RealmPresentationRequest& request,
                             const approver::ApproverGrantDetail& grant, const approver::ApproverState& state,
                             const std::vector<approver::ReferenceSuggestion>& suggestions);
// "onepassword://view-item?a=..&v=..&i=.." with each value percent-encoded.
std::string onePasswordItemURL(const std::string& accountID, const std::string& vaultID, const std::string& itemID);

// ---- Reference matching view ----

struct GroupRowModel {
    std::string id;
    std::string title;
    std::string subtitle;
    std::optional<std::string> forLine;  // "For <title> in <vault>" for another item
    std::optional<std::string> fieldNote;
    std::string permissionLine;  // permission, then " · Fields: a, b"
    std::string buttonTitle;     // "Cancel" / "Change" / "Choose item"
    std::string buttonHint;      // kCancelHint / kEditHint
    std::string objectName;      // "reference.change.<id>"
    approver::ReferenceMatchingAction buttonAction;
    bool operator==(const GroupRowModel&) const = default;
};
struct SuggestionRowModel {
    std::string candidateKey;
    std::string title;
    std::string vaultName;
    std::optional<std::string> fieldNote;
    bool highlighted = false;
    std::string accessibilityLabel;
    std::string accessibilityHint;
    bool operator==(const SuggestionRowModel&) const = default;
};
struct SearchPanelModel {
    std::string groupID;
    std::optional<std::string> heading;  // "Choose for <title>" with two or more groups
    std::string query;
    std::vector<SuggestionRowModel> suggestions;
    std::optional<std::string> emptyText;   // "No items match your search."
    std::optional<std::string> approveUses;  // "Approve uses <title> in <vault>."
    bool operator==(const SearchPanelModel&) const = default;
};
struct RefreshButtonModel {
    std::string title;  // "Refreshing…" / "Refresh Items"
    bool enabled = true;
    bool operator==(const RefreshButtonModel&) const = default;
};
struct ReferenceMatchingModel {
    std::vector<GroupRowModel> groups;
    std::optional<SearchPanelModel> panel;
    bool loading = false;  // "Looking up items…"
    std::optional<std::string> message;  // with a "Try Again" button
    std::optional<RefreshButtonModel> refresh;
    bool enabled = true;  // false while the selected grant's decision runs
    bool operator==(const ReferenceMatchingModel&) const = default;
};
ReferenceMatchingModel referenceMatching(const approver::ApproverState& state,
                                         const std::vector<approver::ReferenceSuggestion>& suggestions);
// The reference a suggestion row of the panel of group `panelGroupID` chooses
// for (the group's first): none unless that group is still edited and has a
// reference.
std::optional<std::string> suggestionReference(const approver::ApproverState& state, const std::string& panelGroupID);
// Whether the view's loading task sends loadReferenceCandidates for `grant`.
bool loadsReferenceCandidates(const approver::ApproverState& state, const approver::ApproverGrantDetail& grant);

// ---- Grant detail ----

enum class DetailSection { heading, request, requestedItems, accessScope, sshReuse, result };

struct GrantDetailModel {
    RequestHeadingModel heading;
    std::optional<StatusLabel> decisionStatus;  // pending requests only
    std::vector<DetailSection> sections;        // present sections, in order
    std::optional<std::string> modelRow;        // "Model", not for SSH
    std::optional<std::string> pathRow;         // "Path", not for SSH
    std::string accessTitle;                    // when accessScope is present
    std::optional<StatusLabel> result;          // history only
    std::optional<std::int64_t> endedAt;
    bool decisionBar = false;
    bool allowsDecisions = false;
    bool operator==(const GrantDetailModel&) const = default;
};
// "Exact access scope" or "Requested access".
std::string accessSectionTitle(const approver::ApproverGrantDetail& grant, bool hasHistory,
                               const approver::ApproverState& state);
GrantDetailModel grantDetail(const approver::ApproverGrantDetail& grant,
                             const std::optional<schema::RealmRequestHistoryEntry>& history,
                             bool decisionActionsEnabled, const approver::ApproverState& state);

// ---- Approver view and list ----

// Absent while the session is ready; else the loading title.
std::optional<std::string> approverLoadingTitle(const approver::ApproverState& state);
// The selected grant when it is dismissed on this Mac and still pending as it was.
std::optional<approver::ApproverGrantDetail> locallyDismissedSelection(const approver::ApproverState& state);
// The pending rows without those dismissed on this Mac (unless the selection
// holds a newer value of that grant), in order.
std::vector<approver::GrantSummary> visiblePendingGrants(const approver::ApproverState& state);

struct EmptyViewModel {
    std::string title;
    std::string symbol;
    std::optional<std::string> message;
    bool operator==(const EmptyViewModel&) const = default;
};
struct HistoryRow {
    approver::GrantSummary summary;
    schema::RealmRequestHistoryEntry entry;
    bool operator==(const HistoryRow&) const = default;
};
struct SidebarModel {
    bool hasContent = false;
    std::string pendingHeader;    // "Pending · <n>"
    bool noPendingLabel = false;  // "No pending requests"
    std::vector<approver::GrantSummary> pending;
    std::vector<HistoryRow> history;
    std::optional<std::string> overlayLoading;      // "Loading requests…"
    std::optional<EmptyViewModel> overlayEmpty;     // "No approval requests"
    std::optional<std::string> selection;           // the selected tag
    bool operator==(const SidebarModel&) const = default;
};
SidebarModel sidebar(const approver::ApproverState& state);

enum class DetailKind { pendingDetail, dismissed, historyDetail, loadingResult, loadingApproval, nothingSelected };
struct DetailChoice {
    DetailKind kind = DetailKind::nothingSelected;
    std::optional<approver::ApproverGrantDetail> grant;
    std::optional<schema::RealmRequestHistoryEntry> history;
    std::optional<std::string> loadingTitle;
    std::optional<EmptyViewModel> empty;
    bool operator==(const DetailChoice&) const = default;
};
DetailChoice detailChoice(const approver::ApproverState& state);

// ---- Error presentation ----

enum class Surface { window, hud };

// Where the approver's alert shows. One per process; it keeps the identity of
// the last alert seen (an alert is new when it differs from the last one, or
// when there was none in between), the preferred surface and the surface.
class ErrorPlacement {
public:
    struct Windows {
        bool windowShown = false;  // the approver window is visible and not minimised
    };
    std::optional<Surface> surface() const noexcept { return surface_; }
    Surface preferredSurface() const noexcept { return preferred_; }
    void setPreferredSurface(Surface surface) noexcept { preferred_ = surface; }

    // Recomputes the surface, in this order: no alert: nowhere; a new alert
    // starts unplaced; a loading or token-setup session: the window; nothing on
    // the card (the pending list of the card's own MacNotchPresentation, so a
    // request the card hides never holds the alert there): the window when it
    // is shown, else nowhere; requests on the card
    // and unplaced: the card when the window is not shown or the card was key
    // last, else the window; placed: unchanged. Answers whether it changed.
    bool update(const approver::ApproverState& state, std::int64_t nowSeconds, Windows windows);

private:
    std::optional<Surface> surface_;
    std::optional<approver::ApproverAlert> alert_;
    Surface preferred_ = Surface::window;
};

// ---- HUD card geometry (points; y grows downwards as on screen) ----

inline constexpr double kHUDMargin = 40;
inline constexpr double kHUDCornerRadius = 22;
inline constexpr double kHUDTopGap = 12;

struct SizeD {
    double width = 0;
    double height = 0;
    bool operator==(const SizeD&) const = default;
};
struct RectD {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const RectD&) const = default;
};
// The panel size for a card content size: each side rounded up plus the margin
// on both sides; absent for a zero, negative, infinite or NaN side.
std::optional<SizeD> hudPanelSize(double width, double height);
// The panel's top-left corner on a screen's available area: centred
// horizontally, the card's top 12 points below the area's top, so the panel's
// own top lies 28 points above it.
std::pair<double, double> hudPanelOrigin(const RectD& available, const SizeD& panel);
// Whether a point (panel coordinates) lies on the rounded card, not in the margin.
bool hudCardContains(const SizeD& panel, double x, double y);

// ---- Approver window keys ----

struct KeyModifiers {
    bool shift = false;
    bool control = false;  // Ctrl: the command modifier
    bool alt = false;
    bool meta = false;
};
// Ctrl+W (exactly Ctrl among the four modifiers; the key's character ignoring
// modifiers, lowercased, is "w") closes the window, unless a sheet is attached.
bool closesApproverWindow(KeyModifiers modifiers, char32_t keyCharacter, bool sheetAttached);

}  // namespace velthor::app::surfaces
