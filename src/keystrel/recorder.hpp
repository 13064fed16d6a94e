#pragma once
// The logic of the recorder fields, without a window system: what a field
// does with each event it monitors while recording. The field (the Qt widget)
// owns one of these, feeds it the events and carries out what each answer
// asks: pass the event on or swallow it, report a changed shortcut, show the
// steps recorded so far, restart the one-second quiet timer, end the
// recording and give up the focus.
//
// Discrete recording collects steps (keys and mouse buttons with modifiers,
// scroll directions, pinches, rotations, smart magnify) until one second
// passes without a new step, a plain click, losing the focus (all commit),
// or Escape (discards). Continuous recording ends at the first scroll or
// gesture that crosses its threshold.

#include <cstdint>
#include <optional>
#include <vector>

#include "keystrel/event.hpp"
#include "keystrel/shortcut.hpp"

namespace velthor::keystrel {

// Event types monitored while recording.
inline constexpr EventMask kDiscreteRecordingMask =
    eventMask({EventType::leftMouseDown, EventType::leftMouseUp, EventType::rightMouseDown, EventType::rightMouseUp,
               EventType::keyDown, EventType::rotate, EventType::scrollWheel, EventType::otherMouseDown,
               EventType::magnify, EventType::smartMagnify});
inline constexpr EventMask kContinuousRecordingMask =
    eventMask({EventType::leftMouseDown, EventType::rightMouseDown, EventType::keyDown, EventType::rotate,
               EventType::scrollWheel, EventType::otherMouseDown, EventType::magnify});

// Running sums within one gesture: magnification, and rotation in degrees.
struct GestureAccumulator {
    double pinch = 0;
    double rotate = 0;
};

// What the field does after one event (or the timer).
struct RecorderAnswer {
    bool passOn = false;            // hand the event on (else it is swallowed)
    bool shortcutChanged = false;   // show the new shortcut and call the change callback with it
    bool progressChanged = false;   // show the recorded steps followed by " …"
    bool restartTimeout = false;    // (re)start the quiet timer
    bool endRecording = false;      // stop recording and give up the focus
};

// Where a mouse press or release happened, as the field sees it.
enum class PointerPlace { insideField, outsideField };

class DiscreteRecorder {
public:
    static constexpr double kRecordingTimeoutSeconds = 1.0;

    const std::optional<DiscreteShortcut>& shortcut() const noexcept { return shortcut_; }
    // A programmatic change: never reported through the change callback.
    void setShortcut(std::optional<DiscreteShortcut> shortcut) { shortcut_ = std::move(shortcut); }
    const std::vector<Step>& recordedSteps() const noexcept { return recordedSteps_; }

    void recordingWillBegin();
    void recordingDidEnd();
    // Turns the recorded steps, if any, into the shortcut; true when it did.
    bool commitRecordedSteps();
    // The cancel button: no shortcut (the field reports the change).
    void clearShortcut() { shortcut_.reset(); }
    // Another field started recording, or the field left its window: nothing is committed.
    void cancelRecording() { recordedSteps_.clear(); }
    // Losing the focus while recording: commit what was recorded; true when
    // there was something (the field then also gives up the focus).
    bool finishOnResign() { return commitRecordedSteps(); }

    RecorderAnswer handle(const Event& event, PointerPlace place);
    // The quiet time after the last step passed.
    RecorderAnswer timeoutElapsed();

private:
    RecorderAnswer appendStep(Step step);
    RecorderAnswer endCommitting(bool passOn);
    RecorderAnswer gesture(const Event& event, ModifierFlags modifiers);
    bool captured(EventType type) const;
    void release(EventType type);

    std::optional<DiscreteShortcut> shortcut_;
    std::vector<Step> recordedSteps_;
    std::vector<EventType> capturedBurstTypes_;
    GestureAccumulator gestures_;
};

class ContinuousRecorder {
public:
    const std::optional<ContinuousShortcut>& shortcut() const noexcept { return shortcut_; }
    void setShortcut(std::optional<ContinuousShortcut> shortcut) { shortcut_ = shortcut; }
    double lastSensitivity() const noexcept { return lastSensitivity_; }
    void setLastSensitivity(double value) noexcept { lastSensitivity_ = value; }
    bool scrollCaptured() const noexcept { return scrollCaptured_; }

    void recordingWillBegin();
    void recordingDidEnd();
    void clearShortcut() { shortcut_.reset(); }

    // The kind picked (from the menu, or by a gesture) with these modifiers:
    // the sensitivity of the current shortcut, else the last one, clamped.
    // The field reports the change and ends the recording (when recording).
    void selectContinuousKind(ContinuousKind kind, ModifierFlags modifiers);

    RecorderAnswer handle(const Event& event, PointerPlace place);

private:
    RecorderAnswer selected(ContinuousKind kind, ModifierFlags modifiers);

    std::optional<ContinuousShortcut> shortcut_;
    double lastSensitivity_ = 0;
    bool scrollCaptured_ = false;
    GestureAccumulator gestures_;
};

// The menu of continuous kinds: three groups, in order, each with its items.
struct ContinuousKindMenuItem {
    const char* title;
    const char* symbolName;
    ContinuousKind kind;
};
struct ContinuousKindMenuGroup {
    const char* title;
    std::vector<ContinuousKindMenuItem> items;
};
const std::vector<ContinuousKindMenuGroup>& continuousKindMenu();

}  // namespace velthor::keystrel
