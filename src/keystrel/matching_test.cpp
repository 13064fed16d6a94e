/*
 * Feeds hand-built events to the step test and the matchers and compares each answer by value,
 * with a fake scheduler standing in for the clock so that timeouts and throttles are tested at
 * exact instants without waiting. Three small builders make the events, a matcher's handle() turns
 * them into results, and scheduler.advance() moves time between two calls. The input environment
 * and the tracking count are process-wide, so the fixture clears the former around its tests and
 * each test must leave no sequence half-way through.
 */
#include "keystrel/matching.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "keystrel/testing/fake_scheduler.hpp"

namespace velthor::keystrel {
namespace {
namespace matching_test {

using namespace std::chrono_literals;
using R = ShortcutMatchResult;

Event keyDown(std::uint16_t code, ModifierFlags flags = 0) {
    Event e;
    e.type = EventType::keyDown;
    e.keyCode = code;
    e.modifierFlags = flags;
    return e;
}

// The sign gives the direction: a negative amount pinches in, a positive one pinches out.
Event magnify(double amount, std::uint64_t phase) {
    Event e;
    e.type = EventType::magnify;
    e.magnification = amount;
    e.phase = phase;
    return e;
}

// The defaults describe a touchpad scroll under way. Passing kPhaseNone alone gives a mouse wheel
// notch, and kPhaseNone with a momentum phase gives the coasting after the fingers lift.
Event scroll(double dx, double dy, std::uint64_t phase = kPhaseChanged, std::uint64_t momentum = kPhaseNone) {
    Event e;
    e.type = EventType::scrollWheel;
    e.scrollingDeltaX = dx;
    e.scrollingDeltaY = dy;
    e.phase = phase;
    e.momentumPhase = momentum;
    return e;
}

class MatchingFixture : public ::testing::Test {
protected:
    void SetUp() override { setInputEnvironment({}); }
    // Clearing again afterwards matters because a test may install a lambda that captures its own
    // locals by reference, which would dangle once the test body returns.
    void TearDown() override { setInputEnvironment({}); }
    // Matchers keep a reference to this scheduler. They are locals of the test bodies, so they are
    // destroyed before it.
    testing::FakeScheduler scheduler;
};

TEST(StepMatchTest, ModifiersAndKinds) {
    const auto returnStep = Step::key(36, kCommand);
    // Caps Lock and fn are outside the modifier mask and do not spoil the match, whereas the extra
    // Shift in the next check does.
    EXPECT_TRUE(matches(returnStep, keyDown(36, kCommand | 0x10000 /* caps lock */ | 0x800000 /* fn */)));
    EXPECT_FALSE(matches(returnStep, keyDown(36, kCommand | kShift)));
    EXPECT_FALSE(matches(returnStep, [] { auto e = keyDown(36, kCommand); e.type = EventType::keyUp; return e; }()));
    const Step middle(DiscreteKind::mouseButton(2), 0);
    Event press;
    press.type = EventType::otherMouseDown;
    press.buttonNumber = 2;
    EXPECT_TRUE(matches(middle, press));
    press.type = EventType::otherMouseUp;
    EXPECT_FALSE(matches(middle, press));

    // Both deltas are too small here for a direction. When they are equally large, as with 0.6 and
    // 0.6, the vertical axis wins, and a negative x means right.
    EXPECT_EQ(scrollDirection(0.3, 0.4), std::nullopt);
    EXPECT_EQ(scrollDirection(0.6, 0.6), ScrollDirection::up);
    EXPECT_EQ(scrollDirection(0.6, -0.6), ScrollDirection::down);
    EXPECT_EQ(scrollDirection(-0.7, 0.2), ScrollDirection::right);
    // Comparisons with NaN are false, so the axis that holds it decides: a NaN y still lets x =
    // 0.7 give left, but a NaN x gives no direction even with y = 0.7.
    EXPECT_EQ(scrollDirection(0.7, std::nan("")), ScrollDirection::left);
    EXPECT_EQ(scrollDirection(std::nan(""), 0.7), std::nullopt);

    const auto pinchIn = DiscreteKind::gesture(DiscreteKind::Case::pinchIn);
    const auto pinchOut = DiscreteKind::gesture(DiscreteKind::Case::pinchOut);
    // The pinch threshold is exclusive on both sides: 0.005 is not enough, 0.0051 is.
    EXPECT_FALSE(matchesGesture(magnify(0.005, kPhaseChanged), pinchOut, 0));
    EXPECT_FALSE(matchesGesture(magnify(-0.005, kPhaseChanged), pinchIn, 0));
    EXPECT_TRUE(matchesGesture(magnify(-0.0051, kPhaseChanged), pinchIn, 0));
    Event rotate;
    rotate.type = EventType::rotate;
    // Rotation has an exclusive threshold as well, so exactly 0.5 fails and 0.6 passes. Positive
    // values turn counter-clockwise.
    rotate.rotation = 0.5;
    EXPECT_FALSE(matchesGesture(rotate, DiscreteKind::gesture(DiscreteKind::Case::rotateCounterClockwise), 0));
    rotate.rotation = 0.6;
    EXPECT_TRUE(matchesGesture(rotate, DiscreteKind::gesture(DiscreteKind::Case::rotateCounterClockwise), 0));
    // A value of another event type is never read.
    Event key = keyDown(1);
    key.magnification = -1;
    EXPECT_FALSE(matchesGesture(key, pinchIn, 0));
}

TEST_F(MatchingFixture, KeyPressTestUsesNamedKeysAndTheLayoutCharacter) {
    setInputEnvironment({.editableTextHasFocus = {},
                         .layoutCharacter = [](std::uint16_t code) -> std::optional<std::string> {
                             if (code == 12) return "a";  // as on a French layout
                             if (code == 19) return "\u00C9";  // "É"
                             if (code == 20) return "\u03A3";  // "Σ"
                             return std::nullopt;
                         }});
    EXPECT_TRUE(matchesKeyPress(Step::key(36, kCommand), {kCommand, KeyEquivalent::returnKey, "\r"}));
    EXPECT_FALSE(matchesKeyPress(Step::key(36, kCommand), {0, KeyEquivalent::returnKey, "\r"}));
    // Letter case is ignored: the layout prints "a", the control reports "A", and only the
    // modifiers field says whether Shift counts.
    EXPECT_TRUE(matchesKeyPress(Step::key(12, 0), {0, KeyEquivalent::none, "A"}));
    // Code 0 has no layout character in this environment, and the test does not fall back to a
    // fixed letter for it.
    EXPECT_FALSE(matchesKeyPress(Step::key(0, 0), {0, KeyEquivalent::none, "a"}));  // no layout character
    // Characters beyond ASCII compare lower-cased too.
    EXPECT_TRUE(matchesKeyPress(Step::key(19, 0), {0, KeyEquivalent::none, "\u00E9"}));
    EXPECT_TRUE(matchesKeyPress(Step::key(20, 0), {0, KeyEquivalent::none, "\u03C3"}));
    // Lower-casing does not strip accents, so "É" never equals a plain "e".
    EXPECT_FALSE(matchesKeyPress(Step::key(19, 0), {0, KeyEquivalent::none, "e"}));
}

TEST_F(MatchingFixture, TwoStepSequenceWithinAndAfterTheStepTimeout) {
    ShortcutMatcher matcher(DiscreteShortcut({Step::key(40, kCommand), Step::key(8, kCommand)}), scheduler);
    std::vector<bool> told;
    matcher.setTrackingStateDidChange([&](bool tracking) { told.push_back(tracking); });

    // An intermediate step normally answers advanced(false), which leaves the key to the
    // application as well.
    EXPECT_EQ(matcher.handle(keyDown(40, kCommand)), R::advanced(false));
    EXPECT_TRUE(ShortcutTracking::isTracking());
    // One millisecond short of kStepTimeout, so the second step still counts.
    scheduler.advance(999ms);
    EXPECT_EQ(matcher.handle(keyDown(8, kCommand)), R::fired());
    EXPECT_FALSE(ShortcutTracking::isTracking());

    EXPECT_EQ(matcher.handle(keyDown(40, kCommand)), R::advanced(false));
    // Now the timeout runs inside advance() and drops the sequence, so the second step alone is
    // ignored below.
    scheduler.advance(1001ms);
    EXPECT_FALSE(ShortcutTracking::isTracking());
    EXPECT_EQ(matcher.handle(keyDown(8, kCommand)), R::ignored());
    // The callback hears each change once: start and firing, then start and timeout.
    EXPECT_EQ(told, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(scheduler.pending(), 0u);
}

TEST_F(MatchingFixture, StrayKeysBreakASequenceAndStrayGesturesDoNot) {
    ShortcutMatcher matcher(DiscreteShortcut({Step::key(40, kCommand), Step::key(8, kCommand)}), scheduler);
    EXPECT_EQ(matcher.handle(keyDown(40, kCommand)), R::advanced(false));
    // A gesture that is not the awaited step leaves the sequence standing, but the stray key 7
    // below resets it, so the right second key then comes too late.
    EXPECT_EQ(matcher.handle(magnify(0.3, kPhaseBegan)), R::ignored());
    EXPECT_TRUE(ShortcutTracking::isTracking());
    EXPECT_EQ(matcher.handle(keyDown(7)), R::ignored());
    EXPECT_FALSE(ShortcutTracking::isTracking());
    EXPECT_EQ(matcher.handle(keyDown(8, kCommand)), R::ignored());
}

TEST_F(MatchingFixture, TabAndEscapeAsIntermediateStepsAreConsumed) {
    // Key codes 48 and 53 are Tab and Escape. Their advanced(true) makes consumes() true, so the
    // dispatcher swallows them even before the sequence is complete.
    for (const std::uint16_t code : {48, 53}) {
        ShortcutMatcher matcher(DiscreteShortcut({Step::key(code, 0), Step::key(1, 0)}), scheduler);
        EXPECT_EQ(matcher.handle(keyDown(code)), R::advanced(true)) << code;
        EXPECT_EQ(matcher.handle(keyDown(1)), R::fired()) << code;
    }
}

TEST_F(MatchingFixture, PlainTypingIntoATextFieldNeverStartsASequence) {
    // The environment lambda reads this variable by reference, so the later change reaches
    // matchers that already exist: focus is asked for at each event, not at construction.
    bool editing = true;
    setInputEnvironment({.editableTextHasFocus = [&] { return editing; }, .layoutCharacter = {}});
    ShortcutMatcher letter(DiscreteShortcut::key(0, 0), scheduler);
    ShortcutMatcher f5(DiscreteShortcut::key(96, 0), scheduler);
    ShortcutMatcher escape(DiscreteShortcut::key(53, 0), scheduler);
    ShortcutMatcher withCommand(DiscreteShortcut::key(0, kCommand), scheduler);
    // Only the unmodified letter is held back while text is edited. A function key, Escape and a
    // Command combination still fire.
    EXPECT_EQ(letter.handle(keyDown(0)), R::ignored());
    EXPECT_EQ(f5.handle(keyDown(96)), R::fired());
    EXPECT_EQ(escape.handle(keyDown(53)), R::fired());
    EXPECT_EQ(withCommand.handle(keyDown(0, kCommand)), R::fired());
    editing = false;
    EXPECT_EQ(letter.handle(keyDown(0)), R::fired());
}

TEST_F(MatchingFixture, PinchFiresOncePerGestureAndMomentumIsIgnored) {
    ShortcutMatcher pinch(DiscreteShortcut(DiscreteKind::gesture(DiscreteKind::Case::pinchIn), 0), scheduler);
    // This movement is below the threshold, so it does not use up the gesture and the next, larger
    // one can still fire.
    EXPECT_EQ(pinch.handle(magnify(-0.001, kPhaseBegan)), R::ignored());
    EXPECT_EQ(pinch.handle(magnify(-0.02, kPhaseChanged)), R::fired());
    EXPECT_EQ(pinch.handle(magnify(-0.05, kPhaseChanged)), R::ignored());
    EXPECT_EQ(pinch.handle(magnify(0, kPhaseEnded)), R::ignored());
    // The ended phase above closed the burst, so a new one may fire, even on its first event.
    EXPECT_EQ(pinch.handle(magnify(-0.02, kPhaseBegan)), R::fired());

    ShortcutMatcher discreteScroll(DiscreteShortcut(DiscreteKind::scroll(ScrollDirection::up), 0), scheduler);
    ShortcutMatcher continuousScroll(ContinuousShortcut(ContinuousKind::scroll(ScrollDirection::up), 0, 1), scheduler);
    // The delta of 5 is far above the threshold, so it is the momentum phase alone that makes both
    // matchers ignore it.
    const auto momentum = scroll(0, 5, kPhaseNone, kPhaseChanged);
    EXPECT_EQ(discreteScroll.handle(momentum), R::ignored());
    EXPECT_EQ(continuousScroll.handle(momentum), R::ignored());
    // A mouse wheel has no phase: every notch may fire.
    EXPECT_EQ(discreteScroll.handle(scroll(0, 1, kPhaseNone)), R::fired());
    EXPECT_EQ(discreteScroll.handle(scroll(0, 1, kPhaseNone)), R::fired());
}

TEST_F(MatchingFixture, ScrollThrottleFollowsTheSensitivity) {
    const auto up = ContinuousKind::scroll(ScrollDirection::up);
    ShortcutMatcher full(ContinuousShortcut(up, 0, 1), scheduler);
    EXPECT_EQ(full.handle(scroll(0, 3)), R::continuousFired(3));
    // At sensitivity 1 two events at the same instant both fire. The magnitude is the delta along
    // the shortcut's axis, so the 0.1 sideways does not count.
    EXPECT_EQ(full.handle(scroll(0.1, 2)), R::continuousFired(2));

    ShortcutMatcher half(ContinuousShortcut(up, 0, 0.5), scheduler);  // one firing per 2/3 s
    EXPECT_EQ(half.handle(scroll(0, 3)), R::continuousFired(3));
    scheduler.advance(500ms);
    // 0.5 s is less than 2/3 s, so the event is held back but still consumed, which keeps the
    // application from scrolling in between.
    EXPECT_EQ(half.handle(scroll(0, 3)), R::advanced(true));
    scheduler.advance(200ms);  // 0.7 s since the firing: held-back events did not move it
    EXPECT_EQ(half.handle(scroll(0, 4)), R::continuousFired(4));

    ShortcutMatcher zero(ContinuousShortcut(up, 0, 0), scheduler);
    EXPECT_EQ(zero.handle(scroll(0, 1)), R::continuousFired(1));
    // Sensitivity 0 fires once and then waits for 350 ms without a matching event. Five events 300
    // ms apart span 1.5 s, yet none fires, as no gap is long enough.
    for (int i = 0; i < 5; ++i) {
        scheduler.advance(300ms);  // each matching event pushes the re-arm back
        EXPECT_EQ(zero.handle(scroll(0, 1)), R::advanced(true));
    }
    scheduler.advance(350ms);
    EXPECT_EQ(zero.handle(scroll(0, 1)), R::continuousFired(1));
    // The end of the scroll resets the throttle, so the next event fires at once without the 350
    // ms of quiet.
    EXPECT_EQ(zero.handle(scroll(0, 0, kPhaseEnded)), R::ignored());
    EXPECT_EQ(zero.handle(scroll(0, 2)), R::continuousFired(2));

    // Events against the direction neither fire nor touch the throttle.
    ShortcutMatcher down(ContinuousShortcut(ContinuousKind::scroll(ScrollDirection::down), 0, 0), scheduler);
    EXPECT_EQ(down.handle(scroll(0, 2)), R::ignored());
    // The magnitude keeps its sign, here negative for down.
    EXPECT_EQ(down.handle(scroll(0, -2)), R::continuousFired(-2));
}

TEST_F(MatchingFixture, ReleasingATrackingMatcherLowersTheCount) {
    // The count is process-wide, so the test compares with its starting value rather than with
    // zero.
    const auto before = ShortcutTracking::trackingCount();
    {
        SequenceMatcher matcher(DiscreteShortcut({Step::key(1, 0), Step::key(2, 0)}), scheduler);
        EXPECT_EQ(matcher.handle(keyDown(1)), R::advanced(false));
        EXPECT_EQ(ShortcutTracking::trackingCount(), before + 1);
    }
    // Destroying a matcher half-way through must give back its count and cancel its timeout.
    // Otherwise isTracking() would stay true and the timeout would later run on a destroyed
    // object.
    EXPECT_EQ(ShortcutTracking::trackingCount(), before);
    EXPECT_EQ(scheduler.pending(), 0u);
}

}  // namespace matching_test
}  // namespace
}  // namespace velthor::keystrel
