/*
 * Decides whether input events complete a shortcut. ShortcutMatcher passes each event to one of
 * two backings: SequenceMatcher, which walks through discrete steps under a timeout, or
 * ContinuousMatcher, which fires repeatedly during a gesture at a rate set by ThrottleState. Both
 * rest on matchesGesture for gestures. The input environment, the tracking count and flag, and the
 * default scheduler are shared by the whole process, and the scheduler must be set before
 * defaultScheduler is called.
 */
#include "keystrel/matching.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velthor::keystrel {
namespace {

InputEnvironment& environment() {
    static InputEnvironment value;
    return value;
}

std::int64_t& trackingCountStorage() {
    static std::int64_t count = 0;
    return count;
}

bool& trackingFlagStorage() {
    static bool flag = false;
    return flag;
}

// The flag is recomputed from the count here, which overrides a value stored through
// ShortcutTracking::setTracking. If that set it to true at count 0, one matcher starting and
// finishing a sequence leaves it false.
void changeTrackingCount(std::int64_t delta) {
    trackingCountStorage() += delta;
    trackingFlagStorage() = trackingCountStorage() > 0;
}

// SequenceMatcher::handle lets these keys start a sequence even while a text control has the
// focus.
constexpr std::array<std::uint16_t, 20> kFunctionKeyCodes = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                                                             103, 111, 105, 107, 113, 106, 64, 79, 80, 90};

constexpr std::uint16_t kTabKeyCode = 48;

// The text lower-cased character by character (Unicode's full mapping,
// independent of the locale), as a key's layout character and a press's
// characters are compared.
std::string lowercased(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// Copies the type, the modifiers and the fields that belong to the event's type. Key code, button
// number and momentumPhase are left at their defaults, so code that needs them must read the
// original event.
Event snapshot(const Event& event) {
    Event values;
    values.type = event.type;
    values.modifierFlags = event.modifierFlags;
    switch (event.type) {
    case EventType::magnify:
        values.magnification = event.magnification;
        values.phase = event.phase;
        break;
    case EventType::rotate:
        values.rotation = event.rotation;
        values.phase = event.phase;
        break;
    case EventType::scrollWheel:
        values.scrollingDeltaX = event.scrollingDeltaX;
        values.scrollingDeltaY = event.scrollingDeltaY;
        values.phase = event.phase;
        break;
    default:
        break;
    }
    return values;
}

bool isEndOfGesture(const Event& event) {
    return isContinuousFamily(event.type) && (event.phase == kPhaseEnded || event.phase == kPhaseCancelled);
}

}  // namespace

void setInputEnvironment(InputEnvironment value) { environment() = std::move(value); }

std::optional<std::string> layoutCharacter(std::uint16_t keyCode) {
    // A source that was not set gives nullopt, and matchesKeyPress then refuses keys outside its
    // special table.
    const auto& source = environment().layoutCharacter;
    if (!source) return std::nullopt;
    return source(keyCode);
}

bool matchesGesture(const Event& event, const DiscreteKind& kind, ModifierFlags modifiers) {
    const Event values = snapshot(event);
    // The event's modifiers are masked but the wanted ones are compared as given, so they must
    // already be in masked form. The match is exact: an extra held modifier makes it fail.
    if (maskModifiers(values.modifierFlags) != modifiers || !kind.isGesture()) return false;
    switch (kind.kind()) {
    case DiscreteKind::Case::scroll: {
        if (values.type != EventType::scrollWheel) return false;
        const auto direction = scrollDirection(values.scrollingDeltaX, values.scrollingDeltaY);
        return direction && *direction == kind.direction();
    }
    // The thresholds are strict and filter out tiny movements: a magnification of exactly -0.005
    // does not match. Rotation is positive counter-clockwise, so clockwise needs a value below
    // -0.5.
    case DiscreteKind::Case::pinchIn: return values.type == EventType::magnify && values.magnification < -0.005;
    case DiscreteKind::Case::pinchOut: return values.type == EventType::magnify && values.magnification > 0.005;
    case DiscreteKind::Case::rotateClockwise: return values.type == EventType::rotate && values.rotation < -0.5;
    case DiscreteKind::Case::rotateCounterClockwise: return values.type == EventType::rotate && values.rotation > 0.5;
    case DiscreteKind::Case::smartMagnify: return values.type == EventType::smartMagnify;
    default: return false;
    }
}

