#pragma once
// The keyboard approval session: one per app. It routes Command-Return /
// Command-keypad-Enter (approve) and Command-Delete / Command-Forward-Delete
// (reject) to the front-most rendered decision of the one active owner of the
// key window, drives the item choice with plain keys, opens the preferences on
// Command-",", toggles SSH approval reuse on a lone Shift tap, and holds the
// four global HUD hotkeys while exactly one card with global shortcuts is
// visible and not key. ("Command" is the command modifier flag; the Qt key
// mapping makes Ctrl that flag on Linux.)
//
// Safety rules on top of the plain routing, each checked wherever a key could
// decide:
//  - an approval needs everything the Approve button needs, including a
//    complete item choice (decisionAllowed);
//  - events sent by another client (X11 send_event) never decide and never
//    drive the item choice: decision keys among them are swallowed, the rest
//    go on untouched;
//  - an owner whose surface took the focus on a request's arrival swallows
//    every key of its window, and its global hotkeys decide nothing, until
//    all keys held at that moment are up and 500 ms have passed (focus
//    arming); only real key releases count, never another client's;
//  - stop() releases the hotkeys and forgets presses, the Shift tap and every
//    owner's arming; destroying the session releases the hotkeys too.
//
// Everything runs on the UI thread. Decisions are sent from a task posted to
// the UI thread that checks everything again (other UI work may run between
// the key and the task); the task, the handlers and the owners' callbacks
// hold the session weakly. Diagnostic lines go to `print`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keystrel/matching.hpp"
#include "app/approver/approver_action.hpp"
#include "app/keyboard/hud_shortcuts.hpp"
#include "app/keyboard/keyboard_owner.hpp"
#include "app/keyboard/keyboard_window.hpp"
#include "app/keyboard/shift_tap.hpp"

namespace velthor::app::keyboard {

// Where the session's events come from: the shared shortcut dispatcher (in-app
// key-downs, swallowed on `fired`) and a local monitor of mouse-downs,
// key-downs, key-ups and modifier changes that never swallows.
class KeyboardEventSource {
public:
    using KeyHandler = std::function<keystrel::ShortcutMatchResult(const KeyboardEvent&)>;
    using MonitorHandler = std::function<void(const KeyboardEvent&)>;
    virtual ~KeyboardEventSource() = default;
    virtual void addKeyHandler(const std::string& id, KeyHandler handler) = 0;
    virtual void removeKeyHandler(const std::string& id) = 0;
    virtual void addMonitor(const std::string& id, MonitorHandler handler) = 0;
    virtual void removeMonitor(const std::string& id) = 0;
};

struct MacApprovalKeyboardEnvironment {
    std::function<const approver::ApproverState&()> state;
    std::function<void(approver::ApproverAction)> send;
    // Runs the call later on the UI thread (the decision tasks).
    std::function<void(std::function<void()>)> post;
    std::function<void()> openPreferences;
    MacHUDGlobalShortcutClient globalHUDShortcuts;
    KeyboardEventSource* events = nullptr;
    std::function<std::shared_ptr<KeyboardWindow>()> keyWindowLookup;
    std::function<bool()> applicationIsHidden;
    std::function<bool()> applicationIsActive;
    std::function<bool()> hasModalWindow;
    // Wall clock, whole seconds since 1970 (expiry checks).
    std::function<std::int64_t()> nowSeconds;
    // Monotonic clock (focus arming).
    std::function<std::chrono::nanoseconds()> monotonicNow;
    // The key codes down now, and whether one is.
    std::function<std::set<std::uint16_t>()> keysDown;
    std::function<bool(std::uint16_t)> isKeyDown;
    // One diagnostic line (no newline); stdout when unset.
    std::function<void(const std::string&)> print;
};

class MacApprovalKeyboardSession {
public:
    using Snapshot = MacApprovalKeyboardOwner::Snapshot;
    inline static constexpr std::chrono::milliseconds kFocusArmingDelay{500};

    struct ShiftTarget {
        const MacApprovalKeyboardOwner* ownerID = nullptr;
        KeyboardToken generation = 0;
        KeyboardToken renderToken = 0;
        Snapshot snapshot;
        std::uint64_t interactionRevision = 0;
        bool operator==(const ShiftTarget&) const = default;
    };
    struct GlobalPress {
        KeyboardToken generation = 0;
        KeyboardToken token = 0;
        Snapshot snapshot;
        approver::ReferenceMatchingState matching;
        approver::ApproverState::Selections selections;
    };

