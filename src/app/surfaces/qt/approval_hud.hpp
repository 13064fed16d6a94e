#pragma once
// The floating HUD card: a frameless tool window that shows without taking the
// activation, holding the card content on a rounded surface with a painted
// shadow in a 40-point transparent margin.
//
// - Size: the content reports its size (sizeChanged); reports within one turn
//   of the event loop are coalesced into one resize with the last size, applied
//   on the next turn. A size is ignored unless both sides are finite and above
//   0; the panel becomes the rounded-up size plus the margin on every side; a
//   resize to the current size does nothing. After a resize on a known screen
//   the panel is placed again.
// - Placement: centred on the screen's available area, the card's top 12
//   points below the area's top (the panel's own top 28 points above it).
// - show(screen): remembers the screen (none clears it), sizes to the
//   content's fitting size, places on a known screen, shows without
//   activating, raises, and activates the keyboard owner when there is one.
// - Hit testing: the surface is masked to the rounded card, so a click in the
//   margin or just outside a rounded corner lands on the shadow view, which
//   does not take it. On X11 the panel's input shape is the rounded card as
//   well (kept in step with the card's geometry), so the X server hands such
//   a click to the window beneath: the transparent margin is click-through.
// - Without a compositing manager (X11 with no `_NET_WM_CM_S<screen>` owner,
//   checked at each showing) the margin cannot be transparent: the panel is
//   cut to the rounded card (its window shape), which is drawn opaque, and no
//   shadow shows.
// - The panel never takes the activation by being shown or clicked: a click
//   on the card acts while another application is active.
// The controller hides the card itself (hide the panel, deactivate the owner).

#include <QPainterPath>
#include <QRegion>
#include <QPointer>
#include <QWidget>

#include <optional>

#include "app/surfaces/surface_model.hpp"

class QScreen;

namespace velthor::app::surfaces::qt {

class ApprovalErrorPresentation;
class SurfaceKeyboardOwner;

// The margin around the card with the card's shadow; the surface inside it.
class HUDShadowView final : public QWidget {
public:
    HUDShadowView(QWidget* surface, double cornerRadius, QWidget* parent = nullptr);

    QWidget* surface() const noexcept { return surface_; }
    // The rounded card (the surface's geometry) contains the point.
    bool cardContains(const QPointF& point) const;
    // The rounded card as a region of this view.
    QRegion cardRegion() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    QPainterPath cardPath() const;

    QWidget* surface_;
    double cornerRadius_;
};

class ApprovalHUD {
public:
    // Takes the card content; the keyboard owner and the error presentation
    // (each may be null) must outlive the HUD. The panel becomes the error
    // presentation's card window.
    ApprovalHUD(QWidget* content, SurfaceKeyboardOwner* keyboardOwner,
                ApprovalErrorPresentation* errorPresentation = nullptr);
    ~ApprovalHUD();
    ApprovalHUD(const ApprovalHUD&) = delete;
    ApprovalHUD& operator=(const ApprovalHUD&) = delete;

    QWidget* window() const noexcept { return panel_; }
    HUDShadowView* shadowView() const noexcept { return shadow_; }
    SurfaceKeyboardOwner* keyboardOwner() const noexcept { return keyboardOwner_; }

    void show(QScreen* screen);
    // A content size report (coalesced).
    void sizeChanged(double width, double height);

private:
    void resize(double width, double height);
    void place();

    QWidget* panel_;
    QWidget* content_;
    HUDShadowView* shadow_;
    SurfaceKeyboardOwner* keyboardOwner_;
    QPointer<QScreen> screen_;
    std::optional<SizeD> pendingSize_;
    bool resizeScheduled_ = false;
    QObject* contentWatcher_ = nullptr;
    QObject* shapeKeeper_ = nullptr;
};

}  // namespace velthor::app::surfaces::qt
