/*
 * Feeds the alert placement rule with the approver state, the time, whether the main window is on
 * screen and which of the two windows was active last. A focus change to one of these windows sets
 * the preference and runs update(), which tells the listeners the surface only when the placement
 * reports a change. The window setters record a preference without updating, so its effect shows
 * at the next update().
 */
#include "app/surfaces/qt/error_presentation.hpp"

#include <QGuiApplication>
#include <QWindow>

namespace velthor::app::surfaces::qt {

ApprovalErrorPresentation::ApprovalErrorPresentation(StateReader state, Clock now)
    : state_(std::move(state)), now_(std::move(now)) {
    // The connection's context is the application, since this class is no QObject; the destructor
    // therefore has to disconnect, or the lambda would run on a destroyed object.
    focusConnection_ = QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, qGuiApp, [this](QWindow* window) {
        if (!window) {
            return;
        }
        for (QWidget* candidate : {mainWindow_.data(), hudWindow_.data()}) {
            if (candidate && candidate->windowHandle() == window) {
                windowBecameActive(candidate);
                return;
            }
        }
    });
    update();
}

ApprovalErrorPresentation::~ApprovalErrorPresentation() { QObject::disconnect(focusConnection_); }

void ApprovalErrorPresentation::setMainWindow(QWidget* window) {
    mainWindow_ = window;
    if (window && window->isActiveWindow()) {
        placement_.setPreferredSurface(Surface::window);
    }
}

void ApprovalErrorPresentation::setHUDWindow(QWidget* window) {
    hudWindow_ = window;
    if (window && window->isActiveWindow()) {
        placement_.setPreferredSurface(Surface::hud);
    }
}

void ApprovalErrorPresentation::update() {
    const bool windowShown = mainWindow_ && mainWindow_->isVisible() && !mainWindow_->isMinimized();
    if (placement_.update(state_(), now_(), {.windowShown = windowShown})) {
        // Copied, so that a listener may register another one without invalidating the loop.
        const auto listeners = listeners_;
        for (const auto& listener : listeners) {
            listener(placement_.surface());
        }
    }
}

void ApprovalErrorPresentation::windowBecameActive(QWidget* window) {
    if (window == nullptr) {
        return;
    }
    if (window == mainWindow_) {
        placement_.setPreferredSurface(Surface::window);
    } else if (window == hudWindow_) {
        placement_.setPreferredSurface(Surface::hud);
    } else {
        return;
    }
    update();
}

void ApprovalErrorPresentation::onSurfaceChanged(std::function<void(std::optional<Surface>)> listener) {
    listeners_.push_back(std::move(listener));
}

}  // namespace velthor::app::surfaces::qt
