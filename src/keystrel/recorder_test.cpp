/*
 * Drives the discrete and continuous recorders with hand-made events and checks the shortcut they
 * end up with, how many changes they report and which events they pass on. Two small session
 * structs play the field: they feed an event in, note the passOn answer, count a changed shortcut
 * and call recordingDidEnd when the answer ends the recording. No timer runs, so the quiet time
 * passes only where a test says so. Tests for losing the focus, cancelling and picking from the
 * menu call the recorder directly, because those do not arrive as events.
 */
#include "keystrel/recorder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velthor::keystrel {
namespace {
namespace recorder_test {

Event keyDown(std::uint16_t code, ModifierFlags modifiers = 0) {
    return Event{.type = EventType::keyDown, .modifierFlags = modifiers, .keyCode = code};
}
Event mouse(EventType type, std::int64_t button, ModifierFlags modifiers = 0) {
    return Event{.type = type, .modifierFlags = modifiers, .buttonNumber = button};
}
// The phase defaults to changed, so a call without one continues the current pinch; kPhaseBegan
// starts a new one.
Event pinch(double magnification, std::uint64_t phase = kPhaseChanged) {
    return Event{.type = EventType::magnify, .magnification = magnification, .phase = phase};
}
Event rotation(double degrees, std::uint64_t phase = kPhaseChanged) {
    return Event{.type = EventType::rotate, .rotation = degrees, .phase = phase};
}
// Both phases default to none, which is how a wheel event looks to the recorder. A trackpad scroll
// needs a phase, and the momentum after it needs the last argument.
Event scroll(double dx, double dy, std::uint64_t phase = kPhaseNone, std::uint64_t momentum = kPhaseNone) {
    return Event{.type = EventType::scrollWheel, .scrollingDeltaX = dx, .scrollingDeltaY = dy, .phase = phase,
                 .momentumPhase = momentum};
}

constexpr std::uint16_t kKeyK = 40;
constexpr std::uint16_t kKeyP = 35;
constexpr std::uint16_t kTab = 48;

// A recording session as the field runs it: every answer is carried out the
// way the field does (the change callback counted, the recording ended).
struct DiscreteSession {
    DiscreteRecorder recorder;
    int changes = 0;
    bool recording = false;
    // One passOn answer per event, in feeding order, so a test can compare the whole list at once.
    std::vector<bool> passed;

