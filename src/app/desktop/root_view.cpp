/*
 * Shows one page at a time, picked from the inputs that the binding reads, with an error banner
 * above it. refresh is the centre: it reads the inputs, lets rootScreen choose, updates the banner
 * and replaces the page only when samePage says it would differ. Clicks and window events go out
 * as intents through binding_.send. The view does not watch the inputs itself, so whoever changes
 * them has to call refresh.
 */
#include "app/desktop/root_view.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/desktop/small_views.hpp"

namespace velthor::app::desktop {

// The order of the checks decides, as each one assumes that those above it passed. With loaded,
// canApprove, enabled, tokenPresent and canRequest all true, showingMCPSetup gives completion even
// after onboarding is finished; without tokenPresent the same inputs give tokenSetup.
RootScreen rootScreen(const RootInputs& in) noexcept {
    // An error takes the whole page only before the first load. Later the page stays and
    // showBanner reports the error.
    if (!in.loaded) return in.error ? RootScreen::unavailable : RootScreen::loading;
    if (!in.canApprove) return RootScreen::welcome;
    const bool approverReady = in.loaded && in.enabled && in.canApprove && in.tokenPresent;
    if (!approverReady) return RootScreen::tokenSetup;
    // A device that cannot request goes straight to the approver page, whether or not onboarding
    // was finished.
    if (in.canRequest && (!in.didFinishOnboarding || in.showingMCPSetup)) return RootScreen::completion;
    return RootScreen::approver;
}

// True only on a change to active from another known phase. The sequence active, inactive, active,
// active gives false, false, true, false: the first has no predecessor and the last is no change.
bool ScenePhaseChanges::becameActive(ScenePhase phase) noexcept {
    const auto previous = std::exchange(last_, phase);
    return previous && *previous != phase && phase == ScenePhase::active;
}

namespace {

// What the page shows beyond its kind: only these inputs change a page.
bool samePage(RootScreen screen, const RootInputs& a, const RootInputs& b) {
    // An input that alters how a page is built must be compared here, or refresh keeps the old
    // widgets when it changes.
    switch (screen) {
        case RootScreen::unavailable: return a.error == b.error;
        case RootScreen::approver: return a.canRequest == b.canRequest;
        default: return true;
    }
}

QWidget* namedPage(const char* name, QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(QString::fromLatin1(name));
    return page;
}

QPushButton* addButton(QWidget* page, const char* title, const char* name) {
    auto* button = new QPushButton(QString::fromUtf8(title), page);
    button->setObjectName(QString::fromLatin1(name));
    // The page must already have its layout, so callers create the column before they add a
    // button.
    page->layout()->addWidget(button);
    return button;
}

}  // namespace

VelthorRootView::VelthorRootView(RootViewBinding binding, QWidget* parent) : QWidget(parent), binding_(std::move(binding)) {
    setObjectName(QStringLiteral("velthorRootView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    banner_ = new QWidget(this);
    banner_->setObjectName(QStringLiteral("coreUnreachable"));
    auto* row = new QHBoxLayout(banner_);
    bannerText_ = new QLabel(banner_);
    bannerText_->setObjectName(QStringLiteral("coreUnreachableText"));
    bannerText_->setWordWrap(true);
    // Markup in an error message is shown as text and not interpreted.
    bannerText_->setTextFormat(Qt::PlainText);
    row->addWidget(new QLabel(QStringLiteral("\u26A0"), banner_));
    row->addWidget(bannerText_, 1);
    auto* retry = new QPushButton(QStringLiteral("Retry"), banner_);
    retry->setObjectName(QStringLiteral("retryConnection"));
    row->addWidget(retry);
    QObject::connect(retry, &QPushButton::clicked, this, [this] { binding_.send(RootIntent::activated); });
    banner_->hide();
    layout->addWidget(banner_);
    // Builds the first page, so the binding's read and didFinishOnboarding must work before the
    // constructor returns.
    refresh();
}

void VelthorRootView::showBanner(const RootInputs& inputs) {
    const bool shown = inputs.loaded && inputs.error.has_value();
    if (shown) bannerText_->setText(QString::fromStdString(*inputs.error));
    banner_->setVisible(shown);
}

VelthorRootView::~VelthorRootView() {
    // Empty if the view was never shown, as the task starts with the first show event.
    if (cancelAppearanceTask_) cancelAppearanceTask_();
}

void VelthorRootView::refresh() {
    RootInputs inputs = binding_.read();
    // Replaces whatever read returned for this field, so the binding's own flag is the one that
    // counts.
    inputs.didFinishOnboarding = binding_.didFinishOnboarding();
    const auto screen = rootScreen(inputs);
    showBanner(inputs);
    // Keeping the widgets preserves their state, such as text being typed, across refreshes. On
    // the unavailable page a new error text fails this test and rebuilds the page; on the approver
    // page the banner alone changes.
    if (shown_ && shown_->screen == screen && samePage(screen, shown_->inputs, inputs)) {
        shown_->inputs = inputs;
        return;
    }
    QWidget* page = makePage(screen, inputs);
    // replaceWidget hands back the old layout item, which belongs to the caller, hence the delete.
    // That does not delete the page widget, which is disposed of separately.
    if (page_) {
        // The old page may be running the click that led here: detach it now,
        // delete it once control is back in the event loop.
        delete layout()->replaceWidget(page_, page);
        page_->hide();
        page_->setParent(nullptr);
        page_->deleteLater();
    } else {
        layout()->addWidget(page);
    }
    page_ = page;
    shown_ = Shown{screen, inputs};
}

// The content factories are optional. Welcome and token setup stay empty without theirs, while
// completion and approver fall back to a plain button. The caller puts the returned page into the
// layout.
QWidget* VelthorRootView::makePage(RootScreen screen, const RootInputs& inputs) {
    switch (screen) {
        case RootScreen::loading: return new VelthorLoadingView("Loading Velthor", this);
        case RootScreen::unavailable: {
            auto* page = namedPage("setupUnavailable", this);
            auto* column = new QVBoxLayout(page);
            column->addWidget(new VelthorEmptyView("Setup Unavailable", "exclamationmark.triangle", inputs.error, page));
            auto* retry = addButton(page, "Retry", "retry");
            column->setAlignment(retry, Qt::AlignHCenter);
            QObject::connect(retry, &QPushButton::clicked, this, [this] { binding_.send(RootIntent::activated); });
            return page;
        }
        case RootScreen::welcome: {
            auto* page = namedPage("realmWelcomeView", this);
            auto* column = new QVBoxLayout(page);
            column->setContentsMargins(0, 0, 0, 0);
            if (binding_.makeWelcome) column->addWidget(binding_.makeWelcome(page));
            return page;
        }
        case RootScreen::tokenSetup: {
            auto* page = namedPage("realmApproverTokenSetupView", this);
            auto* column = new QVBoxLayout(page);
            if (binding_.makeTokenSetup) column->addWidget(binding_.makeTokenSetup(page));
            return page;
        }
        case RootScreen::completion: {
            auto* page = namedPage("macRequesterCompletionView", this);
            auto* column = new QVBoxLayout(page);
            if (binding_.makeCompletion) {
                column->setContentsMargins(0, 0, 0, 0);
                column->addWidget(binding_.makeCompletion(page, [this] { finishOnboarding(); }));
                return page;
            }
            auto* done = addButton(page, "Done", "done");
            QObject::connect(done, &QPushButton::clicked, this, [this] { finishOnboarding(); });
            return page;
        }
        case RootScreen::approver: break;
    }
    auto* page = namedPage("approverView", this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    auto showMCPSetup = [this] {
        binding_.send(RootIntent::showMCPSetup);
        refresh();
    };
    if (binding_.makeApprover) {
        // An empty function tells the factory that there is no agent setup to offer. samePage
        // compares canRequest for this page, so it is rebuilt when the answer changes.
        column->addWidget(binding_.makeApprover(page, inputs.canRequest ? std::function<void()>(showMCPSetup)
                                                                        : std::function<void()>()));
    } else if (inputs.canRequest) {
        auto* mcp = addButton(page, "Set Up Agents", "openMCPSetup");
        QObject::connect(mcp, &QPushButton::clicked, this, showMCPSetup);
    }
    return page;
}

// The completion page stays while onboarding is unfinished or the agent setup is showing, so both
// are dealt with before refresh chooses again.
void VelthorRootView::finishOnboarding() {
    binding_.setDidFinishOnboarding(true);
    binding_.send(RootIntent::hideMCPSetup);
    refresh();
}

void VelthorRootView::setScenePhase(ScenePhase phase) {
    if (phases_.becameActive(phase)) binding_.send(RootIntent::activated);
}

void VelthorRootView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The task is sent for the first show only; hiding and showing the view again does not repeat
    // it.
    if (!appeared_) {
        appeared_ = true;
        cancelAppearanceTask_ = binding_.send(RootIntent::task);
    }
    // On the first show no phase precedes this one, so the task is not doubled by an activated
    // intent.
    setScenePhase(isActiveWindow() ? ScenePhase::active : ScenePhase::inactive);
}

void VelthorRootView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Recorded so that showing the view again in an active window counts as becoming active and
    // sends the intent.
    setScenePhase(ScenePhase::background);
}

void VelthorRootView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A hidden view ignores activation changes, or they would overwrite the background phase set
    // by hideEvent.
    if (event->type() == QEvent::ActivationChange && isVisible())
        setScenePhase(isActiveWindow() ? ScenePhase::active : ScenePhase::inactive);
}

}  // namespace velthor::app::desktop