    explicit MacApprovalKeyboardSession(MacApprovalKeyboardEnvironment environment);
    ~MacApprovalKeyboardSession();
    MacApprovalKeyboardSession(const MacApprovalKeyboardSession&) = delete;
    MacApprovalKeyboardSession& operator=(const MacApprovalKeyboardSession&) = delete;

    void start();
    void stop();
    bool isStarted() const noexcept { return isStarted_; }

    std::shared_ptr<MacApprovalKeyboardOwner> makeOwner(bool usesGlobalShortcuts);

    // The dispatcher's handler (registered by start).
    keystrel::ShortcutMatchResult handleKeyEvent(const KeyboardEvent& event);
    // The monitor's handler: the Shift tap and focus-arming key releases.
    void handleMonitorEvent(const KeyboardEvent& event);
    bool isSnapshotCurrent(const Snapshot& snapshot) const;

    // What the window system tells (the notification observers of the
    // platform side); each does nothing while stopped.
    void applicationWillHide();
    void applicationDidUnhide();
    // A window became or resigned key, closed, began or ended a sheet, or the
    // application became or resigned active.
    void windowsChanged();
    void menuTrackingChanged(bool tracking);

    // The global HUD hotkeys (keyboard_global.cpp).
    void reconcileGlobalShortcuts();
    void releaseGlobalShortcuts();
    void handleGlobalShortcut(MacHUDShortcut shortcut, MacHUDShortcutPhase phase, KeyboardToken generation);

    // Observations for tests and diagnostics.
    bool hasGlobalRegistration() const { return !globalOwner_.expired(); }
    const std::map<MacHUDShortcut, GlobalPress>& globalPresses() const noexcept { return globalPresses_; }
    const std::set<MacHUDShortcut>& heldBeforeRegistration() const noexcept { return heldBeforeRegistration_; }
    bool hasShiftPress() const noexcept { return shiftTap_.press.has_value(); }
    const std::string& registrationID() const noexcept { return registrationID_; }

private:
    struct Routed {
        std::shared_ptr<KeyboardWindow> target;
        std::shared_ptr<MacApprovalKeyboardOwner> owner;
    };
    const approver::ApproverState& state() const { return env_.state(); }
    void print(const std::string& line) const;
    bool isReady() const;
    bool isDeciding() const;
    std::int64_t nowSeconds() const;
    std::vector<std::shared_ptr<MacApprovalKeyboardOwner>> activeOwnersFor(const std::shared_ptr<KeyboardWindow>& window,
                                                                           bool globalOnly) const;
    std::shared_ptr<KeyboardWindow> eventTarget(const KeyboardEvent& event) const;
    bool stillArmed(MacApprovalKeyboardOwner& owner);
    std::optional<keystrel::ShortcutMatchResult> routeReferenceMatchingKey(const KeyboardEvent& event);
    bool requestLive(const approver::ApproverGrantDetail& grant) const;
    void performKeyboardDecision(std::weak_ptr<MacApprovalKeyboardOwner> owner, std::weak_ptr<KeyboardWindow> window,
                                 KeyboardToken generation, KeyboardToken token, Snapshot snapshot,
                                 approver::ApprovalDecision decision, approver::ReferenceMatchingState matching,
                                 approver::ApproverState::Selections selections);
    void performGlobalDecision(std::weak_ptr<MacApprovalKeyboardOwner> owner, std::weak_ptr<KeyboardWindow> window,
                               KeyboardToken generation, GlobalPress press, MacHUDShortcut shortcut);
    void clearShiftPress() { shiftTap_.press.reset(); }
    void handleShiftMonitorEvent(const KeyboardEvent& event);
    // Runs `body` with this session later on the UI thread, unless it is gone.
    void postTask(std::function<void(MacApprovalKeyboardSession&)> body);

    MacApprovalKeyboardEnvironment env_;
    std::string registrationID_;
    bool isStarted_ = false;
    std::vector<std::shared_ptr<MacApprovalKeyboardOwner>> owners_;
    std::weak_ptr<MacApprovalKeyboardOwner> globalOwner_;
    std::weak_ptr<KeyboardWindow> globalWindow_;
    KeyboardToken globalGeneration_ = freshKeyboardToken();
    std::map<MacHUDShortcut, GlobalPress> globalPresses_;
    std::set<MacHUDShortcut> heldBeforeRegistration_;
    bool didReportGlobalFailure_ = false;
    bool isHidingApplication_ = false;
    MacStandaloneShiftTap<ShiftTarget> shiftTap_;
    bool isTrackingMenu_ = false;
    // Tells tasks and handlers whether the session still exists.
    std::shared_ptr<MacApprovalKeyboardSession*> self_ = std::make_shared<MacApprovalKeyboardSession*>(this);
};

}  // namespace velthor::app::keyboard
