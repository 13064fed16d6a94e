#pragma once
// The SSH approval reuse controls of a grant card: a "Reuse approval" check box,
// the "Duration" menu while reuse is on, and the explanatory captions. They keep
// no state of their own: everything comes from the approver state, so every card
// shows the one shared choice, and the check box reads on only on the card of
// the selected grant.
//
// Enabled only when all hold: the card allows decisions; no decision is in
// flight under selectedGrantID; selectedGrantID is the grant's id (base64url of
// its request identifier); selectedGrant is the grant; now (whole seconds since
// 1970) is before the request's expiresAt.
//
// Also the countdown text of a grant card (formattedRemainingTime).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/approver/approver_state.hpp"

namespace velthor::app::settings {

inline constexpr std::array<std::pair<approver::SSHApprovalReuseDuration, std::string_view>, 3>
    kSSHApprovalReuseDurations{{
        {approver::SSHApprovalReuseDuration::fiveMinutes, "5 minutes"},
        {approver::SSHApprovalReuseDuration::fifteenMinutes, "15 minutes"},
        {approver::SSHApprovalReuseDuration::oneHour, "1 hour"},
    }};

inline constexpr std::string_view kSSHReuseCaption =
    "Reuse covers this selected SSH key for the requesting computer’s OS user, across apps and terminals.";
inline constexpr std::string_view kSSHReuseShiftHint = "Tap Shift to toggle reuse while this card has keyboard focus.";

struct SSHApprovalReuseControlsModel {
    bool toggleOn = false;
    bool durationMenu = false;  // shown while reuse is on (on every card)
    approver::SSHApprovalReuseDuration duration = approver::SSHApprovalReuseDuration::fiveMinutes;
    bool shiftHint = false;
    bool enabled = false;
    bool operator==(const SSHApprovalReuseControlsModel&) const = default;
};

SSHApprovalReuseControlsModel sshApprovalReuseControls(const approver::ApproverGrantDetail& grant,
                                                       const approver::ApproverState& state, bool allowsDecisions,
                                                       bool showsShiftHint, std::int64_t nowSeconds);

// Whether the check box set to `value` sends sshApprovalReuseToggled: only when
// `value` differs from the state's sshApprovalReuseEnabled. (A duration picked
// in the menu is always sent, never compared with the state.)
bool sshApprovalReuseToggleSends(const approver::ApproverState& state, bool value);

// The whole seconds left before `expiresAt` at `now` (fractional seconds since
// 1970), rounded up, in the minutes-and-seconds form of `locale` (an ICU or
// POSIX locale name such as "en_US" or "de_DE": "14:59", "fi_FI": "14.59",
// with the locale's digits); none when the expiry is not in the future. Never
// fails: a locale ICU cannot use formats as the root locale ("m:ss").
std::optional<std::string> formattedRemainingTime(std::int64_t expiresAt, double now, std::string_view locale);

}  // namespace velthor::app::settings
