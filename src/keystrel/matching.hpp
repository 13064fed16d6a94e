#pragma once
// Event matching: the step test, the sequence matcher (steps within 1 s of each
// other, gestures used once per trackpad burst), the continuous matcher with its
// throttle, and the process-wide tracking flag. Everything here runs on the UI
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "keystrel/event.hpp"
#include "keystrel/scheduler.hpp"
#include "keystrel/shortcut.hpp"

namespace velthor::keystrel {

struct ShortcutMatchResult {
    enum class Case { advanced, continuousFired, ignored, fired };

    Case kind = Case::ignored;
    bool consumeEvent = false;  // advanced
    double magnitude = 0;       // continuousFired

    static ShortcutMatchResult advanced(bool consume) { return {Case::advanced, consume, 0}; }
    static ShortcutMatchResult continuousFired(double magnitude) { return {Case::continuousFired, false, magnitude}; }
    static ShortcutMatchResult ignored() { return {}; }
    static ShortcutMatchResult fired() { return {Case::fired, false, 0}; }

    // Whether the dispatcher swallows the event for this answer.
    bool consumes() const noexcept {
        return kind == Case::fired || kind == Case::continuousFired || (kind == Case::advanced && consumeEvent);
    }

    friend bool operator==(const ShortcutMatchResult& a, const ShortcutMatchResult& b) noexcept {
        if (a.kind != b.kind) return false;
        if (a.kind == Case::advanced) return a.consumeEvent == b.consumeEvent;
        if (a.kind == Case::continuousFired) return a.magnitude == b.magnitude;
        return true;
    }
};

// What the matchers ask of the window system: whether an editable text
// control has the keyboard focus, and the character the current keyboard
// layout prints for a key code. Set by the application (keystrel/qt); the
// defaults answer false and none.
struct InputEnvironment {
    std::function<bool()> editableTextHasFocus;
    std::function<std::optional<std::string>(std::uint16_t keyCode)> layoutCharacter;
};
void setInputEnvironment(InputEnvironment environment);
// The character (UTF-8) of `keyCode` in the current layout without modifiers, or none.
std::optional<std::string> layoutCharacter(std::uint16_t keyCode);

// The step test: modifiers (masked) first, then the kind.
bool matches(const Step& step, const Event& event);
// A continuous shortcut tested as its single step.
bool matches(const ContinuousShortcut& shortcut, const Event& event);
// The gesture half of the step test on the event's gesture values only.
bool matchesGesture(const Event& event, const DiscreteKind& kind, ModifierFlags modifiers);

// A key press as a text control reports it: modifiers, a named key (when it is one)
// and the typed characters.
enum class KeyEquivalent { none, returnKey, tab, space, deleteKey, escape, home, pageUp, end, pageDown,
                           leftArrow, rightArrow, downArrow, upArrow };
struct KeyPress {
    ModifierFlags modifiers = 0;
    KeyEquivalent key = KeyEquivalent::none;
    std::string characters;  // UTF-8
};
bool matchesKeyPress(const Step& step, const KeyPress& press);

// The number of sequences half-way through, and the flag derived from it.
struct ShortcutTracking {
    static std::int64_t trackingCount() noexcept;
    static bool isTracking() noexcept;
    static void setTracking(bool value) noexcept;
};

class SequenceMatcher {
public:
    inline static constexpr std::chrono::seconds kStepTimeout{1};

    SequenceMatcher(std::optional<DiscreteShortcut> shortcut, Scheduler& scheduler);
    ~SequenceMatcher();
    SequenceMatcher(const SequenceMatcher&) = delete;
    SequenceMatcher& operator=(const SequenceMatcher&) = delete;

    ShortcutMatchResult handle(const Event& event);
    void reset();

    bool isTracking() const noexcept { return isTracking_; }
    std::int64_t currentStep() const noexcept { return currentStep_; }
    std::function<void(bool)> trackingStateDidChange;

private:
    void setTracking(bool tracking, bool notify);
    void restartTimeout();

    std::optional<DiscreteShortcut> shortcut_;
    Scheduler& scheduler_;
    ScheduledCallHandle timeout_;
    std::set<EventType> inProgressContinuousEventTypes_;
    std::int64_t currentStep_ = 0;
    bool isTracking_ = false;
};

class ThrottleState {
public:
    inline static constexpr std::chrono::milliseconds kRearmDelay{350};

    ThrottleState(double sensitivity, Scheduler& scheduler) : sensitivity_(sensitivity), scheduler_(scheduler) {}

    // Whether one matching event fires.
    bool shouldFire();
    void reset();

private:
    double sensitivity_;
    Scheduler& scheduler_;
    std::optional<Scheduler::Duration> lastFireInstant_;
    bool suppressed_ = false;
    ScheduledCallHandle rearm_;
};

class ContinuousMatcher {
public:
    ContinuousMatcher(ContinuousShortcut shortcut, Scheduler& scheduler)
        : shortcut_(shortcut), throttle_(shortcut.sensitivity(), scheduler) {}

    ShortcutMatchResult handle(const Event& event);
    void reset() { throttle_.reset(); }

private:
    ContinuousShortcut shortcut_;
    ThrottleState throttle_;
};

class ShortcutMatcher {
public:
    explicit ShortcutMatcher(const Shortcut& shortcut, Scheduler& scheduler = defaultScheduler());

    ShortcutMatchResult handle(const Event& event);
    void reset();

    const std::function<void(bool)>& trackingStateDidChange() const noexcept { return trackingStateDidChange_; }
    void setTrackingStateDidChange(std::function<void(bool)> callback);

private:
    std::variant<std::unique_ptr<SequenceMatcher>, std::unique_ptr<ContinuousMatcher>> backing_;
    std::function<void(bool)> trackingStateDidChange_;
};

}  // namespace velthor::keystrel