// Keys and mouse buttons match on the press, not on the release. Other kinds go to matchesGesture,
// which compares the modifiers again.
bool matches(const Step& step, const Event& event) {
    if (maskModifiers(event.modifierFlags) != step.modifiers) return false;
    switch (step.kind.kind()) {
    case DiscreteKind::Case::key:
        return event.type == EventType::keyDown && event.keyCode == step.kind.keyCode();
    case DiscreteKind::Case::mouseButton:
        return (event.type == EventType::leftMouseDown || event.type == EventType::rightMouseDown ||
                event.type == EventType::otherMouseDown) &&
               event.buttonNumber == step.kind.buttonNumber();
    default:
        return matchesGesture(event, step.kind, step.modifiers);
    }
}

bool matches(const ContinuousShortcut& shortcut, const Event& event) { return matches(shortcut.step(), event); }

bool matchesKeyPress(const Step& step, const KeyPress& press) {
    if (step.kind.kind() != DiscreteKind::Case::key) return false;
    if (maskModifiers(press.modifiers) != step.modifiers) return false;
    static constexpr std::array<std::pair<std::uint16_t, KeyEquivalent>, 13> kSpecialKeys = {{
        {36, KeyEquivalent::returnKey}, {48, KeyEquivalent::tab}, {49, KeyEquivalent::space},
        {51, KeyEquivalent::deleteKey}, {53, KeyEquivalent::escape}, {115, KeyEquivalent::home},
        {116, KeyEquivalent::pageUp}, {119, KeyEquivalent::end}, {121, KeyEquivalent::pageDown},
        {123, KeyEquivalent::leftArrow}, {124, KeyEquivalent::rightArrow}, {125, KeyEquivalent::downArrow},
        {126, KeyEquivalent::upArrow},
    }};
    // For a key in this table the result is final, whatever characters the press carries. Other
    // keys are compared by the character the current layout gives them, ignoring case.
    for (const auto& [code, key] : kSpecialKeys) {
        if (code == step.kind.keyCode()) return press.key == key;
    }
    const auto character = layoutCharacter(step.kind.keyCode());
    if (!character) return false;
    return lowercased(*character) == lowercased(press.characters);
}

std::int64_t ShortcutTracking::trackingCount() noexcept { return trackingCountStorage(); }
bool ShortcutTracking::isTracking() noexcept { return trackingFlagStorage(); }
void ShortcutTracking::setTracking(bool value) noexcept { trackingFlagStorage() = value; }

// ---------------------------------------------------------------------------
// SequenceMatcher

SequenceMatcher::SequenceMatcher(std::optional<DiscreteShortcut> shortcut, Scheduler& scheduler)
    : shortcut_(std::move(shortcut)), scheduler_(scheduler) {}

SequenceMatcher::~SequenceMatcher() {
    // A matcher released half-way lowers the count without telling its owner.
    if (isTracking_) changeTrackingCount(-1);
}

// The early return keeps each matcher's share of the global count at 0 or 1. The count is changed
// before the callback, so an owner that reads it there sees the new state.
void SequenceMatcher::setTracking(bool tracking, bool notify) {
    if (isTracking_ == tracking) return;
    isTracking_ = tracking;
    changeTrackingCount(tracking ? 1 : -1);
    if (notify && trackingStateDidChange) trackingStateDidChange(tracking);
}

void SequenceMatcher::reset() {
    currentStep_ = 0;
    setTracking(false, true);
    inProgressContinuousEventTypes_.clear();
    timeout_.reset();
}

void SequenceMatcher::restartTimeout() {
    timeout_.reset();
    // The callback captures this, so the matcher must not move while a timeout is pending. The
    // timeout restarts at each step and therefore limits the gap between steps, not the whole
    // sequence.
    timeout_ = scheduler_.schedule(kStepTimeout, [this] { reset(); });
}

