/*
 * Turns a stream of input events into a shortcut, telling the caller for each event whether to
 * pass it on, restart the timeout or end. The discrete recorder collects steps and stores them as
 * its shortcut only on commit, at a plain click or the timeout; the continuous one takes the first
 * scroll, pinch or rotation that is large enough and ends at once. Both add up small gesture
 * deltas until a threshold is reached. Their begin and end methods clear that state, so they
 * belong around each recording.
 */
#include "keystrel/recorder.hpp"

#include <algorithm>
#include <cmath>

namespace velthor::keystrel {

namespace {

constexpr double kScrollThreshold = 5;
constexpr double kRotationThreshold = 3;    // degrees
constexpr double kPinchThreshold = 0.05;

bool endsGesture(const Event& event) noexcept { return (event.phase & (kPhaseEnded | kPhaseCancelled)) != 0; }
bool beginsGesture(const Event& event) noexcept { return (event.phase & kPhaseBegan) != 0; }
bool isMouseDown(EventType type) noexcept {
    return type == EventType::leftMouseDown || type == EventType::rightMouseDown || type == EventType::otherMouseDown;
}

// The direction of a scroll that moved far enough to be recorded.
std::optional<ScrollDirection> recordedScrollDirection(const Event& event) noexcept {
    // Only this event's deltas count, with no sum over events: 3 and 4 give none, 0 and 5 are
    // enough.
    if (std::abs(event.scrollingDeltaX) < kScrollThreshold && std::abs(event.scrollingDeltaY) < kScrollThreshold) {
        return std::nullopt;
    }
    return scrollDirection(event.scrollingDeltaX, event.scrollingDeltaY);
}

RecorderAnswer swallow() { return RecorderAnswer{}; }
RecorderAnswer passOn() { return RecorderAnswer{.passOn = true}; }
RecorderAnswer end(bool shortcutChanged = false, bool passEventOn = false) {
    return RecorderAnswer{.passOn = passEventOn, .shortcutChanged = shortcutChanged, .endRecording = true};
}

ContinuousKind rotationKind(double sum) {
    return ContinuousKind::gesture(sum > 0 ? ContinuousKind::Case::rotateCounterClockwise
                                           : ContinuousKind::Case::rotateClockwise);
}

}  // namespace

// ---- Discrete recording ----

void DiscreteRecorder::recordingWillBegin() {
    // The stored shortcut stays as it is, so a recording that ends without steps leaves the former
    // one in force.
    recordedSteps_.clear();
    gestures_ = {};
    capturedBurstTypes_.clear();
}

void DiscreteRecorder::recordingDidEnd() {
    gestures_ = {};
    capturedBurstTypes_.clear();
}

// False tells `endCommitting` that no steps came in and the old shortcut stands.
bool DiscreteRecorder::commitRecordedSteps() {
    if (recordedSteps_.empty()) {
        return false;
    }
    shortcut_ = DiscreteShortcut(std::move(recordedSteps_));
    recordedSteps_.clear();
    return true;
}

bool DiscreteRecorder::captured(EventType type) const {
    return std::find(capturedBurstTypes_.begin(), capturedBurstTypes_.end(), type) != capturedBurstTypes_.end();
}

void DiscreteRecorder::release(EventType type) { std::erase(capturedBurstTypes_, type); }

// Each step also drops a half-finished pinch or rotation, so movement from before it can't count
// toward a later gesture.
RecorderAnswer DiscreteRecorder::appendStep(Step step) {
    recordedSteps_.push_back(step);
    gestures_ = {};
    return RecorderAnswer{.progressChanged = true, .restartTimeout = true};
}

RecorderAnswer DiscreteRecorder::endCommitting(bool passEventOn) { return end(commitRecordedSteps(), passEventOn); }

RecorderAnswer DiscreteRecorder::timeoutElapsed() { return endCommitting(false); }

// `place` matters only for plain left clicks: inside the field they are kept from the rest of the
// program, outside they also reach what was clicked.
RecorderAnswer DiscreteRecorder::handle(const Event& event, PointerPlace place) {
    // An event of another type ends the bursts of every other type.
    std::erase_if(capturedBurstTypes_, [&](EventType type) { return type != event.type; });
    const ModifierFlags modifiers = maskModifiers(event.modifierFlags);
    switch (event.type) {
        case EventType::leftMouseDown:
        case EventType::rightMouseDown:
        case EventType::otherMouseDown:
            if (event.type != EventType::leftMouseDown || modifiers != 0) {
                return appendStep(Step(DiscreteKind::mouseButton(event.buttonNumber), modifiers));
            }
            return place == PointerPlace::insideField ? swallow() : passOn();
        case EventType::leftMouseUp:
        case EventType::rightMouseUp:
            // These releases belong to presses already taken as steps, so the recording has to go
            // on.
            if (event.type == EventType::rightMouseUp || modifiers != 0) {
                return swallow();
            }
            // A plain click ends the recording; a click elsewhere still reaches its target.
            return endCommitting(place == PointerPlace::outsideField);
        case EventType::keyDown:
            // Tested before Escape and Delete, so both can be recorded with a modifier.
            if (modifiers != 0) {
                return appendStep(Step::key(event.keyCode, modifiers));
            }
            if (event.keyCode == kEscapeKeyCode) {
                // With the steps dropped, a later commit finds nothing and the old shortcut stays.
                recordedSteps_.clear();
                return end();
            }
            // Delete clears the shortcut only while no step is recorded; after one, as in K then
            // Delete, it becomes the second step.
            if ((event.keyCode == kDeleteKeyCode || event.keyCode == kForwardDeleteKeyCode) &&
                recordedSteps_.empty()) {
                shortcut_.reset();
                return end(true);
            }
            return appendStep(Step::key(event.keyCode, 0));
        case EventType::scrollWheel: {
            // Momentum goes on after the fingers have left the trackpad and would otherwise add
            // steps nobody made.
            if (event.momentumPhase != kPhaseNone) {
                return swallow();
            }
            // The erase at the top keeps the scroll type from one scroll to the next, so a new
            // beginning has to free it, or a second swipe would be lost.
            if (beginsGesture(event)) {
                release(EventType::scrollWheel);
            }
            if (captured(EventType::scrollWheel)) {
                return swallow();
            }
            const auto direction = recordedScrollDirection(event);
            if (!direction) {
                return swallow();
            }
            // A trackpad scroll (with phases) gives one step; a wheel may give one per event.
            if (event.phase != kPhaseNone) {
                capturedBurstTypes_.push_back(EventType::scrollWheel);
            }
            return appendStep(Step(DiscreteKind::scroll(*direction), modifiers));
        }
        case EventType::magnify:
        case EventType::rotate:
        case EventType::smartMagnify:
            return gesture(event, modifiers);
        default:
            return passOn();
    }
}

// Adds up a pinch or rotation until it is large enough for a step. An ending event is handled
// first and clears both sums; a beginning zeroes its own sum and then still counts its own delta.
// A smart magnify needs no sum and is recorded at once.
RecorderAnswer DiscreteRecorder::gesture(const Event& event, ModifierFlags modifiers) {
    const bool phased = event.type == EventType::magnify || event.type == EventType::rotate;
    if (phased && endsGesture(event)) {
        gestures_ = {};
        release(EventType::magnify);
        release(EventType::rotate);
        return swallow();
    }
    if (event.type == EventType::magnify && beginsGesture(event)) {
        release(EventType::magnify);
        gestures_.pinch = 0;
    }
    if (event.type == EventType::rotate && beginsGesture(event)) {
        release(EventType::rotate);
        gestures_.rotate = 0;
    }
    DiscreteKind::Case kind{};
    if (event.type == EventType::smartMagnify) {
        return appendStep(Step(DiscreteKind::gesture(DiscreteKind::Case::smartMagnify), modifiers));
    }
    if (event.type == EventType::rotate) {
        if (captured(EventType::rotate)) {
            return swallow();
        }
        // Rotations of 1.2, 1.0 and 0.9 bring the sum to 1.2, 2.2 and 3.1; the third reaches 3
        // and, being positive, records counterclockwise.
        gestures_.rotate += event.rotation;
        if (std::abs(gestures_.rotate) < kRotationThreshold) {
            return swallow();
        }
        kind = gestures_.rotate > 0 ? DiscreteKind::Case::rotateCounterClockwise : DiscreteKind::Case::rotateClockwise;
    } else {
        if (captured(EventType::magnify)) {
            return swallow();
        }
        gestures_.pinch += event.magnification;
        if (std::abs(gestures_.pinch) < kPinchThreshold) {
            return swallow();
        }
        kind = gestures_.pinch >= 0 ? DiscreteKind::Case::pinchOut : DiscreteKind::Case::pinchIn;
    }
    RecorderAnswer answer = appendStep(Step(DiscreteKind::gesture(kind), modifiers));
    // Marks the type as taken, so the remaining events of the gesture are swallowed until an end,
    // a new beginning or an event of another type.
    capturedBurstTypes_.push_back(event.type);
    return answer;
}

// ---- Continuous recording ----

void ContinuousRecorder::recordingWillBegin() {
    scrollCaptured_ = false;
    gestures_ = {};
}

void ContinuousRecorder::recordingDidEnd() {
    scrollCaptured_ = false;
    gestures_ = {};
}

void ContinuousRecorder::selectContinuousKind(ContinuousKind kind, ModifierFlags modifiers) {
    // A new kind keeps the sensitivity of the shortcut it replaces; with none set, as after
    // Delete, `lastSensitivity_` is used.
    const double sensitivity = clampSensitivity(shortcut_ ? shortcut_->sensitivity() : lastSensitivity_);
    shortcut_ = ContinuousShortcut(kind, modifiers, sensitivity);
}

RecorderAnswer ContinuousRecorder::selected(ContinuousKind kind, ModifierFlags modifiers) {
    selectContinuousKind(kind, modifiers);
    return end(true);
}

RecorderAnswer ContinuousRecorder::handle(const Event& event, PointerPlace place) {
    const ModifierFlags modifiers = maskModifiers(event.modifierFlags);
    if (isMouseDown(event.type)) {
        // Mouse buttons are never recorded here.
        if (event.type != EventType::leftMouseDown || modifiers != 0 || place == PointerPlace::insideField) {
            return swallow();
        }
        // A plain left press outside the field ends the recording unchanged and still reaches its
        // target. Here the press ends it, not the release as in the discrete recorder.
        return end(false, true);
    }
    switch (event.type) {
        case EventType::keyDown:
            // A modified Escape or Delete is swallowed like other modified keys and neither ends
            // nor clears.
            if (modifiers != 0) {
                return swallow();
            }
            if (event.keyCode == kEscapeKeyCode) {
                return end();
            }
            if (event.keyCode == kDeleteKeyCode || event.keyCode == kForwardDeleteKeyCode) {
                shortcut_.reset();
                return end(true);
            }
            return swallow();
        case EventType::magnify:
        case EventType::rotate:
            // The ending event's own delta is not added: a gesture that stayed below the threshold
            // records nothing and its sum is dropped.
            if (endsGesture(event)) {
                gestures_ = {};
                return swallow();
            }
            if (event.type == EventType::rotate) {
                if (beginsGesture(event)) {
                    gestures_.rotate = 0;
                }
                gestures_.rotate += event.rotation;
                if (std::abs(gestures_.rotate) < kRotationThreshold) {
                    return swallow();
                }
                return selected(rotationKind(gestures_.rotate), modifiers);
            }
            if (beginsGesture(event)) {
                gestures_.pinch = 0;
            }
            // The sum carries over between events: 0.03 is swallowed, a second 0.03 makes 0.06 and
            // records a pinch out.
            gestures_.pinch += event.magnification;
            if (std::abs(gestures_.pinch) < kPinchThreshold) {
                return swallow();
            }
            return selected(ContinuousKind::gesture(gestures_.pinch < 0 ? ContinuousKind::Case::pinchIn
                                                                        : ContinuousKind::Case::pinchOut),
                            modifiers);
        case EventType::scrollWheel: {
            if (scrollCaptured_ || event.momentumPhase != kPhaseNone) {
                return swallow();
            }
            const auto direction = recordedScrollDirection(event);
            if (!direction) {
                return swallow();
            }
            // Stays set until the begin or end method clears it, so further events of the same
            // swipe can't select again.
            scrollCaptured_ = true;
            return selected(ContinuousKind::scroll(*direction), modifiers);
        }
        default:
            return passOn();
    }
}

const std::vector<ContinuousKindMenuGroup>& continuousKindMenu() {
    using Case = ContinuousKind::Case;
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid. The symbol names are also keys of the table in `desktopIconName`; a new one
    // needs an entry there to get a desktop icon.
    static const std::vector<ContinuousKindMenuGroup> menu{
        {"Pinch",
         {{"Pinch In", "arrow.down.right.and.arrow.up.left", ContinuousKind::gesture(Case::pinchIn)},
          {"Pinch Out", "arrow.up.left.and.arrow.down.right", ContinuousKind::gesture(Case::pinchOut)}}},
        {"Rotate",
         {{"Rotate CW", "arrow.clockwise", ContinuousKind::gesture(Case::rotateClockwise)},
          {"Rotate CCW", "arrow.counterclockwise", ContinuousKind::gesture(Case::rotateCounterClockwise)}}},
        {"Scroll",
         {{"Scroll Up", "arrow.up", ContinuousKind::scroll(ScrollDirection::up)},
          {"Scroll Down", "arrow.down", ContinuousKind::scroll(ScrollDirection::down)},
          {"Scroll Left", "arrow.left", ContinuousKind::scroll(ScrollDirection::left)},
          {"Scroll Right", "arrow.right", ContinuousKind::scroll(ScrollDirection::right)}}},
    };
    return menu;
}

}  // namespace velthor::keystrel
