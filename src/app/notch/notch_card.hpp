#pragma once
// The content rules of the approval card (the card views only map these
// values onto widgets), and the grant card that shows one pending request.
//
// Card (notchCard), for an approver state, a moment and whether the card shows
// errors:
//  - header: the request picker only with two pending requests or more (rows
//    in pending order, titled by rowTitle; the selection is the presentation's);
//  - main content, the first that applies: the set-up content when the session
//    is not ready (loading and token setup alike); the empty state when the
//    presentation selects nothing; the grant card when the store's selected
//    grant is the presentation's selection; else the request summary of the
//    presentation's selection ("Review Request" only while the store's
//    selection differs from it);
//  - error block: the alert's message, only when the card shows errors and the
//    alert has one.
// The SSH parts of a summary come from the request's own fields
// (SSHRequestPresentation::fromRequest), never from its joined description.
//
// Grant card (grantCard): heading (the access title, model, countdown in the
// card's locale (formattedRemainingTime) and path; or the SSH summary, without
// countdown), the decision status line, the
// section ("REQUESTED ACCESS", or the "Key details" group of an SSH request,
// closed by default) with the item choice when an item has to be chosen, the
// access rows when there are entries, the scope details always; the reuse
// controls (with the Shift hint) only for an SSH request that allows export
// and has no decision pending.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/surfaces/notch_presentation.hpp"
#include "app/surfaces/surface_model.hpp"

namespace velthor::app::notch {

// The card's presentation value lives with the approval surfaces, whose error
// placement builds it too.
using surfaces::MacNotchPresentation;
using surfaces::transitionName;

// A picker row's title: for an "SSH · " description its first line only (a
// line ends at LF, VT, FF, CR, CR LF, NEL, U+2028, U+2029), else the whole
// description.
std::string rowTitle(const std::string& description);

struct GrantCardModel {
    bool ssh = false;
    int spacing = 18;  // 12 for an SSH request
    // Access heading.
    std::string title;            // the description, or "Access items" when absent
    std::string model;
    std::string remainingTime;    // minutes and seconds in the locale's form, or "Expired"
    std::string path;
    // SSH heading.
    std::optional<approver::SSHRequestPresentation> sshSummary;
    std::optional<surfaces::StatusLabel> decisionStatus;
    std::string sectionTitle;     // "REQUESTED ACCESS" / "Key details"
    bool itemChoice = false;
    bool accessRows = false;
    bool reuseControls = false;
    bool allowsDecisions = false;
    bool operator==(const GrantCardModel&) const = default;
};
// `locale`: the card's locale name (for the countdown).
GrantCardModel grantCard(const approver::ApproverGrantDetail& grant, bool allowsDecisions, double now,
                         std::string_view locale);

// The rows of the SSH summary's grid, in order, each only with a value:
// "Session", "Project", "App" (always: "Unknown" without a usable requester),
// "Model".
std::vector<std::pair<std::string, std::string>> sshSummaryRows(const approver::SSHRequestPresentation& summary);

enum class CardContent { setup, empty, grantCard, summary };

struct CardSummaryModel {
    std::string grantID;
    std::optional<approver::SSHRequestPresentation> ssh;  // an SSH request
    std::optional<std::string> headline;        // another request (at most 3 lines)
    bool reviewButton = false;                  // sends grantSelected(grantID)
    bool operator==(const CardSummaryModel&) const = default;
};

struct PickerRow {
    std::string grantID;
    std::string title;
    bool operator==(const PickerRow&) const = default;
};

struct NotchCardModel {
    MacNotchPresentation presentation;
    std::vector<PickerRow> picker;  // empty: no picker
    std::string pickerTooltip;      // "Choose one of <n> pending requests"
    CardContent content = CardContent::empty;
    std::optional<approver::ApproverGrantDetail> grant;  // the grant card's request
    std::optional<GrantCardModel> card;
    std::optional<CardSummaryModel> summary;
    std::optional<std::string> errorMessage;
    bool operator==(const NotchCardModel&) const = default;
};
// `now` in fractional seconds since 1970 (the presentation uses its whole
// seconds, the countdown the fraction); `locale` as for grantCard.
NotchCardModel notchCard(const approver::ApproverState& state, double now, bool showsError, std::string_view locale);

// The count of the compact strip: the presentation's pending requests.
std::size_t compactCount(const approver::ApproverState& state, std::int64_t now);

}  // namespace velthor::app::notch
