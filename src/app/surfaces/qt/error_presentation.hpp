#pragma once
// The one object that decides whether the approver window or the card shows
// the approver's alert (ErrorPlacement holds the rule). It remembers the
// approver window and the card's current window (weakly) and which of the two
// became active last; the host calls update() after every approver state
// change and when the card updates, and the object updates itself when one of
// its two windows becomes active (another window changes nothing). Listeners
// hear of surface changes only.

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/surfaces/surface_model.hpp"

namespace velthor::app::surfaces::qt {

class ApprovalErrorPresentation {
public:
    using StateReader = std::function<const approver::ApproverState&()>;
    using Clock = std::function<std::int64_t()>;  // whole seconds since 1970

    ApprovalErrorPresentation(StateReader state, Clock now);
    ~ApprovalErrorPresentation();
    ApprovalErrorPresentation(const ApprovalErrorPresentation&) = delete;
    ApprovalErrorPresentation& operator=(const ApprovalErrorPresentation&) = delete;

    std::optional<Surface> surface() const noexcept { return placement_.surface(); }
    Surface preferredSurface() const noexcept { return placement_.preferredSurface(); }
    void setPreferredSurface(Surface surface) noexcept { placement_.setPreferredSurface(surface); }

    // Whoever sets a window also prefers its surface when it is active now.
    void setMainWindow(QWidget* window);
    void setHUDWindow(QWidget* window);
    QWidget* mainWindow() const noexcept { return mainWindow_; }
    QWidget* hudWindow() const noexcept { return hudWindow_; }

    void update();
    // The handler of "a window became active".
    void windowBecameActive(QWidget* window);

    void onSurfaceChanged(std::function<void(std::optional<Surface>)> listener);

private:
    StateReader state_;
    Clock now_;
    ErrorPlacement placement_;
    QPointer<QWidget> mainWindow_;
    QPointer<QWidget> hudWindow_;
    std::vector<std::function<void(std::optional<Surface>)>> listeners_;
    QMetaObject::Connection focusConnection_;
};

}  // namespace velthor::app::surfaces::qt
