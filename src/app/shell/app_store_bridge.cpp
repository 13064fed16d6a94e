/*
 * Joins the desktop views and the app delegate to one app store. Intents and delegate sends become
 * store actions; state goes back through read callbacks that look at the store when called, so the
 * bindings keep no copy of it. An observer compares the parts of the state on show and queues a
 * redraw, which runs later from the event loop and pushes the current state into the views still
 * alive. The views are built on demand by the factories in the root binding, and the approver and
 * welcome views are remembered there for later redraws.
 */
#include "app/shell/app_store_bridge.hpp"

#include <QMetaObject>

#include <nlohmann/json.hpp>

#include "app/onboarding/views/enrollment_views.hpp"
#include "app/surfaces/approver_intents_actions.hpp"
#include "app/surfaces/qt/approver_view.hpp"
#include "app/vault_settings/qt/token_editor.hpp"

namespace velthor::app::shell {

namespace asio = boost::asio;

namespace {

namespace act = root::app_action;

// What the root view and the approver view show: a change of either queues a redraw.
struct ShownByViews {
    desktop::RootInputs root;
    approver::ApproverState approver;
    onboarding::EnrollmentState enrollment;
    // Memberwise equality is what tells a visible change from any other, so a new state field that
    // a view draws must be part of one of these three members.
    bool operator==(const ShownByViews&) const = default;
};

// Refresh leaves the switch and shares the final return, which gives the function a result on
// every path; a value outside the listed cases would also become a refresh.
root::AppAction delegateAction(desktop::DelegateSend action) {
    using desktop::DelegateSend;
    switch (action) {
        case DelegateSend::focusCleared: return act::FocusCleared{};
        case DelegateSend::readPushStatus: return act::Notifications{clients::notification_settings::ReadPushStatus{}};
        case DelegateSend::systemRegistrationFailed:
            return act::Notifications{clients::notification_settings::SystemRegistrationFailed{}};
        case DelegateSend::loginItemsStart: return act::LoginItems{settings::login_items::Start{}};
        case DelegateSend::loginItemsRefresh: break;
    }
    return act::LoginItems{settings::login_items::Refresh{}};
}

}  // namespace

// The callbacks hold the store by reference, and read hands out a reference into its state, so the
// store must outlive each view that uses this binding.
onboarding::views::EnrollmentViewBinding enrollmentViewBinding(root::AppStore& store) {
    return onboarding::views::EnrollmentViewBinding{
        .read = [&store]() -> const onboarding::EnrollmentState& { return store.state().enrollment; },
        .send =
            [&store](onboarding::EnrollmentAction action) { return store.send(act::Enrollment{std::move(action)}); },
        .pastedText = [&store] { return store.dependencies().get<clients::ClipboardClient>().read(); },
    };
}

// The onboarding flag is a fixed false here because it lives in the user defaults, not in the
// state; rootBinding supplies it through its own callback. Writing the flag therefore doesn't make
// two snapshots differ and queues no redraw by itself.
desktop::RootInputs rootInputs(const root::AppState& state) {
    return desktop::RootInputs{.loaded = state.loaded,
                               .error = state.error,
                               .enabled = state.enabled,
                               .canApprove = state.canApprove,
                               .canRequest = state.canRequest,
                               .tokenPresent = state.tokenPresent,
                               .showingMCPSetup = state.showingMCPSetup,
                               .didFinishOnboarding = false};
}

AppStoreBridge::AppStoreBridge(root::AppStore& store, root::AppStoreEvents events,
                               std::shared_ptr<platform::UserDefaults> defaults)
    : store_(store),
      events_(std::move(events)),
      defaults_(std::move(defaults)),
      intents_(surfaces::approverActionIntents(
          [&store](approver::ApproverAction action) { store.send(act::Approver{std::move(action)}); })),
      tasks_(store.executor()) {
    // The callback uses this, and watch_ is declared as the last member so that it is destroyed
    // before the redraw flag and the view pointers the callback leads to.
    watch_ = store_.observe(
        [](const root::AppState& state) {
            return ShownByViews{rootInputs(state), state.approver, state.enrollment};
        },
        [this](const ShownByViews&) { queueRedraw(); });
}

AppStoreBridge::~AppStoreBridge() { tasks_.cancelAll(); }

bool AppStoreBridge::isReadyForApprovals() const { return store_.state().isReadyForApprovals(); }

void AppStoreBridge::activate(std::function<void()> done) {
    // The closure owns its copy of the events and the callback, so the body uses no bridge member
    // after the wait. An exception from the awaited call skips done.
    tasks_.spawn([events = events_, done = std::move(done)]() -> asio::awaitable<void> {
        co_await events.activate();
        done();
    });
}

void AppStoreBridge::refreshAfterCoreChange(std::function<void()> done) {
    tasks_.spawn([events = events_, done = std::move(done)]() -> asio::awaitable<void> {
        co_await events.refreshAfterCoreChange();
        done();
    });
}

void AppStoreBridge::send(desktop::DelegateSend action) { store_.send(delegateAction(action)); }

void AppStoreBridge::systemTokenReceived(base::Bytes token) {
    store_.send(act::Notifications{clients::notification_settings::SystemTokenReceived{std::move(token)}});
}

// The approver view copies the presentation pointer when it is made, so call this before the root
// view builds its approver content. The preferences action is looked up at each click instead, so
// a later call changes it for an existing view too.
void AppStoreBridge::setApproverSurfaces(surfaces::qt::ApprovalErrorPresentation* errorPresentation,
                                         std::function<void()> openPreferences) {
    errorPresentation_ = errorPresentation;
    openPreferences_ = std::move(openPreferences);
}

void AppStoreBridge::cancelTasks() { tasks_.cancelAll(); }

desktop::RootViewBinding AppStoreBridge::rootBinding() {
    using desktop::RootIntent;
    return desktop::RootViewBinding{
        .read = [this] { return rootInputs(store_.state()); },
        .send = [this](RootIntent intent) -> std::function<void()> {
            switch (intent) {
                case RootIntent::task: {
                    // Only this intent hands back a canceller, which holds its own copy of the
                    // store task. The others return an empty function, meaning there is nothing to
                    // cancel.
                    const store::StoreTask task = store_.send(act::Task{});
                    return [task] { task.cancel(); };
                }
                case RootIntent::activated: store_.send(act::Activated{}); break;
                case RootIntent::showMCPSetup:
                    store_.send(store::BindingAction<root::AppState>::set<&root::AppState::showingMCPSetup>(true));
                    break;
                case RootIntent::hideMCPSetup:
                    store_.send(store::BindingAction<root::AppState>::set<&root::AppState::showingMCPSetup>(false));
                    break;
            }
            return {};
        },
        .didFinishOnboarding =
            [this] {
                const auto value = defaults_->get(didFinishOnboardingKey);
                // The type is checked first because get<bool> throws on another JSON type. A
                // stored 1 or "true" thus counts as not finished, as an absent key does.
                return value && value->is_boolean() && value->get<bool>();
            },
        .setDidFinishOnboarding =
            [this](bool value) {
                try {
                    defaults_->set(didFinishOnboardingKey, value);
                } catch (const platform::UserDefaultsError&) {
                    // The completion screen shows again next time.
                }
            },
        .makeApprover = [this](QWidget* page, std::function<void()> openMCPSetup) -> QWidget* {
            auto* view = new surfaces::qt::ApproverView(
                {.read = [this]() -> const approver::ApproverState& { return store_.state().approver; },
                 .intents = intents_.get(),
                 .openPreferences = [this] {
                     if (openPreferences_) openPreferences_();
                 },
                 .openMCPSetup = std::move(openMCPSetup),
                 .errorPresentation = errorPresentation_},
                page);
            approver_ = view;
            // Drawn at once because the observer reports only later changes; an unchanged state
            // would queue no redraw for the new view.
            view->render(store_.state().approver);
            return view;
        },
        .makeWelcome = [this](QWidget* page) -> QWidget* {
            auto* view = new onboarding::views::RealmWelcomeView(enrollmentViewBinding(store_),
                                                     [this] { return store_.state().enabled; }, page);
            welcome_ = view;
            return view;
        },
        .makeTokenSetup = [this](QWidget* page) -> QWidget* {
            return new vault_settings::qt::RealmTokenEditor(vault_settings::qt::vaultSettingsStore(store_), page);
        },
        .makeCompletion = [this](QWidget* page, std::function<void()> done) -> QWidget* {
            const store::DependencyValues& values = store_.dependencies();
            return new onboarding::views::MacRequesterCompletionView(
                {.done = std::move(done),
                 .clipboard = values.get<clients::ClipboardClient>(),
                 .instructions = [bundle = values.get<onboarding::MainBundleResources>()] {
                     // The closure keeps its own copy of the bundle resources, so it doesn't
                     // depend on the store's dependency values when it is called later.
                     return onboarding::mainBundleMCPSetupInstructions(bundle);
                 }},
                page);
        },
    };
}

void AppStoreBridge::attach(desktop::VelthorRootView* root) { root_ = root; }

desktop::VelthorRootView* AppStoreBridge::rootView() const noexcept { return root_.data(); }

surfaces::qt::ApproverView* AppStoreBridge::approverView() const noexcept { return approver_.data(); }

onboarding::views::RealmWelcomeView* AppStoreBridge::welcomeView() const noexcept { return welcome_.data(); }

void AppStoreBridge::queueRedraw() {
    // Several changes before the event loop runs share one redraw: of three in a row, the first
    // queues it, the other two return here, and the redraw shows the state left by the third.
    if (redrawQueued_) return;
    redrawQueued_ = true;
    // Using redrawContext_ as the receiver lets Qt drop a call still queued when the bridge is
    // destroyed.
    QMetaObject::invokeMethod(&redrawContext_, [this] { redraw(); }, Qt::QueuedConnection);
}

void AppStoreBridge::redraw() {
    // Cleared before drawing, so a change made while the views render queues another redraw
    // instead of being lost.
    redrawQueued_ = false;
    // The root goes first because its refresh may replace the content views; the guarded pointers
    // are tested afterwards, so a view deleted by then is skipped.
    if (root_) root_->refresh();
    if (approver_) approver_->render(store_.state().approver);
    if (welcome_) welcome_->render();
}

}  // namespace velthor::app::shell