    void start() {
        recording = true;
        recorder.recordingWillBegin();
    }
    // Acts only on a changed shortcut and on the end of the recording; progressChanged and
    // restartTimeout have no effect here, since there is neither a display nor a timer.
    void apply(const RecorderAnswer& answer) {
        if (answer.shortcutChanged) ++changes;
        if (answer.endRecording) {
            recording = false;
            recorder.recordingDidEnd();
        }
    }
    void feed(const Event& event, PointerPlace place = PointerPlace::insideField) {
        // Catches a test that sends events after the recording ended. ASSERT_TRUE returns from
        // feed() only, so the test goes on with that event neither handled nor entered in passed.
        ASSERT_TRUE(recording);
        const RecorderAnswer answer = recorder.handle(event, place);
        passed.push_back(answer.passOn);
        apply(answer);
    }
    void timeout() { apply(recorder.timeoutElapsed()); }
};

TEST(DiscreteRecorderTest, StepsUntilTheQuietTimeThenOneChange) {
    DiscreteSession s;
    s.start();
    s.feed(keyDown(kKeyK, kCommand | 0x100));  // device-dependent bits are dropped
    s.feed(keyDown(kKeyK));
    EXPECT_EQ(s.changes, 0);
    // Both steps are held back until the quiet time, which is why no change has been counted yet.
    EXPECT_EQ(s.recorder.recordedSteps().size(), 2u);
    s.timeout();
    EXPECT_FALSE(s.recording);
    EXPECT_EQ(s.changes, 1);
    EXPECT_EQ(s.recorder.shortcut(), DiscreteShortcut({Step::key(kKeyK, kCommand), Step::key(kKeyK, 0)}));
    EXPECT_TRUE(s.recorder.recordedSteps().empty());
    EXPECT_EQ(s.passed, (std::vector<bool>{false, false}));
}

TEST(DiscreteRecorderTest, EscapeDeleteAndTabs) {
    const DiscreteShortcut previous = DiscreteShortcut::key(kKeyP, kCommand);
    {  // Escape discards the steps and keeps the previous shortcut, silently.
        DiscreteSession s;
        s.recorder.setShortcut(previous);
        s.start();
        s.feed(keyDown(kKeyK, kCommand));
        s.feed(keyDown(kEscapeKeyCode));
        EXPECT_FALSE(s.recording);
        EXPECT_EQ(s.changes, 0);
        EXPECT_EQ(s.recorder.shortcut(), previous);
    }
    // Both delete keys must behave alike, and each has two meanings: what decides is whether a
    // step has been recorded before it.
    for (const std::uint16_t deleteKey : {kDeleteKeyCode, kForwardDeleteKeyCode}) {
        DiscreteSession s;  // as the first key: clears
        s.recorder.setShortcut(previous);
        s.start();
        s.feed(keyDown(deleteKey));
        EXPECT_FALSE(s.recording);
        EXPECT_EQ(s.changes, 1);
        EXPECT_EQ(s.recorder.shortcut(), std::nullopt);

        DiscreteSession t;  // after a first step: a step
        t.start();
        t.feed(keyDown(kKeyK, kCommand));
        t.feed(keyDown(deleteKey));
        t.timeout();
        EXPECT_EQ(t.recorder.shortcut(), DiscreteShortcut({Step::key(kKeyK, kCommand), Step::key(deleteKey, 0)}));
    }
    {  // Tab and Shift-Tab are steps.
        DiscreteSession s;
        s.start();
        s.feed(keyDown(kTab));
        s.feed(keyDown(kTab, kShift));
        s.timeout();
        // Shift stays part of the step, so the two presses of the same key remain distinct.
        EXPECT_EQ(s.recorder.shortcut(), DiscreteShortcut({Step::key(kTab, 0), Step::key(kTab, kShift)}));
    }
}

TEST(DiscreteRecorderTest, ClicksAndButtons) {
    {  // A right click is a step; a plain click outside commits and reaches its target.
        DiscreteSession s;
        s.start();
        s.feed(mouse(EventType::rightMouseDown, 1));
        // The release of a recorded button adds no step of its own, and it is swallowed like its
        // press.
        s.feed(mouse(EventType::rightMouseUp, 1));
        s.feed(mouse(EventType::leftMouseDown, 0), PointerPlace::outsideField);
        // feed() requires a running recording, so this line also proves that the press before it
        // did not end the recording. The end comes with the release, which lets the target get
        // both halves of the click.
        s.feed(mouse(EventType::leftMouseUp, 0), PointerPlace::outsideField);
        EXPECT_FALSE(s.recording);
        EXPECT_EQ(s.changes, 1);
        EXPECT_EQ(s.recorder.shortcut(), DiscreteShortcut(DiscreteKind::mouseButton(1), 0));
        EXPECT_EQ(s.passed, (std::vector<bool>{false, false, true, true}));
    }
    {  // Inside the field: swallowed; a click with a modifier and a middle click are steps.
        DiscreteSession s;
        s.start();
        s.feed(mouse(EventType::leftMouseDown, 0, kOption));
        s.feed(mouse(EventType::leftMouseUp, 0, kOption));
        s.feed(mouse(EventType::otherMouseDown, 2));
        // Without a modifier the left button commits and is not a step itself, so the shortcut
        // below has two steps and not three.
        s.feed(mouse(EventType::leftMouseDown, 0));
        s.feed(mouse(EventType::leftMouseUp, 0));
        EXPECT_EQ(s.passed, (std::vector<bool>{false, false, false, false, false}));
        EXPECT_EQ(s.recorder.shortcut(), DiscreteShortcut({Step(DiscreteKind::mouseButton(0), kOption),
                                                            Step(DiscreteKind::mouseButton(2), 0)}));
    }
    {  // A plain click with nothing recorded ends the recording without a change.
        DiscreteSession s;
        s.start();
        s.feed(mouse(EventType::leftMouseDown, 0));
        s.feed(mouse(EventType::leftMouseUp, 0));
        EXPECT_FALSE(s.recording);
        EXPECT_EQ(s.changes, 0);
    }
}

TEST(DiscreteRecorderTest, GesturesGiveOneStepPerBurst) {
    using Case = DiscreteKind::Case;
    DiscreteSession s;
    s.start();
    // A pinch summing to 0.04 records nothing; the next pinch reaches 0.05 once.
    s.feed(pinch(0.02, kPhaseBegan));
    s.feed(pinch(0.02));
    s.feed(pinch(0, kPhaseEnded));
    EXPECT_TRUE(s.recorder.recordedSteps().empty());
    // This pinch has its own sum: 0.03 records nothing yet, and 0.03 + 0.03 = 0.06 on the next
    // event crosses 0.05.
    s.feed(pinch(0.03, kPhaseBegan));
    s.feed(pinch(0.03));
    s.feed(pinch(0.5));  // same burst: no second step
    // No ended event came before this one, so the began phase alone must open a new burst. If the
    // old sum of 0.03 + 0.03 + 0.5 = 0.56 were kept, this would leave 0.50 and never count as
    // inwards.
    s.feed(pinch(-0.06, kPhaseBegan));  // a new pinch, inwards
    // Rotation: 2.5 degrees nothing, 3 one step (positive is counter-clockwise).
    s.feed(rotation(2.5, kPhaseBegan));
    s.feed(rotation(0, kPhaseEnded));
    // Reaches the threshold exactly, in one event. With the earlier 2.5 degrees still in the sum
    // it would be -0.5 and record nothing.
    s.feed(rotation(-3, kPhaseBegan));
    s.feed(rotation(-10));
    // Has neither a phase nor an amount to add up, so one event is a full step, with its
    // modifiers.
    s.feed(Event{.type = EventType::smartMagnify, .modifierFlags = kControl});
    s.timeout();
    EXPECT_EQ(s.recorder.shortcut(),
              DiscreteShortcut({Step(DiscreteKind::gesture(Case::pinchOut), 0),
                                Step(DiscreteKind::gesture(Case::pinchIn), 0),
                                Step(DiscreteKind::gesture(Case::rotateClockwise), 0),
                                Step(DiscreteKind::gesture(Case::smartMagnify), kControl)}));
    // Events that added no step, such as the pinch that stayed too small, are swallowed too.
    EXPECT_EQ(std::count(s.passed.begin(), s.passed.end(), true), 0);
}

TEST(DiscreteRecorderTest, TrackpadScrollIsOneStepAWheelOnePerEvent) {
    DiscreteSession s;
    s.start();
    // A positive vertical delta means up, and 6 is enough to record the step on the first event.
    s.feed(scroll(0, 6, kPhaseBegan));
    s.feed(scroll(0, 9, kPhaseChanged));
    s.feed(scroll(0, 9, kPhaseNone, kPhaseChanged));  // momentum
    s.feed(scroll(0, 4.9));                           // below the threshold
    s.feed(scroll(-7, 0));  // still the burst of this type: swallowed
    EXPECT_EQ(s.recorder.recordedSteps().size(), 1u);
    s.feed(keyDown(kKeyK, kCommand));  // another type ends the burst
    // The same event was swallowed before the key press; it counts now because the burst is over.
    // A negative horizontal delta means right.
    s.feed(scroll(-7, 0));             // a wheel, no phases: one step per event
    s.feed(scroll(-7, 0));
    s.timeout();
    EXPECT_EQ(s.recorder.shortcut(), DiscreteShortcut({Step(DiscreteKind::scroll(ScrollDirection::up), 0),
                                                        Step::key(kKeyK, kCommand),
                                                        Step(DiscreteKind::scroll(ScrollDirection::right), 0),
                                                        Step(DiscreteKind::scroll(ScrollDirection::right), 0)}));
}

TEST(DiscreteRecorderTest, CancellingCommitsNothingResigningCommits) {
    DiscreteRecorder recorder;
    recorder.recordingWillBegin();
    (void)recorder.handle(keyDown(kKeyK, kCommand), PointerPlace::insideField);
    // Drops the step before recordingDidEnd is called, so the end of the recording finds nothing
    // to turn into a shortcut.
    recorder.cancelRecording();
    recorder.recordingDidEnd();
    EXPECT_EQ(recorder.shortcut(), std::nullopt);
    recorder.recordingWillBegin();
    // Also shows that the step dropped by the cancelled recording does not come back in the next
    // one.
    EXPECT_FALSE(recorder.finishOnResign()) << "nothing recorded: nothing to commit";
    (void)recorder.handle(keyDown(kKeyK, kCommand), PointerPlace::insideField);
    EXPECT_TRUE(recorder.finishOnResign());
    EXPECT_EQ(recorder.shortcut(), DiscreteShortcut::key(kKeyK, kCommand));
}

struct ContinuousSession {
    ContinuousRecorder recorder;
    int changes = 0;
    bool recording = true;
    std::vector<bool> passed;

