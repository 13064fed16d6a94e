// The presentation state of the notch card: what it holds for a state and a
// moment, and the transition table.

#include <gtest/gtest.h>

#include "app/approver/testing/approver_fixtures.hpp"
#include "app/surfaces/notch_presentation.hpp"

namespace velthor::app::surfaces {
namespace {
namespace notch_presentation_test {

using Transition = MacNotchPresentation::Transition;

// The default expiry lies far beyond the small moments these tests pass, so a grant made without
// one counts as live.
approver::ApproverGrantDetail presentationGrant(std::uint8_t id, std::int64_t expiresAt = 4'000'000'000) {
    auto request = approver::testing::accessRequest(id);
    request.expiresAt = expiresAt;
    request.context.description = "Request " + std::to_string(id);
    return approver::ApproverGrantDetail{request};
}

// The session is ready and nothing is selected, dismissed or being decided; each test adds what it
// needs.
approver::ApproverState readyWith(std::vector<approver::ApproverGrantDetail> grants) {
    approver::ApproverState state;
    state.session = approver::ApproverState::Session::ready("realm");
    state.realmDetails = std::move(grants);
    return state;
}

// Sets both the id and the detail because make reads them separately: the id for the selection,
// the detail for the dismissal flag.
void selectGrant(approver::ApproverState& state, const approver::ApproverGrantDetail& grant) {
    state.setSelectedGrantID(grant.id());
    state.setSelectedGrant(grant);
}

// The presentations are filled in by hand, without a state, so the rows exercise the transition
// rule alone. Each row gives the ids shown before, against the current a and b.
TEST(NotchPresentationTest, TransitionTable) {
    MacNotchPresentation two;
    two.isReady = true;
    approver::GrantSummary first;
    first.grantID = "a";
    approver::GrantSummary second;
    second.grantID = "b";
    two.pending = {first, second};
    // Works on a copy of `two`, so every variant differs from the same baseline only by its own
    // change.
    auto with = [&](auto change) {
        MacNotchPresentation p = two;
        change(p);
        return p;
    };
    const auto notReady = with([](auto& p) { p.isReady = false; });
    // The error is set as well, to show that having nothing pending is decided before the error
    // could expand the card.
    const auto empty = with([](auto& p) { p.pending.clear(); p.hasError = true; });
    const auto error = with([](auto& p) { p.hasError = true; });
    const auto dismissed = with([](auto& p) { p.hasLocallyDismissedSelection = true; });
    struct Row {
        const char* name;
        std::set<std::string> previous;
        bool deciding;
        MacNotchPresentation presentation;
        std::optional<Transition> expected;
    };
    // The rows with two causes at once pin the order of the checks. For "arrival beats departure",
    // {a, c} becomes {a, b}: b is new and gives expanded before the loss of c could give compact.
    const std::vector<Row> rows = {
        {"not ready hides even with arrivals", {}, false, notReady, Transition::hidden},
        {"not ready hides while deciding", {"a", "b"}, true, notReady, Transition::hidden},
        {"nothing pending hides, error or not", {"a"}, false, empty, Transition::hidden},
        {"nothing pending hides while deciding", {"a"}, true, empty, Transition::hidden},
        {"deciding: no change on an arrival", {"a"}, true, two, std::nullopt},
        {"deciding: no change on an error", {"a", "b"}, true, error, std::nullopt},
        {"deciding: no change on a departure", {"a", "b", "c"}, true, two, std::nullopt},
        {"error expands with nothing new", {"a", "b"}, false, error, Transition::expanded},
        {"arrival expands", {"a"}, false, two, Transition::expanded},
        {"arrival beats departure", {"a", "c"}, false, two, Transition::expanded},
        {"departure compacts", {"a", "b", "c"}, false, two, Transition::compact},
        {"departure with dismissed selection expands", {"a", "b", "c"}, false, dismissed, Transition::expanded},
        {"no change", {"a", "b"}, false, two, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(MacNotchPresentation::transition(row.previous, row.deciding, row.presentation), row.expected)
            << row.name;
    }
}

TEST(NotchPresentationTest, PendingLeavesOutExpiringAndDismissedAndSelectionFallsBack) {
    // At moment 1000 this fails the strict test 1000 > 1000, while b at 1001 would pass and is
    // missing only through its dismissal. That leaves c alone.
    const auto a = presentationGrant(1, 1000);  // expires at this very second
    const auto b = presentationGrant(2, 1001);
    const auto c = presentationGrant(3, 2000);
    auto state = readyWith({a, b, c});
    state.macDismissedGrants.insert(b);
    state.alert = approver::ApproverAlert::make("Broken");
    selectGrant(state, a);

    const auto p = MacNotchPresentation::make(state, 1000, true);
    // Asserted rather than expected, so that the test stops before indexing an empty vector.
    ASSERT_EQ(p.pending.size(), 1u);
    EXPECT_EQ(p.pending[0].grantID, c.id());
    // The selection is not pending: the first pending request.
    EXPECT_EQ(p.selectedGrantID, c.id());
    EXPECT_TRUE(p.hasError);
    // The dismissed grant is b but the selected one is a; a dismissal elsewhere does not set the
    // flag.
    EXPECT_FALSE(p.hasLocallyDismissedSelection);
    EXPECT_TRUE(p.isReady);
    // The alert is still in the state; only the argument turns the error off.
    EXPECT_FALSE(MacNotchPresentation::make(state, 1000, false).hasError);
    EXPECT_EQ(MacNotchPresentation::earliestExpiry(p.pending), 2000);
    EXPECT_EQ(MacNotchPresentation::earliestExpiry({}), std::nullopt);

    // While a decision on the selection is in flight it stays, pending or not.
    state.beginDecision(approver::ApprovalDecision::approve, a);
    // Without the decision the same state gave c, as a is not pending at 1000.
    EXPECT_EQ(MacNotchPresentation::make(state, 1000, true).selectedGrantID, a.id());
    // The ids match here, yet the card does not offer a: its expiry of 1000 has been reached, and
    // it is not among the pending summaries either.
    EXPECT_FALSE(MacNotchPresentation::shows(a, false, 1000, MacNotchPresentation::make(state, 1000, true)));

    // Nothing pending: no selection.
    auto none = readyWith({a});
    // The selection expires at 1000 and there is no other request to fall back on, unlike the case
    // above where c took its place.
    selectGrant(none, a);
    EXPECT_EQ(MacNotchPresentation::make(none, 1000, true).selectedGrantID, std::nullopt);
}

// `old` and `newer` share one id and differ only in digest, so the test shows that a dismissal
// covers a request as it was, not every later form of its id.
TEST(NotchPresentationTest, DismissedSummaryReappearsForANewerFormOfTheSelection) {
    const auto old = presentationGrant(1);
    auto newer = old;
    newer.request.digest = base::Bytes(32, 0xEE);
    auto state = readyWith({old});
    state.macDismissedGrants.insert(old);
    // Nothing is selected yet, so the dismissal alone hides the summary; selecting the very grant
    // that was dismissed does not bring it back.
    EXPECT_TRUE(MacNotchPresentation::visibleSummaries(state).empty());
    selectGrant(state, old);
    EXPECT_TRUE(MacNotchPresentation::visibleSummaries(state).empty());
    EXPECT_EQ(MacNotchPresentation::dismissedSelection(state), old);
    // The flag is set although the dismissed request is absent from `pending`, which lets
    // transition still expand the card when a request departs.
    EXPECT_TRUE(MacNotchPresentation::make(state, 0, true).hasLocallyDismissedSelection);
    // The selection holds the same request with another content: spared.
    selectGrant(state, newer);
    EXPECT_EQ(MacNotchPresentation::visibleSummaries(state).size(), 1u);
    EXPECT_EQ(MacNotchPresentation::dismissedSelection(state), std::nullopt);
}

TEST(NotchPresentationTest, ShowsOnlyTheLiveSelectedPendingGrant) {
    const auto a = presentationGrant(1, 2000);
    const auto b = presentationGrant(2, 2000);
    auto state = readyWith({a, b});
    selectGrant(state, a);
    // Built once at 1000 and reused for all rows, with both a and b pending and a selected.
    const auto p = MacNotchPresentation::make(state, 1000, true);
    struct Row {
        const char* name;
        std::optional<approver::ApproverGrantDetail> grant;
        bool dismissed;
        std::int64_t now;
        bool expected;
    };
    // Each later row changes one thing from the first, so each refusal has a single cause. In the
    // last one the presentation still lists a as pending, and only 2000 >= 2000 rejects it.
    const std::vector<Row> rows = {
        {"selected and live", a, false, 1000, true},
        {"absent", std::nullopt, false, 1000, false},
        {"dismissed flag", a, true, 1000, false},
        {"not the selection", b, false, 1000, false},
        {"expired at now", a, false, 2000, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(MacNotchPresentation::shows(row.grant, row.dismissed, row.now, p), row.expected) << row.name;
    }
    // A default presentation has no selection, so the answer is false before any id is compared.
    EXPECT_FALSE(MacNotchPresentation::shows(a, false, 1000, MacNotchPresentation{}));
}

}  // namespace notch_presentation_test
}  // namespace
}  // namespace velthor::app::surfaces
