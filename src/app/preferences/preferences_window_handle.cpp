/*
 * Reduces one window's state and events to a single open flag: attach() takes the window's state
 * at that moment, the subscriptions keep it current, and report() is the one place that changes
 * the flag and passes it on.
 */
#include "app/preferences/preferences_window_handle.hpp"

namespace velthor::app::preferences {

std::shared_ptr<MacPreferencesWindowHandle> MacPreferencesWindowHandle::make(
    std::function<void(bool)> onVisibilityChanged) {
    return std::shared_ptr<MacPreferencesWindowHandle>(new MacPreferencesWindowHandle(std::move(onVisibilityChanged)));
}

void MacPreferencesWindowHandle::report(bool open) {
    if (open == isOpen_) return;
    // Stored before the callback runs, so isOpen() already gives the new value inside it and a
    // nested report of the same value stops above.
    isOpen_ = open;
    if (onVisibilityChanged_) onVisibilityChanged_(open);
}

void MacPreferencesWindowHandle::attach(const std::shared_ptr<PreferencesWindowRef>& window) {
    // A window that is gone counts as none.
    if (window_.lock() == window) return;
    becameKey_.reset();
    willClose_.reset();
    window_ = window;
    if (!window) {
        report(false);
        return;
    }
    report(window->isVisible() || window->isMinimized());
    const std::weak_ptr<MacPreferencesWindowHandle> self = weak_from_this();
    becameKey_ = window->onBecameKey([self] {
        if (const auto handle = self.lock()) handle->report(true);
    });
    willClose_ = window->onWillClose([self] {
        if (const auto handle = self.lock()) handle->report(false);
    });
}

}  // namespace velthor::app::preferences
