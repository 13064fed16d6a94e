#pragma once
// What the notch card asks of a window (the HUD panel or the notch panel's
// window): the keyboard window the keyboard owners see, plus level, spaces,
// ordering and key status. The Qt side implements it; tests fake it.

#include <cstdint>

#include "app/keyboard/keyboard_window.hpp"

namespace velthor::app::notch {

// The status-window level and the collection behaviour of a card window (can
// join all spaces 1, stationary 16, full-screen auxiliary 256).
inline constexpr int kStatusWindowLevel = 25;
inline constexpr std::uint32_t kCardCollectionBehavior = 273;

class NotchWindow : public keyboard::KeyboardWindow {
public:
    // A panel that shows and takes key status without activating the app.
    virtual bool isNonActivatingPanel() const = 0;
    virtual bool isPanel() const = 0;
    virtual int level() const = 0;
    virtual void setLevel(int level) = 0;
    virtual std::uint32_t collectionBehavior() const = 0;
    virtual void setCollectionBehavior(std::uint32_t behavior) = 0;
    // A panel: stays on deactivation and becomes key on request.
    virtual void keepForFocus() = 0;
    virtual void orderOut() = 0;
    virtual void orderFrontRegardless() = 0;
    virtual void makeKey() = 0;
    virtual void makeKeyAndOrderFront() = 0;
};

}  // namespace velthor::app::notch
