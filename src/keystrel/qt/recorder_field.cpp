/*
 * Records a discrete or continuous shortcut in a read-only line edit that has focus. Gaining focus
 * starts a recording and installs an event monitor; its events go to the subclass's
 * handleRecordingEvent(), and the returned answer drives the redraw, the change report, the end of
 * recording and whether the event passes on. The subclass keeps the shortcut in its recorder, and
 * the base class draws what displayedShortcut() returns. A recording ends through stopRecording(),
 * except on destruction, which undoes the registrations itself.
 */
#include "keystrel/qt/recorder_field.hpp"

#include <QCursor>
#include <QEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QResizeEvent>
#include <QToolButton>

#include <utility>

#include "keystrel/qt/key_mapping.hpp"
#include "keystrel/qt/shortcut_label.hpp"

namespace velthor::keystrel::qt {

namespace {


// A press within this margin around the field counts as inside it.
constexpr int kInsideMargin = 3;
constexpr int kTrailingInset = 6;
constexpr int kButtonSize = 16;

// A small borderless button inside the field: the theme's icon, else a glyph.
QToolButton* makeFieldButton(QWidget* field, const char* iconName, const char* glyph, const QString& accessibleName) {
    auto* button = new QToolButton(field);
    button->setIcon(QIcon::fromTheme(QString::fromLatin1(iconName)));
    if (button->icon().isNull()) {
        button->setText(QString::fromUtf8(glyph));
    }
    button->setAutoRaise(true);
    // Taking focus on a click would send the field a focus-out and so finish the recording before
    // the button acts.
    button->setFocusPolicy(Qt::NoFocus);
    button->setAccessibleName(accessibleName);
    button->setFixedSize(kButtonSize, kButtonSize);
    return button;
}

}  // namespace

// ---- The shared part of both fields ----

RecorderFieldBase::RecorderFieldBase(EventMonitorHost& monitors, EventMask mask, QString defaultPlaceholder,
                                     QString recordingPlaceholder, QWidget* parent)
    : QLineEdit(parent),
      monitors_(monitors),
      mask_(mask),
      defaultPlaceholder_(std::move(defaultPlaceholder)),
      recordingPlaceholder_(std::move(recordingPlaceholder)) {
    // No typed text ever reaches the field: keys go to the recording.
    setReadOnly(true);
    setAlignment(Qt::AlignCenter);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    resize(160, 24);

    label_ = new ShortcutLabel({}, this);
    // Clicks fall through to the line edit beneath, so a click on the shown shortcut still gives
    // the field focus.
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    label_->hide();

    cancelButton_ = makeFieldButton(this, "edit-clear", "\u2715", QStringLiteral("Clear"));
    cancelButton_->hide();
    QObject::connect(cancelButton_, &QToolButton::clicked, this, [this] { clearShortcut(); });

    setPlaceholderText(defaultPlaceholder_);
}

RecorderFieldBase::~RecorderFieldBase() {
    *alive_ = false;
    // The subclass part is already destroyed, so stopRecording() and its virtual hooks can't be
    // used here; only the base's own registrations are undone. The monitor host is held by
    // reference and must outlive the field.
    if (monitor_) {
        monitors_.remove(monitor_);
    }
    ShortcutRecording::forget(this);
}

void RecorderFieldBase::setMinimumWidth(int width) {
    minimumWidth_ = width;
    updateGeometry();
}

void RecorderFieldBase::setLabelStyle(ShortcutLabelStyle style) {
    if (style == labelStyle_) {
        return;
    }
    labelStyle_ = style;
    if (!recording_) {
        refreshDisplay();
    }
}

void RecorderFieldBase::setDefaultPlaceholder(QString text) {
    defaultPlaceholder_ = std::move(text);
    // isHidden() tells whether the label itself was hidden, so the test holds even while the
    // window isn't shown. A shown compact label needs the placeholder empty.
    if (!recording_ && label_->isHidden()) {
        setPlaceholderText(defaultPlaceholder_);
    }
}

void RecorderFieldBase::setFieldTextColor(std::optional<QColor> color) {
    QPalette colors = palette();
    const QPalette defaults = QGuiApplication::palette();
    colors.setColor(QPalette::Text, color.value_or(defaults.color(QPalette::Text)));
    colors.setColor(QPalette::WindowText, color.value_or(defaults.color(QPalette::WindowText)));
    setPalette(colors);
    label_->setPalette(colors);
    if (!recording_) {
        refreshDisplay();
    }
}

QSize RecorderFieldBase::sizeHint() const { return {minimumWidth_, QLineEdit::sizeHint().height()}; }

void RecorderFieldBase::startRecording() {
    if (recording_) {
        return;
    }
    setToolTip({});
    // Until the monitor is installed, a focus-out doesn't count as the end of recording.
    startingRecording_ = true;
    recording_ = true;
    ShortcutRecording::begin(*this);
    recordingWillBegin();
    // A shown shortcut stays until the first step replaces it.
    if (label_->isHidden()) {
        setPlaceholderText(recordingPlaceholder_);
    }
    const bool shown = displayedShortcut().has_value();
    cancelButton_->setVisible(shown);
    shortcutPresenceDidChange(shown);
    // deliver() walks a copy of the monitor list, so this handler can still be called after the
    // monitor was removed or the field destroyed; the checks then let the event pass.
    monitor_ = monitors_.install(mask_, [this, alive = std::weak_ptr<bool>(alive_)](const Event& event) {
        const auto living = alive.lock();
        if (!living || !*living || !recording_) {
            return false;
        }
        return monitored(event);
    });
    startingRecording_ = false;
}

void RecorderFieldBase::stopRecording() {
    if (!recording_) {
        return;
    }
    // Cleared first: a nested stop returns at once, and refreshDisplay() below picks the idle
    // placeholder.
    recording_ = false;
    recordingDidEnd();
    ShortcutRecording::end(*this);
    if (monitor_) {
        // This may run inside the monitor's own handler; the copy that deliver() holds keeps it
        // alive until it returns.
        monitors_.remove(monitor_);
        monitor_.reset();
    }
    setPlaceholderText(defaultPlaceholder_);
    refreshDisplay();
}

void RecorderFieldBase::cancelRecording() { stopRecording(); }

void RecorderFieldBase::endByUser() {
    // Stopping comes before clearFocus(), so the focus-out finds no recording and doesn't finish
    // it a second time.
    stopRecording();
    if (hasFocus()) {
        clearFocus();
    }
}

bool RecorderFieldBase::monitored(const Event& event) {
    const RecorderAnswer answer = handleRecordingEvent(event, pointerPlace());
    return !carryOut(answer);
}

bool RecorderFieldBase::carryOut(const RecorderAnswer& answer) {
    if (answer.shortcutChanged) {
        refreshDisplay();
        reportChange();
    }
    if (answer.endRecording) {
        endByUser();
    }
    return answer.passOn;
}

PointerPlace RecorderFieldBase::pointerPlace() const {
    // Uses the pointer's position now, not one from the event. A 160 by 24 field accepts x from -3
    // to 162 and y from -3 to 26.
    const QRect grown = rect().adjusted(-kInsideMargin, -kInsideMargin, kInsideMargin, kInsideMargin);
    return grown.contains(mapFromGlobal(QCursor::pos())) ? PointerPlace::insideField : PointerPlace::outsideField;
}

void RecorderFieldBase::showElements(std::vector<ShortcutDisplayElement> elements, const std::string& text) {
    // Compact style draws the elements in the label, so text and placeholder are emptied to keep
    // them from showing behind it; otherwise the line edit shows the text and the elements go
    // unused.
    if (labelStyle_ == ShortcutLabelStyle::compact) {
        setText({});
        label_->setElements(std::move(elements));
        label_->show();
        setPlaceholderText({});
        placeChildren();
    } else {
        label_->hide();
        setText(qtText(text));
    }
}

void RecorderFieldBase::refreshDisplay() {
    if (const auto shortcut = displayedShortcut()) {
        const std::string text = keystrel::displayText(*shortcut);
        showElements(displayElements(*shortcut, labelStyle_), text);
        setToolTip(labelStyle_ == ShortcutLabelStyle::compact ? qtText(text) : QString());
        cancelButton_->show();
        shortcutPresenceDidChange(true);
    } else {
        setText({});
        label_->hide();
        setPlaceholderText(recording_ ? recordingPlaceholder_ : defaultPlaceholder_);
        setToolTip({});
        cancelButton_->hide();
        shortcutPresenceDidChange(false);
    }
    placeChildren();
}

void RecorderFieldBase::placeChildren() {
    const QSize hint = label_->sizeHint();
    // Centres the label by its current hint, which changes with its elements, hence the call after
    // a redraw. In a 160 by 24 field a label 60 wide starts at x 50 and the button sits at (138,
    // 4).
    label_->setGeometry((width() - hint.width()) / 2, (height() - hint.height()) / 2, hint.width(), hint.height());
    cancelButton_->move(width() - kTrailingInset - kButtonSize, (height() - kButtonSize) / 2);
}

void RecorderFieldBase::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    startRecording();
}

