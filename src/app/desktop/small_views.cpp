/*
 * Builds the loading and empty views from a few shared helpers. Each constructor lets
 * centredColumn install the layout on the view, fills it with labels made by makeLabel or
 * makeSymbol, and ends by setting an accessible name from the same texts. Child widgets get the
 * view as parent, which owns and deletes them. Nothing is updated later: a new text needs a new
 * view.
 */
#include "app/desktop/small_views.hpp"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/desktop/symbols.hpp"

namespace velthor::app::desktop {
namespace {

constexpr int kPadding = 24;
constexpr int kSymbolSize = 16;

// Passes the length along, because a string_view need not end in a null character.
QString qtText(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

QLabel* makeLabel(std::string_view value, const char* name, QWidget* parent) {
    auto* label = new QLabel(qtText(value), parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);  // verbatim: no rich text from request data
    return label;
}

// Scales the label's current font, so 10 pt becomes 8.5 pt. The secondary colour is the palette's
// placeholder colour, put into the role a label draws its text with.
void makeFootnote(QLabel* label, bool secondary) {
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    if (secondary) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
        label->setPalette(palette);
    }
}

// An unknown symbol name leaves the label without a picture, but the property "symbolName" still
// tells which one was asked for.
QLabel* makeSymbol(std::string_view symbol, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("symbol"));
    label->setPixmap(symbolIcon(symbol).pixmap(kSymbolSize, kSymbolSize));
    label->setProperty("symbolName", qtText(symbol));
    return label;
}

// A centred column filling the available space with the standard padding.
QVBoxLayout* centredColumn(QWidget* owner, int spacing) {
    auto* column = new QVBoxLayout(owner);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(spacing);
    column->setAlignment(Qt::AlignCenter);
    owner->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return column;
}

}  // namespace

VelthorLoadingView::VelthorLoadingView(std::string_view title, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("velthorLoadingView"));
    auto* column = centredColumn(this, 16);
    auto* progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("progress"));
    // Equal limits switch the bar to Qt's busy animation, as there is no progress to measure.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumWidth(160);
    auto* label = makeLabel(title, "title", this);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    column->addWidget(progress, 0, Qt::AlignHCenter);
    column->addWidget(label);
    setAccessibleName(label->text());
}

VelthorEmptyView::VelthorEmptyView(std::string_view title, std::string_view symbol,
                                   const std::optional<std::string>& message, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("velthorEmptyView"));
    auto* column = centredColumn(this, 8);
    auto* row = new QHBoxLayout;
    row->setAlignment(Qt::AlignCenter);
    row->addWidget(makeSymbol(symbol, this));
    row->addWidget(makeLabel(title, "title", this));
    column->addLayout(row);
    QString accessible = qtText(title);
    // Decides by whether a message was passed, not by its length.
    if (message) {
        auto* label = makeLabel(*message, "message", this);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        makeFootnote(label, true);
        column->addWidget(label);
        // Screen readers get both texts in one name, such as "Nothing here, try later".
        accessible += QStringLiteral(", ") + label->text();
    }
    setAccessibleName(accessible);
}

}  // namespace velthor::app::desktop
