#pragma once
// The input shape of a top-level window on X11: only pointer events inside
// `region` (window coordinates, device-independent pixels) reach the window;
// elsewhere they go to whatever lies beneath, as if the window were not there.
// The window still draws its whole area (unlike QWidget::setMask, which sets
// the bounding shape and so clips the drawing too). Does nothing on other
// platforms or without the X server's SHAPE extension.

class QRegion;
class QWidget;

namespace velthor::app::surfaces::qt {

void setInputShape(QWidget* window, const QRegion& region);

// Whether a compositing manager runs for the display's default screen (an
// owner of its `_NET_WM_CM_S<screen>` selection): only then are translucent
// pixels of a window blended with what lies beneath. True on every platform
// but X11 (Wayland composes always; offscreen tests draw no screen).
bool compositingManagerRuns();

}  // namespace velthor::app::surfaces::qt
