#pragma once
// Tells the app whether the preferences window is open. The window's content
// holds a bridge that attaches the handle to the window it sits in (or to none
// when it leaves one); the handle then follows that window's "became key" and
// "will close" events. `onVisibilityChanged` is called only when `isOpen`
// changes, never twice in a row with the same value.
//
// attach(window):
//   1. the same window as held (none and none included): nothing;
//   2. end the earlier subscriptions and hold the new window weakly;
//   3. a window: visible -> open; not visible -> open exactly when it is
//      minimised; then subscribe: became key -> open; will close -> closed;
//   4. none: closed.
// The subscriptions reach the handle only while it exists.
//
// GUI thread only.

#include <functional>
#include <memory>

namespace velthor::app::preferences {

// The window system's side of the preferences window.
class PreferencesWindowRef {
public:
    using Token = std::shared_ptr<void>;
    virtual ~PreferencesWindowRef() = default;
    virtual bool isVisible() const = 0;
    virtual bool isMinimized() const = 0;
    // The callbacks run while the token lives.
    [[nodiscard]] virtual Token onBecameKey(std::function<void()> callback) = 0;
    [[nodiscard]] virtual Token onWillClose(std::function<void()> callback) = 0;
};

class MacPreferencesWindowHandle : public std::enable_shared_from_this<MacPreferencesWindowHandle> {
public:
    static std::shared_ptr<MacPreferencesWindowHandle> make(std::function<void(bool)> onVisibilityChanged);

    void attach(const std::shared_ptr<PreferencesWindowRef>& window);
    bool isOpen() const noexcept { return isOpen_; }
    std::shared_ptr<PreferencesWindowRef> window() const { return window_.lock(); }

private:
    explicit MacPreferencesWindowHandle(std::function<void(bool)> onVisibilityChanged)
        : onVisibilityChanged_(std::move(onVisibilityChanged)) {}
    void report(bool open);

    std::weak_ptr<PreferencesWindowRef> window_;
    PreferencesWindowRef::Token becameKey_;
    PreferencesWindowRef::Token willClose_;
    std::function<void(bool)> onVisibilityChanged_;
    bool isOpen_ = false;
};

}  // namespace velthor::app::preferences
