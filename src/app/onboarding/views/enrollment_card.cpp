/*
 * Builds the enrollment card and keeps it matched to the enrollment state. The constructor makes
 * the fixed widgets once; render() turns the state read through the binding into a card model,
 * then shows, hides and fills those widgets, rebuilding only the vault rows. Clicks and typing go
 * out as actions through the binding, so the model-driven parts change at the render() that
 * follows a state change. Showing the card can start a CLI check, whose task is kept so that
 * hiding or destroying the card cancels it.
 */
#include <QAbstractButton>
#include <QCheckBox>
#include <QDesktopServices>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QShowEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "app/onboarding/views/enrollment_views.hpp"
#include "app/onboarding/views/view_parts.hpp"

namespace velthor::app::onboarding::views {

namespace {

namespace act = onboarding::enrollment_action;
namespace text_of = onboarding::screens::screen_text;
using parts::named;
using parts::qtext;

// One vault of the chooser: a button whose whole area is the click target,
// drawn over a rounded rectangle (white at 14 % while enabled and hovered or
// pressed, else 6 %), at 65 % opacity while disabled.
class VaultRow : public QAbstractButton {
public:
    // Reads the model once and has no way to update later: renderRows() replaces a row whenever
    // its model changes.
    VaultRow(const onboarding::screens::VaultRowModel& model, QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("enrollment.vault"));
        setProperty("vaultID", qtext(model.id));
        setAccessibleName(qtext(model.name));
        setAccessibleDescription(qtext(text_of::vaultHint));
        setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 8, 10, 8);
        row->setSpacing(10);
        auto* symbol = named(new QLabel(QStringLiteral("\u25C6"), this), "symbol");
        symbol->setFixedSize(30, 30);
        symbol->setAlignment(Qt::AlignCenter);
        symbol->setStyleSheet(QStringLiteral("background: rgba(10,132,255,36); border-radius: 8px; color: rgb(10,132,255);"));
        symbol->setAccessibleName(QString());
        row->addWidget(symbol);
        // Made without a parent; row->addLayout() below hands it to the button's layout.
        auto* names = new QVBoxLayout;
        names->setSpacing(1);
        auto* name = named(new QLabel(qtext(model.name), this), "name");
        QFont medium = name->font();
        medium.setWeight(QFont::Medium);
        name->setFont(medium);
        names->addWidget(name);
        // The ID tells namesakes apart: with two vaults called "Team" and one "Solo", the two
        // "Team" rows show theirs and "Solo" does not.
        if (model.showsID) {
            auto* id = parts::secondaryLabel(model.id, "id", this);
            QFont mono(QStringLiteral("monospace"));
            mono.setStyleHint(QFont::Monospace);
            // Scaled from the label's own font, so 10 pt becomes 8.5 pt.
            mono.setPointSizeF(id->font().pointSizeF() * 0.85);
            id->setFont(mono);
            names->addWidget(id);
        }
        row->addLayout(names, 1);
        if (model.enrolling) {
            auto* busy = parts::spinner("spinner", this);
            busy->setAccessibleName(qtext(text_of::enrollingLabel));
            row->addWidget(busy);
        } else {
            auto* arrow = parts::secondaryLabel("\u2192", "arrow", this);
            arrow->setAccessibleName(QString());
            row->addWidget(arrow);
        }
        setEnabled(model.enabled);
        // The effect fades the whole row, child labels included, which the alpha chosen in
        // paintEvent() cannot do because it reaches only the background.
        if (!model.enabled) {
            auto* faded = new QGraphicsOpacityEffect(this);
            faded->setOpacity(0.65);
            setGraphicsEffect(faded);
        }
    }

