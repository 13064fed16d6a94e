// The in-app keys of the keyboard session over fake windows, owners and state:
// which key decides what, every reason a key is ignored, the safety rules
// (complete item choice, synthetic events, focus arming) and the re-checks of
// the decision task.

#include "app/keyboard/keyboard_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/keyboard/testing/keyboard_fixture.hpp"

namespace velthor::app::keyboard {
namespace {
namespace keyboard_session_test {

using namespace std::chrono_literals;
using testing::FixtureCard;
using testing::fixtureGrant;
using testing::KeyboardFixture;
using testing::kFixtureCommand;
using testing::kFixtureShift;
using Result = keystrel::ShortcutMatchResult;

// The setup each test here starts from: a running session and one card whose owner is active,
// showing the same grant that the state has selected. From this state Command-Return decides, so a
// test changes one thing and sees what that change blocks.
struct Scene {
    KeyboardFixture f;
    FixtureCard card;
    approver::ApproverGrantDetail grant;

    // The session starts first because a stopped one ignores every key. The grant is then both
    // selected in the state and shown on the card. If the two differ, as in the "not the selected
    // request" case below, the key is ignored.
    explicit Scene(approver::ApproverGrantDetail shown = fixtureGrant(1)) : grant(std::move(shown)) {
        f.session->start();
        card = f.card(false);
        f.select(grant);
        card.show(grant);
    }
};

// Each row gets a fresh Scene, applies its setup, presses one key and checks three things: the
// result given to the dispatcher, the decision sent, and a diagnostic line where one is asked for.
TEST(KeyboardSessionTest, TheFourKeysDecideAndEveryBlockIgnores) {
    struct Case {
        const char* name;
        std::uint16_t key;
        keystrel::ModifierFlags flags;
        // Runs after the Scene is built and before the key is pressed. An empty function leaves
        // the working scene as it is.
        std::function<void(Scene&)> setup;
        // Fired means the key is swallowed, which is not the same as decided: the auto-repeat and
        // in-flight rows expect fired with nothing sent. Ignored lets the key go on to others.
        Result result;
        // Empty means that no decision at all may be sent.
        std::optional<approver::ApprovalDecision> sent;
        const char* line;  // a line that must be printed (empty: none asked)
    };
    // A grant with one unresolved write access. The rows that use it call it once for the state
    // and once for the card, which works because two calls build equal grants. The rows show that
    // such a request can be rejected by key but not approved.
    const auto write = [] {
        auto access = app::approver::testing::unresolved("v", "i", schema::RealmPermission::write);
        access.displayItem = "Item";
        return fixtureGrant(1, {access});
    };
    const std::vector<Case> cases{
        {"cmd-return approves", 36, kFixtureCommand, {}, Result::fired(), approver::ApprovalDecision::approve,
         "VelthorMacDiagnostic component=approve stage=keyboard-entry eligible=true busy=false repeat=false"},
        {"cmd-enter approves", 76, kFixtureCommand, {}, Result::fired(), approver::ApprovalDecision::approve,
         "VelthorMacDiagnostic component=keyboard stage=input kind=keypadEnter command=true option=false shift=false control=false"},
        {"cmd-delete rejects", 51, kFixtureCommand, {}, Result::fired(), approver::ApprovalDecision::deny,
         "VelthorMacDiagnostic component=keyboard stage=event action=reject active=true associated=true zeroWindow=false"},
        {"cmd-forward-delete rejects", 117, kFixtureCommand, {}, Result::fired(), approver::ApprovalDecision::deny,
         "VelthorMacDiagnostic component=keyboard stage=route rendered=true bindings=1 latestBound=true visibleBindings=1 allows=true snapshot=true"},
        {"cmd-shift-return matches nothing", 36, kFixtureCommand | kFixtureShift, {}, Result::ignored(), {},
         "VelthorMacDiagnostic component=keyboard stage=input kind=return command=true option=false shift=true control=false"},
        {"plain return", 36, 0, {}, Result::ignored(), {}, ""},
        {"two owners", 36, kFixtureCommand,
         [](Scene& s) { s.f.session->makeOwner(true)->activate(s.card.window); }, Result::ignored(), {},
         "VelthorMacDiagnostic component=keyboard stage=ignored reason=owners count=2"},
        {"no owner", 36, kFixtureCommand, [](Scene& s) { s.card.owner->deactivate(); }, Result::ignored(), {},
         "VelthorMacDiagnostic component=keyboard stage=ignored reason=owners count=0"},
        {"window not key", 51, kFixtureCommand, [](Scene& s) { s.card.window->key = false; }, Result::ignored(), {},
         "VelthorMacDiagnostic component=keyboard stage=ignored reason=target visible=true key=false sheet=false"},
        {"decision pending", 51, kFixtureCommand,
         [](Scene& s) {
             // The changed copy is both selected and shown. Changing one side alone would make the
             // key fail on the mismatch, and the pending flag would go untested.
             auto pending = s.grant;
             pending.request.decisionPending = true;
             s.f.select(pending);
             s.card.show(pending);
         },
         Result::ignored(), {}, ""},
        {"expired", 36, kFixtureCommand,
         [](Scene& s) {
             auto old = s.grant;
             // The boundary value: a request that expires in the current second already counts as
             // expired. With a clock at 1000, expiresAt 1000 is refused.
             old.request.expiresAt = s.f.loop.clock().nowSeconds();
             s.f.select(old);
             s.card.show(old);
         },
         Result::ignored(), {}, ""},
        {"dismissed", 36, kFixtureCommand, [](Scene& s) { s.f.state.macDismissedGrants.insert(s.grant); },
         Result::ignored(), {}, ""},
        {"not the selected request", 36, kFixtureCommand, [](Scene& s) { s.card.show(fixtureGrant(2)); },
         Result::ignored(), {}, ""},
        {"surface allows no decision", 36, kFixtureCommand, [](Scene& s) { s.card.show(s.grant, false); },
         Result::ignored(), {}, ""},
        {"view hidden", 36, kFixtureCommand, [](Scene& s) { s.card.view->hidden = true; }, Result::ignored(), {},
         "VelthorMacDiagnostic component=keyboard stage=route rendered=false bindings=1 latestBound=true visibleBindings=0 allows=false snapshot=false"},
        {"write access: approve ignored", 36, kFixtureCommand,
         [&](Scene& s) {
             s.f.select(write());
             s.card.show(write());
         },
         Result::ignored(), {}, ""},
        {"write access: reject works", 51, kFixtureCommand,
         [&](Scene& s) {
             s.f.select(write());
             s.card.show(write());
         },
         Result::fired(), approver::ApprovalDecision::deny, ""},
        {"auto-repeat is swallowed", 36, kFixtureCommand, {}, Result::fired(), {}, ""},
        {"decision in flight", 36, kFixtureCommand,
         [](Scene& s) { s.f.state.beginDecision(approver::ApprovalDecision::deny, s.grant); }, Result::fired(), {},
         "VelthorMacDiagnostic component=approve stage=keyboard-entry eligible=true busy=true repeat=false"},
        {"stopped", 36, kFixtureCommand, [](Scene& s) { s.f.session->stop(); }, Result::ignored(), {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        if (c.setup) c.setup(scene);
        // The event is built after the setup, against the card's window, so a row that changes the
        // window or the owner has already done so.
        auto event = scene.f.key(c.key, c.flags, scene.card.window);
        // The repeat flag is tied to the row's name, so the two strings must stay equal. If one is
        // renamed alone, the row presses a normal Command-Return, which sends an approval and
        // fails the test.
        event.isARepeat = std::string(c.name) == "auto-repeat is swallowed";
        EXPECT_EQ(scene.f.press(event), c.result);
        // Read straight after press, which therefore must have let the posted decision task run.
        // TheTaskRechecksBeforeSending uses deliver instead to stop between the two.
        const auto decisions = scene.f.decisions();
        if (c.sent) {
            // ASSERT rather than EXPECT, since the next lines index the first element and must not
            // run on an empty list.
            ASSERT_EQ(decisions.size(), 1u);
            EXPECT_EQ(decisions[0].decision, *c.sent);
            // Compared with the state's selected grant, not scene.grant, because some setups
            // select another one. The write row, for example, must reject the write grant.
            EXPECT_EQ(decisions[0].grant, scene.f.state.selectedGrant());
        } else {
            EXPECT_TRUE(decisions.empty());
        }
        if (std::string(c.line).empty()) {
            // Matches the plain Return row alone: without Command the key must leave no diagnostic
            // line. Other rows with an empty line make no claim about what was printed.
            if (c.key == 36 && c.flags == 0) {
                EXPECT_TRUE(scene.f.lines.empty());
            }
        } else {
            // Prints all captured lines on failure, so a changed field in the expected text is
            // easy to spot.
            EXPECT_TRUE(scene.f.printed(c.line)) << ::testing::PrintToString(scene.f.lines);
        }
    }
}

TEST(KeyboardSessionTest, TargetWindowAndPreferences) {
    // No event window and a number that is not the key window's: no target.
    Scene scene;
    auto stray = scene.f.key(36, kFixtureCommand);
    // A number that matches no window must not fall back to the key window. The fallback is for an
    // event without a window whose number is 0, as the next press shows.
    stray.windowNumber = 9999;
    EXPECT_EQ(scene.f.press(stray), Result::ignored());
    EXPECT_TRUE(scene.f.printed(
        "VelthorMacDiagnostic component=keyboard stage=ignored reason=target visible=false key=false sheet=false"));
    // Without a window but number 0: the key window is the target.
    EXPECT_EQ(scene.f.press(scene.f.key(36, kFixtureCommand)), Result::fired());
    // Two presses, one decision: the stray key sent nothing and the windowless one went to the key
    // window.
    EXPECT_EQ(scene.f.decisions().size(), 1u);

    auto comma = scene.f.key(43, kFixtureCommand, scene.card.window);
    // The shortcut is checked through the character without modifiers, so the test sets it besides
    // the key code.
    comma.charactersIgnoringModifiers = ",";
    EXPECT_EQ(scene.f.press(comma), Result::fired());
    EXPECT_EQ(scene.f.preferencesOpened, 1);
    EXPECT_TRUE(scene.f.printed(
        "VelthorMacDiagnostic component=keyboard stage=event action=preferences active=true associated=true zeroWindow=false"));
    // Adding Shift must break the match: the flags have to be Command alone.
    comma.event.modifierFlags |= kFixtureShift;
    EXPECT_EQ(scene.f.press(comma), Result::ignored());
    // Puts the flags back to the ones that worked, so the missing active owner is the sole reason
    // for the next ignored press.
    comma.event.modifierFlags = kFixtureCommand;
    scene.card.owner->deactivate();
    EXPECT_EQ(scene.f.press(comma), Result::ignored());
    // Still 1 from the first press: neither the Shift variant nor the press without an active
    // owner opened the preferences.
    EXPECT_EQ(scene.f.preferencesOpened, 1);
}

// Approval by key needs what the Approve button needs: with an unresolved
// reference and no item chosen, Command-Return does nothing; Reject still works.
TEST(KeyboardSessionTest, ApproveNeedsACompleteItemChoice) {
    const auto grant = fixtureGrant(1, {app::approver::testing::unresolved("vault", "item")});
    Scene scene(grant);
    EXPECT_EQ(scene.f.press(scene.f.key(36, kFixtureCommand, scene.card.window)), Result::ignored());
    EXPECT_TRUE(scene.f.decisions().empty());

    // Loading candidates also blocks, even with the choice made.
    const auto reference = scene.f.state.referenceGroups().front().references.front().reference;
    // The choice is written straight into the state under the request's own reference, which
    // completes it without going through the matching keys.
    scene.f.state.referenceSelections[reference] = app::approver::testing::candidate("vault", "item");
    scene.f.state.isLoadingReferenceCandidates = true;
    EXPECT_EQ(scene.f.press(scene.f.key(36, kFixtureCommand, scene.card.window)), Result::ignored());
    // Clearing the flag is the one change before the same key works, so loading alone was what
    // blocked the approval.
    scene.f.state.isLoadingReferenceCandidates = false;
    EXPECT_EQ(scene.f.press(scene.f.key(36, kFixtureCommand, scene.card.window)), Result::fired());
    EXPECT_EQ(scene.f.press(scene.f.key(51, kFixtureCommand, scene.card.window)), Result::fired());
    // Four presses, two decisions: the first two were ignored, then one approval and one rejection
    // went out.
    ASSERT_EQ(scene.f.decisions().size(), 2u);
    EXPECT_EQ(scene.f.decisions()[0].decision, approver::ApprovalDecision::approve);
}

TEST(KeyboardSessionTest, SyntheticEventsNeverDecide) {
    Scene scene;
    auto event = scene.f.key(36, kFixtureCommand, scene.card.window);
    // Marks the event as sent by another client. Apart from this flag it is the same
    // Command-Return that approves in the first test.
    event.sendEvent = true;
    EXPECT_EQ(scene.f.press(event), Result::fired());  // dropped, so nothing else acts on it
    EXPECT_TRUE(scene.f.printed("VelthorMacDiagnostic component=keyboard stage=ignored reason=synthetic"));
    auto typed = scene.f.key(0, 0, scene.card.window);
    typed.characters = "a";
    typed.sendEvent = true;
    EXPECT_EQ(scene.f.press(typed), Result::ignored());
    // Checks the whole list of sent actions, not just decisions, so a typed character that reached
    // the item choice would show up too.
    EXPECT_TRUE(scene.f.sent.empty());
}

// A surface that took the focus drops every key of its window until the keys
// held at that moment are up and 500 ms have passed.
TEST(KeyboardSessionTest, FocusArmingDropsKeysUntilReleasedAndSettled) {
    Scene scene;
    // Must be set before focusTaken, because the arming records the keys that are down at that
    // moment.
    scene.f.down = {36, 55};  // Return and Command held in another program
    scene.card.owner->focusTaken();
    const auto cmdReturn = [&] { return scene.f.press(scene.f.key(36, kFixtureCommand, scene.card.window)); };
    const char* armed = "VelthorMacDiagnostic component=keyboard stage=ignored reason=focus-arming";

    // Fired here means swallowed: no decision is sent, and the key does not reach other handlers
    // either.
    EXPECT_EQ(cmdReturn(), Result::fired());
    EXPECT_TRUE(scene.f.printed(armed));
    scene.f.loop.advance(600ms);  // time alone is not enough: the keys are still down
    EXPECT_EQ(cmdReturn(), Result::fired());
    // A real release, told to the session through the monitor. It removes Return from the held
    // keys, and Command keeps the arming in place.
    KeyboardEvent up = scene.f.key(36, 0, scene.card.window);
    up.event.type = keystrel::EventType::keyUp;
    scene.f.events.deliver(up);  // Return released; Command still down
    EXPECT_EQ(cmdReturn(), Result::fired());
    EXPECT_TRUE(scene.f.decisions().empty());

    scene.f.down = {36, 55};  // pressed again: a new press, the released Return no longer counts
    // No key-up is delivered for Command, so the session has to ask whether the key is still down.
    // This covers releases that happen where the session gets no event.
    scene.f.down.erase(55);   // Command released (seen by probing)
    // The same press that finds Command up also ends the arming, since 600 ms have already passed,
    // and goes on to decide. No extra key is lost.
    EXPECT_EQ(cmdReturn(), Result::fired());
    ASSERT_EQ(scene.f.decisions().size(), 1u);
    EXPECT_FALSE(scene.card.owner->focusArming().has_value());
}

// Another client's key release (XSendEvent) does not end the arming: the key
// held since the focus counts as held until it really comes up.
TEST(KeyboardSessionTest, ASyntheticReleaseLeavesTheArmingInPlace) {
    Scene scene;
    scene.f.down = {55};  // Command held in another program
    scene.card.owner->focusTaken();
    KeyboardEvent fakeUp = scene.f.key(55, 0, scene.card.window);
    fakeUp.event.type = keystrel::EventType::keyUp;
    fakeUp.sendEvent = true;
    scene.f.events.deliver(fakeUp);
    // Gets the 500 ms out of the way, so that the held key alone can still block the next press.
    scene.f.loop.advance(600ms);
    EXPECT_EQ(scene.f.press(scene.f.key(36, kFixtureCommand, scene.card.window)), Result::fired());
    EXPECT_TRUE(scene.f.decisions().empty());
    ASSERT_TRUE(scene.card.owner->focusArming().has_value());
    // The set is unchanged: the fake release removed nothing. Had it been counted, the set would
    // be empty and the press above would have approved.
    EXPECT_EQ(scene.card.owner->focusArming()->held, std::set<std::uint16_t>{55});

    // Now the key is really up. The next press sees that by asking for the key state, and decides.
    scene.f.down.clear();  // Command really released
    EXPECT_EQ(scene.f.press(scene.f.key(36, kFixtureCommand, scene.card.window)), Result::fired());
    EXPECT_EQ(scene.f.decisions().size(), 1u);
}

TEST(KeyboardSessionTest, FocusArmingDropsTypingWithinHalfASecond) {
    const auto grant = fixtureGrant(1, {app::approver::testing::unresolved("vault", "item")});
    Scene scene(grant);
    // With no keys held, the time limit is the one condition left to test.
    scene.card.owner->focusTaken();  // nothing held
    auto typed = scene.f.key(0, 0, scene.card.window);
    typed.characters = "a";
    scene.f.loop.advance(499ms);
    EXPECT_EQ(scene.f.press(typed), Result::fired());
    EXPECT_TRUE(scene.f.sent.empty());
    // 499 ms plus 1 ms is exactly 500 ms, and that is enough: the limit itself counts as passed.
    scene.f.loop.advance(1ms);
    // Fired as before, but for another reason: the first press was dropped by the arming, this one
    // is used as a query. The result alone cannot tell them apart, so the sent list is checked
    // both times.
    EXPECT_EQ(scene.f.press(typed), Result::fired());
    ASSERT_EQ(scene.f.sent.size(), 1u);
    EXPECT_EQ(scene.f.sent[0], approver::ApproverAction(approver::approver_action::ReferenceMatching{
                                   approver::reference_matching::Query{"a"}, grant}));
}

// What changes between the key and the decision task stops the task.
TEST(KeyboardSessionTest, TheTaskRechecksBeforeSending) {
    struct Case {
        const char* name;
        // Runs after the key was accepted and before the posted task. Empty marks the control row,
        // in which the decision must go out.
        std::function<void(Scene&)> between;
    };
    const std::vector<Case> cases{
        {"nothing changes", {}},
        {"owner reactivated",
         [](Scene& s) {
             // The owner ends up active on the same window as before, so comparing its visible
             // state would find no difference. The press has to remember which activation it
             // belonged to, and the task must refuse a later one.
             s.card.owner->deactivate();
             s.card.owner->activate(s.card.window);
         }},
        {"another view in front",
         [](Scene& s) {
             auto other = std::make_shared<testing::FakeKeyboardView>();
             other->in = s.card.window;
             static std::unique_ptr<MacRenderedDecisionView> route;
             route = std::make_unique<MacRenderedDecisionView>(other, s.card.owner);
             // The second view shows the same grant under the same owner, so the shown request is
             // equal and cannot be what stops the task.
             route->update(s.card.owner, {s.grant, true});
             s.card.route->update(s.card.owner, {s.grant, true});  // keeps the older order
             route.reset();
         }},
        {"item choice changed",
         [](Scene& s) { s.f.state.referenceSelections["x"] = app::approver::testing::candidate("v", "i"); }},
        {"matching changed", [](Scene& s) { s.f.state.referenceMatching.query = "q"; }},
        {"dismissed", [](Scene& s) { s.f.state.macDismissedGrants.insert(s.grant); }},
        {"decision began", [](Scene& s) { s.f.state.beginDecision(approver::ApprovalDecision::approve, s.grant); }},
        {"window resigned key", [](Scene& s) { s.card.window->key = false; }},
        {"session stopped", [](Scene& s) { s.f.session->stop(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        // Uses deliver instead of press so that the task stays queued. The key is already reported
        // as fired here, so a later refusal cannot hand it on to anyone else.
        EXPECT_EQ(scene.f.events.deliver(scene.f.key(36, kFixtureCommand, scene.card.window)), Result::fired());
        if (c.between) c.between(scene);
        scene.f.loop.runUntilIdle();
        // Any change in between must lead to no decision at all. The control row proves that the
        // scene would otherwise have sent one.
        EXPECT_EQ(scene.f.decisions().size(), c.between ? 0u : 1u);
    }
}

// Checks how keys without Command move, type, choose and cancel in the item choice, and which
// typed text is refused. Rows differ by whether a query is being edited.
TEST(KeyboardSessionTest, PlainKeysDriveTheItemChoice) {
    struct Case {
        const char* name;
        std::uint16_t key;
        keystrel::ModifierFlags flags;
        const char* characters;
        bool editing;
        bool repeat;
        // Empty with a fired result means the key is swallowed without effect, as for a repeated
        // Return or Escape. Empty with an ignored result means it goes on to others.
        std::optional<approver::ReferenceMatchingAction> sent;
        Result result;
    };
    using namespace approver::reference_matching;
    // Repeats matter per key: Shift-Tab still moves on a repeat, while a held Return or Escape
    // must not choose or cancel again. Text is taken whole or not at all: "a" followed by a
    // next-line character, or by a cut-off UTF-8 sequence, yields no query, not even "a".
    const std::vector<Case> cases{
        {"tab", 48, 0, "\t", false, false, NextItem{1}, Result::fired()},
        {"shift-tab", 48, kFixtureShift, "\t", false, true, NextItem{-1}, Result::fired()},
        {"typing", 0, 0, "a", false, false, Query{"a"}, Result::fired()},
        {"typing while editing appends", 11, 0, "b", true, false, Query{"qb"}, Result::fired()},
        {"down while editing", 125, 0, "", true, false, Move{1}, Result::fired()},
        {"up while editing", 126, 0, "", true, false, Move{-1}, Result::fired()},
        {"down while not editing", 125, 0, "", false, false, {}, Result::ignored()},
        {"return while editing", 36, 0, "\r", true, false, Choose{}, Result::fired()},
        {"repeated return", 36, 0, "\r", true, true, {}, Result::fired()},
        {"escape while editing", 53, 0, "\x1b", true, false, Cancel{}, Result::fired()},
        {"repeated escape", 53, 0, "\x1b", true, true, {}, Result::fired()},
        {"cmd-delete while editing never rejects", 51, kFixtureCommand, "", true, false, {}, Result::ignored()},
        {"blank typing", 49, 0, " ", false, false, {}, Result::ignored()},
        {"no-break space", 49, 0, "\u00A0", false, false, {}, Result::ignored()},
        {"line separator", 0, 0, "\u2028", false, false, {}, Result::ignored()},
        {"next line after a letter", 0, 0, "a\u0085", false, false, {}, Result::ignored()},
        {"zero width space", 0, 0, "\u200B", false, false, {}, Result::ignored()},
        {"invalid UTF-8", 0, 0, "a\xC3", false, false, {}, Result::ignored()},
        {"a letter beyond ASCII", 0, 0, "\u00E9", false, false, Query{"\u00E9"}, Result::fired()},
    };
    // The reference is left unresolved so that there is an item to choose; the plain keys act on
    // that choice.
    const auto grant = fixtureGrant(1, {app::approver::testing::unresolved("vault", "item")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(grant);
        if (c.editing) {
            // Editing is on while a group ID is set. The query "q" is the text typed so far, so
            // pressing "b" must send "qb".
            scene.f.state.referenceMatching.editingGroupID = "group";
            scene.f.state.referenceMatching.query = "q";
        }
        auto event = scene.f.key(c.key, c.flags, scene.card.window);
        event.characters = c.characters;
        event.isARepeat = c.repeat;
        EXPECT_EQ(scene.f.press(event), c.result);
        if (c.sent) {
            ASSERT_EQ(scene.f.sent.size(), 1u);
            EXPECT_EQ(scene.f.sent[0],
                      approver::ApproverAction(approver::approver_action::ReferenceMatching{*c.sent, grant}));
        } else {
            EXPECT_TRUE(scene.f.sent.empty());
        }
    }

    // An editable text field takes typing itself; an input method composing takes every key.
    Scene scene(grant);
    // Focus in the window's own text field: the character belongs to that field and must not
    // become a query as well.
    scene.card.window->focus = TextFocus{true, true, false};
    auto typed = scene.f.key(0, 0, scene.card.window);
    typed.characters = "a";
    EXPECT_EQ(scene.f.press(typed), Result::ignored());
    scene.card.window->focus.hasMarkedText = true;
    EXPECT_EQ(scene.f.press(scene.f.key(36, kFixtureCommand, scene.card.window)), Result::ignored());
    EXPECT_TRUE(scene.f.sent.empty());
}

TEST(KeyboardSessionTest, StopAndStartAgain) {
    Scene scene;
    EXPECT_EQ(scene.f.events.keys.size(), 1u);
    EXPECT_EQ(scene.f.events.monitors.size(), 1u);
    // Arms the owner so that there is something for stop to clear; the check below would otherwise
    // pass without proving anything.
    scene.card.owner->focusTaken();
    const auto generation = scene.card.owner->generation();
    scene.f.session->stop();
    // A second stop must do no harm.
    scene.f.session->stop();
    EXPECT_TRUE(scene.f.events.keys.empty() && scene.f.events.monitors.empty());
    EXPECT_FALSE(scene.card.owner->isActive());
    // A new generation means that work remembered from before the stop, such as a queued decision,
    // no longer matches the owner.
    EXPECT_NE(scene.card.owner->generation(), generation);
    EXPECT_FALSE(scene.card.owner->focusArming().has_value());
    // Calls the handler directly, as the event source no longer has one registered. The session
    // must refuse keys by itself while stopped.
    EXPECT_EQ(scene.f.session->handleKeyEvent(scene.f.key(36, kFixtureCommand, scene.card.window)),
              Result::ignored());
    scene.f.session->start();
    // stop left the owner inactive, so it is activated again before the key is pressed. The same
    // owner object can be used after a restart.
    scene.card.owner->activate(scene.card.window);
    // Decides at once without advancing the clock, so no arming from before the stop is left.
    EXPECT_EQ(scene.f.press(scene.f.key(36, kFixtureCommand, scene.card.window)), Result::fired());
    EXPECT_EQ(scene.f.decisions().size(), 1u);
}

}  // namespace keyboard_session_test
}  // namespace
}  // namespace velthor::app::keyboard
