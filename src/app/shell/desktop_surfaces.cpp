/*
 * Connects the approver part of the app store to what the user sees and presses: the error alert,
 * key events and the notch card. State is read through one scoped store view, and decisions go
 * back through it as approver actions. The constructor builds in dependency order: the keyboard
 * session, its owners, menu tracking, the notch controller, then the Qt signals that feed the
 * controller. The card comes later, when the controller calls makeHUD. Callbacks reach the shared
 * parts through a plain pointer, so they must not run once the parts are gone.
 */
#include "app/shell/desktop_surfaces.hpp"

#include <QApplication>
#include <QObject>
#include <QPointer>
#include <QWindow>

#include <chrono>
#include <ctime>

#include "keystrel/qt/qt_keystrel.hpp"
#include "app/clients/core_request.hpp"
#include "app/keyboard/keyboard_session.hpp"
#include "app/keyboard/qt/qt_keyboard_events.hpp"
#include "app/notch/notch_controller.hpp"
#include "app/notch/notch_presentations.hpp"
#include "app/notch/notch_store.hpp"
#include "app/notch/qt/notch_card_view.hpp"
#include "app/notch/qt/qt_notch_platform.hpp"
#include "app/root/app_session.hpp"
#include "app/shell/app_store_bridge.hpp"
#include "app/shell/menu_tracking.hpp"
#include "app/surfaces/approver_intents_actions.hpp"
#include "app/surfaces/qt/error_presentation.hpp"
#include "app/surfaces/qt/keyboard_route.hpp"
#include "activity/realm_presentation_coordinator.hpp"
#include "platform/async/clock.hpp"

namespace velthor::app::shell {

namespace {

using ApproverStore = store::StoreView<approver::ApproverState, approver::ApproverAction>;

// Seconds since the Unix epoch with the fraction kept: 1500 ms after it gives 1.5. The clock given
// to the error presentation counts whole seconds instead.
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Declaration order matters here, as members are built top down and destroyed bottom up. The
// keyboard is built on keystrel, the owners and the menu tracking on the keyboard's session, and
// the notch controller on the screens and the monotonic clock, so these users are declared after
// what they use.
struct DesktopSurfaces::Parts {
    // The argument is moved into the member first; the later initialisers read the member
    // `inputs`, because `in` has been moved from by then.
    explicit Parts(Inputs in)
        : inputs(std::move(in)),
          approver(inputs.store.scope<approver::ApproverState, approver::ApproverAction>(
              [](const root::AppState& state) -> const approver::ApproverState& { return state.approver; },
              [](approver::ApproverAction action) -> root::AppAction {
                  return root::app_action::Approver{std::move(action)};
              })),
          intents(surfaces::approverActionIntents(
              [store = approver](approver::ApproverAction action) { store.send(std::move(action)); })),
          errors([store = approver]() -> const approver::ApproverState& { return store.state(); },
                 [] { return static_cast<std::int64_t>(std::time(nullptr)); }) {}

