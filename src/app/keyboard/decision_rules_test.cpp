// The decision buttons' rules: when each button is enabled, the key caps, the
// progress, and what a press prints and sends.

#include "app/keyboard/decision_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/keyboard/testing/keyboard_fixture.hpp"

namespace velthor::app::keyboard {
namespace {
namespace decision_rules_test {

using testing::fixtureGrant;

// The tests pass this time in by hand instead of reading a clock. It must lie before the expiry of
// fixtureGrant(1), or the rows that expect enabled buttons would fail.
constexpr std::int64_t kRulesNow = 1'000;

// The defaults describe a request on which both buttons work. A row bends one of these values and
// leaves the others, so a refusal can be put down to that one change.
struct RulesScene {
    approver::ApproverGrantDetail grant = fixtureGrant(1);
    approver::ApproverState state;
    bool allows = true;
    std::int64_t now = kRulesNow;

    // Puts the scene's grant into the state as the selected request, setting both the id and the
    // grant because selectedMatches wants the two to agree. Call it after the last replacement of
    // grant: realmDetails is filled from grant as it stands at the call.
    void selectGrant() {
        state.session = approver::ApproverState::Session::ready("realm");
        state.realmDetails = {grant};
        state.setSelectedGrantID(grant.id());
        state.setSelectedGrant(grant);
    }
};

TEST(DecisionRulesTest, WhichButtonsAreEnabled) {
    struct Case {
        const char* name;
        std::function<void(RulesScene&)> setup;
        bool reject;
        bool approve;
    };
    // An empty setup stands for the unchanged scene. The expired row sets now to expiresAt()
    // itself, not one second later, so it pins the boundary: the request counts as expired in that
    // very second. In the rows that turn off Approve alone, Reject stays enabled, because write
    // access and an open item choice hold back approval but not refusal.
    const std::vector<Case> cases{
        {"plain request", {}, true, true},
        {"surface allows nothing", [](RulesScene& s) { s.allows = false; }, false, false},
        {"decision in flight",
         [](RulesScene& s) { s.state.beginDecision(approver::ApprovalDecision::approve, s.grant); }, false, false},
        {"decision pending", [](RulesScene& s) { s.grant.request.decisionPending = true; }, false, false},
        {"pending absent counts as false", [](RulesScene& s) { s.grant.request.decisionPending = false; }, true, true},
        {"expired", [](RulesScene& s) { s.now = s.grant.expiresAt(); }, false, false},
        {"write access",
         [](RulesScene& s) {
             // The grant is replaced but not selected here; the loop selects it afterwards, so the
             // state sees the version with write access.
             auto write = app::approver::testing::unresolved("v", "i", schema::RealmPermission::write);
             write.displayItem = "Item";
             s.grant = fixtureGrant(1, {write});
         },
         true, false},
        {"item choice open",
         [](RulesScene& s) { s.grant = fixtureGrant(1, {app::approver::testing::unresolved("v", "i")}); }, true, false},
        {"item chosen",
         [](RulesScene& s) {
             // The order matters: the new grant first, then the selection, then the choice.
             // referenceGroups() is asked of the state, which knows nothing of this grant until
             // selectGrant() has run, and front() needs a group to be there.
             s.grant = fixtureGrant(1, {app::approver::testing::unresolved("v", "i")});
             s.selectGrant();
             s.state.referenceSelections[s.state.referenceGroups().front().references.front().reference] =
                 app::approver::testing::candidate("v", "i");
         },
         true, true},
        {"candidates loading",
         [](RulesScene& s) {
             s.grant = fixtureGrant(1, {app::approver::testing::unresolved("v", "i")});
             s.selectGrant();
             s.state.referenceSelections[s.state.referenceGroups().front().references.front().reference] =
                 app::approver::testing::candidate("v", "i");
             // The choice is as complete as in the row above, so this flag alone turns Approve
             // from true to false.
             s.state.isLoadingReferenceCandidates = true;
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RulesScene s;
        if (c.setup) c.setup(s);
        // Runs after the setup so that a replaced grant is the one selected. Rows that made their
        // own selection are skipped, which leaves the item choice they recorded as it is.
        if (!s.state.selectedGrant()) s.selectGrant();
        const auto model = decisionButtons(s.grant, s.state, s.allows, true, s.now);
        EXPECT_EQ(model.rejectEnabled, c.reject);
        EXPECT_EQ(model.approveEnabled, c.approve);
        // A press sends exactly when the button is enabled.
        EXPECT_EQ(decisionPress(approver::ApprovalDecision::deny, s.grant, s.state, s.allows, s.now).send, c.reject);
        // Deny is compared with the reject column and approve with the approve column, so a rule
        // added to decisionButtons but not to decisionPress, or the other way round, fails here.
        EXPECT_EQ(decisionPress(approver::ApprovalDecision::approve, s.grant, s.state, s.allows, s.now).send,
                  c.approve);
    }
}

TEST(DecisionRulesTest, ShortcutsProgressAndThePressLine) {
    RulesScene s;
    s.selectGrant();
    auto model = decisionButtons(s.grant, s.state, true, true, kRulesNow);
    EXPECT_EQ(model.approveShortcut, MacGrantDecisionShortcut::approve);
    EXPECT_EQ(model.rejectShortcut, MacGrantDecisionShortcut::reject);
    // Same scene, but showsShortcuts is false: the key cap goes although the button itself stays
    // enabled.
    EXPECT_FALSE(decisionButtons(s.grant, s.state, true, false, kRulesNow).approveShortcut);
    // An item search being edited takes the cap from Reject alone. The reject hotkeys are the
    // Delete keys, which also edit text, while Approve keeps its cap.
    s.state.referenceMatching.editingGroupID = "group";
    model = decisionButtons(s.grant, s.state, true, true, kRulesNow);
    EXPECT_EQ(model.approveShortcut, MacGrantDecisionShortcut::approve);
    EXPECT_FALSE(model.rejectShortcut);

    // Progress belongs to the decision that is running: with a deny in flight Reject shows it and
    // Approve, though disabled too, does not.
    s.state.beginDecision(approver::ApprovalDecision::deny, s.grant);
    model = decisionButtons(s.grant, s.state, true, true, kRulesNow);
    EXPECT_TRUE(model.rejectLoading);
    EXPECT_FALSE(model.approveLoading);

    // Request A shown while B is selected: the press prints and sends nothing.
    RulesScene other;
    // The state selects fixtureGrant(1) while the press is for fixtureGrant(2), at that request's
    // own expiry second, so two conditions fail at once.
    other.selectGrant();
    const auto press = decisionPress(approver::ApprovalDecision::approve, fixtureGrant(2), other.state, true,
                                     fixtureGrant(2).expiresAt());
    // The line is filled in even though send is false, and it shows which conditions failed: here
    // unexpired and selectedMatches. pending=true is no ground for refusal, since the matching
    // press below carries it as well.
    EXPECT_EQ(press.line,
              "VelthorMacDiagnostic component=approve stage=button-entry allowed=true busy=false pending=true "
              "unexpired=false selectedMatches=false");
    EXPECT_FALSE(press.send);
    // The line names the button, so a deny decision appears as component=reject.
    EXPECT_EQ(decisionPress(approver::ApprovalDecision::deny, other.grant, other.state, true, kRulesNow).line,
              "VelthorMacDiagnostic component=reject stage=button-entry allowed=true busy=false pending=true "
              "unexpired=true selectedMatches=true");
}

}  // namespace decision_rules_test
}  // namespace
}  // namespace velthor::app::keyboard
