#pragma once
// A shortcut label: its display elements drawn in one row, vertically
// centred, without spacing. Texts are drawn as they are; an abbreviation is
// drawn as its short form with its label as tooltip; a symbol is drawn as the
// desktop theme's icon for it with its label as tooltip, or as its label's
// text where the theme has no such icon. The label is one accessible element
// whose name is the spoken text of all its elements.

#include <QIcon>
#include <QRect>
#include <QWidget>

#include <optional>
#include <vector>

#include "keystrel/shortcut_display.hpp"

namespace velthor::keystrel::qt {

// A UTF-8 text as Qt's string.
inline QString qtText(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The desktop icon standing for a symbol name (the freedesktop icon naming
// specification's names), or none for a name without one.
std::optional<QString> desktopIconName(std::string_view symbolName);

class ShortcutLabel final : public QWidget {
public:
    explicit ShortcutLabel(std::vector<ShortcutDisplayElement> elements = {}, QWidget* parent = nullptr);

    void setElements(std::vector<ShortcutDisplayElement> elements);
    const std::vector<ShortcutDisplayElement>& elements() const noexcept { return elements_; }

    // The tooltip at a point of the widget: the label of the symbol or
    // abbreviation under it, else none.
    std::optional<QString> toolTipAt(QPoint point) const;
    // Where each element is drawn, in order.
    std::vector<QRect> elementRects() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Piece {
        QString text;          // drawn text (empty for an icon)
        QIcon icon;            // drawn icon (null for a text)
        QString toolTip;       // empty for plain text
        int width = 0;
    };

    void layoutPieces();

    std::vector<ShortcutDisplayElement> elements_;
    std::vector<Piece> pieces_;
};

}  // namespace velthor::keystrel::qt
