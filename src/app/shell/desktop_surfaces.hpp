#pragma once
// The approval surfaces of the running app, built once at start-up and kept
// for the life of the shell, over the approver part of the app store:
//
// - the error presentation (the approver window or the card shows the alert);
// - the keyboard approval (Qt events, X11 hotkeys) with three owners: the
//   approver window's (no global shortcuts), the HUD card's and the notch
//   card's (both with them); menus that open (the tray menu, context menus)
//   are reported as menu tracking, while which no key decides;
// - the notch controller on the live screens (no inset on Linux: the HUD
//   path), its HUD panel holding the card view, the card redrawn after each
//   change of the approver state, and the presentation coordinator telling the
//   core which request is shown in full.
//
// start() starts the keyboard session and the controller, stop() stops
// both (the delegate's launch and termination). prepareForNativeWindow()
// collapses the card before a window of the app comes forward.
// Main thread only.

#include <functional>
#include <memory>

#include "app/root/app_session.hpp"

namespace velthor::app::shell {
class AppStoreBridge;
}

namespace velthor::app::keyboard {
class MacApprovalKeyboardSession;
}

namespace velthor::app::notch {
class MacNotchApprovals;
}  // namespace velthor::app::notch

namespace velthor::app::notch::qt {
class NotchCardView;
class QtNotchHUD;
}  // namespace velthor::app::notch::qt

namespace velthor::app::surfaces::qt {
class ApprovalErrorPresentation;
class SurfaceKeyboardOwner;
}  // namespace velthor::app::surfaces::qt

namespace velthor::app::shell {

class DesktopSurfaces {
public:
    struct Inputs {
        root::AppStore& store;
        // Receives the error presentation and openPreferences for the approver view.
        AppStoreBridge& bridge;
        // The card's open-app action (the delegate's openMainWindow).
        std::function<void()> openApp;
        // Command-"," and the approver window's Settings button.
        std::function<void()> openPreferences;
        // Whether a receipt of a shown request goes to the core (off in tests).
        bool sendsPresentationReceipts = true;
    };

    explicit DesktopSurfaces(Inputs inputs);
    ~DesktopSurfaces();
    DesktopSurfaces(const DesktopSurfaces&) = delete;
    DesktopSurfaces& operator=(const DesktopSurfaces&) = delete;

    void start();
    void stop();
    void prepareForNativeWindow();

    surfaces::qt::SurfaceKeyboardOwner& windowKeyboardOwner() noexcept;
    surfaces::qt::ApprovalErrorPresentation& errorPresentation() noexcept;
    keyboard::MacApprovalKeyboardSession& keyboardSession() noexcept;
    notch::MacNotchApprovals& notch() noexcept;
    // Made with the first expanded render; none before.
    notch::qt::QtNotchHUD* hud() const noexcept;
    notch::qt::NotchCardView* hudCard() const noexcept;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace velthor::app::shell