    // Recording starts with the object, so a shortcut that a test sets afterwards is set during
    // the recording.
    ContinuousSession() { recorder.recordingWillBegin(); }
    // Unlike the discrete session, this one does not check that the recording still runs; tests
    // look at the recording flag themselves.
    void feed(const Event& event, PointerPlace place = PointerPlace::insideField) {
        const RecorderAnswer answer = recorder.handle(event, place);
        passed.push_back(answer.passOn);
        if (answer.shortcutChanged) ++changes;
        if (answer.endRecording) {
            recording = false;
            recorder.recordingDidEnd();
        }
    }
};

TEST(ContinuousRecorderTest, FirstGestureOverItsThresholdEndsTheRecording) {
    using Case = ContinuousKind::Case;
    // An empty `recorded` means that the events must leave the recording running and report no
    // change.
    struct Row {
        std::vector<Event> events;
        std::optional<ContinuousKind> recorded;
    };
    // The values sit at the thresholds, which count as reached: 0.05 for a pinch, 3 degrees for a
    // rotation, 5 for a scroll. The row with 2.5 degrees twice stays empty because an ended phase
    // lies between them; as one sum, 5 degrees would be recorded. A positive horizontal delta
    // means left.
    const std::vector<Row> rows{
        {{pinch(0.02, kPhaseBegan), pinch(0.02)}, std::nullopt},
        {{pinch(0.02, kPhaseBegan), pinch(0.03)}, ContinuousKind::gesture(Case::pinchOut)},
        {{pinch(-0.05, kPhaseBegan)}, ContinuousKind::gesture(Case::pinchIn)},
        {{rotation(2.5, kPhaseBegan)}, std::nullopt},
        {{rotation(2.5, kPhaseBegan), rotation(0, kPhaseEnded), rotation(2.5, kPhaseBegan)}, std::nullopt},
        {{rotation(3, kPhaseBegan)}, ContinuousKind::gesture(Case::rotateCounterClockwise)},
        {{scroll(0, 4.9, kPhaseBegan)}, std::nullopt},
        {{scroll(5, 0, kPhaseBegan)}, ContinuousKind::scroll(ScrollDirection::left)},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ContinuousSession s;
        // Shift and 0.75 make visible what survives: the modifiers are replaced by those of the
        // gesture, here none, while the sensitivity is taken over from this shortcut.
        s.recorder.setShortcut(ContinuousShortcut(ContinuousKind::gesture(Case::pinchIn), kShift, 0.75));
        for (const Event& event : rows[i].events) s.feed(event);
        if (rows[i].recorded) {
            EXPECT_FALSE(s.recording) << "row " << i;
            EXPECT_EQ(s.changes, 1) << "row " << i;
            EXPECT_EQ(s.recorder.shortcut(), ContinuousShortcut(*rows[i].recorded, 0, 0.75))
                << "row " << i << ": the previous sensitivity stays";
        } else {
            EXPECT_TRUE(s.recording) << "row " << i;
            EXPECT_EQ(s.changes, 0) << "row " << i;
        }
    }
}

TEST(ContinuousRecorderTest, KeysAndButtonsRecordNothing) {
    ContinuousSession s;
    s.feed(keyDown(kKeyP, kCommand));
    s.feed(mouse(EventType::rightMouseDown, 1));
    s.feed(mouse(EventType::otherMouseDown, 2));
    // Option keeps this from being a plain click, so it is swallowed even outside the field and
    // the recording goes on.
    s.feed(mouse(EventType::leftMouseDown, 0, kOption), PointerPlace::outsideField);
    s.feed(keyDown(kKeyK));
    EXPECT_TRUE(s.recording);
    EXPECT_EQ(s.changes, 0);
    EXPECT_EQ(s.passed, (std::vector<bool>(5, false)));
    // Here the press alone ends the recording: the continuous mask does not monitor the left
    // button's release, unlike the discrete one.
    s.feed(mouse(EventType::leftMouseDown, 0), PointerPlace::outsideField);
    EXPECT_FALSE(s.recording);
    EXPECT_TRUE(s.passed.back()) << "a plain click elsewhere still reaches its target";

    const ContinuousShortcut previous(ContinuousKind::scroll(ScrollDirection::up), 0, 0.5);
    ContinuousSession escape;
    escape.recorder.setShortcut(previous);
    escape.feed(keyDown(kEscapeKeyCode));
    EXPECT_FALSE(escape.recording);
    EXPECT_EQ(escape.changes, 0);
    EXPECT_EQ(escape.recorder.shortcut(), previous);
    ContinuousSession cleared;
    cleared.recorder.setShortcut(previous);
    // Clearing counts as one change, whereas Escape above leaves the shortcut alone and reports
    // nothing.
    cleared.feed(keyDown(kDeleteKeyCode));
    EXPECT_EQ(cleared.changes, 1);
    EXPECT_EQ(cleared.recorder.shortcut(), std::nullopt);
}

TEST(ContinuousRecorderTest, ScrollCapturedOnceMomentumIgnored) {
    ContinuousSession s;
    // No shortcut is set in this test, so the recorded one must fall back to this value.
    s.recorder.setLastSensitivity(0.25);
    s.feed(scroll(0, 3, kPhaseNone, kPhaseChanged));
    EXPECT_TRUE(s.recording);
    s.feed(scroll(0, -6, kPhaseBegan));
    EXPECT_EQ(s.recorder.shortcut(), ContinuousShortcut(ContinuousKind::scroll(ScrollDirection::down), 0, 0.25));
    EXPECT_TRUE(s.recorder.scrollCaptured() || !s.recording);
}

TEST(ContinuousRecorderTest, PickingAKindUsesTheLastSensitivityClamped) {
    ContinuousRecorder recorder;
    recorder.setLastSensitivity(1.7);
    // Works without a started recording, as when picking from the menu. Bit 0x100 is dropped from
    // the modifiers, and 1.7 is clamped to 1.0.
    recorder.selectContinuousKind(ContinuousKind::gesture(ContinuousKind::Case::rotateCounterClockwise),
                                  kOption | 0x100);
    EXPECT_EQ(recorder.shortcut(),
              ContinuousShortcut(ContinuousKind::gesture(ContinuousKind::Case::rotateCounterClockwise), kOption, 1.0));

    std::vector<std::string> titles;
    // Flattens the menu into one list with items indented by two spaces, so a single comparison
    // covers titles, order and the group each item belongs to.
    for (const auto& group : continuousKindMenu()) {
        titles.emplace_back(group.title);
        for (const auto& item : group.items) titles.emplace_back(std::string("  ") + item.title);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Pinch", "  Pinch In", "  Pinch Out", "Rotate", "  Rotate CW",
                                                "  Rotate CCW", "Scroll", "  Scroll Up", "  Scroll Down",
                                                "  Scroll Left", "  Scroll Right"}));
}

}  // namespace recorder_test
}  // namespace
}  // namespace velthor::keystrel
