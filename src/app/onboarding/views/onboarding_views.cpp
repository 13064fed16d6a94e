/*
 * Builds the onboarding widgets: the scrolling page frame, the setup request controls, the device
 * setup section, the welcome and completion screens, and the label, button and spinner helpers
 * they share. A view creates its widgets once in its constructor; its render() then reads the
 * current state, has a screens function turn it into a model, and changes only texts, visibility
 * and enabling. Clicks leave the setup controls as actions through the binding and change no
 * widget themselves, so a new state shows only after render() is called again. The completion
 * screen works from callbacks instead, keeps its own copied flag and renders itself after a copy.
 */
#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPainter>
#include <QRadialGradient>
#include <QShortcut>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/onboarding/views/enrollment_views.hpp"
#include "app/onboarding/views/view_parts.hpp"

namespace velthor::app::onboarding::views {

namespace act = onboarding::enrollment_action;

// ---- parts ----

namespace parts {

// The colour is taken from the palette the label inherits at this moment and then fixed on the
// label. The parent must therefore have its final palette before the label is made; a foreground
// set on the parent later does not reach it.
QLabel* secondaryLabel(std::string_view value, const char* name, QWidget* parent) {
    auto* label = named(new QLabel(qtext(value), parent), name);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    QColor secondary = palette.color(QPalette::WindowText);
    secondary.setAlphaF(0.6F);
    // Without a colour group this sets every group, so the label keeps the same 60 % foreground
    // when its parent is disabled.
    palette.setColor(QPalette::WindowText, secondary);
    label->setPalette(palette);
    return label;
}

QProgressBar* spinner(const char* name, QWidget* parent) {
    auto* bar = named(new QProgressBar(parent), name);
    // A range of 0 to 0 puts QProgressBar into its busy mode, which needs no value. Callers just
    // show or hide the bar.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(48, 10);
    bar->setAccessibleName(QString());
    return bar;
}

// The accessible name is the title alone, so a screen reader does not read out the glyph. The two
// separating spaces are added even for an empty glyph; a caller without one has to set the text
// again.
QPushButton* button(std::string_view glyph, std::string_view title, const char* name, QWidget* parent) {
    auto* result = named(new QPushButton(qtext(glyph) + QStringLiteral("  ") + qtext(title), parent), name);
    result->setAccessibleName(qtext(title));
    return result;
}

// The size is relative to the label's present font, so 2.0 doubles it and 1.0 changes just the
// weight. The font must be sized in points, because pointSizeF() gives -1 for one sized in pixels.
void makeHeading(QLabel* label, double scale) {
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setAccessibleDescription(QStringLiteral("heading"));
}

}  // namespace parts

namespace {

using parts::named;
using parts::qtext;

// The page behind the column: a radial gradient from the top edge's centre,
// (0.09, 0.12, 0.17) at radius 12 to black at 560.
class GradientPage : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QPointF centre(width() / 2.0, 0);
        QRadialGradient gradient(centre, 560);
        // Gradient stops are fractions of the radius: 12 / 560 is about 0.021. The default pad
        // spread continues the first colour inward to the centre and black outward past 560, so
        // the whole page is covered at any size.
        gradient.setColorAt(12.0 / 560.0, QColor::fromRgbF(0.09F, 0.12F, 0.17F));
        gradient.setColorAt(1.0, Qt::black);
        painter.fillRect(rect(), Qt::black);
        painter.fillRect(rect(), gradient);
    }
};

}  // namespace

// A fixed dark palette, independent of the desktop theme. Widgets built outside the page frame
// need it set on their container before they get children that derive colours from it, as
// secondaryLabel does.
QPalette onboardingPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Base, QColor(30, 32, 36));
    palette.setColor(QPalette::Button, QColor(48, 52, 60));
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 110));
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    // The calls above name no group and so write the disabled colours as well. These three have to
    // come after them, or plain white would replace the dimmed text.
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 255, 255, 90));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 255, 255, 90));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(255, 255, 255, 90));
    return palette;
}

namespace {

QPixmap appIcon() {
    QIcon icon = QApplication::windowIcon();
    if (!icon.isNull()) return icon.pixmap(64, 64);
    // No icon installed: the app's letter in a circle.
    QPixmap pixmap(64, 64);
    // A new QPixmap has undefined contents, so it is cleared first; otherwise the corners outside
    // the circle could show garbage.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(10, 132, 255));
    painter.setPen(Qt::NoPen);
    // The circle spans 2 to 62 in both directions, which leaves a 2 pixel border for the
    // antialiased edge inside the 64 pixel pixmap.
    painter.drawEllipse(QRectF(2, 2, 60, 60));
    QFont font = painter.font();
    font.setPixelSize(34);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(0, 0, 64, 64), Qt::AlignCenter, QStringLiteral("V"));
    return pixmap;
}