void RecorderFieldBase::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (!startingRecording_ && recording_) {
        finishRecordingOnResign();
    }
}

void RecorderFieldBase::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    placeChildren();
}

void RecorderFieldBase::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::ParentChange && parentWidget() == nullptr) {
        cancelRecording();  // the field left its window
    }
}

// ---- Discrete shortcuts ----

ShortcutRecorderField::ShortcutRecorderField(EventMonitorHost& monitors, QWidget* parent)
    : RecorderFieldBase(monitors, kDiscreteRecordingMask, QStringLiteral("Record Shortcut"),
                        QString::fromUtf8("Record shortcut\u2026"), parent) {
    timeout_.setSingleShot(true);
    QObject::connect(&timeout_, &QTimer::timeout, this, [this] { timeoutElapsed(); });
    // Not done in the base constructor, where virtual calls wouldn't reach displayedShortcut() of
    // this class.
    refreshDisplay();
}

// A shortcut set by the program is shown but not reported through onShortcutChange.
void ShortcutRecorderField::setShortcut(std::optional<DiscreteShortcut> shortcut) {
    recorder_.setShortcut(std::move(shortcut));
    refreshDisplay();
}

std::optional<Shortcut> ShortcutRecorderField::displayedShortcut() const {
    if (!recorder_.shortcut()) {
        return std::nullopt;
    }
    return Shortcut(*recorder_.shortcut());
}

