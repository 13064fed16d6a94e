/*
 * Draws each icon from a table instead of loading image files. symbolIcon looks the name up,
 * prepares a transparent pixmap and a pen in the palette's text colour, lets drawFrame draw the
 * outline, and then adds the clock hands or the glyph on top. Nothing is cached, so each call
 * draws anew with the palette of that moment, and an icon made earlier keeps its old colour.
 * Pixmaps and the palette need a running QGuiApplication.
 */
#include "app/desktop/symbols.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

#include <array>
#include <utility>

namespace velthor::app::desktop {
namespace {

// A frame drawn around the glyph, or a shape drawn in its place.
enum class Frame { none, circle, triangle, shield, square, page, pages, key, keyInCorners, pencil, chevron };

struct SymbolDrawing {
    std::string_view name;
    Frame frame;
    const char* glyph;  // UTF-8, drawn in the middle; may be empty
};

// Names are matched exactly. Keep the count equal to the number of rows: with fewer rows the last
// entries would have a null glyph, and symbolIcon reads the glyph's first byte.
constexpr std::array<SymbolDrawing, 19> kSymbols{{
    {"velthor", Frame::circle, "V"},
    {"exclamationmark.triangle", Frame::triangle, "!"},
    {"checkmark.circle", Frame::circle, "\u2713"},
    {"xmark.circle", Frame::circle, "\u2715"},
    {"clock", Frame::circle, ""},
    {"clock.badge.xmark", Frame::circle, "\u2715"},
    {"gearshape", Frame::circle, "\u2699"},
    {"arrow.clockwise", Frame::none, "\u21bb"},
    {"checkmark.shield", Frame::shield, "\u2713"},
    {"lock.shield", Frame::shield, "\u2022"},
    {"key", Frame::key, ""},
    {"key.viewfinder", Frame::keyInCorners, ""},
    {"doc.text", Frame::page, ""},
    {"doc.on.doc", Frame::pages, ""},
    {"pencil", Frame::pencil, ""},
    {"pencil.slash", Frame::pencil, ""},
    {"arrow.up.forward.app", Frame::square, "\u2197"},
    {"terminal", Frame::square, ">_"},
    {"chevron.up", Frame::chevron, ""},
}};

// Width and height of the canvas in pixels. Many coordinates below are plain numbers chosen for
// 32, so changing this alone would distort the drawings.
constexpr int kSize = 32;

// Draws the key in canvas coordinates, moved to origin and scaled, pen width included. At scale
// 0.6 and origin 6.5 its span from x = 3 to 29 lands on 8.3 to 23.9, inside the corner marks.
// save() and restore() keep the transform from reaching later drawing.
void drawKey(QPainter& painter, double scale, QPointF origin) {
    painter.save();
    painter.translate(origin);
    painter.scale(scale, scale);
    painter.drawEllipse(QRectF(3, 11, 10, 10));
    painter.drawLine(QPointF(13, 16), QPointF(29, 16));
    painter.drawLine(QPointF(25, 16), QPointF(25, 21));
    painter.drawLine(QPointF(21, 16), QPointF(21, 20));
    painter.restore();
}

void drawFrame(QPainter& painter, const SymbolDrawing& symbol, const QRectF& box) {
    switch (symbol.frame) {
    case Frame::none:
        break;
    case Frame::circle:
        painter.drawEllipse(box);
        break;
    case Frame::triangle: {
        const QPointF corners[3] = {{kSize / 2.0, 3}, {kSize - 3.0, kSize - 4.0}, {3, kSize - 4.0}};
        painter.drawPolygon(corners, 3);
        break;
    }
    case Frame::shield: {
        QPainterPath path(QPointF(kSize / 2.0, 3));
        path.lineTo(kSize - 5.0, 7);
        path.lineTo(kSize - 5.0, 15);
        // The two curves mirror each other about x = 16: control points at 26 and 6, ends at 27
        // and 5.
        path.quadTo(kSize - 6.0, 25, kSize / 2.0, kSize - 3.0);
        path.quadTo(6, 25, 5, 15);
        path.lineTo(5, 7);
        path.closeSubpath();
        painter.drawPath(path);
        break;
    }
    case Frame::square:
        painter.drawRoundedRect(box, 5, 5);
        break;
    case Frame::page:
        painter.drawRect(QRectF(7, 3, 18, 26));
        for (const double y : {10.0, 16.0, 22.0}) {
            painter.drawLine(QPointF(11, y), QPointF(21, y));
        }
        break;
    case Frame::pages:
        painter.drawRect(QRectF(11, 3, 16, 20));
        // Traces only the part of the rear sheet that shows. The front rectangle is not filled, so
        // a full second rectangle would shine through it.
        painter.drawPolyline(std::array<QPointF, 3>{{{11, 9}, {5, 9}, {5, 29}}}.data(), 3);
        painter.drawLine(QPointF(5, 29), QPointF(21, 29));
        painter.drawLine(QPointF(21, 29), QPointF(21, 23));
        break;
    case Frame::key:
        drawKey(painter, 1.0, {});
        break;
    case Frame::keyInCorners:
        // Each row is a corner and the direction inwards. The top right one, (29, 3) with (-1, 1),
        // gives lines to (22, 3) and (29, 10).
        for (const auto& [x, y, dx, dy] : std::array<std::array<double, 4>, 4>{
                 {{3, 3, 1, 1}, {kSize - 3.0, 3, -1, 1}, {3, kSize - 3.0, 1, -1}, {kSize - 3.0, kSize - 3.0, -1, -1}}}) {
            painter.drawLine(QPointF(x, y), QPointF(x + 7 * dx, y));
            painter.drawLine(QPointF(x, y), QPointF(x, y + 7 * dy));
        }
        drawKey(painter, 0.6, QPointF(6.5, 6.5));
        break;
    case Frame::pencil: {
        const QPointF tip(6, kSize - 6.0);
        painter.drawLine(tip, QPointF(kSize - 8.0, 8));
        painter.drawLine(QPointF(10, kSize - 6.0), QPointF(kSize - 4.0, 12));
        painter.drawLine(QPointF(kSize - 8.0, 8), QPointF(kSize - 4.0, 12));
        painter.drawLine(tip, QPointF(10, kSize - 6.0));
        // Both pencil names share this frame, so the name decides about the stroke across it.
        if (symbol.name == "pencil.slash") {
            painter.drawLine(QPointF(4, 4), QPointF(kSize - 4.0, kSize - 4.0));
        }
        break;
    }
    case Frame::chevron:
        painter.drawPolyline(std::array<QPointF, 3>{{{7, 21}, {kSize / 2.0, 11}, {kSize - 7.0, 21}}}.data(), 3);
        break;
    }
}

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
        // The inset of 3 leaves room for the pen: half of its 2.5 width falls outside the line,
        // reaching 1.75 from the edge.
        const QRectF box(3, 3, kSize - 6, kSize - 6);
        drawFrame(painter, symbol, box);
        // The clock's glyph is empty; its hands run from the centre (16, 16) up to (16, 9) and
        // right to (22, 16).
        if (name == "clock") {
            painter.drawLine(QPointF(kSize / 2.0, kSize / 2.0), QPointF(kSize / 2.0, 9));
            painter.drawLine(QPointF(kSize / 2.0, kSize / 2.0), QPointF(kSize - 10.0, kSize / 2.0));
        } else if (*symbol.glyph != '\0') {
            QFont font = painter.font();
            font.setPixelSize(16);
            font.setBold(true);
            painter.setFont(font);
            // For the triangle the top edge moves down by 4, which shifts the centre from 16 to
            // 18, towards the wider part.
            painter.drawText(box.adjusted(0, symbol.frame == Frame::triangle ? 4 : 0, 0, 0), Qt::AlignCenter,
                             QString::fromUtf8(symbol.glyph));
        }
        // Painting has to end before the pixmap is handed to the icon.
        painter.end();
        return QIcon(pixmap);
    }
    return {};
}

}  // namespace velthor::app::desktop