// What the binding's state turns into for the two clipboard views.
const onboarding::EnrollmentState& stateOf(const EnrollmentViewBinding& binding) { return binding.read(); }

}  // namespace

// ---- the page frame ----

RealmOnboardingView::RealmOnboardingView(const onboarding::screens::OnboardingPageModel& page, QWidget* content,
                                         QWidget* parent)
    : QScrollArea(parent) {
    setObjectName(QStringLiteral("realmOnboardingView"));
    // The background grows with the viewport, which lets the gradient fill the window and gives
    // the stretches below room to centre the column. When the content is taller than the window,
    // it scrolls vertically.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setPalette(onboardingPalette());
    auto* background = new GradientPage;
    background->setPalette(onboardingPalette());
    // GradientPage paints its full rectangle itself, so Qt need not fill it from the palette
    // first.
    background->setAutoFillBackground(false);
    auto* outer = new QVBoxLayout(background);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addStretch(1);
    auto* row = new QHBoxLayout;
    auto* column = named(new QWidget(background), "onboarding.column");
    // The limit includes the column's own side margins: 460 + 2 * 28 = 516 wide leaves at most 460
    // for the text.
    column->setMaximumWidth(460 + 2 * 28);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(14);
    auto* icon = named(new QLabel(column), "onboarding.icon");
    icon->setPixmap(appIcon());
    icon->setFixedSize(64, 64);
    icon->setAccessibleName(QString());
    layout->addWidget(icon);
    auto* title = named(new QLabel(qtext(page.title), column), "onboarding.title");
    title->setWordWrap(true);
    parts::makeHeading(title, 2.0);
    layout->addWidget(title);
    layout->addWidget(parts::secondaryLabel(page.introduction, "onboarding.introduction", column));
    // The content is optional. When given, it becomes a child of the column, so the page owns it
    // from here on and the caller must not delete it separately.
    if (content != nullptr) {
        content->setParent(column);
        layout->addWidget(content);
    }
    row->addWidget(column, 1, Qt::AlignLeft);
    row->addStretch(0);
    auto* centred = new QHBoxLayout;
    centred->addStretch(1);
    centred->addLayout(row, 0);
    centred->addStretch(1);
    outer->addLayout(centred);
    outer->addStretch(1);
    // This comes last because the scroll area expects a widget that already has its layout. It
    // also takes ownership of the background and everything in it.
    setWidget(background);
}

// Finds the label by the object name given in the constructor, so both places must use the same
// name; if none is found, nothing happens. The title has no such setter and stays as built.
void RealmOnboardingView::setIntroduction(std::string_view introduction) {
    if (auto* label = findChild<QLabel*>(QStringLiteral("onboarding.introduction"))) label->setText(qtext(introduction));
}

// ---- setup request controls ----

RealmSetupRequestControls::RealmSetupRequestControls(EnrollmentViewBinding binding, QWidget* parent)
    : QWidget(parent), binding_(std::move(binding)) {
    setObjectName(QStringLiteral("realmSetupRequestControls"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(
        parts::secondaryLabel(onboarding::screens::screen_text::setupRequestHelp, "realm.setup-request-help", this));
    auto* copy =
        parts::button("\u2750", onboarding::screens::screen_text::copySetupRequest, "realm.copy-setup-request", this);
    copy->setDefault(true);
    // Passing this as the context object ends the connection together with the widget, so the
    // lambda cannot run on a destroyed view.
    QObject::connect(copy, &QPushButton::clicked, this, [this] { binding_.send(act::CopySetupTapped{}); });
    layout->addWidget(copy, 0, Qt::AlignLeft);
    copied_ = parts::secondaryLabel("\u2713 " + std::string(onboarding::screens::screen_text::setupRequestCopied),
                                    "realm.setup-request-copied", this);
    layout->addWidget(copied_);
    // The desktop has no system paste button: this one hands over the
    // clipboard's text at the press, as the user's own paste.
    auto* paste = parts::button("\u21E5", "Paste", "realm.paste-enrollment", this);
    // Replaces the accessible name that button() took from the short visible title.
    paste->setAccessibleName(qtext(onboarding::screens::screen_text::pasteEnrollment));
    QObject::connect(paste, &QPushButton::clicked, this, [this] {
        // The clipboard is read at the press and not earlier. If there is no reader or no text,
        // the action is still sent, with nullopt, which leaves the answer to the receiver.
        std::optional<std::string> pasted = binding_.pastedText ? binding_.pastedText() : std::nullopt;
        binding_.send(act::EnrollmentPasted{std::move(pasted)});
    });
    layout->addWidget(paste, 0, Qt::AlignLeft);
    auto* status = new QHBoxLayout;
    spinner_ = parts::spinner("realm.submitting", this);
    status->addWidget(spinner_);
    error_ = named(new QLabel(this), "realm.error");
    error_->setWordWrap(true);
    QPalette palette = error_->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 69, 58));
    error_->setPalette(palette);
    status->addWidget(error_, 1);
    layout->addLayout(status);
    // The first render runs inside the constructor, so binding.read must be callable by then;
    // unlike pastedText, it is not checked for being empty.
    render();
}

