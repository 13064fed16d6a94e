// The global HUD hotkeys of the keyboard session over a scripted hotkey
// client: when they are registered, which press-release pairs decide, and the
// single failure message.

#include "app/keyboard/keyboard_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/keyboard/testing/keyboard_fixture.hpp"

namespace velthor::app::keyboard {
namespace {
namespace keyboard_global_test {

using testing::FixtureCard;
using testing::fixtureGrant;
using testing::KeyboardFixture;
using Phase = MacHUDShortcutPhase;
using namespace std::chrono_literals;

// A started session with a HUD card (global shortcuts) that is visible but not
// key: the hotkeys are registered.
struct HUDScene {
    // Declared before card, so it is destroyed after it.
    KeyboardFixture f;
    FixtureCard card;
    approver::ApproverGrantDetail grant = fixtureGrant(1);

    // The session is started before the card is made, because an unstarted session releases
    // hotkeys instead of registering them. The card's arguments are global shortcuts on and window
    // not key, which meets the conditions for registration.
    HUDScene() {
        f.session->start();
        f.select(grant);
        card = f.card(true, false);
        card.show(grant);
    }
    // A release does not send the decision directly but posts a task that checks everything again,
    // so the loop has to run before decisions() can be read.
    void tap(MacHUDShortcut shortcut) {
        f.hotkeys.fire(shortcut, Phase::down);
        f.hotkeys.fire(shortcut, Phase::up);
        f.loop.runUntilIdle();
    }
};

TEST(KeyboardGlobalTest, RegisteredOnlyForOneVisibleCardThatIsNotKey) {
    HUDScene scene;
    EXPECT_TRUE(scene.f.hotkeys.registered());
    EXPECT_EQ(scene.f.hotkeys.registrations, 1);

    // Changing the flag tells the session nothing; windowsChanged() makes it look at its windows
    // again.
    scene.card.window->key = true;  // the card's window became key: the in-app keys take over
    scene.f.session->windowsChanged();
    EXPECT_FALSE(scene.f.hotkeys.registered());
    scene.card.window->key = false;
    scene.f.session->windowsChanged();
    EXPECT_TRUE(scene.f.hotkeys.registered());
    // Becoming key dropped the first registration entirely, so coming back is a second one and not
    // a resumption.
    EXPECT_EQ(scene.f.hotkeys.registrations, 2);

    // A second visible card with global shortcuts: nobody holds them.
    auto notch = scene.f.card(true, false);
    // Making the second card is enough to trigger the check: with two candidates the session
    // cannot tell which card a hotkey is meant for, and it releases. Deactivating one brings the
    // count back to one.
    EXPECT_FALSE(scene.f.hotkeys.registered());
    notch.owner->deactivate();
    EXPECT_TRUE(scene.f.hotkeys.registered());

    // An owner without global shortcuts (the approver window) does not count.
    scene.f.card(false, false);
    // Owners without global shortcuts are filtered out before the candidates are counted, so the
    // count stays at one and the registration is kept.
    EXPECT_TRUE(scene.f.hotkeys.registered());

    scene.f.session->applicationWillHide();
    EXPECT_FALSE(scene.f.hotkeys.registered());
    scene.f.session->applicationDidUnhide();
    EXPECT_TRUE(scene.f.hotkeys.registered());

    // The window going away releases them at its next hotkey event, or at the
    // next reconciliation, whichever comes first.
    auto handler = scene.f.hotkeys.handler;
    // The session holds the window weakly, so dropping this reference makes its lock() fail
    // without any notice to the session. The handler was copied beforehand and is called directly;
    // its next event finds no window and releases the hotkeys.
    scene.card.window.reset();
    handler(MacHUDShortcut::approveReturn, Phase::down);
    EXPECT_FALSE(scene.f.hotkeys.registered());
    EXPECT_FALSE(scene.f.session->hasGlobalRegistration());
    scene.f.session->windowsChanged();
    EXPECT_FALSE(scene.f.hotkeys.registered());
    // Each registration was undone exactly once. The later windowsChanged() adds no second
    // unregister, because the release had already cleared the owner that marks a registration as
    // held.
    EXPECT_EQ(scene.f.hotkeys.registrations, scene.f.hotkeys.unregistrations);
}

TEST(KeyboardGlobalTest, StopAndDestructionUnregister) {
    HUDScene scene;
    // Press without release, so that stop() finds a recorded press it has to throw away.
    scene.f.hotkeys.fire(MacHUDShortcut::approveReturn, Phase::down);
    EXPECT_EQ(scene.f.session->globalPresses().size(), 1u);
    scene.f.session->stop();
    EXPECT_FALSE(scene.f.hotkeys.registered());
    EXPECT_TRUE(scene.f.session->globalPresses().empty());
    scene.f.session->start();
    scene.card.owner->activate(scene.card.window);
    EXPECT_TRUE(scene.f.hotkeys.registered());
    // The session goes while the scene still holds the card and its owner, so the hotkeys are
    // given up by the session's own destruction and not by a deactivated card.
    scene.f.session.reset();
    EXPECT_FALSE(scene.f.hotkeys.registered());
}

// Fires the press, lets the row change something, then fires the release. A decision needs both
// halves to see the same registration, owner generation, render, matching state and item choice.
TEST(KeyboardGlobalTest, APressAndReleaseDecide) {
    struct Case {
        const char* name;
        MacHUDShortcut shortcut;
        std::function<void(HUDScene&)> between;  // between down and up
        std::optional<approver::ApprovalDecision> sent;
        const char* line;
    };
    // An unset sent means that the pair must decide nothing. The item choices are compared as a
    // whole map, so even the entry "x", which the plain request does not ask for, cancels the
    // approval. The matching state is compared for rejections too, although a deny needs no item
    // choice. In the last row the press was valid, but a decision is already running at the
    // release.
    const std::vector<Case> cases{
        {"cmd-return", MacHUDShortcut::approveReturn, {}, approver::ApprovalDecision::approve,
         "VelthorMacDiagnostic component=keyboard stage=global-entry action=approve"},
        {"cmd-enter", MacHUDShortcut::approveEnter, {}, approver::ApprovalDecision::approve, ""},
        {"cmd-delete", MacHUDShortcut::rejectDelete, {}, approver::ApprovalDecision::deny, ""},
        {"cmd-forward-delete", MacHUDShortcut::rejectForwardDelete, {}, approver::ApprovalDecision::deny,
         "VelthorMacDiagnostic component=keyboard stage=global-entry action=reject"},
        {"another request in front", MacHUDShortcut::approveReturn,
         [](HUDScene& s) {
             // The very same grant is shown again, so comparing request ids would notice nothing.
             // The new render has to be told apart from the one that the press recorded.
             s.card.route.reset();
             s.card.show(s.grant);
         },
         {}, ""},
        {"item choice changed", MacHUDShortcut::approveReturn,
         [](HUDScene& s) { s.f.state.referenceSelections["x"] = app::approver::testing::candidate("v", "i"); }, {}, ""},
        {"matching changed", MacHUDShortcut::rejectDelete,
         [](HUDScene& s) { s.f.state.referenceMatching.editingRevision = 3; }, {}, ""},
        {"registration renewed", MacHUDShortcut::rejectDelete,
         [](HUDScene& s) {
             // Turning key and back releases and registers again. That clears the recorded presses
             // and issues a new generation, so the release finds no press to pair with.
             s.card.window->key = true;
             s.f.session->windowsChanged();
             s.card.window->key = false;
             s.f.session->windowsChanged();
         },
         {}, ""},
        {"card reactivated", MacHUDShortcut::rejectDelete,
         [](HUDScene& s) {
             // Deactivating the only candidate releases the hotkeys and with them the recorded
             // press; activating it again registers afresh but does not bring the press back.
             s.card.owner->deactivate();
             s.card.owner->activate(s.card.window);
         },
         {}, ""},
        {"decision began", MacHUDShortcut::rejectDelete,
         [](HUDScene& s) { s.f.state.beginDecision(approver::ApprovalDecision::deny, s.grant); }, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HUDScene scene;
        scene.f.hotkeys.fire(c.shortcut, Phase::down);
        if (c.between) c.between(scene);
        scene.f.hotkeys.fire(c.shortcut, Phase::up);
        // The loop runs for the refused rows as well, otherwise a decision posted by mistake would
        // stay in the queue and go unnoticed.
        scene.f.loop.runUntilIdle();
        const auto decisions = scene.f.decisions();
        if (c.sent) {
            ASSERT_EQ(decisions.size(), 1u);
            EXPECT_EQ(decisions[0].decision, *c.sent);
        } else {
            EXPECT_TRUE(decisions.empty());
        }
        if (!std::string(c.line).empty()) {
            EXPECT_TRUE(scene.f.printed(c.line));
        }
    }
}

TEST(KeyboardGlobalTest, RequestRulesHoldForHotkeysToo) {
    // Write access: an approve press records nothing; reject works.
    {
        HUDScene scene;
        auto write = app::approver::testing::unresolved("v", "i", schema::RealmPermission::write);
        write.displayItem = "Item";
        scene.grant = fixtureGrant(1, {write});
        // The scene already selected and showed a plain request. Both steps are repeated so that
        // the state and the card agree on the new grant; a card showing a request that is not
        // current would refuse the reject tap as well.
        scene.f.select(scene.grant);
        scene.card.show(scene.grant);
        // Fires the press alone to show that the refusal comes at that point: decisionAllowed is
        // asked before a press is recorded, so no release can complete it later.
        scene.f.hotkeys.fire(MacHUDShortcut::approveReturn, Phase::down);
        EXPECT_TRUE(scene.f.session->globalPresses().empty());
        scene.tap(MacHUDShortcut::rejectForwardDelete);
        ASSERT_EQ(scene.f.decisions().size(), 1u);
        EXPECT_EQ(scene.f.decisions()[0].decision, approver::ApprovalDecision::deny);
    }
    // Incomplete item choice: approve never; completing it lets the next tap through.
    {
        HUDScene scene;
        scene.grant = fixtureGrant(1, {app::approver::testing::unresolved("vault", "item")});
        scene.f.select(scene.grant);
        scene.card.show(scene.grant);
        scene.tap(MacHUDShortcut::approveEnter);
        EXPECT_TRUE(scene.f.decisions().empty());
        const auto reference = scene.f.state.referenceGroups().front().references.front().reference;
        // The choice is completed between two taps, not inside one. The next press records the new
        // selections and its release finds them unchanged; setting them between press and release
        // would cancel the pair.
        scene.f.state.referenceSelections[reference] = app::approver::testing::candidate("vault", "item");
        scene.tap(MacHUDShortcut::approveEnter);
        EXPECT_EQ(scene.f.decisions().size(), 1u);
    }
    // Expired, dismissed, not selected: nothing.
    const std::vector<std::function<void(HUDScene&)>> stale{
        [](HUDScene& s) { s.f.loop.advance(std::chrono::seconds(s.grant.expiresAt() - s.f.loop.clock().nowSeconds())); },
        [](HUDScene& s) { s.f.state.macDismissedGrants.insert(s.grant); },
        [](HUDScene& s) { s.f.state.setSelectedGrantID(std::nullopt); },
        [](HUDScene& s) { s.card.view->hidden = true; },
    };
    // The conditions set in after the card is up, so a tap has to be refused by the checks made on
    // the hotkey event. The first one moves the clock by exactly the time left, to the expiry
    // second itself. The third clears the selected id alone, which is enough to make the card's
    // request no longer current.
    for (const auto& make : stale) {
        HUDScene scene;
        make(scene);
        scene.tap(MacHUDShortcut::approveReturn);
        EXPECT_TRUE(scene.f.decisions().empty());
    }
}

// Keys already down when the hotkeys were registered never decide: their
// release and their auto-repeats are dropped; the next full press decides.
TEST(KeyboardGlobalTest, AKeyHeldBeforeRegistrationDoesNotDecide) {
    KeyboardFixture f;
    f.session->start();
    const auto grant = fixtureGrant(1);
    f.select(grant);
    // Set before the card is made, because the session asks isPressed for the four hotkeys while
    // it registers, and making the card is what registers.
    f.hotkeys.pressed = {MacHUDShortcut::approveReturn};
    auto card = f.card(true, false);
    card.show(grant);
    EXPECT_EQ(f.session->heldBeforeRegistration(), std::set<MacHUDShortcut>{MacHUDShortcut::approveReturn});
    // The key is in the held set, so this press is dropped without being recorded.
    f.hotkeys.fire(MacHUDShortcut::approveReturn, Phase::down);  // auto-repeat
    // The release takes the key out of the held set and ends there. From now on the key counts as
    // up, and the next press is a real one.
    f.hotkeys.fire(MacHUDShortcut::approveReturn, Phase::up);
    f.loop.runUntilIdle();
    EXPECT_TRUE(f.decisions().empty());
    f.hotkeys.fire(MacHUDShortcut::approveReturn, Phase::down);
    // A press is already recorded for this key, so the repeat leaves the first record in place.
    // One release then gives one decision, not two.
    f.hotkeys.fire(MacHUDShortcut::approveReturn, Phase::down);  // auto-repeat of a recorded press
    f.hotkeys.fire(MacHUDShortcut::approveReturn, Phase::up);
    f.loop.runUntilIdle();
    EXPECT_EQ(f.decisions().size(), 1u);
}

// The card took the focus on an arrival: the hotkeys are grabbed from the
// moment it shows (and stay when the window manager keeps the focus
// elsewhere), but while the arming holds neither approve nor reject decides.
TEST(KeyboardGlobalTest, FocusArmingHoldsTheHotkeysToo) {
    const char* armed = "VelthorMacDiagnostic component=keyboard stage=ignored reason=focus-arming";
    // One approve key and one reject key go through each block, since the arming has to hold back
    // refusals as much as approvals.
    for (const auto& [shortcut, decided] :
         {std::pair{MacHUDShortcut::approveReturn, approver::ApprovalDecision::approve},
          std::pair{MacHUDShortcut::rejectDelete, approver::ApprovalDecision::deny}}) {
        SCOPED_TRACE(rawValue(shortcut));
        // A key held since the focus: time alone does not lift the arming.
        {
            HUDScene scene;
            scene.f.down = {55};  // Command held in another program
            // The held keys are set first, because the arming goes by the keys that are down at
            // the moment the focus is taken.
            scene.card.owner->focusTaken();
            // Makes sure the silence that follows comes from the arming and not from hotkeys that
            // were not registered at all.
            ASSERT_TRUE(scene.f.hotkeys.registered());
            scene.tap(shortcut);
            EXPECT_TRUE(scene.f.printed(armed));
            // 600 ms is past the 500 ms limit, but key 55 is still down. Both conditions have to
            // be met, so the tap is still ignored.
            scene.f.loop.advance(600ms);
            scene.tap(shortcut);
            EXPECT_TRUE(scene.f.decisions().empty());
            // A press during the arming is not recorded either, so it cannot pair with a release
            // that comes after the arming has ended.
            EXPECT_TRUE(scene.f.session->globalPresses().empty());
            // The time has already passed, so letting go of the key is the last condition and the
            // next tap decides at once.
            scene.f.down.clear();
            scene.tap(shortcut);
            ASSERT_EQ(scene.f.decisions().size(), 1u);
            EXPECT_EQ(scene.f.decisions()[0].decision, decided);
        }
        // Nothing held: the first 500 ms.
        {
            HUDScene scene;
            scene.card.owner->focusTaken();
            // Pins the limit from both sides: at 499 ms the tap is ignored, and one more
            // millisecond makes exactly 500, which is enough.
            scene.f.loop.advance(499ms);
            scene.tap(shortcut);
            EXPECT_TRUE(scene.f.decisions().empty());
            scene.f.loop.advance(1ms);
            scene.tap(shortcut);
            EXPECT_EQ(scene.f.decisions().size(), 1u);
        }
        // A press seen before the arming is released inside it: nothing.
        {
            HUDScene scene;
            // This press is valid and recorded. The release removes it from the recorded presses
            // before the arming is checked, so it is used up and cannot decide once the arming is
            // over.
            scene.f.hotkeys.fire(shortcut, Phase::down);
            scene.card.owner->focusTaken();
            scene.f.hotkeys.fire(shortcut, Phase::up);
            scene.f.loop.runUntilIdle();
            EXPECT_TRUE(scene.f.decisions().empty());
        }
    }
}

TEST(KeyboardGlobalTest, AFailingRegistrationReportsOnceUntilASuccess) {
    KeyboardFixture f;
    f.session->start();
    // Must come before the card, because making the card already makes the first attempt to
    // register.
    f.hotkeys.answer = false;
    auto card = f.card(true, false);
    // Counts again in f.sent at each call, so the same lambda serves after every step.
    const auto failures = [&] {
        return std::count_if(f.sent.begin(), f.sent.end(), [](const approver::ApproverAction& action) {
            return std::holds_alternative<approver::approver_action::OperationFailed>(action);
        });
    };
    // An ASSERT, because the next statement reads f.sent[0].
    ASSERT_EQ(failures(), 1);
    EXPECT_EQ(std::get<approver::approver_action::OperationFailed>(f.sent[0]).failure.message,
              std::string(kHUDShortcutFailureMessage));
    // A failed attempt also forgets the owner and window it had noted. Without that the session
    // would take the card for registered and would not try again.
    EXPECT_FALSE(f.session->hasGlobalRegistration());
    // Leaving and returning makes a second attempt. It fails too, but the failure has been
    // reported and no success came in between, so the count stays at 1.
    card.owner->deactivate();
    card.owner->activate(card.window);  // fails again: silent
    EXPECT_EQ(failures(), 1);
    f.hotkeys.answer = true;
    card.owner->deactivate();
    card.owner->activate(card.window);
    // The success also clears the mark that a failure was reported, so the next failure is news
    // again and raises the count to 2.
    EXPECT_TRUE(f.session->hasGlobalRegistration());
    f.hotkeys.answer = false;
    card.owner->deactivate();
    card.owner->activate(card.window);
    EXPECT_EQ(failures(), 2);
}

// Builds its own session instead of using the fixture's, so that it can be given an unsupported
// client. The fixture is declared first and outlives the session, whose callbacks refer to it.
TEST(KeyboardGlobalTest, WithoutGlobalHotkeysNothingRegistersOrReports) {
    KeyboardFixture f;
    MacApprovalKeyboardEnvironment env;
    int registrations = 0;
    auto client = unsupportedHUDShortcuts();
    // Replaces the stub by one that counts its calls and then answers false. supported stays
    // false, so a session that overlooked the flag would show up twice: in the counter and in a
    // failure message in f.sent.
    client.registerShortcuts = [&](MacHUDShortcutHandler) { return ++registrations, false; };
    env.state = [&]() -> const approver::ApproverState& { return f.state; };
    env.send = [&](approver::ApproverAction action) { f.sent.push_back(std::move(action)); };
    env.globalHUDShortcuts = client;
    env.applicationIsHidden = [] { return false; };
    MacApprovalKeyboardSession session(env);
    session.start();
    auto owner = session.makeOwner(true);
    auto window = f.window();
    // The owner wants global shortcuts and the window is not key, so what keeps the session from
    // registering is the unsupported client.
    window->key = false;
    owner->activate(window);
    EXPECT_EQ(registrations, 0);
    EXPECT_TRUE(f.sent.empty());
}

TEST(KeyboardGlobalTest, HotkeyNamesAndRawValues) {
    const std::vector<std::tuple<MacHUDShortcut, const char*, std::uint16_t, approver::ApprovalDecision>> table{
        {MacHUDShortcut::approveReturn, "velthor.hud.approveReturn", 36, approver::ApprovalDecision::approve},
        {MacHUDShortcut::approveEnter, "velthor.hud.approveEnter", 76, approver::ApprovalDecision::approve},
        {MacHUDShortcut::rejectDelete, "velthor.hud.rejectDelete", 51, approver::ApprovalDecision::deny},
        {MacHUDShortcut::rejectForwardDelete, "velthor.hud.rejectForwardDelete", 117, approver::ApprovalDecision::deny},
    };
    // Checks each shortcut in all directions, including from its raw name back to the same
    // shortcut, so a name changed in one place but not in the other is noticed.
    for (const auto& [shortcut, name, code, decided] : table) {
        EXPECT_EQ(hotkeyName(shortcut), name);
        EXPECT_EQ(keyCode(shortcut), code);
        EXPECT_EQ(decision(shortcut), decided);
        EXPECT_EQ(hudShortcut(rawValue(shortcut)), shortcut);
    }
    // Names are compared exactly: a different case or a trailing space is enough to find no
    // shortcut, and nothing is trimmed.
    for (const char* bad : {"", "ApproveReturn", "approvereturn", "approveReturn "}) {
        EXPECT_FALSE(hudShortcut(bad).has_value()) << bad;
    }
}

}  // namespace keyboard_global_test
}  // namespace
}  // namespace velthor::app::keyboard