    // Relies on the layout installed by the constructor; layout() would be null without it.
    QSize sizeHint() const override { return layout()->sizeHint(); }
    bool isHovered() const noexcept { return hovered_; }

protected:
    // Paints only the background; the child widgets draw themselves on top. 36 of 255 is about 14
    // % and 15 of 255 about 6 %. A disabled row stays at 15 even under the pointer.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool lit = isEnabled() && (isDown() || hovered_);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 9, 9);
        painter.fillPath(shape, QColor(255, 255, 255, lit ? 36 : 15));
    }
    // Moving from the row onto one of its child labels sends the row no leave event, so the
    // highlight holds across the whole row.
    void enterEvent(QEnterEvent* event) override {
        hovered_ = true;
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        hovered_ = false;
        update();
        QAbstractButton::leaveEvent(event);
    }

private:
    bool hovered_ = false;
};

// The label starts empty and render() fills it. The colour goes into WindowText, the palette role
// a QLabel draws its text with.
QLabel* errorRow(QWidget* parent) {
    auto* label = named(new QLabel(parent), "enrollment.error");
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 159, 10));
    label->setPalette(palette);
    return label;
}

// The card's chooser sentence: the item title in bold.
QString chooserSentence(const onboarding::screens::VaultChooserModel& chooser) {
    // Each part is escaped because the label shows rich text: a title holding an angle bracket or
    // ampersand must appear as typed, not be parsed. Only the bold tags added here act as markup.
    // Without a bold title the prefix is the whole sentence.
    if (!chooser.boldTitle) return qtext(chooser.prefix).toHtmlEscaped();
    return qtext(chooser.prefix).toHtmlEscaped() + QStringLiteral("<b>") + qtext(*chooser.boldTitle).toHtmlEscaped() +
           QStringLiteral("</b>") + qtext(chooser.suffix).toHtmlEscaped();
}

}  // namespace