// For a shortcut of A then B, a matching A moves currentStep_ to 1, starts tracking and arms the
// timeout; B then resets the state and fires. Without a shortcut every event is ignored.
ShortcutMatchResult SequenceMatcher::handle(const Event& event) {
    if (!shortcut_) return ShortcutMatchResult::ignored();
    if (isEndOfGesture(event)) {
        // The end of a gesture frees its type, so the next gesture of that type can match a step.
        inProgressContinuousEventTypes_.erase(event.type);
        return ShortcutMatchResult::ignored();
    }
    if (event.type == EventType::scrollWheel && event.momentumPhase != kPhaseNone) {
        return ShortcutMatchResult::ignored();
    }
    // A phased gesture arrives as many events. Once one has matched, the rest of the stream is
    // skipped; otherwise a single swipe could complete two equal scroll steps.
    if (inProgressContinuousEventTypes_.contains(event.type)) return ShortcutMatchResult::ignored();

    const auto& steps = shortcut_->steps();
    const Step& step = steps[static_cast<std::size_t>(currentStep_)];
    if (!matches(step, event)) {
        // Small or stray gesture events leave the progress alone, but any other mismatch drops it,
        // key releases included, so those must not be passed in between steps. The failed event is
        // not tried again as the first step.
        if (!isContinuousFamily(event.type)) reset();
        return ShortcutMatchResult::ignored();
    }
    // Plain typing into a text control never starts a sequence.
    if (currentStep_ == 0 && event.type == EventType::keyDown && step.kind.kind() == DiscreteKind::Case::key &&
        (step.modifiers & (kControl | kCommand)) == 0 && event.keyCode != kEscapeKeyCode &&
        std::find(kFunctionKeyCodes.begin(), kFunctionKeyCodes.end(), event.keyCode) == kFunctionKeyCodes.end()) {
        // Shift and Option alone still count as typing; Control, Command, Escape and the function
        // keys do not. Later steps skip this test. Without a probe, the sequence may start.
        const auto& probe = environment().editableTextHasFocus;
        if (probe && probe()) return ShortcutMatchResult::ignored();
    }
    const bool recordGesture = isContinuousFamily(event.type) && event.phase != kPhaseNone &&
                               step.kind.isGesture() && step.kind.kind() != DiscreteKind::Case::smartMagnify;

    if (currentStep_ == static_cast<std::int64_t>(steps.size()) - 1) {
        reset();
        // Must follow reset(), which clears this set; otherwise the rest of the same gesture could
        // fire the shortcut again. In a one-step shortcut tracking never began, so reset() sends
        // the owner no callback.
        if (recordGesture) inProgressContinuousEventTypes_.insert(event.type);
        return ShortcutMatchResult::fired();
    }
    ++currentStep_;
    setTracking(true, true);
    restartTimeout();
    if (recordGesture) inProgressContinuousEventTypes_.insert(event.type);
    const bool consume =
        event.type == EventType::keyDown && (event.keyCode == kTabKeyCode || event.keyCode == kEscapeKeyCode);
    return ShortcutMatchResult::advanced(consume);
}

// ---------------------------------------------------------------------------
// ThrottleState and ContinuousMatcher

void ThrottleState::reset() {
    lastFireInstant_.reset();
    suppressed_ = false;
    rearm_.reset();
}

// Call it just for events that already match, since asking changes the state. At sensitivity 1 or
// more every call fires. At 0 or less the first call fires and later ones are held back until the
// re-arm timer runs or reset() is called.
bool ThrottleState::shouldFire() {
    const auto now = scheduler_.now();
    if (sensitivity_ >= 1) {
        lastFireInstant_ = now;
        return true;
    }
    if (sensitivity_ <= 0) {
        const bool fire = !suppressed_;
        suppressed_ = true;
        // Every call replaces the timer, including calls that do not fire, so a steady stream of
        // events keeps postponing the re-arm.
        rearm_.reset();
        rearm_ = scheduler_.schedule(kRearmDelay, [this] { suppressed_ = false; });
        return fire;
    }
    // The minimum gap in seconds shrinks as sensitivity grows: 0.25 gives 0.75 / 0.75 = 1 second,
    // and 0.85 gives 0.2 seconds. A refused call leaves the last instant unchanged, so the gap is
    // measured from the last firing.
    const auto interval = std::chrono::duration_cast<Scheduler::Duration>(
        std::chrono::duration<double>(std::max(0.0, (1 - sensitivity_) / 0.75)));
    if (lastFireInstant_ && now - *lastFireInstant_ < interval) return false;
    lastFireInstant_ = now;
    return true;
}

