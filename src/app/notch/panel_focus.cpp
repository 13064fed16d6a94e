/*
 * Moves keyboard focus to the current card window and keeps at most one unfinished request. A
 * request stores an intent under the generation it was made with, and applying or completing it
 * checks that generation first. Configuration, attempts and notifications ask the closures for the
 * windows anew, so a window replaced in between is noticed.
 */
#include "app/notch/panel_focus.hpp"

#include <cstdio>

namespace velthor::app::notch {

namespace {
const char* boolText(bool value) { return value ? "true" : "false"; }
}  // namespace

MacNotchPanelConfiguration::MacNotchPanelConfiguration(Closures closures) : closures_(std::move(closures)) {}

void printNotchDiagnostic(const std::function<void(const std::string&)>& print, const std::string& line) {
    if (print) {
        print(line);
    } else {
        std::printf("%s\n", line.c_str());
        // Flushed so that the line appears at once even when standard output is a buffered pipe.
        std::fflush(stdout);
    }
}

void MacNotchPanelConfiguration::start() {
    started_ = true;
    configure();
}

void MacNotchPanelConfiguration::stop() {
    started_ = false;
    cancelFocus();
}

// The fresh token makes an intent that a caller still holds fail the generation check, even if its
// window is unchanged.
void MacNotchPanelConfiguration::cancelFocus() {
    generation_ = keyboard::freshKeyboardToken();
    intent_.reset();
}

void MacNotchPanelConfiguration::configure() {
    if (auto ineligible = closures_.ineligibleWindow(); ineligible && ineligible->isVisible()) {
        ineligible->orderOut();
    }
    const auto window = closures_.currentWindow();
    if (!window) {
        cancelFocus();
        return;
    }
    // A destroyed window locks to null and so counts as a change too.
    if (configured_.lock() != window) {
        cancelFocus();
        configured_ = window;
    }
    // configure() runs again at each update of the current window, hence the writes only on a
    // difference.
    if (window->level() != kStatusWindowLevel) {
        window->setLevel(kStatusWindowLevel);
    }
    if (window->collectionBehavior() != kCardCollectionBehavior) {
        window->setCollectionBehavior(kCardCollectionBehavior);
    }
    closures_.windowChanged(window);
}

void MacNotchPanelConfiguration::requestFocus() {
    const auto window = closures_.currentWindow();
    if (!window || !window->isVisible()) {
        return;
    }
    if (window->isPanel()) {
        window->keepForFocus();
    }
    // The intent is stored before activation, so an activation notice delivered inside that call
    // already finds it. If that notice also completes it, intent_ is null at the end and
    // applyIntent returns at once.
    generation_ = keyboard::freshKeyboardToken();
    intent_ = std::make_shared<FocusIntent>(FocusIntent{window, generation_});
    if (!window->isNonActivatingPanel()) {
        closures_.activateApplication();
    }
    applyIntent(intent_);
}

bool MacNotchPanelConfiguration::satisfied(const NotchWindow& window) const {
    return window.isKeyWindow() && (window.isNonActivatingPanel() || closures_.applicationIsActive());
}

// From requestFocus and applicationDidActivate the argument is a reference to intent_ itself, and
// a key notice arriving during the ordering calls can clear it. The window is therefore locked
// into a local first, and nothing after those calls dereferences the intent.
void MacNotchPanelConfiguration::applyIntent(const std::shared_ptr<FocusIntent>& intent) {
    if (!intent || intent != intent_ || intent->generation != generation_) {
        return;
    }
    const auto window = intent->window.lock();
    if (!window || closures_.currentWindow() != window || !window->isVisible()) {
        return;
    }
    if (window->isNonActivatingPanel()) {
        window->orderFrontRegardless();
        window->makeKey();
    } else {
        window->makeKeyAndOrderFront();
    }
    if (satisfied(*window) && intent_ == intent) {
        intent_.reset();
    }
    printNotchDiagnostic(closures_.print, std::string("VelthorMacDiagnostic component=focus key=") + boolText(window->isKeyWindow()) +
          " active=" + boolText(closures_.applicationIsActive()) + " pending=" + boolText(intent_ != nullptr));
}

void MacNotchPanelConfiguration::applicationDidActivate() {
    if (started_ && intent_) {
        applyIntent(intent_);
    }
}

void MacNotchPanelConfiguration::applicationDidDeactivate() {
    if (started_) {
        cancelFocus();
    }
}

void MacNotchPanelConfiguration::windowDidBecomeKey(const std::shared_ptr<NotchWindow>& window) {
    if (!started_ || !intent_ || !window || intent_->generation != generation_) {
        return;
    }
    if (intent_->window.lock() != window || closures_.currentWindow() != window) {
        return;
    }
    if (satisfied(*window)) {
        intent_.reset();
    }
}

void MacNotchPanelConfiguration::windowDidUpdate(const std::shared_ptr<NotchWindow>& window) {
    if (!started_ || !window) {
        return;
    }
    // Tested first, so a window that both closures name is ordered out, not configured.
    if (closures_.ineligibleWindow() == window) {
        if (window->isVisible()) {
            window->orderOut();
        }
    } else if (closures_.currentWindow() == window) {
        configure();
    }
}

}  // namespace velthor::app::notch
