// The global HUD hotkeys of the keyboard session: registered while exactly one
// visible active card with global shortcuts exists and its window is not key;
// a decision is taken on the release of a hotkey whose press was seen under the
// same registration, with the same card, rendered request and item choice.
// While the card's owner is focus-armed (it took the focus on an arrival and
// the keys held then are not all up, or 500 ms have not passed) hotkey
// presses and releases decide nothing: the grabs are in place from the moment
// the card shows, whether or not the window manager gave it the focus.

#include <utility>

#include "app/keyboard/decision_rules.hpp"
#include "app/keyboard/keyboard_session.hpp"

namespace velthor::app::keyboard {

void MacApprovalKeyboardSession::reconcileGlobalShortcuts() {
    std::vector<std::shared_ptr<MacApprovalKeyboardOwner>> candidates;
    for (const auto& owner : owners_) {
        const auto window = owner->window();
        if (owner->isActive() && owner->usesGlobalShortcuts() && window && window->isVisible()) {
            candidates.push_back(owner);
        }
    }
    const auto candidateWindow = candidates.size() == 1 ? candidates.front()->window() : nullptr;
    if (!isStarted_ || !env_.globalHUDShortcuts.supported || isHidingApplication_ ||
        (env_.applicationIsHidden && env_.applicationIsHidden()) || candidates.size() != 1 || !candidateWindow ||
        candidateWindow->isKeyWindow()) {
        releaseGlobalShortcuts();
        return;
    }
    const auto& candidate = candidates.front();
    if (globalOwner_.lock() == candidate && globalWindow_.lock() == candidateWindow) return;

    releaseGlobalShortcuts();
    globalOwner_ = candidate;
    globalWindow_ = candidateWindow;
    const KeyboardToken generation = globalGeneration_;
    for (const auto shortcut : kAllHUDShortcuts) {
        if (env_.globalHUDShortcuts.isPressed(shortcut)) heldBeforeRegistration_.insert(shortcut);
    }
    std::weak_ptr<MacApprovalKeyboardSession*> weak = self_;
    auto handler = [weak, generation](MacHUDShortcut shortcut, MacHUDShortcutPhase phase) {
        if (const auto self = weak.lock()) (*self)->handleGlobalShortcut(shortcut, phase, generation);
    };
    if (env_.globalHUDShortcuts.registerShortcuts(std::move(handler))) {
        didReportGlobalFailure_ = false;
        return;
    }
    releaseGlobalShortcuts();
    if (!didReportGlobalFailure_) {
        didReportGlobalFailure_ = true;
        env_.send(approver::approver_action::OperationFailed{
            approver::ApproverFailure{std::string(kHUDShortcutFailureMessage)}});
    }
}

void MacApprovalKeyboardSession::releaseGlobalShortcuts() {
    globalGeneration_ = freshKeyboardToken();
    globalPresses_.clear();
    heldBeforeRegistration_.clear();
    const bool registered = !globalOwner_.expired();
    globalOwner_.reset();
    globalWindow_.reset();
    if (registered) env_.globalHUDShortcuts.unregister();
}

void MacApprovalKeyboardSession::handleGlobalShortcut(MacHUDShortcut shortcut, MacHUDShortcutPhase phase,
                                                      KeyboardToken generation) {
    if (!isStarted_ || generation != globalGeneration_ || isHidingApplication_ ||
        (env_.applicationIsHidden && env_.applicationIsHidden())) {
        return;
    }
    std::optional<GlobalPress> press;
    if (phase == MacHUDShortcutPhase::up) {
        if (const auto found = globalPresses_.find(shortcut); found != globalPresses_.end()) {
            press = std::move(found->second);
            globalPresses_.erase(found);
        }
        if (heldBeforeRegistration_.erase(shortcut) > 0) return;
    } else if (heldBeforeRegistration_.contains(shortcut)) {
        return;
    }
    const auto owner = globalOwner_.lock();
    const auto window = globalWindow_.lock();
    if (!owner || !window) {
        // The card's window went without a reconciliation: the hotkeys go too.
        releaseGlobalShortcuts();
        return;
    }
    if (!owner->isActive() || !owner->usesGlobalShortcuts() || !window || owner->window() != window ||
        !window->isVisible() || window->hasAttachedSheet()) {
        return;
    }
    // Focus arming: the card showed up under keys the user was pressing for
    // another program; neither their press nor their release decides.
    if (stillArmed(*owner)) {
        print("VelthorMacDiagnostic component=keyboard stage=ignored reason=focus-arming");
        return;
    }
    const approver::ApprovalDecision decided = decision(shortcut);
    const auto& s = state();
    if (phase == MacHUDShortcutPhase::down) {
        if (globalPresses_.contains(shortcut) || isDeciding()) return;
        const auto rendered = owner->frontmostRendered(window);
        if (!rendered || !isSnapshotCurrent(rendered->snapshot) ||
            !decisionAllowed(decided, rendered->snapshot.grant, s)) {
            return;
        }
        globalPresses_[shortcut] = GlobalPress{owner->generation(), rendered->token, rendered->snapshot,
                                               s.referenceMatching, s.referenceSelections};
        return;
    }
    if (!press || press->generation != owner->generation()) return;
    const auto rendered = owner->frontmostRendered(window);
    if (!rendered || rendered->token != press->token || !(rendered->snapshot == press->snapshot) ||
        !isSnapshotCurrent(press->snapshot) || !decisionAllowed(decided, press->snapshot.grant, s)) {
        return;
    }
    if (!(s.referenceMatching == press->matching) || s.referenceSelections != press->selections || isDeciding()) {
        return;
    }
    print("VelthorMacDiagnostic component=keyboard stage=global-entry action=" + std::string(actionWord(shortcut)));
    std::weak_ptr<MacApprovalKeyboardOwner> weakOwner = owner;
    std::weak_ptr<KeyboardWindow> weakWindow = window;
    postTask([weakOwner, weakWindow, generation, press = std::move(*press), shortcut](MacApprovalKeyboardSession& self) {
        self.performGlobalDecision(weakOwner, weakWindow, generation, press, shortcut);
    });
}

void MacApprovalKeyboardSession::performGlobalDecision(std::weak_ptr<MacApprovalKeyboardOwner> weakOwner,
                                                       std::weak_ptr<KeyboardWindow> weakWindow,
                                                       KeyboardToken generation, GlobalPress press,
                                                       MacHUDShortcut shortcut) {
    const auto owner = weakOwner.lock();
    const auto window = weakWindow.lock();
    if (!owner || !window || !isStarted_ || isHidingApplication_ ||
        (env_.applicationIsHidden && env_.applicationIsHidden())) {
        return;
    }
    if (globalGeneration_ != generation || globalOwner_.lock() != owner || globalWindow_.lock() != window ||
        !owner->isActive() || owner->generation() != press.generation || owner->window() != window ||
        !window->isVisible() || window->hasAttachedSheet()) {
        return;
    }
    const auto rendered = owner->frontmostRendered(window);
    if (!rendered || rendered->token != press.token || !(rendered->snapshot == press.snapshot)) return;
    const auto& s = state();
    const approver::ApprovalDecision decided = decision(shortcut);
    if (!isSnapshotCurrent(press.snapshot) || !decisionAllowed(decided, press.snapshot.grant, s)) return;
    if (!(s.referenceMatching == press.matching) || s.referenceSelections != press.selections || isDeciding()) return;
    env_.send(approver::approver_action::DecisionTapped{decided, press.snapshot.grant});
}

}  // namespace velthor::app::keyboard
