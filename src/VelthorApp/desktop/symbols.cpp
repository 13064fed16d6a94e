/*
 * Draws small icons in code: symbolIcon finds the name in a fixed table, then paints an optional
 * frame and a glyph, or hands for the clock, on a transparent pixmap. Each call paints afresh in
 * the palette's current text colour, so an icon already handed out keeps its old colour. A running
 * QGuiApplication is needed.
 */
#include "VelthorApp/desktop/symbols.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

#include <array>
#include <utility>

namespace velthor::app::desktop {
namespace {

enum class Frame { none, circle, triangle };

struct SymbolDrawing {
    std::string_view name;
    Frame frame;
    const char* glyph;  // UTF-8
};

// The array size must match the entries: too few would leave blank ones, and an empty name would
// then match.
constexpr std::array<SymbolDrawing, 8> kSymbols{{
    {"velthor", Frame::circle, "V"},
    {"exclamationmark.triangle", Frame::triangle, "!"},
    {"checkmark.circle", Frame::circle, "\u2713"},
    {"xmark.circle", Frame::circle, "\u2715"},
    {"clock", Frame::circle, "\u00b7"},
    {"clock.badge.xmark", Frame::circle, "\u2715"},
    {"gearshape", Frame::circle, "\u2699"},
    {"arrow.clockwise", Frame::none, "\u21bb"},
}};

constexpr int kSize = 32;

}  // namespace

QIcon symbolIcon(std::string_view name) {
    for (const auto& symbol : kSymbols) {
        if (symbol.name != name) continue;
        QPixmap pixmap(kSize, kSize);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
        painter.setPen(QPen(ink, 2.5));
        // The box runs from 3 to 29, so the 2.5 px pen reaches 30.25 at most and is not clipped at
        // 32.
        const QRectF box(3, 3, kSize - 6, kSize - 6);
        if (symbol.frame == Frame::circle) painter.drawEllipse(box);
        if (symbol.frame == Frame::triangle) {
            const QPointF corners[3] = {{kSize / 2.0, 3}, {kSize - 3.0, kSize - 4.0}, {3, kSize - 4.0}};
            painter.drawPolygon(corners, 3);
        }
        if (name == "clock") {
            // The hands run from the centre (16, 16) up to (16, 9) and right to (22, 16).
            painter.drawLine(QPointF(kSize / 2.0, kSize / 2.0), QPointF(kSize / 2.0, 9));
            painter.drawLine(QPointF(kSize / 2.0, kSize / 2.0), QPointF(kSize - 10.0, kSize / 2.0));
        } else {
            QFont font = painter.font();
            font.setPixelSize(16);
            font.setBold(true);
            painter.setFont(font);
            // In a triangle the box top drops from 3 to 7, which moves the glyph's centre from 16
            // to 18, towards the wider part.
            painter.drawText(box.adjusted(0, symbol.frame == Frame::triangle ? 4 : 0, 0, 0), Qt::AlignCenter,
                             QString::fromUtf8(symbol.glyph));
        }
        painter.end();
        return QIcon(pixmap);
    }
    return {};
}

}  // namespace velthor::app::desktop