// Enabling is switched on the whole widget, and Qt passes it down to both buttons. The error text
// is cleared along with hiding its label, so an old message does not linger.
void RealmSetupRequestControls::render() {
    const auto model = onboarding::screens::setupRequestControlsModel(stateOf(binding_));
    setEnabled(model.enabled);
    copied_->setVisible(model.showsCopied);
    spinner_->setVisible(model.showsSpinner);
    error_->setVisible(model.error.has_value());
    error_->setText(model.error ? qtext(*model.error) : QString());
}

// ---- device setup section ----

MacRealmDeviceSetupSection::MacRealmDeviceSetupSection(EnrollmentViewBinding binding, QWidget* parent)
    : QFrame(parent), binding_(std::move(binding)) {
    setObjectName(QStringLiteral("macRealmDeviceSetupSection"));
    auto* layout = new QVBoxLayout(this);
    auto* header = named(new QLabel(qtext(onboarding::screens::screen_text::agentsAndDevices), this), "device.header");
    parts::makeHeading(header, 1.0);
    layout->addWidget(header);
    auto* copy =
        parts::button("\u2750", onboarding::screens::screen_text::copyMCPInstructions, "device.copy-mcp-setup", this);
    QObject::connect(copy, &QPushButton::clicked, this, [this] { binding_.send(act::CopyMCPTapped{}); });
    layout->addWidget(copy, 0, Qt::AlignLeft);
    paste_ = parts::button("\u21E5", onboarding::screens::screen_text::pasteSetupRequest, "device.paste-setup-request",
                           this);
    QObject::connect(paste_, &QPushButton::clicked, this, [this] { binding_.send(act::PasteDeviceSetupTapped{}); });
    layout->addWidget(paste_, 0, Qt::AlignLeft);
    spinner_ = parts::spinner("device.enrolling", this);
    layout->addWidget(spinner_);
    status_ = parts::secondaryLabel("", "device.status", this);
    layout->addWidget(status_);
    render();
}

// Just the paste button follows pasteEnabled. Disabling the whole section, as the setup request
// controls do, would also block copying the instructions during an enrolment.
void MacRealmDeviceSetupSection::render() {
    const auto model = onboarding::screens::deviceSetupSectionModel(stateOf(binding_));
    paste_->setEnabled(model.pasteEnabled);
    spinner_->setVisible(model.showsSpinner);
    status_->setVisible(model.status.has_value());
    status_->setText(model.status ? qtext(*model.status) : QString());
}

// ---- welcome ----

RealmWelcomeView::RealmWelcomeView(EnrollmentViewBinding binding, std::function<bool()> realmEnabled, QWidget* parent)
    : QWidget(parent), realmEnabled_(std::move(realmEnabled)) {
    setObjectName(QStringLiteral("realmWelcome"));
    auto* content = new QWidget;
    // Set before any child exists, because the secondary labels inside fix their colour from the
    // inherited palette when they are constructed. The content has no parent until the page frame
    // adopts it below.
    content->setPalette(onboardingPalette());
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(16);
    // The card gets a copy of the binding; the controls further down receive the original by move.
    // The two must stay in this order, since the binding may be empty after the move.
    card_ = new RealmEnrollmentControls(binding, content);
    column->addWidget(card_);
    disclosure_ = named(new QToolButton(content), "realm.other-mac");
    disclosure_->setText(qtext(onboarding::screens::welcomeDisclosureLabel));
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setArrowType(Qt::RightArrow);
    disclosure_->setCheckable(true);
    disclosure_->setAutoRaise(true);
    column->addWidget(disclosure_, 0, Qt::AlignLeft);
    disclosed_ = named(new QWidget(content), "realm.other-mac.content");
    auto* indented = new QVBoxLayout(disclosed_);
    indented->setContentsMargins(0, 6, 0, 0);
    controls_ = new RealmSetupRequestControls(std::move(binding), disclosed_);
    indented->addWidget(controls_);
    // The toggled signal fires only on a change, so the collapsed start has to be set by hand to
    // match the unchecked button and its right arrow.
    disclosed_->setVisible(false);
    column->addWidget(disclosed_);
    QObject::connect(disclosure_, &QToolButton::toggled, this, [this](bool open) {
        disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        disclosed_->setVisible(open);
    });
    // A missing realmEnabled callback counts as false. The page is created after the content is
    // complete and becomes its owner.
    page_ = new RealmOnboardingView(onboarding::screens::welcomeModel(realmEnabled_ && realmEnabled_()), content, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page_);
}

