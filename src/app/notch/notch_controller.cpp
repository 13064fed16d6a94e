/*
 * Keeps the approval card in step with the approver store. Store changes and the expiry sleep both
 * lead to update(), which works out arrivals from pendingIDs_ and deferred_, may correct the
 * store's selection and picks a target. setTarget() records it in requested_ and starts
 * renderLoop() unless one is running; the loop renders until displayed_ matches. What the sink
 * hears goes through syncPresentation(), which counts a request as visible only once a card has
 * reported the same identity through rendered(). Between start() and stop() the store observation
 * drives all this; stop() clears the shared state.
 */
#include "app/notch/notch_controller.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/base64.hpp"
#include "platform/async/errors.hpp"

namespace velthor::app::notch {

namespace {

const char* notchBool(bool value) { return value ? "true" : "false"; }

// Pairs the id with the digest, so a card that reported drawing a request does not match one with
// the same id but another digest.
Identity identityOf(const approver::ApproverGrantDetail& grant) {
    return Identity{grant.request.requestID, grant.request.digest};
}

// There is no default label, so a compiler can warn when a new session case is not handled here.
std::string_view phaseName(approver::ApproverState::Session::Case phase) {
    switch (phase) {
    case approver::ApproverState::Session::Case::loading:
        return "loading";
    case approver::ApproverState::Session::Case::tokenSetup:
        return "tokenSetup";
    case approver::ApproverState::Session::Case::ready:
        break;
    }
    return "ready";
}

// Awaits a presenter operation; a cancellation ends the wait (the loop checks
// its token next).
boost::asio::awaitable<void> presenterStep(boost::asio::awaitable<void> operation) {
    try {
        co_await std::move(operation);
    } catch (const platform::async::TaskCancelled&) {
    }
}

}  // namespace

// The constructor is private, which rules out std::make_shared. Shared ownership is required
// because the tasks and the store observation are built from weak_from_this().
std::shared_ptr<MacNotchApprovals> MacNotchApprovals::make(MacNotchEnvironment environment) {
    return std::shared_ptr<MacNotchApprovals>(new MacNotchApprovals(std::move(environment)));
}

// The environment has been moved from by the time panel_ is built, so print is copied from env_.
// That works because env_ is declared before panel_; the two must keep that order in the class.
MacNotchApprovals::MacNotchApprovals(MacNotchEnvironment environment)
    : env_(std::move(environment)),
      panel_(MacNotchPanelConfiguration::Closures{
          .currentWindow = [this] { return currentWindow(); },
          .ineligibleWindow = [this] { return ineligibleWindow(); },
          .applicationIsActive = [this] { return env_.applicationIsActive ? env_.applicationIsActive() : true; },
          .activateApplication =
              [this] {
                  if (env_.activateApplication) {
                      env_.activateApplication();
                  }
              },
          .windowChanged = [this](const std::shared_ptr<NotchWindow>& window) { windowChanged(window); },
          .print = env_.print,
      }) {}

// Cancelling ends a pending expiry sleep now instead of letting it run on to its moment.
MacNotchApprovals::~MacNotchApprovals() {
    for (auto* task : {&expiryTask_, &transitionTask_}) {
        if (*task) {
            (*task)->cancel();
        }
    }
}

void MacNotchApprovals::print(const std::string& line) const { printNotchDiagnostic(env_.print, line); }

// Rounds down: 1000.9 is still second 1000, so a second does not count as reached before the wall
// clock gets there.
std::int64_t MacNotchApprovals::nowSeconds() const {
    return static_cast<std::int64_t>(std::floor(env_.wallNow()));
}

// Without the callback, errors belong to the card.
bool MacNotchApprovals::showsError() const { return !env_.errorsOnCard || env_.errorsOnCard(); }

// Makes the HUD on first call, so even hudVisible() and hideHUD() create it. The presenter
// differs: presenterMade() runs only when a strip or card is to be drawn, and other code tests
// notch_ first.
NotchHUD& MacNotchApprovals::hud() {
    if (!hud_) {
        hud_ = env_.makeHUD();
    }
    return *hud_;
}

NotchPresenter& MacNotchApprovals::presenterMade() {
    if (!notch_) {
        notch_ = env_.makePresenter();
    }
    return *notch_;
}

bool MacNotchApprovals::hudVisible() {
    const auto window = hud().window();
    return window && window->isVisible();
}

void MacNotchApprovals::deactivatePhysical() {
    if (env_.physicalKeyboardOwner) {
        env_.physicalKeyboardOwner->deactivate();
    }
}

void MacNotchApprovals::deactivateHUDOwner() {
    if (auto owner = hud().keyboardOwner()) {
        owner->deactivate();
    }
}

void MacNotchApprovals::hideHUD() {
    deactivateHUDOwner();
    hud().orderOut();
}

// Drops the wish for focus kept for the end of the loop as well as a request already handed to the
// panel.
void MacNotchApprovals::clearFocus() {
    focusRequested_ = false;
    panel_.cancelFocus();
}

// The first screen with an inset wins even over the main screen: with a main screen of inset 0 and
// a second one of inset 32, the second is chosen. Without an inset it is the main screen, then the
// first listed, then none.
std::optional<NotchScreen> MacNotchApprovals::chooseScreen() const {
    const auto screens = env_.screens->screens();
    for (const auto& screen : screens) {
        if (screen.topInset > 0) {
            return screen;
        }
    }
    if (auto main = env_.screens->mainScreen()) {
        return main;
    }
    if (!screens.empty()) {
        return screens.front();
    }
    return std::nullopt;
}

void MacNotchApprovals::start() {
    if (isStarted_) {
        return;
    }
    isStarted_ = true;
    print("VelthorMacDiagnostic component=notch event=start");
    panel_.start();
    std::weak_ptr<MacNotchApprovals> weak = weak_from_this();
    // The controller keeps the handle of this observation, so a strong capture could keep the
    // controller alive through its own member.
    observation_ = env_.store.observe([weak] {
        if (auto self = weak.lock(); self && self->isStarted_) {
            self->update();
        }
    });
    // The observation reports only later changes, so what is pending already needs this first run.
    update();
}

void MacNotchApprovals::stop() {
    // Cleared first, so store changes and window changes that arrive during the teardown are
    // ignored.
    isStarted_ = false;
    if (env_.stopPresentation) {
        env_.stopPresentation();
    }
    clearFocus();
    deactivatePhysical();
    panel_.stop();
    observation_.reset();
    for (auto* task : {&expiryTask_, &transitionTask_}) {
        if (*task) {
            (*task)->cancel();
            task->reset();
        }
    }
    if (notch_) {
        notch_->closeWindow();
    }
    hideHUD();
    // Nothing is on screen and no expiry is armed any more: a later start
    // renders from scratch.
    nextExpiry_.reset();
    requested_ = Transition::hidden;
    displayed_ = Transition::hidden;
    displayRefreshRequested_ = false;
    pendingIDs_.clear();
    deferred_.clear();
    renderedHUD_.reset();
    renderedNotch_.reset();
}

void MacNotchApprovals::update() {
    const std::int64_t now = nowSeconds();
    if (env_.refreshErrorPresentation) {
        env_.refreshErrorPresentation(now);
    }
    const approver::ApproverState& state = env_.store.state();
    const std::string snapshot = "phase=" + std::string(phaseName(state.session.kind())) +
                                 " pending=" + std::to_string(state.realmDetails.size()) +
                                 " error=" + notchBool(state.alert.has_value());
    if (diagnosticSnapshot_ != snapshot) {
        diagnosticSnapshot_ = snapshot;
        print("VelthorMacDiagnostic component=notch " + snapshot);
    }
    const auto presentation = MacNotchPresentation::make(state, now, showsError());
    const auto ids = presentation.ids();
    std::set<std::string> deferred;
    // Drops deferred ids that are no longer pending. The set algorithms need sorted input, which
    // std::set gives.
    std::set_intersection(deferred_.begin(), deferred_.end(), ids.begin(), ids.end(),
                          std::inserter(deferred, deferred.end()));
    // Example: A is known and B arrives while A is being decided, so deferred_ becomes {B}. When A
    // is gone and the decision over, pendingIDs_ is {A, B}, the new ids are {B} and previous is
    // {A}: B still counts as an arrival and can expand the card.
    for (const auto& id : ids) {
        if (!pendingIDs_.contains(id)) {
            deferred.insert(id);
        }
    }
    deferred_ = std::move(deferred);
    const bool decisionPending = state.isDeciding();
    std::set<std::string> previous;
    std::set_difference(pendingIDs_.begin(), pendingIDs_.end(), deferred_.begin(), deferred_.end(),
                        std::inserter(previous, previous.end()));
    const auto target = MacNotchPresentation::transition(previous, decisionPending, presentation);
    const auto& selectedID = state.selectedGrantID();
    // Asks about the set of the last update, so it must run before pendingIDs_ is replaced. In the
    // same way arrivals is counted before deferred_ is cleared.
    const bool selectionWasPending = selectedID && pendingIDs_.contains(*selectedID);
    const std::size_t arrivals = deferred_.size();
    if (!decisionPending) {
        deferred_.clear();
    }
    pendingIDs_ = ids;
    scheduleExpiry(MacNotchPresentation::earliestExpiry(presentation.pending));
    if (!presentation.isReady) {
        setTarget(Transition::hidden, false);
        return;
    }
    if (!decisionPending) {
        const auto& selected = state.selectedGrant();
        const bool selectionShown = !selected || !state.macDismissedGrants.contains(*selected);
        // While a history entry is selected, only an arrival may move the selection. Otherwise an
        // arrival always may, and without one it stays put while a result is awaited or when the
        // selected grant was dismissed.
        const bool reselect = state.selectedHistoryEntry()
                                  ? arrivals > 0
                                  : !(arrivals == 0 && (state.macSelectionAwaitingResult || !selectionShown));
        // The last condition protects a selection that was not pending before: it is replaced only
        // on an arrival. A selected request that has just left the pending set may be replaced.
        if (reselect && presentation.selectedGrantID && presentation.selectedGrantID != selectedID &&
            (!selectedID || arrivals > 0 || selectionWasPending)) {
            env_.store.send(approver::approver_action::GrantSelected{presentation.selectedGrantID});
        }
    }
    if (!target) {
        // No target means that the requested state stays. A running loop syncs when it finishes,
        // so a sync here is needed only without one.
        if (!transitionTask_) {
            syncPresentation();
        }
        return;
    }
    setTarget(*target, arrivals > 0 && !decisionPending);
}

void MacNotchApprovals::scheduleExpiry(std::optional<std::int64_t> moment) {
    // Updates come far more often than the earliest expiry changes; an unchanged moment keeps its
    // running sleep.
    if (moment == nextExpiry_) {
        return;
    }
    nextExpiry_ = moment;
    if (expiryTask_) {
        expiryTask_->cancel();
        expiryTask_.reset();
    }
    if (!moment) {
        return;
    }
    // The wall clock gives the length and the monotonic clock does the waiting: moment 1060 at
    // wall time 1000.4 sleeps 59.6 s. A moment already past gives 0 instead of a negative wait.
    const double wait = std::max(static_cast<double>(*moment) - env_.wallNow(), 0.0);
    const auto delay = std::chrono::duration_cast<platform::async::Clock::Duration>(std::chrono::duration<double>(wait));
    platform::async::Clock* clock = env_.monotonic;
    expiryTask_ = platform::async::spawnWeak(
        env_.executor, weak_from_this(),
        [clock, delay](std::weak_ptr<MacNotchApprovals> weak,
                       platform::async::CancellationToken token) -> boost::asio::awaitable<void> {
            try {
                co_await clock->sleepFor(delay);
            } catch (const platform::async::TaskCancelled&) {
                co_return;
            }
            auto self = weak.lock();
            // The token is checked again after the sleep: a task replaced just as it woke must not
            // clear the moment and handle of its successor.
            if (!self || token.isCancelled()) {
                co_return;
            }
            // Disarmed: the update arms again when the request is still pending.
            self->nextExpiry_.reset();
            // The handle goes before update(), or scheduleExpiry() would find it when arming again
            // and cancel the very task that is running.
            self->expiryTask_.reset();
            self->update();
        });
}

// A false focus does not withdraw an earlier wish; only a target other than expanded does that.
void MacNotchApprovals::setTarget(Transition target, bool focus) {
    if (focus) {
        focusRequested_ = true;
    }
    // The keyboard owners are switched off here and not in the loop, which may still be awaiting
    // the presenter, so keys stop deciding as soon as the card is to go.
    if (target != Transition::expanded) {
        clearFocus();
        deactivatePhysical();
        deactivateHUDOwner();
    }
    if (target != requested_) {
        print("VelthorMacDiagnostic component=notch target=" + std::string(transitionName(target)));
    }
    requested_ = target;
    // Must follow the change of requested_: visibleExpandedGrant() then answers nothing, and the
    // sink hears at once that no request is shown in full.
    if (target != Transition::expanded) {
        syncPresentation();
    }
    // A running loop reads requested_ again by itself. A new one is started even when the state
    // already matches, since finishLoop() is what carries out a focus request for a card that is
    // already expanded.
    if (!transitionTask_) {
        const std::uint64_t loop = ++loopCount_;
        transitionTask_ = platform::async::spawnWeak(
            env_.executor, weak_from_this(),
            [loop](std::weak_ptr<MacNotchApprovals> weak,
                   platform::async::CancellationToken token) -> boost::asio::awaitable<void> {
                return renderLoop(std::move(weak), std::move(token), loop);
            });
    }
}

// Example: loop 1 is stopped and a restart begins loop 2. When loop 1 gets here, 1 is not 2, and
// the handle of loop 2 stays.
void MacNotchApprovals::endLoop(std::uint64_t loop) {
    if (loop == loopCount_) {
        transitionTask_.reset();
    }
}

void MacNotchApprovals::finishLoop(std::uint64_t loop, bool cancelled) {
    if (!cancelled) {
        syncPresentation();
        if (displayed_ == Transition::expanded && focusRequested_) {
            // Cleared before it is acted on, so one arrival takes the focus once.
            focusRequested_ = false;
            // The surface took the focus on an arrival: keys held now do not decide.
            const auto owner = hudVisible() ? hud().keyboardOwner() : env_.physicalKeyboardOwner;
            if (owner) {
                owner->focusTaken();
            }
            panel_.requestFocus();
        }
    }
    // Comes last: while transitionTask_ is set, windowChanged() ignores window changes that the
    // focus request may set off.
    endLoop(loop);
}

// The loop holds the controller while it awaits the presenter: the presenter
// belongs to the controller and must outlive its own operation. Between
// renders nothing holds it.
boost::asio::awaitable<void> MacNotchApprovals::renderLoop(std::weak_ptr<MacNotchApprovals> weak,
                                                           platform::async::CancellationToken token,
                                                           std::uint64_t loop) {
    const auto self = weak.lock();
    if (!self) {
        co_return;
    }
    if (token.isCancelled()) {
        self->finishLoop(loop, true);
        co_return;
    }
    const auto owner = self->env_.physicalKeyboardOwner;
    for (;;) {
        const Transition target = self->requested_;
        if (target == self->displayed_ && !self->displayRefreshRequested_) {
            break;
        }
        const auto screen = self->chooseScreen();
        // Leaves displayed_ and the refresh flag as they are, so the next setTarget() tries the
        // rendering again once there is a screen.
        if (!screen) {
            self->deactivatePhysical();
            self->clearFocus();
            self->hideHUD();
            if (self->notch_) {
                co_await presenterStep(self->notch_->hide());
            }
            self->endLoop(loop);
            co_return;
        }
        // Taken and cleared before the first await of the round: a screen change during the
        // rendering sets it again and earns another round.
        const bool refresh = std::exchange(self->displayRefreshRequested_, false);
        if (owner) {
            owner->deactivate();
        }
        self->deactivateHUDOwner();
        const bool hasNotch = screen->topInset > 0;
        if (refresh && self->notch_) {
            co_await presenterStep(self->notch_->hide());
        }
        self->print("VelthorMacDiagnostic component=notch render=" + std::string(transitionName(target)) +
                    " screenCount=" + std::to_string(self->env_.screens->screens().size()) +
                    " hasNotch=" + notchBool(hasNotch));
        if (hasNotch) {
            self->hideHUD();
            if (target == Transition::hidden) {
                if (self->notch_) {
                    co_await presenterStep(self->notch_->hide());
                }
            } else if (target == Transition::compact) {
                co_await presenterStep(self->presenterMade().compact(*screen));
            } else {
                co_await presenterStep(self->presenterMade().expand(*screen));
            }
        } else {
            if (self->notch_) {
                co_await presenterStep(self->notch_->hide());
            }
            if (target == Transition::expanded) {
                self->hud().show(*screen);
                // The target may have changed during the awaited hide, and show() activates the
                // HUD's keyboard owner, so it is switched off again.
                if (self->requested_ != Transition::expanded) {
                    self->deactivateHUDOwner();
                }
            } else {
                self->hideHUD();
            }
        }
        // stop() may have run during an await, and the presenter may have put its window up since.
        // Everything is put away again, and displayed_ keeps the value that stop() gave it.
        if (token.isCancelled()) {
            if (self->notch_) {
                self->notch_->closeWindow();
            }
            self->hideHUD();
            self->endLoop(loop);
            co_return;
        }
        self->panel_.configure();
        // Records what was rendered, not what is wanted now: if compact was drawn while expanded
        // was requested, the next round sees the difference and goes on.
        self->displayed_ = target;
        if (target == Transition::expanded && self->requested_ == Transition::expanded && hasNotch && self->notch_) {
            if (auto window = self->notch_->window(); window && owner) {
                owner->activate(window);
            }
        }
        if (token.isCancelled()) {
            break;
        }
    }
    self->finishLoop(loop, token.isCancelled());
}

// Takes the HUD down right away instead of waiting for the loop, unlike compact().
void MacNotchApprovals::collapse() {
    clearFocus();
    setTarget(pendingIDs_.empty() ? Transition::hidden : Transition::compact, false);
    hideHUD();
    deactivatePhysical();
}

// Changes nothing and answers false unless the session is ready, the request is pending, and the
// store and the presentation both have it selected; otherwise the card could open on another
// request.
bool MacNotchApprovals::reveal(const base::Bytes& requestID) {
    const std::string id = base::encodeBase64URL(requestID);
    const approver::ApproverState& state = env_.store.state();
    const auto presentation = MacNotchPresentation::make(state, nowSeconds(), true);
    const bool pending = std::any_of(presentation.pending.begin(), presentation.pending.end(),
                                     [&](const approver::GrantSummary& s) { return s.grantID == id; });
    if (state.session.kind() != approver::ApproverState::Session::Case::ready || state.selectedGrantID() != id ||
        presentation.selectedGrantID != id || !pending) {
        return false;
    }
    setTarget(Transition::expanded, true);
    return true;
}

// Falls back to the app window when the session is not ready or nothing is pending. Otherwise the
// store is first moved to the request that the presentation picked, so the card expands on that
// one.
void MacNotchApprovals::show() {
    const approver::ApproverState& state = env_.store.state();
    const auto presentation = MacNotchPresentation::make(state, nowSeconds(), showsError());
    if (state.session.kind() != approver::ApproverState::Session::Case::ready) {
        env_.openApp();
        return;
    }
    if (presentation.pending.empty()) {
        setTarget(Transition::hidden, false);
        env_.openApp();
        return;
    }
    if (presentation.selectedGrantID && state.selectedGrantID() != presentation.selectedGrantID) {
        env_.store.send(approver::approver_action::GrantSelected{presentation.selectedGrantID});
    }
    setTarget(Transition::expanded, true);
}

void MacNotchApprovals::compact() {
    setTarget(pendingIDs_.empty() ? Transition::hidden : Transition::compact, false);
}

// A sync follows because this report may be the last thing missing before a request counts as
// visible; an empty identity withdraws the report.
void MacNotchApprovals::rendered(Card card, std::optional<Identity> identity) {
    (card == Card::hud ? renderedHUD_ : renderedNotch_) = std::move(identity);
    syncPresentation();
}

void MacNotchApprovals::screenParametersChanged() {
    if (!isStarted_) {
        return;
    }
    // The target stays the same, so without this flag the loop would see a match and stop without
    // drawing on the new layout.
    displayRefreshRequested_ = true;
    setTarget(requested_, false);
}

// Requested and displayed must both be expanded, which rules out a card still on its way in or
// out. A window must then be visible and its own card must have reported this same identity; a
// report from the other card does not count.
std::optional<approver::ApproverGrantDetail> MacNotchApprovals::visibleExpandedGrant() {
    if (!isStarted_ || displayed_ != Transition::expanded || requested_ != Transition::expanded) {
        return std::nullopt;
    }
    const approver::ApproverState& state = env_.store.state();
    const std::int64_t now = nowSeconds();
    const auto& grant = state.selectedGrant();
    if (!MacNotchPresentation::shows(grant, false, now, MacNotchPresentation::make(state, now, true))) {
        return std::nullopt;
    }
    const Identity identity = identityOf(*grant);
    if (hudVisible() && renderedHUD_ == identity) {
        return grant;
    }
    if (notch_) {
        if (auto window = notch_->window(); window && window->isVisible() && renderedNotch_ == identity) {
            return grant;
        }
    }
    return std::nullopt;
}

void MacNotchApprovals::syncPresentation() {
    if (!env_.observePresentation) {
        return;
    }
    std::vector<schema::RealmPresentationRequest> shown;
    if (auto grant = visibleExpandedGrant()) {
        shown.push_back(grant->request);
    }
    // Sent even when empty, which is how the sink learns that the request is no longer shown.
    env_.observePresentation(std::move(shown), nowSeconds());
}

std::set<Identity> MacNotchApprovals::visibleIdentities() {
    if (auto grant = visibleExpandedGrant()) {
        return {identityOf(*grant)};
    }
    return {};
}

std::shared_ptr<NotchWindow> MacNotchApprovals::currentWindow() {
    std::shared_ptr<NotchWindow> window;
    // The HUD goes first, since the presenter may still hold a window from an earlier screen.
    if (hudVisible()) {
        window = hud().window();
    } else if (notch_) {
        window = notch_->window();
    }
    if (window && env_.cardWindow) {
        env_.cardWindow(window);
    }
    return window;
}

// The presenter's window may not take the focus when nothing is to be shown, or when the chosen
// screen has no inset and the HUD carries the card.
std::shared_ptr<NotchWindow> MacNotchApprovals::ineligibleWindow() {
    auto presenterWindow = notch_ ? notch_->window() : nullptr;
    if (requested_ == Transition::hidden) {
        return presenterWindow;
    }
    const auto screen = chooseScreen();
    return screen && screen->topInset == 0 ? presenterWindow : nullptr;
}

void MacNotchApprovals::windowChanged(const std::shared_ptr<NotchWindow>& window) {
    // While a loop runs it activates the owner itself after rendering, so this handles only
    // changes to a card that has settled as expanded.
    if (!isStarted_ || transitionTask_ || requested_ != Transition::expanded || displayed_ != Transition::expanded) {
        return;
    }
    if (!notch_ || notch_->window() != window || !window->isVisible() || hudVisible()) {
        return;
    }
    if (env_.physicalKeyboardOwner) {
        env_.physicalKeyboardOwner->activate(window);
    }
}

}  // namespace velthor::app::notch