    Inputs inputs;
    ApproverStore approver;
    std::unique_ptr<surfaces::ApproverIntents> intents;
    surfaces::qt::ApprovalErrorPresentation errors;
    platform::async::WallClock wall;
    platform::async::ContinuousClock monotonic;
    keystrel::qt::KeystrelQt keystrel;
    std::unique_ptr<keyboard::qt::QtKeyboardApproval> keyboard;
    std::unique_ptr<surfaces::qt::SessionSurfaceKeyboardOwner> windowOwner;
    std::unique_ptr<surfaces::qt::SessionSurfaceKeyboardOwner> hudOwner;
    std::unique_ptr<MenuTracking> menus;
    notch::qt::QtNotchScreens screens;
    std::shared_ptr<notch::MacNotchApprovals> notch;
    // Borrowed: makeHUD returns the owning pointer to the controller and keeps this one for the
    // focus check. Null until makeHUD has run.
    notch::qt::QtNotchHUD* hud = nullptr;
    // Becomes null by itself when the card widget is destroyed, so the redraw can test it.
    QPointer<notch::qt::NotchCardView> card;
    store::Subscription cardRedraw;
    // Last: its connections go first.
    QObject context;
};

DesktopSurfaces::DesktopSurfaces(Inputs inputs) : parts_(std::make_unique<Parts>(std::move(inputs))) {
    Parts& p = *parts_;
    const ApproverStore approver = p.approver;
    p.keyboard = std::make_unique<keyboard::qt::QtKeyboardApproval>(
        p.keystrel, keyboard::qt::QtKeyboardInputs{
                        .state = [approver]() -> const approver::ApproverState& { return approver.state(); },
                        .send = [approver](approver::ApproverAction action) { approver.send(std::move(action)); },
                        .openPreferences = p.inputs.openPreferences,
                    });
    // The session belongs to the keyboard. Menu tracking captures this reference, and is destroyed
    // before the keyboard because it is declared after it.
    auto& session = p.keyboard->session();
    p.windowOwner = std::make_unique<surfaces::qt::SessionSurfaceKeyboardOwner>(session.makeOwner(false));
    p.hudOwner = std::make_unique<surfaces::qt::SessionSurfaceKeyboardOwner>(session.makeOwner(true));
    p.menus = std::make_unique<MenuTracking>([&session](bool tracking) { session.menuTrackingChanged(tracking); });

    // The address is stable, since Parts sits on the heap behind parts_; the lambdas below may
    // therefore keep it after the constructor returns.
    Parts* parts = &p;
    notch::MacNotchEnvironment env{
        .store = notch::notchStore(approver),
        .executor = approver.executor(),
        .monotonic = &p.monotonic,
        .wallNow = wallSeconds,
        .screens = &p.screens,
        .makeHUD =
            [parts]() -> std::unique_ptr<notch::NotchHUD> {
                // Read when the factory runs, not when the environment is filled, because the
                // controller is assigned further down. Weak, since the controller owns the HUD
                // that holds the card: a shared pointer in the card's callbacks would keep the
                // controller alive in a cycle.
                std::weak_ptr<notch::MacNotchApprovals> weak = parts->notch;
                const ApproverStore store = parts->approver;
                auto* card = new notch::qt::NotchCardView(
                    [store]() -> const approver::ApproverState& { return store.state(); }, *parts->intents,
                    notch::qt::NotchCardActions{
                        .openApp = parts->inputs.openApp,
                        .compact =
                            [weak] {
                                if (auto n = weak.lock()) n->compact();
                            },
                        .rendered =
                            [weak](std::optional<notch::Identity> identity) {
                                if (auto n = weak.lock()) n->rendered(notch::MacNotchApprovals::Card::hud, identity);
                            },
                    });
                // The same test as errorsOnCard below; the card and the controller must agree on
                // whether the alert is shown here.
                card->setShowsError([parts] { return parts->errors.surface() == surfaces::Surface::hud; });
                parts->card = card;
                auto made = std::make_unique<notch::qt::QtNotchHUD>(card, parts->hudOwner.get(), &parts->errors);
                // Taken before the return, which moves the ownership out.
                parts->hud = made.get();
                // The first drawing is done by hand, as the store subscription draws on changes
                // and a new card would otherwise wait for the next one.
                card->render();
                return made;
            },
        // Linux screens report no camera housing: the notch panel is never asked for.
        .makePresenter = []() -> std::unique_ptr<notch::NotchPresenter> { return nullptr; },
        .physicalKeyboardOwner = session.makeOwner(true),
        .observePresentation = nullptr,
        .stopPresentation = nullptr,
        .openApp = p.inputs.openApp,
        .refreshErrorPresentation = [parts](std::int64_t) { parts->errors.update(); },
        .errorsOnCard = [parts] { return parts->errors.surface() == surfaces::Surface::hud; },
        .cardWindow =
            [parts](const std::shared_ptr<notch::NotchWindow>& window) {
                // A window of another kind, or a null one, leaves the HUD window of the errors as
                // it was.
                if (auto qt = std::dynamic_pointer_cast<notch::qt::QtNotchWindow>(window)) {
                    parts->errors.setHUDWindow(qt->widget());
                }
            },
        .applicationIsActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; },
        // X11 has no application activation of its own: the card's window is
        // made active by the panel focus itself.
        .activateApplication = [] {},
        .print = nullptr,
    };
    // Has to come before the environment is moved into the controller. With receipts off,
    // observePresentation and stopPresentation stay null and no sender to the core is made.
    if (p.inputs.sendsPresentationReceipts) {
        notch::attachPresentations(
            env, activity::RealmPresentationCoordinator::make(
                     approver.executor(), notch::presentationReceiptSender(clients::liveCorePerform()), p.wall,
                     p.monotonic));
    }
    p.notch = notch::MacNotchApprovals::make(std::move(env));
    std::weak_ptr<notch::MacNotchApprovals> weak = p.notch;
    // The screens outlive the controller in Parts, so the callback holds it weakly and does
    // nothing once it is gone.
    p.screens.onChange([weak] {
        if (auto n = weak.lock()) n->screenParametersChanged();
    });
    // The window system's news for the card's panel focus: the application
    // becoming active or not, and the card's panel becoming the focus window.
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, &p.context,
                     [parts](Qt::ApplicationState state) {
                         auto& panel = parts->notch->panelConfiguration();
                         // Every state other than active counts as deactivation: inactive, hidden
                         // and suspended alike.
                         if (state == Qt::ApplicationActive) {
                             panel.applicationDidActivate();
                         } else {
                             panel.applicationDidDeactivate();
                         }
                     });
    QObject::connect(qApp, &QGuiApplication::focusWindowChanged, &p.context, [parts](QWindow* focus) {
        // Qt reports null when no window of the application has the focus, and there is no HUD
        // before the first card.
        if (!parts->hud || !focus) return;
        const auto window = parts->hud->window();
        const auto* qt = dynamic_cast<const notch::qt::QtNotchWindow*>(window.get());
        // windowHandle() is null until the widget has a native window; as a null focus was turned
        // away above, such a widget cannot match by accident.
        if (qt && qt->widget() && qt->widget()->windowHandle() == focus) {
            parts->notch->panelConfiguration().windowDidBecomeKey(window);
        }
    });
    // The card draws the approver state as it is after each change.
    p.cardRedraw = approver.observe([](const approver::ApproverState& state) { return state; },
                                    [parts](const approver::ApproverState&) {
                                        // The selector returns the whole approver state, so the
                                        // redraw is not limited to certain fields. The card may
                                        // not exist yet, or may be destroyed already.
                                        if (parts->card) parts->card->render();
                                    });
    // The bridge receives a plain pointer to the errors, which the destructor has to take back.
    p.inputs.bridge.setApproverSurfaces(&p.errors, p.inputs.openPreferences);
}