// Asks realmEnabled_ again, so the introduction can change while the screen is up. The setup
// request controls are rendered even while collapsed and are up to date when opened.
void RealmWelcomeView::render() {
    page_->setIntroduction(onboarding::screens::welcomeModel(realmEnabled_ && realmEnabled_()).introduction);
    card_->render();
    controls_->render();
}

// ---- completion ----

MacRequesterCompletionView::MacRequesterCompletionView(Inputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
    setObjectName(QStringLiteral("macRequesterCompletion"));
    auto* content = new QWidget;
    content->setPalette(onboardingPalette());
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(16);

    copyColumn_ = named(new QWidget(content), "completion.instructions");
    auto* copyLayout = new QVBoxLayout(copyColumn_);
    copyLayout->setContentsMargins(0, 0, 0, 0);
    copyLayout->setSpacing(12);
    copyLayout->addWidget(
        parts::secondaryLabel(onboarding::screens::screen_text::readyCaption, "completion.caption", copyColumn_));
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* copy = parts::button("\u2750", onboarding::screens::screen_text::copyMCPInstructions,
                               "mac.realm.copy-mcp-setup", copyColumn_);
    copy->setDefault(true);
    QObject::connect(copy, &QPushButton::clicked, this, [this] { copyInstructions(); });
    row->addWidget(copy);
    copiedLabel_ = parts::secondaryLabel("\u2713 " + std::string(onboarding::screens::screen_text::copied),
                                         "completion.copied", copyColumn_);
    // Turns off the wrapping that secondaryLabel switches on, so the short confirmation stays on
    // one line beside the button.
    copiedLabel_->setWordWrap(false);
    row->addWidget(copiedLabel_);
    row->addStretch(1);
    copyLayout->addLayout(row);
    column->addWidget(copyColumn_);

    unavailable_ = parts::secondaryLabel("\u26A0 " + std::string(onboarding::screens::screen_text::mcpUnavailable),
                                         "completion.unavailable", content);
    column->addWidget(unavailable_);

    auto* done = parts::button("", onboarding::screens::screen_text::done, "done", content);
    // Sets the plain title again, because button() would leave two leading spaces in front of it
    // for the empty glyph.
    done->setText(qtext(onboarding::screens::screen_text::done));
    QObject::connect(done, &QPushButton::clicked, this, [this] {
        if (inputs_.done) inputs_.done();
    });
    column->addWidget(done, 0, Qt::AlignLeft);

    // Return copies (when there is something to copy), Escape is Done.
    auto* returnKey = new QShortcut(QKeySequence(Qt::Key_Return), this);
    QObject::connect(returnKey, &QShortcut::activated, this, [this] {
        if (instructions_) copyInstructions();
    });
    auto* enterKey = new QShortcut(QKeySequence(Qt::Key_Enter), this);
    QObject::connect(enterKey, &QShortcut::activated, returnKey, &QShortcut::activated);
    auto* escapeKey = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape goes through the button's click(), so it takes the same path as the mouse, including
    // the check for a missing callback.
    QObject::connect(escapeKey, &QShortcut::activated, done, &QPushButton::click);

    // The frame needs only the title and introduction, so the model is made with placeholder
    // arguments here. The render() call at the end brings in the real instructions.
    auto* page = new RealmOnboardingView(onboarding::screens::completionModel(std::nullopt, false).page, content, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    render();
}

// Fetches the instructions again each time, so they may appear or vanish between renders. The copy
// column and the unavailable label depend on the same value in opposite ways: exactly one of them
// is shown.
void MacRequesterCompletionView::render() {
    instructions_ = inputs_.instructions ? inputs_.instructions() : std::nullopt;
    const auto model = onboarding::screens::completionModel(instructions_, copied_);
    copyColumn_->setVisible(model.instructions.has_value());
    copiedLabel_->setVisible(model.showsCopied);
    unavailable_->setVisible(!model.instructions.has_value());
}

// Copies the text cached by the last render() and does not fetch it anew. The guard matters
// because the method can be called directly, even while the copy column is hidden.
void MacRequesterCompletionView::copyInstructions() {
    if (!instructions_) return;
    inputs_.clipboard.write(*instructions_);
    copied_ = true;
    // Rendering first makes the label visible before assistive tools are told about it. The
    // accessible name is then set to the announcement, which the alert event below brings to their
    // attention.
    render();
    copiedLabel_->setAccessibleName(qtext(onboarding::screens::screen_text::copiedAnnouncement));
    QAccessibleEvent announcement(copiedLabel_, QAccessible::Alert);
    QAccessible::updateAccessibility(&announcement);
}

}  // namespace velthor::app::onboarding::views