// The binding's read function must work by the time the card is made, because the constructor ends
// with render().
RealmEnrollmentControls::RealmEnrollmentControls(EnrollmentViewBinding binding, QWidget* parent)
    : QFrame(parent), binding_(std::move(binding)) {
    setObjectName(QStringLiteral("realmEnrollmentControls"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    // One container for spinner and text, so render() shows or hides both with a single call.
    progress_ = named(new QWidget(this), "enrollment.progress");
    auto* progressRow = new QHBoxLayout(progress_);
    progressRow->setContentsMargins(0, 0, 0, 0);
    progressRow->addWidget(parts::spinner("enrollment.spinner", progress_));
    progressText_ = parts::secondaryLabel("", "enrollment.progressText", progress_);
    progressRow->addWidget(progressText_, 1);
    layout->addWidget(progress_);

    readyText_ = parts::secondaryLabel(text_of::readyText, "enrollment.readyText", this);
    layout->addWidget(readyText_);

    chooseVault_ = named(new QLabel(qtext(text_of::chooseVault), this), "enrollment.chooseVault");
    parts::makeHeading(chooseVault_, 1.25);
    layout->addWidget(chooseVault_);
    chooserText_ = parts::secondaryLabel("", "enrollment.chooserText", this);
    // Fixed rather than detected from the content: chooserSentence() escapes even a sentence
    // without tags, and detection could take that for plain text and show the escapes literally.
    chooserText_->setTextFormat(Qt::RichText);
    layout->addWidget(chooserText_);

    titleGroup_ = named(new QWidget(this), "enrollment.titleGroup");
    auto* titleLayout = new QVBoxLayout(titleGroup_);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    alternateTitle_ = named(new QCheckBox(qtext(text_of::alternateTitle), titleGroup_), "mac.realm.alternate-title");
    // toggled also fires when code calls setChecked(), which is why render() blocks this signal
    // while it copies the state in.
    QObject::connect(alternateTitle_, &QCheckBox::toggled, this, [this](bool on) {
        binding_.send(
            store::BindingAction<onboarding::EnrollmentState>::set<&onboarding::EnrollmentState::usesAlternateTitle>(
                on));
    });
    titleLayout->addWidget(alternateTitle_);
    itemTitle_ = named(new QLineEdit(titleGroup_), "mac.realm.item-title");
    itemTitle_->setPlaceholderText(qtext(text_of::titlePlaceholder));
    // textEdited fires for the user's edits but not for setText(), so render() can fill the field
    // without sending an action. Each keystroke sends the full text.
    QObject::connect(itemTitle_, &QLineEdit::textEdited, this, [this](const QString& typed) {
        binding_.send(
            store::BindingAction<onboarding::EnrollmentState>::set<&onboarding::EnrollmentState::alternateTitle>(
                typed.toStdString()));
    });
    titleLayout->addWidget(itemTitle_);
    layout->addWidget(titleGroup_);

    error_ = errorRow(this);
    layout->addWidget(error_);

    auto* actions = new QHBoxLayout;
    installCLI_ = parts::button("\u2197", text_of::installCLI, "enrollment.installCLI", this);
    // Sends no action: the address goes to the desktop's handler and the enrollment state stays as
    // it is.
    QObject::connect(installCLI_, &QPushButton::clicked, this, [] {
        const QUrl address(qtext(onboarding::screens::onePasswordCLIDownloadURL), QUrl::StrictMode);
        if (address.isValid()) QDesktopServices::openUrl(address);
    });
    actions->addWidget(installCLI_);
    checkAgain_ = parts::button("\u21BB", text_of::checkAgain, "enrollment.checkAgain", this);
    QObject::connect(checkAgain_, &QPushButton::clicked, this, [this] { binding_.send(act::CheckCLITapped{}); });
    actions->addWidget(checkAgain_);
    actions->addStretch(1);
    layout->addLayout(actions);

    findVaults_ = parts::button("\u2315", text_of::findVaults, "mac.realm.find-vaults", this);
    // Qt honours a default button only inside a QDialog; elsewhere Return reaches this button
    // through the shortcut below.
    findVaults_->setDefault(true);
    QObject::connect(findVaults_, &QPushButton::clicked, this, [this] { binding_.send(act::FindVaultsTapped{}); });
    layout->addWidget(findVaults_, 0, Qt::AlignLeft);
    // The window's default button: Return presses it while it is shown.
    auto* returnKey = new QShortcut(QKeySequence(Qt::Key_Return), this);
    // The shortcut belongs to the card, so it outlasts the stages that show the button. click() on
    // a hidden but enabled button would still emit clicked, hence the visibility test.
    QObject::connect(returnKey, &QShortcut::activated, this, [this] {
        if (findVaults_->isVisible() && findVaults_->isEnabled()) findVaults_->click();
    });

    vaults_ = named(new QWidget(this), "enrollment.vaults");
    vaultRows_ = new QVBoxLayout(vaults_);
    vaultRows_->setContentsMargins(0, 0, 0, 0);
    vaultRows_->setSpacing(6);
    layout->addWidget(vaults_);

    enrollingText_ = parts::secondaryLabel(text_of::enrollingText, "enrollment.enrollingText", this);
    layout->addWidget(enrollingText_);
    render();
}

// When the QWidget destructor hides a visible card, the hideEvent() override here is already out
// of reach, so a check still running has to be cancelled now.
RealmEnrollmentControls::~RealmEnrollmentControls() { appearance_.cancel(); }

// The card: a rounded rectangle (radius 16) of white at 5 %, edged inside by a
// 1 px line of white at 10 %.
void RealmEnrollmentControls::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 1 px pen is centred on its path, so the half-pixel inset keeps the line inside the widget:
    // at 100 px wide the edge runs from 0.5 to 99.5 and the line covers pixels 0 and 99 fully.
    const QRectF edge = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(QColor(255, 255, 255, 26), 1));
    painter.setBrush(QColor(255, 255, 255, 13));
    painter.drawRoundedRect(edge, 16, 16);
}

