/*
 * Builds each view's child widgets and layout in its constructor, from the texts and states passed
 * in; the views keep no copy of those inputs and do not refresh themselves. Small helpers make the
 * labels, the symbols and the footnote style, so that the views look alike. Children get the view
 * as their Qt parent, which deletes them with it. Where a view sets an accessible name, it is made
 * from the same text that is shown.
 */
#include "VelthorApp/desktop/small_views.hpp"

#include <QDateTime>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLocale>
#include <QProgressBar>
#include <QVBoxLayout>

#include "VelthorApp/desktop/symbols.hpp"

namespace velthor::app::desktop {
namespace {

constexpr int kPadding = 24;
constexpr int kSymbolSize = 16;

// The size is passed along because a string_view need not end in a null character.
QString qtText(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// The plain format matters because QLabel guesses by default: a value such as "<b>x</b>" would
// show as a bold x instead of its seven or more literal characters.
QLabel* makeLabel(std::string_view value, const char* name, QWidget* parent) {
    auto* label = new QLabel(qtText(value), parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);  // verbatim: no rich text from request data
    return label;
}

// Scales the font the label has now, so 10 pt becomes 8.5 pt and a second call would shrink it
// again. The font must be sized in points, since pointSizeF gives -1 for one sized in pixels.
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

// An unknown symbol name gives a null icon and so an empty label, not an error. The symbolName
// property keeps the requested name, which could not be read back from the pixmap.
QLabel* makeSymbol(std::string_view symbol, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("symbol"));
    label->setPixmap(symbolIcon(symbol).pixmap(kSymbolSize, kSymbolSize));
    label->setProperty("symbolName", qtText(symbol));
    return label;
}

// A centred column filling the available space with the standard padding.
QVBoxLayout* centredColumn(QWidget* owner, int spacing) {
    // Constructing the layout with owner installs it there, so owner must not have a layout yet.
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
    // A minimum and maximum of 0 put the bar in Qt's busy mode, which shows activity without a
    // percentage.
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
    // The test is for presence, not content: an empty string still adds a label and the comma.
    // "Nothing here" with "try later" is announced as "Nothing here, try later".
    if (message) {
        auto* label = makeLabel(*message, "message", this);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        makeFootnote(label, true);
        column->addWidget(label);
        accessible += QStringLiteral(", ") + label->text();
    }
    setAccessibleName(accessible);
}

// The view is itself the label, so it cannot come from makeLabel and has to set the plain format
// on its own.
VelthorSectionTitle::VelthorSectionTitle(std::string_view title, QWidget* parent) : QLabel(qtText(title), parent) {
    setObjectName(QStringLiteral("velthorSectionTitle"));
    setTextFormat(Qt::PlainText);
    makeFootnote(this, true);
    setAccessibleDescription(QStringLiteral("header"));
}

// expiresAt counts seconds since the Unix epoch: 1700000000 is 14 November 2023, 22:13:20 UTC,
// shown in local time. The caption follows the expired flag alone; the time is not compared with
// the clock, so the caller must keep the two consistent.
RequestExpiry::RequestExpiry(std::int64_t expiresAt, bool expired, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("requestExpiry"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* caption = new QHBoxLayout;
    caption->addWidget(makeSymbol("clock", this));
    auto* captionText = makeLabel(expired ? "Expired" : "Expires", "caption", this);
    makeFootnote(captionText, true);
    caption->addWidget(captionText);
    caption->addStretch();
    column->addLayout(caption);
    const auto when = QDateTime::fromSecsSinceEpoch(expiresAt).toLocalTime();
    auto* time = new QLabel(QLocale().toString(when, QLocale::LongFormat), this);
    time->setObjectName(QStringLiteral("time"));
    time->setWordWrap(true);
    column->addWidget(time);
    setAccessibleName(captionText->text() + QStringLiteral(" ") + time->text());
}

RequestValue::RequestValue(std::string_view title, std::string_view value, bool monospaced, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("requestValue"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* titleLabel = makeLabel(title, "title", this);
    makeFootnote(titleLabel, true);
    auto* valueLabel = makeLabel(value, "value", this);
    valueLabel->setWordWrap(true);
    valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    if (monospaced) {
        // The fixed font replaces the whole font, size included, so the footnote scaling has to
        // come after it.
        valueLabel->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        makeFootnote(valueLabel, false);
    }
    column->addWidget(titleLabel);
    column->addWidget(valueLabel);
    setAccessibleName(titleLabel->text() + QStringLiteral(", ") + valueLabel->text());
}

GrantStatusLabel::GrantStatusLabel(GrantState state, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("grantStatusLabel"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // The symbol name must be one that symbolIcon knows, or the title stands beside an empty
    // label.
    row->addWidget(makeSymbol(grantStatusSymbol(state), this));
    auto* title = makeLabel(grantStatusTitle(state), "title", this);
    makeFootnote(title, false);
    row->addWidget(title);
}

DecisionBar::DecisionBar(bool isVisible, QWidget* buttons, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("decisionBar"));
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(12);
    row->addStretch();
    // buttons must not be null. The row belongs to no widget until addLayout below, so adding the
    // buttons to it would not yet give them a parent; this call makes the bar their owner at once.
    buttons->setParent(this);
    row->addWidget(buttons, 0, Qt::AlignVCenter);
    column->addLayout(row);
    // An explicit hide lasts when the parent is shown later, until setBarVisible(true). The
    // visible case needs no call, as the bar appears with its parent, and show() on a bar without
    // one would open it as a window.
    if (!isVisible) hide();
}

}  // namespace velthor::app::desktop