ShortcutMatchResult ContinuousMatcher::handle(const Event& event) {
    const Event values = snapshot(event);
    const auto kind = shortcut_.kind().kind();
    // Tested before the modifiers, so the throttle resets even if they were released before the
    // fingers lifted. The next gesture can then fire at once. The end of another gesture family
    // leaves the throttle alone.
    if (isEndOfGesture(values)) {
        const bool ownFamily =
            (values.type == EventType::rotate &&
             (kind == ContinuousKind::Case::rotateClockwise || kind == ContinuousKind::Case::rotateCounterClockwise)) ||
            (values.type == EventType::scrollWheel && kind == ContinuousKind::Case::scroll) ||
            (values.type == EventType::magnify &&
             (kind == ContinuousKind::Case::pinchIn || kind == ContinuousKind::Case::pinchOut));
        if (ownFamily) throttle_.reset();
        return ShortcutMatchResult::ignored();
    }
    if (!matchesGesture(values, shortcut_.kind().discreteKind(), shortcut_.modifiers())) {
        return ShortcutMatchResult::ignored();
    }
    // A throttled event still belongs to the shortcut, so it is reported as advanced and consumed,
    // not as ignored.
    if (!throttle_.shouldFire()) return ShortcutMatchResult::advanced(true);
    switch (kind) {
    case ContinuousKind::Case::scroll: {
        const auto direction = shortcut_.kind().direction();
        const bool vertical = direction == ScrollDirection::up || direction == ScrollDirection::down;
        // The value keeps its sign and comes from the shortcut's own axis: positive for up and
        // left, negative for down and right.
        return ShortcutMatchResult::continuousFired(vertical ? values.scrollingDeltaY : values.scrollingDeltaX);
    }
    case ContinuousKind::Case::pinchIn:
    case ContinuousKind::Case::pinchOut:
        return ShortcutMatchResult::continuousFired(values.magnification);
    default:
        return ShortcutMatchResult::continuousFired(values.rotation);
    }
}

// ---------------------------------------------------------------------------
// ShortcutMatcher

ShortcutMatcher::ShortcutMatcher(const Shortcut& shortcut, Scheduler& scheduler) {
    if (const auto* discrete = shortcut.discrete()) {
        backing_ = std::make_unique<SequenceMatcher>(*discrete, scheduler);
    } else {
        // Relies on a shortcut that is not discrete holding a continuous one, since the result is
        // dereferenced unchecked.
        backing_ = std::make_unique<ContinuousMatcher>(*shortcut.continuous(), scheduler);
    }
}

ShortcutMatchResult ShortcutMatcher::handle(const Event& event) {
    if (auto* sequence = std::get_if<std::unique_ptr<SequenceMatcher>>(&backing_)) {
        return (*sequence)->handle(event);
    }
    // Inertial scrolling has to be stopped here, because ContinuousMatcher works on a snapshot
    // that no longer carries momentumPhase. SequenceMatcher does this test itself.
    if (event.type == EventType::scrollWheel && event.momentumPhase != kPhaseNone) {
        return ShortcutMatchResult::ignored();
    }
    return std::get<std::unique_ptr<ContinuousMatcher>>(backing_)->handle(event);
}

void ShortcutMatcher::reset() {
    std::visit([](auto& backing) { backing->reset(); }, backing_);
}

void ShortcutMatcher::setTrackingStateDidChange(std::function<void(bool)> callback) {
    trackingStateDidChange_ = std::move(callback);
    // Only a sequence has steps to track, so with a continuous backing the callback is stored but
    // not passed on.
    if (auto* sequence = std::get_if<std::unique_ptr<SequenceMatcher>>(&backing_)) {
        (*sequence)->trackingStateDidChange = trackingStateDidChange_;
    }
}

// ---------------------------------------------------------------------------
// The default scheduler

namespace {
Scheduler*& defaultSchedulerSlot() {
    static Scheduler* slot = nullptr;
    return slot;
}
}  // namespace

// Aborts when no scheduler is set, as a reference cannot express its absence.
Scheduler& defaultScheduler() {
    if (defaultSchedulerSlot() == nullptr) {
        std::fputs("Keystrel: no default scheduler set\n", stderr);
        std::abort();
    }
    return *defaultSchedulerSlot();
}

// The pointer is stored without taking ownership, so the scheduler must live until it is replaced.
// Passing null clears the slot, and the next defaultScheduler call aborts.
void setDefaultScheduler(Scheduler* scheduler) noexcept { defaultSchedulerSlot() = scheduler; }

}  // namespace velthor::keystrel