void ShortcutRecorderField::recordingWillBegin() { recorder_.recordingWillBegin(); }

void ShortcutRecorderField::recordingDidEnd() {
    recorder_.recordingDidEnd();
    timeout_.stop();
}

void ShortcutRecorderField::clearShortcut() {
    recorder_.clearShortcut();
    refreshDisplay();
    reportChange();
}

void ShortcutRecorderField::cancelRecording() {
    // The recorder is cancelled first because stopRecording() redraws from its shortcut.
    recorder_.cancelRecording();
    stopRecording();
}

RecorderAnswer ShortcutRecorderField::handleRecordingEvent(const Event& event, PointerPlace place) {
    const RecorderAnswer answer = recorder_.handle(event, place);
    // Progress and timeout are dealt with here; the rest of the answer is left to carryOut().
    // Starting a running timer resets it, so the timeout counts from the last event that asked for
    // it.
    if (answer.progressChanged) {
        showProgress();
    }
    if (answer.restartTimeout) {
        timeout_.start(recordingTimeout);
    }
    return answer;
}

void ShortcutRecorderField::showProgress() {
    const std::vector<Step>& steps = recorder_.recordedSteps();
    std::vector<ShortcutDisplayElement> elements = displayElements(steps, ShortcutLabelStyle::compact);
    elements.push_back(ShortcutDisplayElement::text(" \u2026"));
    showElements(std::move(elements), keystrel::displayText(DiscreteShortcut(steps)) + " \u2026");
}

void ShortcutRecorderField::timeoutElapsed() {
    if (isRecording()) {
        // A timeout gets the same treatment as an event's answer, but there's no event to pass on,
        // so the result is dropped.
        carryOut(recorder_.timeoutElapsed());
    }
}

void ShortcutRecorderField::finishRecordingOnResign() {
    // On true the result is shown and reported like a recorded one; on false the recording just
    // stops and the display returns to the recorder's shortcut.
    if (recorder_.finishOnResign()) {
        refreshDisplay();
        reportChange();
        endByUser();
    } else {
        stopRecording();
    }
}

void ShortcutRecorderField::reportChange() {
    if (onShortcutChange) {
        onShortcutChange(recorder_.shortcut());
    }
}

// ---- Continuous shortcuts ----

