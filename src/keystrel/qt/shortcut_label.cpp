/*
 * Draws a shortcut as a row of texts and icons from pieces that are measured once and kept. New
 * elements, a font change or a style change rebuild the pieces in `layoutPieces`; size hint,
 * rectangles and painting then use the stored widths instead of measuring the texts again.
 * `pieces_` therefore has one entry per element, in the same order, and `elementRects` can be
 * indexed alongside it.
 */
#include "keystrel/qt/shortcut_label.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include <array>
#include <utility>

namespace velthor::keystrel::qt {

namespace {


}  // namespace

// Matches the whole name exactly; on a miss `layoutPieces` falls back to the element's label.
std::optional<QString> desktopIconName(std::string_view symbolName) {
    // Scroll directions and gestures: the standard action icons of the same meaning.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kIcons{{
        {"arrow.up", "go-up"},
        {"arrow.down", "go-down"},
        {"arrow.left", "go-previous"},
        {"arrow.right", "go-next"},
        {"arrow.down.right.and.arrow.up.left", "zoom-out"},
        {"arrow.up.left.and.arrow.down.right", "zoom-in"},
        {"arrow.clockwise", "object-rotate-right"},
        {"arrow.counterclockwise", "object-rotate-left"},
        {"plus.magnifyingglass", "zoom-fit-best"},
    }};
    for (const auto& [symbol, icon] : kIcons) {
        if (symbol == symbolName) {
            return QString::fromLatin1(icon.data(), static_cast<qsizetype>(icon.size()));
        }
    }
    return std::nullopt;
}

ShortcutLabel::ShortcutLabel(std::vector<ShortcutDisplayElement> elements, QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setElements(std::move(elements));
}

void ShortcutLabel::setElements(std::vector<ShortcutDisplayElement> elements) {
    elements_ = std::move(elements);
    setAccessibleName(qtText(accessibilityLabel(elements_)));
    layoutPieces();
}

void ShortcutLabel::layoutPieces() {
    const QFontMetrics metrics(font());
    const int iconSize = metrics.height();
    pieces_.clear();
    pieces_.reserve(elements_.size());
    for (const auto& element : elements_) {
        Piece piece;
        switch (element.kind) {
            case ShortcutDisplayElement::Case::text:
                piece.text = qtText(element.first);
                break;
            case ShortcutDisplayElement::Case::abbreviation:
                piece.text = qtText(element.first);
                piece.toolTip = qtText(element.label);
                break;
            case ShortcutDisplayElement::Case::symbol: {
                const auto name = desktopIconName(element.first);
                piece.icon = name ? QIcon::fromTheme(*name) : QIcon();
                // Null both for a symbol without an icon name and for a theme that lacks the icon.
                if (piece.icon.isNull()) {
                    piece.text = qtText(element.label);  // no image: the label stands in
                }
                piece.toolTip = qtText(element.label);
                break;
            }
        }
        // An icon takes a square as high as the font, so a mixed row keeps one height.
        piece.width = piece.icon.isNull() ? metrics.horizontalAdvance(piece.text) : iconSize;
        pieces_.push_back(std::move(piece));
    }
    // The parent layout has to learn of the new size hint, and the repaint is separate: a change
    // that keeps the same width still needs it.
    updateGeometry();
    update();
}

// Each piece starts where the one before ends: widths 12, 4 and 16 give x of 0, 12 and 16, and a
// hint 32 wide.
std::vector<QRect> ShortcutLabel::elementRects() const {
    const QSize hint = sizeHint();
    std::vector<QRect> rects;
    rects.reserve(pieces_.size());
    int x = 0;
    for (const auto& piece : pieces_) {
        rects.emplace_back(x, 0, piece.width, hint.height());
        x += piece.width;
    }
    return rects;
}

std::optional<QString> ShortcutLabel::toolTipAt(QPoint point) const {
    const auto rects = elementRects();
    for (std::size_t i = 0; i < rects.size(); ++i) {
        // A QRect ends at x + width - 1, so a point on a border belongs to one piece only: widths
        // 12 and 4 cover 0 to 11 and 12 to 15.
        if (rects[i].contains(point)) {
            if (pieces_[i].toolTip.isEmpty()) {
                return std::nullopt;
            }
            return pieces_[i].toolTip;
        }
    }
    return std::nullopt;
}

QSize ShortcutLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    int width = 0;
    for (const auto& piece : pieces_) {
        width += piece.width;
    }
    return {width, metrics.height()};
}

bool ShortcutLabel::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (const auto tip = toolTipAt(help->pos())) {
            QToolTip::showText(help->globalPos(), *tip, this);
        } else {
            // Clears a tip left from a neighbouring piece; the ignored event can then be offered
            // to the parent widget.
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    return QWidget::event(event);
}

// The stored widths belong to the old font or style, so they are measured again before the base
// class handles the change.
void ShortcutLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        layoutPieces();
    }
    QWidget::changeEvent(event);
}

void ShortcutLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const auto rects = elementRects();
    // Centres the row: a widget 30 high with a hint of 20 starts it at 5.
    const int top = (height() - sizeHint().height()) / 2;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const QRect rect = rects[i].translated(0, top);
        if (pieces_[i].icon.isNull()) {
            painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, pieces_[i].text);
        } else {
            pieces_[i].icon.paint(&painter, rect, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
        }
    }
}

}  // namespace velthor::keystrel::qt