void RealmEnrollmentControls::render() {
    const onboarding::EnrollmentState& state = binding_.read();
    auto model = onboarding::screens::enrollmentCardModel(state);
    // An equal model changes nothing on screen, so repeated calls leave the focus and the rows
    // undisturbed.
    if (shown_ && *shown_ == model) return;
    progress_->setVisible(model.progress.has_value());
    progressText_->setText(model.progress ? qtext(*model.progress) : QString());
    readyText_->setVisible(model.readyText.has_value());
    error_->setVisible(model.error.has_value());
    error_->setText(model.error ? QStringLiteral("\u26A0 ") + qtext(*model.error) : QString());
    installCLI_->setVisible(model.showsInstallLink &&
                            QUrl(qtext(onboarding::screens::onePasswordCLIDownloadURL)).isValid());
    checkAgain_->setVisible(model.showsCheckAgain);
    findVaults_->setVisible(model.showsFindVaults);

    const bool chooser = model.chooser.has_value();
    chooseVault_->setVisible(chooser);
    chooserText_->setVisible(chooser);
    titleGroup_->setVisible(chooser);
    vaults_->setVisible(chooser);
    // The order matters: the chooser may only be dereferenced once it is known to be present.
    enrollingText_->setVisible(chooser && model.chooser->showsEnrollingText);
    if (chooser) {
        const auto& c = *model.chooser;
        chooserText_->setText(chooserSentence(c));
        titleGroup_->setEnabled(c.titleGroupEnabled);
        {
            // Without the blocker, setChecked() would emit toggled and send the state's own value
            // back as a new action.
            const QSignalBlocker quiet(alternateTitle_);
            alternateTitle_->setChecked(c.usesAlternateTitle);
        }
        itemTitle_->setVisible(c.showsTitleField);
        // setText() moves the cursor to the end, so writing back identical text would disturb
        // someone typing in the middle of a title.
        if (itemTitle_->text() != qtext(c.alternateTitle)) itemTitle_->setText(qtext(c.alternateTitle));
        // Rebuilding drops hover and pressed state, so equal rows are kept. After a stage without
        // a chooser, shown_ holds none and the rows are made afresh.
        if (!shown_ || !shown_->chooser || shown_->chooser->rows != c.rows) renderRows(c.rows);
        // A change of the switch (not its first value) moves the focus.
        if (lastUsesAlternateTitle_ && *lastUsesAlternateTitle_ != c.usesAlternateTitle) {
            if (c.usesAlternateTitle) {
                itemTitle_->setFocus(Qt::OtherFocusReason);
            } else {
                itemTitle_->clearFocus();
            }
        }
    }
    // Recorded even when no chooser is present, so a value already seen in another stage does not
    // count as a change once the chooser opens.
    lastUsesAlternateTitle_ = state.usesAlternateTitle;
    // Must come last: the code above compares against the previous model, and c refers into the
    // one moved here.
    shown_ = std::move(model);
}

void RealmEnrollmentControls::renderRows(const std::vector<onboarding::screens::VaultRowModel>& rows) {
    // Taking item 0 until the layout is empty removes the rows. Each is hidden at once but stays a
    // child of vaults_ until its deferred deletion runs.
    while (QLayoutItem* item = vaultRows_->takeAt(0)) {
        if (QWidget* row = item->widget()) {
            // The row may be running the click that led here.
            row->hide();
            row->deleteLater();
        }
        // takeAt() passes ownership of the layout item; deleting it does not delete the row
        // widget.
        delete item;
    }
    for (const auto& model : rows) {
        auto* row = new VaultRow(model, vaults_);
        // The lambda copies the ID because the row can outlive the model it was built from.
        QObject::connect(row, &QAbstractButton::clicked, this,
                         [this, id = model.id] { binding_.send(act::VaultSelected{id}); });
        vaultRows_->addWidget(row);
        row->show();  // the list may be on screen already
    }
}

void RealmEnrollmentControls::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored, and do not count as the card appearing.
    if (event->spontaneous()) return;
    // Keeping the task lets hideEvent() cancel this check; the one sent by the "check again"
    // button is not stored here.
    if (onboarding::screens::cardChecksOnAppear(binding_.read())) appearance_ = binding_.send(act::CheckCLITapped{});
}

void RealmEnrollmentControls::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    if (event->spontaneous()) return;
    appearance_.cancel();
    // Leaves an empty task behind, so a later cancel() does not refer to the finished appearance.
    appearance_ = {};
}

}  // namespace velthor::app::onboarding::views