ContinuousShortcutRecorderField::ContinuousShortcutRecorderField(EventMonitorHost& monitors, QWidget* parent)
    : RecorderFieldBase(monitors, kContinuousRecordingMask, QStringLiteral("Record Continuous"),
                        QString::fromUtf8("Scroll / pinch / rotate\u2026"), parent) {
    chevron_ = makeFieldButton(this, "pan-down-symbolic", "\u2304", QStringLiteral("Pick continuous kind"));
    chevron_->setToolTip(chevron_->accessibleName());
    QObject::connect(chevron_, &QToolButton::clicked, this, [this] { showKindMenu(); });
    refreshDisplay();
}

void ContinuousShortcutRecorderField::setShortcut(std::optional<ContinuousShortcut> shortcut) {
    recorder_.setShortcut(shortcut);
    refreshDisplay();
}

std::optional<Shortcut> ContinuousShortcutRecorderField::displayedShortcut() const {
    if (!recorder_.shortcut()) {
        return std::nullopt;
    }
    return Shortcut(*recorder_.shortcut());
}

void ContinuousShortcutRecorderField::recordingWillBegin() {
    recorder_.recordingWillBegin();
    // On an empty field the button stays in view but can't open the menu until the recording ends.
    chevron_->setEnabled(false);
}

void ContinuousShortcutRecorderField::recordingDidEnd() {
    recorder_.recordingDidEnd();
    chevron_->setEnabled(true);
}

void ContinuousShortcutRecorderField::clearShortcut() {
    recorder_.clearShortcut();
    refreshDisplay();
    reportChange();
}

RecorderAnswer ContinuousShortcutRecorderField::handleRecordingEvent(const Event& event, PointerPlace place) {
    return recorder_.handle(event, place);
}

void ContinuousShortcutRecorderField::shortcutPresenceDidChange(bool shown) {
    // The kind menu is reachable only while the field is empty.
    if (chevron_ != nullptr) {
        // The clear button occupies the same spot and shows when a shortcut is there, so the two
        // alternate.
        chevron_->setVisible(!shown);
    }
}

// A pick from the menu bypasses the event path, so it does what carryOut() does for a recorded
// shortcut: redraw, report, end. Without a recording, endByUser() only drops the focus.
void ContinuousShortcutRecorderField::selectContinuousKind(ContinuousKind kind, ModifierFlags modifiers) {
    recorder_.selectContinuousKind(kind, modifiers);
    refreshDisplay();
    reportChange();
    endByUser();
}

QMenu* ContinuousShortcutRecorderField::makeKindMenu() {
    auto* menu = new QMenu(this);
    for (const auto& group : continuousKindMenu()) {
        QMenu* submenu = menu->addMenu(QString::fromUtf8(group.title));
        for (const auto& item : group.items) {
            QAction* action = submenu->addAction(QString::fromUtf8(item.title));
            if (labelStyle() == ShortcutLabelStyle::compact) {
                if (const auto icon = desktopIconName(item.symbolName)) {
                    action->setIcon(QIcon::fromTheme(*icon));
                }
            }
            const ContinuousKind kind = item.kind;
            QObject::connect(action, &QAction::triggered, this, [this, kind] {
                // Asks the keyboard for its state at the moment of the pick: with Ctrl held, the
                // kind is passed on with the command flag.
                selectContinuousKind(kind, modifierFlags(QGuiApplication::queryKeyboardModifiers()));
            });
        }
    }
    return menu;
}

void ContinuousShortcutRecorderField::showKindMenu() {
    QMenu* menu = makeKindMenu();
    // popup() returns at once, so the menu must live on after this function; deleting it on close
    // keeps menus from piling up as children of the field.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(chevron_->mapToGlobal(QPoint(0, chevron_->height() + 2)));
}

void ContinuousShortcutRecorderField::reportChange() {
    if (onShortcutChange) {
        onShortcutChange(recorder_.shortcut());
    }
}

void ContinuousShortcutRecorderField::resizeEvent(QResizeEvent* event) {
    RecorderFieldBase::resizeEvent(event);
    if (chevron_ != nullptr) {
        chevron_->move(width() - kTrailingInset - kButtonSize, (height() - kButtonSize) / 2);
    }
}

}  // namespace velthor::keystrel::qt
