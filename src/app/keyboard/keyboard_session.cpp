/*
 * Turns key events into approval actions for the one active owner of the target window.
 * handleKeyEvent() filters out synthetic and armed keys, offers the rest to the item choice, and
 * only then treats them as Command shortcuts. A decision is not sent at once: it is posted with
 * copies of what was on screen, and performKeyboardDecision() checks everything again before
 * sending. Monitor events take a second path, which tracks key releases for focus arming and
 * recognises a Shift tap. start() and stop() bracket both paths, and changes of windows, menus or
 * hiding discard a pending Shift press.
 */
#include "app/keyboard/keyboard_session.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "keystrel/shortcut_event_dispatcher.hpp"
#include "app/keyboard/decision_rules.hpp"

namespace velthor::app::keyboard {

namespace {

constexpr keystrel::ModifierFlags kSessionShift = 0x20000;
constexpr keystrel::ModifierFlags kSessionControl = 0x40000;
constexpr keystrel::ModifierFlags kSessionOption = 0x80000;
constexpr keystrel::ModifierFlags kSessionCommand = 0x100000;
// The union of the four flags above. Bits outside it do not affect a match: 0x110000 & 0x1E0000 is
// 0x100000, which still counts as Command alone.
constexpr keystrel::ModifierFlags kSessionModifierMask = 0x1E0000;

const char* sessionBool(bool value) { return value ? "true" : "false"; }

// Doubles as a filter: null means the key is not one of the four that handleKeyEvent() reports as
// input.
const char* inputKind(std::uint16_t keyCode) {
    switch (keyCode) {
    case 36:
        return "return";
    case 76:
        return "keypadEnter";
    case 51:
        return "backwardDelete";
    case 117:
        return "forwardDelete";
    default:
        return nullptr;
    }
}

// Exactly command among the four modifiers, on one of the four decision keys.
std::optional<approver::ApprovalDecision> keyDecision(const keystrel::Event& event) {
    // Equality, not a bit test: Command with Shift gives 0x120000 and is no decision.
    if ((event.modifierFlags & kSessionModifierMask) != kSessionCommand) return std::nullopt;
    switch (event.keyCode) {
    case 36:
    case 76:
        return approver::ApprovalDecision::approve;
    case 51:
    case 117:
        return approver::ApprovalDecision::deny;
    default:
        return std::nullopt;
    }
}

bool windowUsable(const KeyboardWindow& window) {
    return window.isVisible() && window.isKeyWindow() && !window.hasAttachedSheet();
}

// Valid UTF-8 with no character of the control-character set (the general
// categories Cc and Cf: C0 and C1 controls, format characters such as U+200B)
// and not blank once trimmed of whitespace and newlines (U+00A0, U+2028, ...).
bool typedText(const std::string& characters) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(characters.data());
    const auto length = static_cast<std::int32_t>(characters.size());
    // ICU offsets are 32-bit. A size that does not survive the cast is refused, for example 2^32 +
    // 5, which would otherwise be read as 5 bytes.
    if (static_cast<std::size_t>(length) != characters.size()) return false;
    bool blank = true;
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        // Advances offset past the sequence and makes c negative when the bytes are ill-formed.
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) return false;
        const auto category = u_charType(c);
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return false;
        if (!u_isUWhiteSpace(c)) blank = false;
    }
    // Empty input never enters the loop and is refused as blank, while a space followed by a
    // letter is accepted.
    return !blank;
}

}  // namespace

MacApprovalKeyboardSession::MacApprovalKeyboardSession(MacApprovalKeyboardEnvironment environment)
    : env_(std::move(environment)), registrationID_(keystrel::makeHandlerId()) {}

MacApprovalKeyboardSession::~MacApprovalKeyboardSession() {
    // The hotkeys never outlive their owner.
    if (!globalOwner_.expired() && env_.globalHUDShortcuts.unregister) env_.globalHUDShortcuts.unregister();
    // After stop() both registrations are already gone, so only a session that is still started
    // removes them here.
    if (isStarted_ && env_.events) {
        env_.events->removeKeyHandler(registrationID_);
        env_.events->removeMonitor(registrationID_);
    }
}

