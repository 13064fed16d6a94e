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

}  // namespace velthor::app::surfaces::qt
