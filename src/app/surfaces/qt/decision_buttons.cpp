/*
 * Shows Reject and Approve for one fixed grant and sends the decision if the rules in keyboard/
 * allow it. render() computes a model from the grant, the state, the permission flag and the
 * clock, and copies it onto the widgets. press() doesn't rely on that model: it asks the rules
 * again with freshly read state and time. The keyboard route receives the same grant and flag
 * through updateRoute(), which has to follow every change of parent or permission.
 */
#include "app/surfaces/qt/decision_buttons.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>

#include "app/surfaces/qt/keyboard_route.hpp"

namespace velthor::app::surfaces::qt {

namespace {

// Wall time rather than a steady clock, since the rules weigh it against the grant's expiry.
std::int64_t decisionWallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

QLabel* keyCaps(const char* name, const char* text, QWidget* parent) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setAccessibleName(QString());  // the tooltip says it; hidden from accessibility
    return label;
}

// The pair's colours by the colour scheme (a dark window colour is the dark
// scheme): Approve filled black on light and white on dark with the other
// colour for its text, Reject's text in the fill colour; disabled, Approve's
// fill at opacity 0.18 and both texts at 0.55.
void applyDecisionColours(const QPalette& scheme, QPushButton* approve, QPushButton* reject) {
    // The test's window greys show the split: 236 counts as light, 30 as dark.
    const bool dark = scheme.color(QPalette::Window).lightness() < 128;
    const QColor ink = dark ? QColor(Qt::white) : QColor(Qt::black);
    const QColor paper = dark ? QColor(Qt::black) : QColor(Qt::white);
    const auto faded = [&ink](double opacity) {
        QColor colour = ink;
        colour.setAlphaF(static_cast<float>(opacity));
        return colour;
    };
    // Starts from each button's own palette, so the roles not set here keep their colours.
    QPalette approveColours = approve->palette();
    QPalette rejectColours = reject->palette();
    // Both groups get the same colours; otherwise the pair would change when its window loses
    // focus.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        approveColours.setColor(group, QPalette::Button, ink);
        approveColours.setColor(group, QPalette::ButtonText, paper);
        rejectColours.setColor(group, QPalette::ButtonText, ink);
    }
    approveColours.setColor(QPalette::Disabled, QPalette::Button, faded(0.18));
    approveColours.setColor(QPalette::Disabled, QPalette::ButtonText, faded(0.55));
    rejectColours.setColor(QPalette::Disabled, QPalette::ButtonText, faded(0.55));
    approve->setPalette(approveColours);
    reject->setPalette(rejectColours);
}

}  // namespace

// Leaves the model at its defaults, with decisions not allowed. The first render() or tick brings
// the buttons into line with the state.
GrantDecisionButtons::GrantDecisionButtons(approver::ApproverGrantDetail grant, ApproverRead read,
                                           ApproverIntents& intents, bool showsShortcuts, QWidget* parent)
    : QWidget(parent),
      grant_(std::move(grant)),
      read_(std::move(read)),
      intents_(intents),
      showsShortcuts_(showsShortcuts),
      nowSeconds_(decisionWallSeconds) {
    setObjectName(QStringLiteral("decision.buttons"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addStretch();
    reject_ = new QPushButton(QStringLiteral("Reject"), this);
    reject_->setObjectName(QStringLiteral("mac.reject-request"));
    reject_->setToolTip(qText(std::string(kRejectHelp)));
    rejectKeys_ = keyCaps("mac.reject-request.keys", "Ctrl \u232B", this);
    approve_ = new QPushButton(QStringLiteral("Approve"), this);
    approve_->setObjectName(QStringLiteral("mac.approve-request"));
    approve_->setToolTip(qText(std::string(kApproveHelp)));
    approveKeys_ = keyCaps("mac.approve-request.keys", "Ctrl \u23CE", this);
    applyDecisionColours(palette(), approve_, reject_);
    layout->addWidget(reject_);
    layout->addWidget(rejectKeys_);
    layout->addWidget(approve_);
    layout->addWidget(approveKeys_);
    QObject::connect(reject_, &QPushButton::clicked, this, [this] { press(approver::ApprovalDecision::deny); });
    QObject::connect(approve_, &QPushButton::clicked, this, [this] { press(approver::ApprovalDecision::approve); });

    routeHost_ = std::make_shared<WidgetKeyboardView>(this);
    // updateRoute() uses route_ unchecked, so it must exist before the widget is shown, moved to
    // another parent or rendered.
    route_ = std::make_unique<keyboard::MacRenderedDecisionView>(routeHost_, keyboardOwnerEnvironment(this));

    // Expiry comes without a state change: evaluate again every second.
    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    // Reads the state anew at each tick, so only the time needs to have moved on. The timer is a
    // child of this widget and ends with it.
    QObject::connect(tick_, &QTimer::timeout, this, [this] { render(read_()); });
    tick_->start();
}

// Drops the route while the widget it refers to still exists.
GrantDecisionButtons::~GrantDecisionButtons() { route_.reset(); }

// The route learns of the change at once; the buttons follow at the next render(), at the latest
// with the next tick.
void GrantDecisionButtons::setAllowsDecisions(bool allows) {
    allowsDecisions_ = allows;
    updateRoute();
}

void GrantDecisionButtons::render(const approver::ApproverState& state) {
    model_ = keyboard::decisionButtons(grant_, state, allowsDecisions_, showsShortcuts_, nowSeconds_());
    reject_->setEnabled(model_.rejectEnabled);
    approve_->setEnabled(model_.approveEnabled);
    reject_->setProperty("loading", model_.rejectLoading);
    approve_->setProperty("loading", model_.approveLoading);
    // An empty description takes "Working" away again once the decision is no longer in flight.
    reject_->setAccessibleDescription(model_.rejectLoading ? QStringLiteral("Working") : QString());
    approve_->setAccessibleDescription(model_.approveLoading ? QStringLiteral("Working") : QString());
    // The hint follows the model's shortcut and not the enabled state, so it can show beside a
    // disabled button.
    rejectKeys_->setVisible(model_.rejectShortcut.has_value());
    approveKeys_->setVisible(model_.approveShortcut.has_value());
    updateRoute();
}

void GrantDecisionButtons::updateRoute() {
    // The owner is looked up on each call, because a new parent can put the pair into another
    // window.
    route_->update(keyboardOwnerEnvironment(this), keyboard::MacApprovalKeyboardOwner::Snapshot{grant_, allowsDecisions_});
}

bool GrantDecisionButtons::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) updateRoute();
    // The colour scheme follows the palette this pair inherits.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) {
        // Setting the buttons' palettes sends no palette change up to this widget, so this doesn't
        // call itself again.
        applyDecisionColours(palette(), approve_, reject_);
    }
    return handled;
}

// A button may still look enabled up to a second after expiry, which is why the rules are asked
// again here. The line is printed for refused presses too, and before anything is sent.
void GrantDecisionButtons::press(approver::ApprovalDecision decision) {
    const auto outcome = keyboard::decisionPress(decision, grant_, read_(), allowsDecisions_, nowSeconds_());
    if (print_) {
        print_(outcome.line);
    } else {
        std::printf("%s\n", outcome.line.c_str());
        // Flushed so that each line comes out at once, even when the output goes to a pipe.
        std::fflush(stdout);
    }
    if (outcome.send) intents_.decisionTapped(decision, grant_);
}

}  // namespace velthor::app::surfaces::qt
