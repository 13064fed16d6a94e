/*
 * Provides the building blocks shared by the Qt views: labels, symbols, columns, disclosures, a
 * button that can show a spinner, and a scroll area that sizes itself to its content. The make
 * functions build a widget from a model once and hand it to the given parent. The two classes keep
 * state instead: the button saves its label while it is busy, and the scroll area recomputes its
 * size hints when the content or its width changes. Symbols are attached after the text is set,
 * because the text decides how a label shows them.
 */
#include "app/surfaces/qt/shared_views.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <QTimeZone>
#include <QVBoxLayout>

#include <algorithm>

#include "app/desktop/symbols.hpp"
#include "activity/activity_summary.hpp"

namespace velthor::app::surfaces::qt {

QString qText(const std::string& text) { return QString::fromStdString(text); }

namespace {

// Uses a palette role instead of a fixed colour, so the dimmed text follows palette changes. The
// label is returned so that calls can be nested.
QLabel* secondary(QLabel* label) {
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// Size and gap together widen a label's left margin by 16 + 6 = 22 pixels.
constexpr int kSymbolSize = 16;
constexpr int kSymbolGap = 6;

// Keeps a label's symbol picture vertically centred in the label's left margin.
class SymbolMargin final : public QObject {
public:
    // The label is the parent, so the filter lives exactly as long as the label it watches and
    // needs no other owner.
    SymbolMargin(QLabel* label, QLabel* symbol) : QObject(label), symbol_(symbol) {
        label->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            const auto* label = static_cast<QLabel*>(watched);
            // A label 40 high puts the picture at y = 12. One lower than the picture would give a
            // negative offset, which is raised to 0.
            symbol_->move(0, std::max(0, (label->height() - kSymbolSize) / 2));
        }
        // Returning false lets the label handle the resize as usual.
        return false;
    }

private:
    QLabel* symbol_;
};

}  // namespace

// The name is stored as a property first, so it can be read back even when no icon is found. A
// button takes the icon directly, a label without text becomes the picture, and a label with text
// gets the picture in a widened left margin. Call it once per text label, after its text is set:
// each call adds another child picture and another 22 pixels.
void setSymbol(QWidget* widget, std::string_view name) {
    widget->setProperty("symbol", QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    const QIcon icon = desktop::symbolIcon(name);
    if (icon.isNull()) {
        return;
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setIcon(icon);
        return;
    }
    auto* label = qobject_cast<QLabel*>(widget);
    if (label == nullptr) {
        return;
    }
    // A label that stands for the symbol alone shows it at double size, 32 pixels.
    if (label->text().isEmpty()) {
        label->setPixmap(icon.pixmap(2 * kSymbolSize, 2 * kSymbolSize));
        return;
    }
    auto* symbol = new QLabel(label);
    symbol->setObjectName(QStringLiteral("symbol"));
    symbol->setPixmap(icon.pixmap(kSymbolSize, kSymbolSize));
    symbol->setFixedSize(kSymbolSize, kSymbolSize);
    // The new margin is added to the existing one, so a margin the caller set earlier is kept.
    const QMargins margins = label->contentsMargins();
    label->setContentsMargins(margins.left() + kSymbolSize + kSymbolGap, margins.top(), margins.right(),
                              margins.bottom());
    new SymbolMargin(label, symbol);
}

void setSymbol(QAction* action, std::string_view name) {
    action->setProperty("symbol", QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    action->setIcon(desktop::symbolIcon(name));
}

// The format is fixed to plain text, so markup in the given string, such as "<b>", appears as
// typed instead of being interpreted.
QLabel* plainLabel(const std::string& text, const char* name, QWidget* parent, bool secondaryStyle) {
    auto* label = new QLabel(qText(text), parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return secondaryStyle ? secondary(label) : label;
}

QFont monospaceFont() {
    QFont font(QStringLiteral("monospace"));
    // The hint makes Qt pick another fixed-width font when no family of the requested name exists.
    font.setStyleHint(QFont::Monospace);
    return font;
}

std::pair<QWidget*, QVBoxLayout*> makeColumn(const char* name, QWidget* parent, int spacing) {
    auto* view = new QWidget(parent);
    view->setObjectName(QString::fromLatin1(name));
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    // A negative spacing leaves the style's default in place, while 0 really means no gap.
    if (spacing >= 0) {
        layout->setSpacing(spacing);
    }
    return {view, layout};
}

QLabel* makeSectionTitle(const std::string& title, QWidget* parent) {
    auto* label = secondary(new QLabel(qText(title), parent));
    label->setObjectName(QStringLiteral("section.title"));
    label->setAccessibleDescription(QStringLiteral("header"));
    return label;
}

QLabel* makeStatusLabel(const StatusLabel& status, QWidget* parent) {
    auto* label = new QLabel(qText(status.title), parent);
    label->setObjectName(QStringLiteral("status.label"));
    setSymbol(label, status.symbol);
    return label;
}

QWidget* makeEmptyView(const EmptyViewModel& model, QWidget* parent) {
    auto* view = new QWidget(parent);
    view->setObjectName(QStringLiteral("empty.view"));
    view->setProperty("symbol", qText(model.symbol));
    auto* layout = new QVBoxLayout(view);
    // This stretch and the one at the end share the spare height equally, which keeps the content
    // vertically centred.
    layout->addStretch();
    auto* symbol = new QLabel(view);
    symbol->setObjectName(QStringLiteral("empty.symbol"));
    symbol->setAlignment(Qt::AlignCenter);
    // The label has no text here, so setSymbol takes its picture-only branch with the larger size.
    setSymbol(symbol, model.symbol);
    layout->addWidget(symbol);
    auto* title = new QLabel(qText(model.title), view);
    title->setObjectName(QStringLiteral("empty.title"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    if (model.message) {
        auto* message = secondary(new QLabel(qText(*model.message), view));
        message->setObjectName(QStringLiteral("empty.message"));
        message->setAlignment(Qt::AlignCenter);
        message->setWordWrap(true);
        layout->addWidget(message);
    }
    layout->addStretch();
    return view;
}

QWidget* makeLoadingView(const std::string& title, QWidget* parent) {
    auto* view = new QWidget(parent);
    view->setObjectName(QStringLiteral("loading.view"));
    auto* layout = new QVBoxLayout(view);
    layout->addStretch();
    auto* progress = new QProgressBar(view);
    // An empty range of 0 to 0 makes the bar show running activity instead of a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumWidth(120);
    layout->addWidget(progress, 0, Qt::AlignHCenter);
    auto* label = new QLabel(qText(title), view);
    label->setObjectName(QStringLiteral("loading.title"));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    layout->addStretch();
    return view;
}

QWidget* makeRequestValue(const RequestValueRow& row, QWidget* parent) {
    auto [view, layout] = makeColumn("request.value", parent, 6);
    layout->addWidget(plainLabel(row.title, "request.value.title", view, true));
    auto* value = plainLabel(row.value, "request.value.text", view);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (row.monospaced) {
        value->setFont(monospaceFont());
    }
    layout->addWidget(value);
    // Joins both parts under one name, so a row with title "Vault" and value "abc" is announced as
    // "Vault, abc".
    view->setAccessibleName(qText(row.title + ", " + row.value));
    return view;
}

QString expiryText(std::int64_t expiresAt, const QLocale& locale) {
    // Linux keeps no calendar setting of its own: an empty calendar gives the
    // locale's default one.
    return qText(activity::formattedExpiry(expiresAt, locale.name().toStdString(), "",
                                           QTimeZone::systemTimeZoneId().toStdString()));
}

QWidget* makeRequestExpiry(std::int64_t expiresAt, bool expired, const QLocale& locale, QWidget* parent) {
    auto [view, layout] = makeColumn("request.expiry", parent, 6);
    auto* caption = plainLabel(expired ? "Expired" : "Expires", "request.expiry.caption", view, true);
    setSymbol(caption, "clock");
    layout->addWidget(caption);
    // Starts empty because expiryText already returns a QString, while plainLabel takes a
    // std::string.
    auto* time = plainLabel("", "request.expiry.time", view);
    time->setText(expiryText(expiresAt, locale));
    layout->addWidget(time);
    view->setAccessibleName(caption->text() + QStringLiteral(", ") + time->text());
    return view;
}

// Takes over the body, which may come without a parent, and starts closed. The header's checked
// state is the only record of open or closed; the toggled handler derives both the arrow and the
// body's visibility from it.
QWidget* makeDisclosure(const std::string& title, QWidget* body, QWidget* parent) {
    auto [view, layout] = makeColumn("disclosure", parent);
    auto* header = new QToolButton(view);
    header->setObjectName(QStringLiteral("disclosure.header"));
    header->setText(qText(title));
    header->setCheckable(true);
    header->setChecked(false);
    header->setArrowType(Qt::RightArrow);
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setAutoRaise(true);
    layout->addWidget(header);
    body->setParent(view);
    // An explicit hide is needed: a child that was merely reparented would appear as soon as the
    // view is shown.
    body->setVisible(false);
    layout->addWidget(body);
    QObject::connect(header, &QToolButton::toggled, body, [header, body](bool open) {
        header->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        body->setVisible(open);
    });
    return view;
}

LoadingButton::LoadingButton(QWidget* parent) : QToolButton(parent), spinner_(new QProgressBar(this)) {
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(16, 16);
    // The spinner lies on top of the button, so mouse events have to pass through it to reach the
    // button.
    spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    spinner_->setAccessibleName(QString());
    spinner_->hide();
}

// Asks for the spinner's own hidden flag, so the answer is also right while the button's window is
// not on screen.
bool LoadingButton::spinnerShown() const noexcept { return !spinner_->isHidden(); }

// Acts on the label only when the loading state changes. Repeated calls with the spinner on must
// not save again, since the text is empty by then and the real label would be lost. A label set
// from outside during loading is overwritten by the saved one at the end.
void LoadingButton::setLoading(const LoadingLabelModel& model) {
    if (model.spinner && !loading_) {
        // Keep the size the label gives the button, then hide the label.
        setFixedSize(sizeHint());
        text_ = text();
        icon_ = icon();
        setText(QString());
        setIcon(QIcon());
    } else if (!model.spinner && loading_) {
        setText(text_);
        setIcon(icon_);
        // setFixedSize had set both limits, so both are reset to let the button follow its label
        // again.
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    loading_ = model.spinner;
    spinner_->setVisible(model.spinner);
    // Centres the 16 pixel spinner by hand, as no layout manages it: a button of 80 by 26 puts it
    // at (32, 5).
    spinner_->move((width() - 16) / 2, (height() - 16) / 2);
    if (model.spinnerTint) {
        spinner_->setProperty("tint", qText(*model.spinnerTint));
    }
    setAccessibleDescription(qText(model.accessibilityValue));
}

GrowingScrollArea::GrowingScrollArea(double maximumHeight, QWidget* parent)
    : QScrollArea(parent), maximumHeight_(maximumHeight) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Content beyond the maximum height gets a scroll bar: without one nothing
    // would say that more follows below the visible part.
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // When the content's size hints change, a layout request reaches the viewport, its parent.
    // Watching it is how this area learns that its own hints are out of date.
    viewport()->installEventFilter(this);
}

QSize GrowingScrollArea::sizeHint() const {
    const QWidget* content = widget();
    if (!content) {
        // Without a content widget there is nothing to measure; nullopt tells approvalScrollHeight
        // so, and the width is 0.
        return {0, static_cast<int>(approvalScrollHeight(maximumHeight_, std::nullopt))};
    }
    return {content->sizeHint().width() + scrollBarWidth(),
            static_cast<int>(approvalScrollHeight(maximumHeight_, static_cast<double>(contentHeight())))};
}

// The minimum height equals the preferred one, so a surrounding layout does not squeeze the area
// below its hint and scrolling starts only past the maximum height.
QSize GrowingScrollArea::minimumSizeHint() const {
    const QWidget* content = widget();
    return {content ? content->minimumSizeHint().width() + scrollBarWidth() : 0, sizeHint().height()};
}

// Needs a content widget, which the callers check first. Before the area has a width, or when the
// content does not wrap, the plain size hint is used.
int GrowingScrollArea::contentHeight() const {
    const QWidget* content = widget();
    // Wrapped text is as tall as the width it gets makes it: ask for the
    // height at this area's width (no scroll bar is needed while the content
    // fits, and beyond the maximum the height is the maximum either way).
    const int width = contentsRect().width();
    return content->hasHeightForWidth() && width > 0 ? content->heightForWidth(width) : content->sizeHint().height();
}

int GrowingScrollArea::scrollBarWidth() const {
    // The null check must stay first, because contentHeight dereferences the widget. With a
    // maximum of 190, content of 190 reserves nothing and content of 191 reserves the bar's width.
    return widget() && contentHeight() > maximumHeight_ ? verticalScrollBar()->sizeHint().width() : 0;
}

void GrowingScrollArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // A change of height alone does not alter the content's height at this width, so the hints
    // stay valid.
    if (event->oldSize().width() != event->size().width()) {
        updateGeometry();  // the content's height follows the width
    }
}

// Scrolls on the next turn of the event loop, so widgets added in the current one can be laid out
// first. The target may be deleted or moved elsewhere until then, which the guarded pointer and
// the ancestor check catch. If the area itself goes, the timer call is dropped with it.
void GrowingScrollArea::reveal(QWidget* target, Anchor anchor) {
    QTimer::singleShot(0, this, [this, target = QPointer<QWidget>(target), anchor] {
        if (!target || !widget() || !widget()->isAncestorOf(target)) {
            return;
        }
        // Layout requests are posted events: settle them so that the content
        // has its size and the target its place.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Measured within the content, so the current scroll position has no influence.
        const int top = target->mapTo(widget(), QPoint(0, 0)).y();
        // For the centred case, a target at 300 with height 40 in a viewport of 190 gives 300 +
        // (40 - 190) / 2 = 225.
        const int value = anchor == Anchor::top ? top : top + (target->height() - viewport()->height()) / 2;
        // The scroll bar clamps the value to its range: a target at 10 would give -65 and ends at
        // 0.
        verticalScrollBar()->setValue(value);
    });
}

// Only marks the size hints as outdated and passes the event on, since QScrollArea relies on this
// same filter for its content widget.
bool GrowingScrollArea::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
    }
    return QScrollArea::eventFilter(watched, event);
}

}  // namespace velthor::app::surfaces::qt
