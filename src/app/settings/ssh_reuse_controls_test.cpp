// The SSH approval reuse controls of a grant card: which card reads on, when the
// controls are disabled, when the check box sends, the durations' raw values,
// and the countdown text of a card.

#include "app/settings/ssh_reuse_controls.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace velthor::app::settings {
namespace {
namespace ssh_reuse_controls_test {

// Each grant built below expires at this second, so tests place their moments around it: kExpiry -
// 1 is still live, kExpiry itself counts as expired.
constexpr std::int64_t kExpiry = 1'800'000'000;

// The id byte fills the whole 32-byte request identifier, so two different bytes give two grants
// with different ids. The digest is filled with id + 1, so 1 gives a digest of 2s, and 255 would
// wrap to 0.
approver::ApproverGrantDetail sshGrant(unsigned char id) {
    schema::RealmPresentationRequest request;
    request.requestID = base::Bytes(32, id);
    request.digest = base::Bytes(32, static_cast<unsigned char>(id + 1));
    request.operation = "ssh_sign";
    request.allowExport = true;
    request.expiresAt = kExpiry;
    return approver::ApproverGrantDetail{request};
}

// Sets the selection first and the reuse fields last, because a change of selection resets the
// choice. The duration is one hour, not the model's default of five minutes, so a model showing
// one hour must have taken it from the state.
approver::ApproverState selecting(const approver::ApproverGrantDetail& grant, bool reuse) {
    approver::ApproverState state;
    state.setSelectedGrant(grant);
    state.setSelectedGrantID(grant.id());
    state.sshApprovalReuseEnabled = reuse;
    state.sshApprovalReuseDuration = approver::SSHApprovalReuseDuration::oneHour;
    return state;
}

// Starts each case from the same selected grant with reuse on, applies one change, and compares
// the whole model. Read together, the cases show that being disabled doesn't hide the choice: a
// card out of time or with a decision in flight still reads on.
TEST(SSHApprovalReuseControls, OnlyTheSelectedLiveCardTakesTheChoice) {
    const auto selected = sshGrant(1);
    const auto other = sshGrant(2);
    // One second before the expiry, the last whole second at which the controls can be enabled.
    const std::int64_t now = kExpiry - 1;
    struct Case {
        const char* name;
        approver::ApproverGrantDetail grant;
        std::function<void(approver::ApproverState&)> change;
        bool allowsDecisions;
        std::int64_t now;
        bool toggleOn;
        bool durationMenu;
        bool enabled;
    };
    // The change functions that capture by reference use the two grants above, which outlive this
    // table.
    const std::vector<Case> cases = {
        {"selected, reuse on", selected, [](approver::ApproverState&) {}, true, now, true, true, true},
        {"selected, reuse off", selected, [](approver::ApproverState&) {}, true, now, false, false, true},
        {"another card: off and disabled, the menu still shown", other, [](approver::ApproverState&) {}, true, now,
         false, true, false},
        {"nothing selected", selected,
         [](approver::ApproverState& s) {
             // Both halves of the selection are cleared. The reuse flag is put back on in the
             // loop, so the case shows that the menu needs no selection while the check box does.
             s.setSelectedGrant(std::nullopt);
             s.setSelectedGrantID(std::nullopt);
         },
         true, now, false, true, false},
        {"the card takes no decisions", selected, [](approver::ApproverState&) {}, false, now, true, true, false},
        {"a decision in flight", selected,
         [&](approver::ApproverState& s) {
             // The decision is filed under the selected grant's own id, which is also the
             // selectedGrantID, so it counts as in flight for this card.
             s.setDecision(selected.id(),
                           approver::ApproverState::DecisionProgress{selected, approver::ApprovalDecision::approve});
         },
         true, now, true, true, false},
        {"the id selects another request", selected,
         [&](approver::ApproverState& s) { s.setSelectedGrantID(other.id()); }, true, now, true, true, false},
        {"at the expiry second", selected, [](approver::ApproverState&) {}, true, kExpiry, true, true, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        approver::ApproverState state = selecting(selected, true);
        each.change(state);  // a change of selection resets the choice: set it again
        // The expected menu value also serves as the state's reuse flag, since the menu is shown
        // exactly while reuse is on. The check box can differ from it: for the other card the flag
        // is true, yet toggleOn is expected to be false.
        state.sshApprovalReuseEnabled = each.durationMenu;
        state.sshApprovalReuseDuration = approver::SSHApprovalReuseDuration::oneHour;
        const auto model = sshApprovalReuseControls(each.grant, state, each.allowsDecisions, false, each.now);
        EXPECT_EQ(model.toggleOn, each.toggleOn);
        EXPECT_EQ(model.durationMenu, each.durationMenu);
        EXPECT_EQ(model.enabled, each.enabled);
        EXPECT_EQ(model.duration, approver::SSHApprovalReuseDuration::oneHour);
        EXPECT_FALSE(model.shiftHint);
    }
    // The loop passes false for the hint throughout; this is the one call that asks for it, on a
    // live selected card.
    EXPECT_TRUE(sshApprovalReuseControls(selected, selecting(selected, true), true, true, now).shiftHint);
}

// Covers the four pairs of state and new value. Setting the box to what the state already holds,
// such as true on true, must send nothing.
TEST(SSHApprovalReuseControls, TheCheckBoxSendsOnlyAChange) {
    const auto grant = sshGrant(1);
    EXPECT_FALSE(sshApprovalReuseToggleSends(selecting(grant, false), false));
    EXPECT_TRUE(sshApprovalReuseToggleSends(selecting(grant, false), true));
    EXPECT_FALSE(sshApprovalReuseToggleSends(selecting(grant, true), true));
    EXPECT_TRUE(sshApprovalReuseToggleSends(selecting(grant, true), false));
}

// The countdown: whole seconds left, rounded up, in the locale's minutes and
// seconds; nothing once the expiry is not in the future.
TEST(FormattedRemainingTime, WholeSecondsRoundedUpInTheLocalesForm) {
    struct Case {
        const char* locale;
        double before;  // seconds before the expiry
        std::optional<std::string> text;
    };
    // Rounding up comes before the split into minutes: 61.2 seconds become 62, shown as 1:02, and
    // 0.2 becomes 1, so a live card doesn't read 0:00.
    const std::vector<Case> cases = {
        {"en_US", 0.2, "0:01"},
        {"en_US", 1.0, "0:01"},
        {"en_US", 61.2, "1:02"},
        {"en_US", 899, "14:59"},
        {"en_US", 900, "15:00"},
        {"en_US", 3600, "60:00"},  // minutes and seconds only: no hours
        {"en_US", 0, std::nullopt},
        {"en_US", -0.5, std::nullopt},
        {"en_US", -3600, std::nullopt},
        {"de_DE", 0.2, "0:01"},
        {"de_DE", 899, "14:59"},
        {"de_DE", 0, std::nullopt},
        // Locales whose form differs: another separator, other digits.
        {"fi_FI", 899, "14.59"},
        {"fi_FI", 0.2, "0.01"},
        {"ar_EG", 899, "\u0661\u0664:\u0665\u0669"},
        // A name no locale answers to: the root form, never a failure.
        {"C", 899, "14:59"},
        {"", 61.2, "1:02"},
        {"not a locale!", 899, "14:59"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.locale) + " " + std::to_string(each.before));
        // The moment is found by subtracting from the expiry as a double. At this size doubles
        // still resolve well under a microsecond, so 0.2 stays a fraction and 1.0 stays exact, and
        // rounding up doesn't turn it into 2.
        EXPECT_EQ(formattedRemainingTime(kExpiry, static_cast<double>(kExpiry) - each.before, each.locale), each.text);
    }
}

// The largest 64-bit expiry becomes 2^63 as a double, one more than the integer type can hold, so
// converting the remaining seconds back would be undefined.
TEST(FormattedRemainingTime, FarExpiriesNeverOverflow) {
    // No integer conversion of the seconds: extreme values still format.
    const auto far = formattedRemainingTime(std::numeric_limits<std::int64_t>::max(), 0, "en_US");
    ASSERT_TRUE(far);
    // Just the separator is checked, which shows that the text has the minutes-and-seconds form
    // without fixing digits that depend on double rounding.
    EXPECT_NE(far->find(':'), std::string::npos);
    EXPECT_EQ(formattedRemainingTime(std::numeric_limits<std::int64_t>::min(), 0, "en_US"), std::nullopt);
    // Every ordered comparison with NaN is false, so an unknown moment has to end as no text
    // rather than slip past the expiry check.
    EXPECT_EQ(formattedRemainingTime(0, std::numeric_limits<double>::quiet_NaN(), "en_US"), std::nullopt);
}

// Ties three things together: the raw seconds, the enum values and the menu's labels. A number
// between two choices, such as 600, gives none instead of the nearest choice.
TEST(SSHApprovalReuseDuration, RawValuesAndLabels) {
    EXPECT_EQ(approver::sshApprovalReuseDuration(600), std::nullopt);
    EXPECT_EQ(approver::sshApprovalReuseDuration(900), approver::SSHApprovalReuseDuration::fifteenMinutes);
    std::vector<std::int64_t> raw;
    std::vector<std::string> labels;
    for (const auto& [duration, label] : kSSHApprovalReuseDurations) {
        raw.push_back(approver::seconds(duration));
        labels.emplace_back(label);
        EXPECT_EQ(approver::sshApprovalReuseDuration(approver::seconds(duration)), duration);
    }
    // Comparing whole vectors also fixes the menu's order and its length, so a new duration has to
    // be added here too.
    EXPECT_EQ(raw, (std::vector<std::int64_t>{300, 900, 3600}));
    EXPECT_EQ(labels, (std::vector<std::string>{"5 minutes", "15 minutes", "1 hour"}));
}

}  // namespace ssh_reuse_controls_test
}  // namespace
}  // namespace velthor::app::settings
