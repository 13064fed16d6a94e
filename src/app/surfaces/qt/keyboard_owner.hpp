#pragma once
// The keyboard approval owner of one surface, as the surfaces see it: the
// keyboard session makes one per surface; a surface activates it for its
// window while it has the user's attention and deactivates it when it goes.

#include <memory>

class QWidget;

namespace velthor::app::keyboard {
class MacApprovalKeyboardOwner;
}

namespace velthor::app::surfaces::qt {

class SurfaceKeyboardOwner {
public:
    virtual ~SurfaceKeyboardOwner() = default;
    // Does nothing when already active for the same window.
    virtual void activate(QWidget* window) = 0;
    virtual void deactivate() = 0;
    // The surface took the keyboard focus on a request's arrival: decision
    // keys and typing wait until the keys held now are up and 500 ms passed.
    virtual void focusTaken() {}
    // The session's owner, with which the surface's decision buttons register
    // their request; none for an owner that is not the session's.
    virtual std::shared_ptr<keyboard::MacApprovalKeyboardOwner> decisionOwner() const { return nullptr; }
};

}  // namespace velthor::app::surfaces::qt
