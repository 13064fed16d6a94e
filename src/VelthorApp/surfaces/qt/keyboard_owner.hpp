#pragma once
// The keyboard approval owner of one surface, as the surfaces see it: the
// keyboard session makes one per surface; a surface activates it for its
// window while it has the user's attention and deactivates it when it goes.

class QWidget;

namespace velthor::app::surfaces {

class SurfaceKeyboardOwner {
public:
    virtual ~SurfaceKeyboardOwner() = default;
    // Does nothing when already active for the same window.
    virtual void activate(QWidget* window) = 0;
    virtual void deactivate() = 0;
};

}  // namespace velthor::app::surfaces