void MacApprovalKeyboardSession::print(const std::string& line) const {
    if (env_.print) {
        env_.print(line);
    } else {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
}

bool MacApprovalKeyboardSession::isReady() const {
    return state().session.kind() == approver::ApproverState::Session::Case::ready;
}
bool MacApprovalKeyboardSession::isDeciding() const { return state().isDeciding(); }
std::int64_t MacApprovalKeyboardSession::nowSeconds() const { return env_.nowSeconds(); }

void MacApprovalKeyboardSession::postTask(std::function<void(MacApprovalKeyboardSession&)> body) {
    // The task holds only a weak handle and gets the session passed in, so a task that runs after
    // the session is gone does nothing. Bodies should use that argument rather than capture this.
    std::weak_ptr<MacApprovalKeyboardSession*> weak = self_;
    env_.post([weak, body = std::move(body)] {
        if (const auto self = weak.lock()) body(**self);
    });
}

void MacApprovalKeyboardSession::start() {
    if (isStarted_) return;
    isStarted_ = true;
    // Seeded from the present state, because applicationWillHide() and applicationDidUnhide()
    // ignore whatever arrives before the start.
    isHidingApplication_ = env_.applicationIsHidden();
    std::weak_ptr<MacApprovalKeyboardSession*> weak = self_;
    if (env_.events) {
        env_.events->addMonitor(registrationID_, [weak](const KeyboardEvent& event) {
            if (const auto self = weak.lock()) (*self)->handleMonitorEvent(event);
        });
        env_.events->addKeyHandler(registrationID_, [weak](const KeyboardEvent& event) {
            if (const auto self = weak.lock()) return (*self)->handleKeyEvent(event);
            return keystrel::ShortcutMatchResult::ignored();
        });
    }
    reconcileGlobalShortcuts();
}

void MacApprovalKeyboardSession::stop() {
    if (!isStarted_) return;
    // Cleared first, so that handlers, notifications and posted decisions arriving from here on
    // find the session stopped.
    isStarted_ = false;
    if (env_.events) env_.events->removeMonitor(registrationID_);
    clearShiftPress();
    isTrackingMenu_ = false;
    releaseGlobalShortcuts();
    if (env_.events) env_.events->removeKeyHandler(registrationID_);
    for (const auto& owner : owners_) {
        // New generations make decisions already posted fail their check even if start() is called
        // again before they run. The owners stay inactive until their surfaces activate them anew.
        owner->renewGenerations();
        owner->setInactive();
        owner->focusArming().reset();
        owner->notifyActivationChanged();
    }
}

std::shared_ptr<MacApprovalKeyboardOwner> MacApprovalKeyboardSession::makeOwner(bool usesGlobalShortcuts) {
    // Surfaces may hold an owner longer than the session lives, so both callbacks reach the
    // session weakly. Once it is gone, the activation callback does nothing and the probe returns
    // time zero with no keys.
    std::weak_ptr<MacApprovalKeyboardSession*> weak = self_;
    auto owner = std::make_shared<MacApprovalKeyboardOwner>(usesGlobalShortcuts, [weak] {
        if (const auto self = weak.lock()) (*self)->reconcileGlobalShortcuts();
    });
    owner->setArmingProbe([weak] {
        MacApprovalKeyboardOwner::FocusArming arming;
        if (const auto self = weak.lock()) {
            const auto& env = (*self)->env_;
            if (env.monotonicNow) arming.at = env.monotonicNow();
            if (env.keysDown) arming.held = env.keysDown();
        }
        return arming;
    });
    // The session shares ownership, so a surface that merely drops its pointer does not deactivate
    // the owner; it has to call deactivate().
    owners_.push_back(owner);
    return owner;
}

// ---- notifications ----

void MacApprovalKeyboardSession::applicationWillHide() {
    if (!isStarted_) return;
    clearShiftPress();
    // Stays set until applicationDidUnhide(), and blocks item choice and Shift taps meanwhile
    // whatever applicationIsHidden reports.
    isHidingApplication_ = true;
    releaseGlobalShortcuts();
}

void MacApprovalKeyboardSession::applicationDidUnhide() {
    if (!isStarted_) return;
    clearShiftPress();
    isHidingApplication_ = false;
    reconcileGlobalShortcuts();
}

void MacApprovalKeyboardSession::windowsChanged() {
    if (!isStarted_) return;
    clearShiftPress();
    reconcileGlobalShortcuts();
}

void MacApprovalKeyboardSession::menuTrackingChanged(bool tracking) {
    if (!isStarted_) return;
    // Cleared both when tracking begins and when it ends, so a press on one side cannot complete
    // as a tap on the other.
    clearShiftPress();
    isTrackingMenu_ = tracking;
}

// ---- shared checks ----

std::vector<std::shared_ptr<MacApprovalKeyboardOwner>> MacApprovalKeyboardSession::activeOwnersFor(
    const std::shared_ptr<KeyboardWindow>& window, bool globalOnly) const {
    // The window must not be null: an owner whose window is gone also reports null and would
    // match. Callers act only on exactly one result, since with two active owners there is no
    // telling which one the key is meant for.
    std::vector<std::shared_ptr<MacApprovalKeyboardOwner>> out;
    for (const auto& owner : owners_) {
        if (owner->isActive() && owner->window() == window && (!globalOnly || owner->usesGlobalShortcuts())) {
            out.push_back(owner);
        }
    }
    return out;
}

// The event's window, else the key window when the event's number is 0 or its own.
std::shared_ptr<KeyboardWindow> MacApprovalKeyboardSession::eventTarget(const KeyboardEvent& event) const {
    if (auto window = event.window.lock()) return window;
    // Reached when the event names no living window. An event numbered 7 while the key window is 3
    // gets no target, so it is not credited to the wrong window.
    auto key = env_.keyWindowLookup ? env_.keyWindowLookup() : nullptr;
    if (key && (event.windowNumber == 0 || event.windowNumber == key->windowNumber())) return key;
    return nullptr;
}

// Whether the owner's focus arming still holds: a key held when the surface
// took the focus is still down, or less than 500 ms have passed.
bool MacApprovalKeyboardSession::stillArmed(MacApprovalKeyboardOwner& owner) {
    auto& arming = owner.focusArming();
    if (!arming) return false;
    // Keys are only ever removed from the set, so pressing one again after its release does not
    // prolong the arming. Without isKeyDown the set empties at once and only the delay counts.
    std::erase_if(arming->held, [&](std::uint16_t key) { return !env_.isKeyDown || !env_.isKeyDown(key); });
    const auto now = env_.monotonicNow ? env_.monotonicNow() : std::chrono::nanoseconds{};
    // Both conditions must hold. With focus taken at 10.0 s and a key held then, a release at 10.2
    // s leaves the owner armed until 10.5 s; a release at 11.0 s lets the next check disarm it.
    if (arming->held.empty() && now - arming->at >= kFocusArmingDelay) {
        arming.reset();
        return false;
    }
    return true;
}

bool MacApprovalKeyboardSession::requestLive(const approver::ApproverGrantDetail& grant) const {
    const auto& s = state();
    // The whole grant is compared besides its id, so a request whose details changed under the
    // same id is no longer live. Expiry is exclusive: with expiresAt 1000, second 999 is live and
    // second 1000 is not.
    return isReady() && s.selectedGrantID() == grant.id() && s.selectedGrant() == grant &&
           nowSeconds() < grant.expiresAt() && !s.macDismissedGrants.contains(grant);
}

bool MacApprovalKeyboardSession::isSnapshotCurrent(const Snapshot& snapshot) const {
    // Stricter than requestLive(): the snapshot must also allow decisions and have none pending,
    // where an absent pending flag counts as false. Item choice and Shift taps rely on this check.
    return isReady() && snapshot.allowsDecisions && !snapshot.grant.request.decisionPending.value_or(false) &&
           requestLive(snapshot.grant);
}

// ---- in-app keys ----

keystrel::ShortcutMatchResult MacApprovalKeyboardSession::handleKeyEvent(const KeyboardEvent& input) {
    using Result = keystrel::ShortcutMatchResult;
    const auto& event = input.event;
    if (!isStarted_ || event.type != keystrel::EventType::keyDown) return Result::ignored();

    const auto decision = keyDecision(event);
    if (input.sendEvent) {
        // Another client's event: it never decides and never drives the item
        // choice. A decision key is dropped so nothing else acts on it either.
        if (!decision) return Result::ignored();
        print("VelthorMacDiagnostic component=keyboard stage=ignored reason=synthetic");
        return Result::fired();
    }

    // Focus arming: every key of an armed owner's window is dropped.
    if (const auto target = eventTarget(input)) {
        const auto owners = activeOwnersFor(target, false);
        if (owners.size() == 1 && stillArmed(*owners.front())) {
            print("VelthorMacDiagnostic component=keyboard stage=ignored reason=focus-arming");
            return Result::fired();
        }
    }

    // Item choice goes first and any answer ends the handling, ignored() included. That is how
    // Command-Delete in an open query avoids being taken as a deny.
    if (const auto answer = routeReferenceMatchingKey(input)) return *answer;
    // Shift may have been held as part of this key's chord, so its press must no longer count as a
    // lone tap.
    clearShiftPress();

    const auto& s = state();
    if (const char* kind = inputKind(event.keyCode);
        kind && (event.modifierFlags & kSessionCommand) && isReady() && !s.realmDetails.empty()) {
        print(std::string("VelthorMacDiagnostic component=keyboard stage=input kind=") + kind +
              " command=true option=" + sessionBool(event.modifierFlags & kSessionOption) +
              " shift=" + sessionBool(event.modifierFlags & kSessionShift) +
              " control=" + sessionBool(event.modifierFlags & kSessionControl));
    }

    const bool preferences = (event.modifierFlags & kSessionModifierMask) == kSessionCommand &&
                             input.charactersIgnoringModifiers == ",";
    // Past this line decision is set whenever preferences is false; the dereferences below depend
    // on it.
    if (!decision && !preferences) return Result::ignored();

    const char* action =
        preferences ? "preferences" : (*decision == approver::ApprovalDecision::approve ? "approve" : "reject");
    print(std::string("VelthorMacDiagnostic component=keyboard stage=event action=") + action +
          " active=" + sessionBool(env_.applicationIsActive && env_.applicationIsActive()) +
          " associated=" + sessionBool(!input.window.expired()) + " zeroWindow=" + sessionBool(input.windowNumber == 0));

    const auto target = eventTarget(input);
    if (!target || !windowUsable(*target)) {
        print(std::string("VelthorMacDiagnostic component=keyboard stage=ignored reason=target visible=") +
              sessionBool(target && target->isVisible()) + " key=" + sessionBool(target && target->isKeyWindow()) +
              " sheet=" + sessionBool(target && target->hasAttachedSheet()));
        return Result::ignored();
    }
    const auto owners = activeOwnersFor(target, false);
    if (owners.size() != 1) {
        print("VelthorMacDiagnostic component=keyboard stage=ignored reason=owners count=" +
              std::to_string(owners.size()));
        return Result::ignored();
    }
    const auto& owner = owners.front();
    // Needs a usable window with one active owner, but no rendered decision, so it comes before
    // the front-most lookup.
    if (preferences) {
        if (env_.openPreferences) env_.openPreferences();
        return Result::fired();
    }

    const auto rendered = owner->frontmostRendered(target);
    // Logged before the checks, so that a refused key still leaves a trace of why.
    print(std::string("VelthorMacDiagnostic component=keyboard stage=route rendered=") + sessionBool(rendered.has_value()) +
          " " + owner->describeBindings(target) +
          " allows=" + sessionBool(rendered && rendered->snapshot.allowsDecisions) +
          " snapshot=" + sessionBool(rendered && s.selectedGrant() == rendered->snapshot.grant));

    // An ineligible decision returns ignored() and the key travels on, unlike the busy or repeated
    // one below, which is swallowed.
    if (!rendered || !isReady() || !rendered->snapshot.allowsDecisions ||
        !decisionAllowed(*decision, rendered->snapshot.grant, s) || !requestLive(rendered->snapshot.grant)) {
        return Result::ignored();
    }
    const char* word = *decision == approver::ApprovalDecision::approve ? "approve" : "reject";
    print(std::string("VelthorMacDiagnostic component=") + word + " stage=keyboard-entry eligible=true busy=" +
          sessionBool(isDeciding()) + " repeat=" + sessionBool(input.isARepeat));
    // Holding Command-Return posts one decision; the repeats that follow are consumed without
    // posting more.
    if (input.isARepeat || isDeciding()) return Result::fired();

    std::weak_ptr<MacApprovalKeyboardOwner> weakOwner = owner;
    std::weak_ptr<KeyboardWindow> weakWindow = target;
    // Copies fix what the user saw at the key press, and the weak pointers keep neither owner nor
    // window alive until the task runs.
    postTask([weakOwner, weakWindow, generation = owner->generation(), token = rendered->token,
              snapshot = rendered->snapshot, decision = *decision, matching = s.referenceMatching,
              selections = s.referenceSelections](MacApprovalKeyboardSession& self) {
        self.performKeyboardDecision(weakOwner, weakWindow, generation, token, snapshot, decision, matching,
                                     selections);
    });
    return Result::fired();
}

// An empty result means the key is not for the item choice and handleKeyEvent() goes on with it. A
// ShortcutMatchResult is final: fired() when the key was taken, ignored() when it must reach the
// text system untouched.
std::optional<keystrel::ShortcutMatchResult> MacApprovalKeyboardSession::routeReferenceMatchingKey(
    const KeyboardEvent& input) {
    using Result = keystrel::ShortcutMatchResult;
    const auto& event = input.event;
    if (isHidingApplication_ || (env_.applicationIsHidden && env_.applicationIsHidden()) || isTrackingMenu_ ||
        (env_.hasModalWindow && env_.hasModalWindow())) {
        return std::nullopt;
    }
    std::shared_ptr<KeyboardWindow> target = input.window.lock();
    if (!target) target = env_.keyWindowLookup ? env_.keyWindowLookup() : nullptr;
    if (!target) return std::nullopt;
    // Stricter than eventTarget(): a non-zero number must match even when the event carries its
    // window.
    if ((input.windowNumber != 0 && input.windowNumber != target->windowNumber()) || !windowUsable(*target)) {
        return std::nullopt;
    }
    const auto owners = activeOwnersFor(target, false);
    if (owners.size() != 1) return std::nullopt;
    const auto rendered = owners.front()->frontmostRendered(target);
    if (!rendered || !isSnapshotCurrent(rendered->snapshot) || !rendered->snapshot.grant.needsItemChoice()) {
        return std::nullopt;
    }
    const TextFocus focus = target->textFocus();
    // Marked text is an input method's unfinished composition, which needs keys such as Return and
    // the arrows for itself.
    if (focus.isTextView && focus.hasMarkedText) return Result::ignored();

    const auto& s = state();
    const auto flags = event.modifierFlags;
    const bool editing = s.referenceMatching.editingGroupID.has_value();
    if (editing && (flags & kSessionModifierMask) == kSessionCommand && (event.keyCode == 51 || event.keyCode == 117)) {
        return Result::ignored();
    }
    // Shift alone passes, for capital letters and for stepping backwards; Command-Return leaves
    // here and goes on to the decision path.
    if (flags & (kSessionControl | kSessionOption | kSessionCommand)) return std::nullopt;

    const bool shift = (flags & kSessionShift) != 0;
    std::optional<approver::ReferenceMatchingAction> action;
    bool repeatable = true;
    switch (event.keyCode) {
    case 48:
        // Works without an open group too, unlike the keys below, which need one being edited.
        action = approver::reference_matching::NextItem{shift ? -1 : 1};
        break;
    case 125:
        if (editing && !shift) action = approver::reference_matching::Move{1};
        break;
    case 126:
        if (editing && !shift) action = approver::reference_matching::Move{-1};
        break;
    case 36:
    case 76:
        if (editing) {
            action = approver::reference_matching::Choose{};
            // A held key must not confirm again and again, so repeats of choosing and cancelling
            // are dropped while stepping and typing may repeat.
            repeatable = false;
        }
        break;
    case 53:
        if (editing) {
            action = approver::reference_matching::Cancel{};
            repeatable = false;
        }
        break;
    default:
        break;
    }
    if (!action) {
        // An editable text view receives its own typing; only keys that no field would take start
        // or extend the query.
        if (focus.isTextView && focus.isEditable) return std::nullopt;
        if (!typedText(input.characters)) return std::nullopt;
        // While editing, "ab" followed by "c" becomes "abc"; otherwise the query starts afresh
        // with "c".
        action = approver::reference_matching::Query{(editing ? s.referenceMatching.query : std::string()) +
                                                     input.characters};
    }
    // Tested only once an action is known, so keys that mean nothing to the item choice still pass
    // on during a decision.
    if (isDeciding()) return Result::fired();
    if (input.isARepeat && !repeatable) return Result::fired();
    env_.send(approver::approver_action::ReferenceMatching{std::move(*action), rendered->snapshot.grant});
    return Result::fired();
}

void MacApprovalKeyboardSession::performKeyboardDecision(std::weak_ptr<MacApprovalKeyboardOwner> weakOwner,
                                                         std::weak_ptr<KeyboardWindow> weakWindow,
                                                         KeyboardToken generation, KeyboardToken token,
                                                         Snapshot snapshot, approver::ApprovalDecision decision,
                                                         approver::ReferenceMatchingState matching,
                                                         approver::ApproverState::Selections selections) {
    const auto owner = weakOwner.lock();
    const auto window = weakWindow.lock();
    // Time has passed since the key press. The generation differs if the owner was deactivated in
    // between, even when it is active for the same window again.
    if (!owner || !window || !isStarted_ || !owner->isActive() || owner->generation() != generation ||
        owner->window() != window || !windowUsable(*window)) {
        return;
    }
    const auto rendered = owner->frontmostRendered(window);
    // The token catches another view having become front-most, the snapshot a changed request or
    // flag in the same view.
    if (!rendered || rendered->token != token || !(rendered->snapshot == snapshot)) return;
    const auto& s = state();
    if (!decisionAllowed(decision, snapshot.grant, s)) return;
    // Approving covers the items chosen at the key press; if the choice has changed since, the
    // decision is dropped rather than applied to other items.
    if (!(s.referenceMatching == matching) || s.referenceSelections != selections) return;
    // Two presses can both be posted before either runs, so the busy state is checked again here.
    if (!requestLive(snapshot.grant) || isDeciding()) return;
    env_.send(approver::approver_action::DecisionTapped{decision, snapshot.grant});
}

// ---- Shift tap and key releases ----

void MacApprovalKeyboardSession::handleMonitorEvent(const KeyboardEvent& event) {
    // Another client's release says nothing about the keyboard: a key held
    // since the focus stays held until it really comes up.
    if (event.event.type == keystrel::EventType::keyUp && !event.sendEvent) {
        // Inactive owners are updated as well. Erasing a key does not disarm by itself:
        // stillArmed() decides that, together with the delay.
        for (const auto& owner : owners_) {
            if (auto& arming = owner->focusArming()) arming->held.erase(event.event.keyCode);
        }
    }
    handleShiftMonitorEvent(event);
}

void MacApprovalKeyboardSession::handleShiftMonitorEvent(const KeyboardEvent& input) {
    // Every failed condition also discards the pending press, so a release arriving after
    // conditions recover cannot complete a tap that began before.
    const auto fail = [this] { clearShiftPress(); };
    if (!isStarted_ || isHidingApplication_ || (env_.applicationIsHidden && env_.applicationIsHidden()) ||
        isTrackingMenu_ || (env_.hasModalWindow && env_.hasModalWindow())) {
        return fail();
    }
    if (input.sendEvent || isDeciding() || !isReady()) return fail();
    const auto key = env_.keyWindowLookup ? env_.keyWindowLookup() : nullptr;
    if (!key || !windowUsable(*key)) return fail();
    if (const auto window = input.window.lock(); window && window != key) return fail();
    if (input.windowNumber != 0 && input.windowNumber != key->windowNumber()) return fail();
    // Only owners that use global shortcuts are counted, so other active owners of the window
    // neither receive the tap nor make it ambiguous.
    const auto owners = activeOwnersFor(key, true);
    if (owners.size() != 1) return fail();
    const auto& owner = owners.front();
    if (owner->focusArming() && stillArmed(*owner)) return fail();
    const auto rendered = owner->frontmostRendered(key);
    if (!rendered || !isSnapshotCurrent(rendered->snapshot)) return fail();
    const auto& request = rendered->snapshot.grant.request;
    if (request.operation != "ssh_sign" || !request.allowExport || request.decisionPending.value_or(false)) {
        return fail();
    }
    // Built afresh for each event. shiftGeneration changes with any binding change, so targets
    // from before and after one differ even if the same view is front-most.
    const ShiftTarget target{owner.get(), owner->shiftGeneration(), rendered->token, rendered->snapshot,
                             state().sshApprovalInteractionRevision};
    if (const auto tapped = shiftTap_.handle(input, target)) {
        // Uses the grant of the target that shiftTap_ returned, so the action names the request
        // that was tapped.
        env_.send(approver::approver_action::SSHApprovalReuseToggled{tapped->snapshot.grant});
    }
}

}  // namespace velthor::app::keyboard
