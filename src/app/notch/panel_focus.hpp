#pragma once
// Keeps the window that shows the approval card usable and carries a requested
// keyboard focus through the application's activation.
//
// The controller says through closures which window is current (the HUD
// panel when visible, else the notch panel's window) and which must stay off
// screen. configure() orders the ineligible window out, adopts the current
// window (a change of window drops a pending focus request), puts it at the
// status level on every space, and tells windowChanged. requestFocus() makes
// the current, visible window key: a FocusIntent with a fresh generation;
// the application is activated first unless the window is a non-activating
// panel; one attempt at once and another at each activation, until the window
// is key (and the app active, or the window a non-activating panel). A
// generation replaced at every request and cancellation keeps an old intent
// from ever being applied or satisfied later.
//
// The platform side forwards four notifications (application did activate,
// did deactivate, a window became key, a window updated); they are ignored
// outside start()..stop(). Each attempt prints "VelthorMacDiagnostic
// component=focus key=<bool> active=<bool> pending=<bool>".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/notch/notch_window.hpp"

namespace velthor::app::notch {

// One diagnostic line to `print`, or to standard output when that is unset.
void printNotchDiagnostic(const std::function<void(const std::string&)>& print, const std::string& line);

class MacNotchPanelConfiguration {
public:
    struct FocusIntent {
        std::weak_ptr<NotchWindow> window;
        keyboard::KeyboardToken generation = 0;
    };
    struct Closures {
        std::function<std::shared_ptr<NotchWindow>()> currentWindow;
        std::function<std::shared_ptr<NotchWindow>()> ineligibleWindow;
        std::function<bool()> applicationIsActive;
        std::function<void()> activateApplication;
        std::function<void(const std::shared_ptr<NotchWindow>&)> windowChanged;
        std::function<void(const std::string&)> print;  // stdout when unset
    };

    explicit MacNotchPanelConfiguration(Closures closures);

    void start();
    void stop();
    void cancelFocus();
    void configure();
    void requestFocus();
    void applyIntent(const std::shared_ptr<FocusIntent>& intent);

    // Notifications (ignored unless started).
    void applicationDidActivate();
    void applicationDidDeactivate();
    void windowDidBecomeKey(const std::shared_ptr<NotchWindow>& window);
    void windowDidUpdate(const std::shared_ptr<NotchWindow>& window);

    bool isStarted() const noexcept { return started_; }
    bool hasIntent() const noexcept { return intent_ != nullptr; }
    keyboard::KeyboardToken generation() const noexcept { return generation_; }
    std::shared_ptr<NotchWindow> configuredWindow() const { return configured_.lock(); }

private:
    bool satisfied(const NotchWindow& window) const;

    Closures closures_;
    bool started_ = false;
    std::weak_ptr<NotchWindow> configured_;
    keyboard::KeyboardToken generation_ = keyboard::freshKeyboardToken();
    std::shared_ptr<FocusIntent> intent_;
};

}  // namespace velthor::app::notch