// Stops first, then clears the bridge's pointer while the errors still exist; the parts are
// destroyed after this body. Since an explicit stop() may have come before, both parts must accept
// being stopped twice.
DesktopSurfaces::~DesktopSurfaces() {
    stop();
    parts_->inputs.bridge.setApproverSurfaces(nullptr, {});
}

// The session starts first because the controller's cards work with owners made from it; stop()
// goes the opposite way.
void DesktopSurfaces::start() {
    parts_->keyboard->session().start();
    parts_->notch->start();
}

void DesktopSurfaces::stop() {
    parts_->notch->stop();
    parts_->keyboard->session().stop();
}

void DesktopSurfaces::prepareForNativeWindow() { parts_->notch->collapse(); }

// The references handed out here stay valid for the life of this object: their targets are set up
// during construction and not replaced.
surfaces::qt::SurfaceKeyboardOwner& DesktopSurfaces::windowKeyboardOwner() noexcept { return *parts_->windowOwner; }
surfaces::qt::ApprovalErrorPresentation& DesktopSurfaces::errorPresentation() noexcept { return parts_->errors; }
keyboard::MacApprovalKeyboardSession& DesktopSurfaces::keyboardSession() noexcept {
    return parts_->keyboard->session();
}
notch::MacNotchApprovals& DesktopSurfaces::notch() noexcept { return *parts_->notch; }
notch::qt::QtNotchHUD* DesktopSurfaces::hud() const noexcept { return parts_->hud; }
notch::qt::NotchCardView* DesktopSurfaces::hudCard() const noexcept { return parts_->card.data(); }

}  // namespace velthor::app::shell
