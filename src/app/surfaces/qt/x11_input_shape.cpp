/*
 * Limits where a window takes pointer input on X11 and tells whether a compositing manager runs.
 * Both functions leave early off xcb or without a display connection: the first then does nothing,
 * the second answers true. The shape goes from the region's logical rectangles to device pixels
 * and then to the X server, where it replaces the window's earlier input shape.
 */
#include "app/surfaces/qt/x11_input_shape.hpp"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QRegion>
#include <QWidget>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <cmath>
#include <string>
#include <vector>

namespace velthor::app::surfaces::qt {

void setInputShape(QWidget* window, const QRegion& region) {
    if (!window || QGuiApplication::platformName() != QStringLiteral("xcb")) return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) return;
    int eventBase = 0;
    int errorBase = 0;
    if (!XShapeQueryExtension(display, &eventBase, &errorBase)) return;
    const double ratio = window->devicePixelRatioF();
    std::vector<XRectangle> rectangles;
    for (const QRect& rect : region) {
        // Outward to whole device pixels, so the shape never cuts into the card.
        const int left = static_cast<int>(std::floor(rect.x() * ratio));
        const int top = static_cast<int>(std::floor(rect.y() * ratio));
        // The far edge is scaled from x + width, not from a rounded width. At ratio 1.5, x 1 and
        // width 2 run from 1.5 to 4.5, so the result is 1 to 5; a width rounded alone would give 3
        // and stop at 4.
        const int right = static_cast<int>(std::ceil((rect.x() + rect.width()) * ratio));
        const int bottom = static_cast<int>(std::ceil((rect.y() + rect.height()) * ratio));
        rectangles.push_back(XRectangle{static_cast<short>(left), static_cast<short>(top),
                                        static_cast<unsigned short>(right - left),
                                        static_cast<unsigned short>(bottom - top)});
    }
    // winId() creates the native window if the widget has none yet, so there is an id to shape
    // even before the first show.
    const auto id = static_cast<Window>(window->winId());
    // An empty list is an empty shape: the window takes no pointer input at all.
    XShapeCombineRectangles(display, id, ShapeInput, 0, 0, rectangles.data(), static_cast<int>(rectangles.size()),
                            ShapeSet, Unsorted);
    // Xlib buffers requests; without the flush the new shape could wait until something else sends
    // the buffer.
    XFlush(display);
}

bool compositingManagerRuns() {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) return true;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) return true;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    return selection != None && XGetSelectionOwner(display, selection) != None;
}

}  // namespace velthor::app::surfaces::qt
