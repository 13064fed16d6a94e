// Scenarios of the notch controller over fake presenter, HUD, screens, store
// and virtual time: arrivals, deferral during a decision, departures, screen
// changes, reveal, the diagnostic snapshot, expiry and stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "app/approver/testing/approver_fixtures.hpp"
#include "app/notch/notch_controller.hpp"
#include "app/notch/testing/notch_fakes.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::app::notch {
namespace {
namespace notch_controller_test {

using namespace std::chrono_literals;
using Transition = MacNotchPresentation::Transition;
using keyboard::MacApprovalKeyboardOwner;

constexpr std::int64_t kStart = 1'700'000'000;  // the TestLoop clock's start

// The default expiry lies an hour past the start, far beyond the 60 seconds that the longest test
// advances, so only a grant made with an explicit expiry runs out during a test.
approver::ApproverGrantDetail controllerGrant(std::uint8_t id, std::int64_t expiresAt = kStart + 3600) {
    auto request = approver::testing::accessRequest(id);
    request.expiresAt = expiresAt;
    request.context.description = "Request " + std::to_string(id);
    return approver::ApproverGrantDetail{request};
}

// Member order matters here. The loop comes first because the store takes its executor, and the
// controller comes last so that it is destroyed before the screens, log and clock it was given.
struct ControllerHarness {
    platform::async::TestLoop loop;
    double wallOffset = 0;  // the wall clock's distance from the monotonic one
    fakes::FakeNotchStore store{loop.executor()};
    fakes::FakeNotchScreens screens;
    std::vector<std::string> log;
    std::vector<std::string> lines;
    // One entry per report from the controller. An empty entry means it reported that nothing is
    // shown, which differs from no report at all.
    std::vector<std::vector<schema::RealmPresentationRequest>> observed;
    int openApps = 0;
    int stops = 0;
    std::shared_ptr<MacApprovalKeyboardOwner> physical = std::make_shared<MacApprovalKeyboardOwner>(true, [] {});
    std::shared_ptr<MacApprovalKeyboardOwner> hudOwner = std::make_shared<MacApprovalKeyboardOwner>(true, [] {});
    // Both pointers only look at objects the controller owns. They stay null until the matching
    // factory runs, so a null pointer also proves that the card was never made.
    fakes::FakeNotchPresenter* presenter = nullptr;
    fakes::FakeNotchHUD* hud = nullptr;
    std::shared_ptr<MacNotchApprovals> notch;

    ControllerHarness() {
        // Set before the controller is made, because a session that is not ready keeps the cards
        // hidden whatever is pending.
        store.state.session = approver::ApproverState::Session::ready("realm");
        notch = MacNotchApprovals::make(MacNotchEnvironment{
            .store = store.client(),
            .executor = loop.executor(),
            .monotonic = &loop.clock(),
            .wallNow = [this] { return wall(); },
            .screens = &screens,
            .makeHUD =
                [this] {
                    auto made = std::make_unique<fakes::FakeNotchHUD>(log, hudOwner);
                    // The pointer has to be taken before the move below, which leaves `made`
                    // empty.
                    hud = made.get();
                    return std::unique_ptr<NotchHUD>(std::move(made));
                },
            .makePresenter =
                [this] {
                    auto made = std::make_unique<fakes::FakeNotchPresenter>(log);
                    presenter = made.get();
                    return std::unique_ptr<NotchPresenter>(std::move(made));
                },
            .physicalKeyboardOwner = physical,
            .observePresentation = [this](auto shown, std::int64_t) { observed.push_back(std::move(shown)); },
            .stopPresentation = [this] { ++stops; },
            .openApp = [this] { ++openApps; },
            .refreshErrorPresentation = nullptr,
            .errorsOnCard = nullptr,
            .cardWindow = nullptr,
            .applicationIsActive = nullptr,
            .activateApplication = nullptr,
            .print = [this](const std::string& line) { lines.push_back(line); },
        });
    }
    ~ControllerHarness() {
        // The body runs before any member is destroyed, so work still queued on the loop finishes
        // while the fakes and logs it may touch exist.
        notch->stop();
        loop.runUntilIdle();
    }
    // Follows the loop's clock, shifted by the offset: 30 seconds into a test with an offset of
    // -10 it reads kStart + 20.
    double wall() {
        return std::chrono::duration<double>(loop.clock().now().time_since_epoch()).count() + wallOffset;
    }
    // Replaces the whole pending list, so leaving a grant out is how a test makes it depart. The
    // loop is drained before returning, and callers can check the settled state at once.
    void setPending(std::vector<approver::ApproverGrantDetail> grants) {
        store.state.realmDetails = std::move(grants);
        store.changed();
        loop.runUntilIdle();
    }
    std::size_t count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
    // The null check comes first because the HUD does not exist until the controller asks for it.
    bool shownOnHUD() const { return hud && hud->fakeWindow()->visible; }
};

TEST(NotchControllerTest, AnArrivalExpandsTheHUDWithArmedFocusAndMovesTheSelection) {
    ControllerHarness h;
    h.notch->start();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::hidden);
    const auto a = controllerGrant(1);
    h.setPending({a});

    EXPECT_EQ(h.notch->displayedPresentation(), Transition::expanded);
    EXPECT_TRUE(h.shownOnHUD());
    EXPECT_EQ(h.presenter, nullptr);  // no inset: the notch panel is never made
    // Focus: the HUD's owner is active and armed, and its panel became key.
    EXPECT_TRUE(h.hudOwner->isActive());
    EXPECT_TRUE(h.hudOwner->focusArming().has_value());
    EXPECT_FALSE(h.physical->focusArming().has_value());
    EXPECT_TRUE(h.hud->fakeWindow()->key);
    EXPECT_FALSE(h.notch->focusRequested());
    // The selection moved to the presentation's.
    ASSERT_FALSE(h.store.sent.empty());
    // Only the first action is compared: selecting the new grant has to come before anything else
    // the controller sends.
    EXPECT_EQ(h.store.sent.front(), approver::ApproverAction(approver::approver_action::GrantSelected{a.id()}));
    EXPECT_EQ(h.count("VelthorMacDiagnostic component=notch event=start"), 1u);
    EXPECT_EQ(h.count("VelthorMacDiagnostic component=notch target=expanded"), 1u);
    EXPECT_EQ(h.count("VelthorMacDiagnostic component=notch render=expanded screenCount=1 hasNotch=false"), 1u);

    // Shown in full only once the HUD card reports drawing it.
    EXPECT_TRUE(h.notch->visibleIdentities().empty());
    // The report names the card and carries both request id and digest, the pair that identifies
    // what was drawn.
    h.notch->rendered(MacNotchApprovals::Card::hud, Identity{a.request.requestID, a.request.digest});
    EXPECT_EQ(h.notch->visibleIdentities().size(), 1u);
    ASSERT_FALSE(h.observed.empty());
    ASSERT_EQ(h.observed.back().size(), 1u);
    EXPECT_EQ(h.observed.back()[0], a.request);

    // Collapse: compact shows nothing without a notch; reported nothing shown.
    h.notch->collapse();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::compact);
    EXPECT_FALSE(h.shownOnHUD());
    EXPECT_FALSE(h.hudOwner->isActive());
    // The last report is an empty list, so the request reported above does not linger as shown
    // after the collapse.
    EXPECT_TRUE(h.observed.back().empty());
}

TEST(NotchControllerTest, AnArrivalDuringADecisionIsDeferredThenExpands) {
    ControllerHarness h;
    h.notch->start();
    const auto a = controllerGrant(1);
    const auto b = controllerGrant(2);
    h.setPending({a});
    h.notch->collapse();
    h.loop.runUntilIdle();
    ASSERT_EQ(h.notch->displayedPresentation(), Transition::compact);

    // Editing the fake's state wakes nobody. The call below changes the list and then notifies, so
    // the controller meets the running decision and the arrival of b together.
    h.store.state.beginDecision(approver::ApprovalDecision::approve, a);
    h.setPending({a, b});
    EXPECT_EQ(h.notch->requestedPresentation(), Transition::compact);
    // Only b waits here. The request being decided was already known and is no arrival.
    EXPECT_EQ(h.notch->deferredArrivalIDs(), std::set<std::string>{b.id()});
    EXPECT_EQ(h.store.state.selectedGrantID(), a.id());  // no repair while deciding

    // The decision ends and b is still pending: it counts as new.
    h.hudOwner->focusArming().reset();
    h.store.state.clearDecision(a);
    h.store.changed();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::expanded);
    EXPECT_TRUE(h.shownOnHUD());
    EXPECT_TRUE(h.hudOwner->focusArming().has_value());
    EXPECT_TRUE(h.notch->deferredArrivalIDs().empty());
}

// Walks the pending count from two to one to none, giving expanded, compact and hidden. The second
// part hides the card by the session alone.
TEST(NotchControllerTest, DeparturesCompactOrHideAndANotReadySessionHides) {
    ControllerHarness h;
    h.notch->start();
    const auto a = controllerGrant(1);
    const auto b = controllerGrant(2);
    h.setPending({a, b});
    ASSERT_EQ(h.notch->displayedPresentation(), Transition::expanded);
    h.setPending({b});
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::compact);
    h.setPending({});
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::hidden);
    // Exactly one such line across the start and both departures.
    EXPECT_EQ(h.count("VelthorMacDiagnostic component=notch target=hidden"), 1u);

    h.setPending({a});
    ASSERT_EQ(h.notch->displayedPresentation(), Transition::expanded);
    // The grant stays in the pending list, so the hiding that follows can come only from the
    // session.
    h.store.state.session = approver::ApproverState::Session::loading();
    h.store.changed();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::hidden);
    EXPECT_FALSE(h.shownOnHUD());
}

TEST(NotchControllerTest, TheNotchPathRendersOnTheScreenWithAnInsetAndAgainAfterAScreenChange) {
    ControllerHarness h;
    // The second value is the inset. Screen 1 has none and screen 2 has 32, so the notch card must
    // pick screen 2 although it is not first in the list.
    h.screens.list = {NotchScreen{1, 0}, NotchScreen{2, 32}};
    h.notch->start();
    const auto a = controllerGrant(1);
    const auto b = controllerGrant(2);
    h.setPending({a});
    ASSERT_NE(h.presenter, nullptr);
    EXPECT_EQ(h.log, (std::vector<std::string>{"expand 2"}));
    EXPECT_TRUE(h.physical->isActive());
    // Keyboard input follows the card in use: on this path the physical owner is tied to the
    // presenter's window, where the HUD path arms the HUD's own owner.
    EXPECT_EQ(h.physical->window(), h.presenter->window());
    EXPECT_TRUE(h.physical->focusArming().has_value());
    EXPECT_FALSE(h.shownOnHUD());
    EXPECT_EQ(h.count("VelthorMacDiagnostic component=notch render=expanded screenCount=2 hasNotch=true"), 1u);

    // The screen layout changed: hidden and shown again on the chosen screen.
    h.log.clear();
    h.screens.list = {NotchScreen{3, 40}};
    h.notch->screenParametersChanged();
    h.loop.runUntilIdle();
    // The order is part of the check: the card leaves the old layout before it expands on screen
    // 3, the only one left.
    EXPECT_EQ(h.log, (std::vector<std::string>{"hide", "expand 3"}));
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::expanded);

    // A departure with one left: the compact strip beside the housing.
    h.setPending({a, b});
    // Drops what the arrival of b logged, so that only the departure of a is compared.
    h.log.clear();
    h.setPending({b});
    EXPECT_EQ(h.log, (std::vector<std::string>{"compact 3"}));
    EXPECT_FALSE(h.physical->isActive());

    // No screen at all: both cards go, nothing is recorded as displayed.
    h.log.clear();
    h.screens.list.clear();
    h.notch->screenParametersChanged();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.log, (std::vector<std::string>{"hide"}));
    // The displayed value keeps the compact state from before the screens went away. It is
    // isRendering that tells that no card is up.
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::compact);
    EXPECT_FALSE(h.notch->isRendering());
}

TEST(NotchControllerTest, RevealAnswersOnlyForTheSelectedPendingRequest) {
    ControllerHarness h;
    h.notch->start();
    const auto a = controllerGrant(1);
    const auto b = controllerGrant(2);
    h.setPending({a, b});
    h.notch->collapse();
    h.loop.runUntilIdle();
    // Fixes the starting point: a is selected, while b is pending but not selected.
    ASSERT_EQ(h.store.state.selectedGrantID(), a.id());

    EXPECT_FALSE(h.notch->reveal(b.request.requestID));
    // An id that matches no pending request is refused in the same way as the unselected one.
    EXPECT_FALSE(h.notch->reveal(base::Bytes(32, 9)));
    h.loop.runUntilIdle();
    // Checking the requested state too shows that a refused reveal leaves nothing behind that
    // could expand the card later.
    EXPECT_EQ(h.notch->requestedPresentation(), Transition::compact);
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::compact);

    EXPECT_TRUE(h.notch->reveal(a.request.requestID));
    h.loop.runUntilIdle();
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::expanded);
}

TEST(NotchControllerTest, TheSameDiagnosticSnapshotIsPrintedOnce) {
    ControllerHarness h;
    h.notch->start();
    const auto a = controllerGrant(1);
    // Notifies three times with equal content, so the snapshot with one pending request is offered
    // repeatedly but may be printed once.
    for (int i = 0; i < 3; ++i) {
        h.setPending({a});
    }
    h.store.state.alert = approver::ApproverAlert::make("Could not send");
    h.store.changed();
    // The second notification carries the same alert and must add no further line.
    h.store.changed();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.count("VelthorMacDiagnostic component=notch phase=ready pending=0 error=false"), 1u);
    EXPECT_EQ(h.count("VelthorMacDiagnostic component=notch phase=ready pending=1 error=false"), 1u);
    EXPECT_EQ(h.count("VelthorMacDiagnostic component=notch phase=ready pending=1 error=true"), 1u);
}

TEST(NotchControllerTest, ExpiryHidesAtTheExactSecond) {
    ControllerHarness h;
    h.notch->start();
    // With expiry at kStart + 30, the card is still up at 29 seconds and gone at 30, so a request
    // whose expiry equals the current second already counts as expired.
    h.setPending({controllerGrant(1, kStart + 30)});
    ASSERT_EQ(h.notch->displayedPresentation(), Transition::expanded);
    EXPECT_EQ(h.notch->nextExpiry(), kStart + 30);
    h.loop.advance(29s);
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::expanded);
    h.loop.advance(1s);
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::hidden);
    EXPECT_EQ(h.notch->nextExpiry(), std::nullopt);
}

TEST(NotchControllerTest, ExpiryStillHidesAfterTheWallClockSteppedBack) {
    ControllerHarness h;
    h.notch->start();
    h.setPending({controllerGrant(1, kStart + 30)});
    // Armed for 30 s of monotonic time; then the wall clock goes back 10 s.
    h.wallOffset = -10;
    h.loop.advance(30s);
    // Woken while the wall clock says 20 s: still pending, armed again.
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::expanded);
    // The expiry is kept as wall time, so stepping the clock leaves it unchanged. At wall time
    // kStart + 20 there are 10 seconds left, which is what the next advance covers.
    EXPECT_EQ(h.notch->nextExpiry(), kStart + 30);
    h.loop.advance(10s);
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::hidden);
}

TEST(NotchControllerTest, StopClosesTheCardsAndResetsExpiryAndDisplayedState) {
    ControllerHarness h;
    h.screens.list = {NotchScreen{2, 32}};
    h.notch->start();
    h.setPending({controllerGrant(1, kStart + 30)});
    ASSERT_EQ(h.notch->displayedPresentation(), Transition::expanded);
    // Establishes one live observer first, so that the zero after the stop shows a real release.
    ASSERT_EQ(h.store.liveObservers(), 1u);

    h.notch->stop();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.log.back(), "close");
    EXPECT_FALSE(h.physical->isActive());
    EXPECT_EQ(h.stops, 1);
    EXPECT_EQ(h.store.liveObservers(), 0u);
    EXPECT_EQ(h.notch->nextExpiry(), std::nullopt);
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::hidden);
    EXPECT_EQ(h.notch->requestedPresentation(), Transition::hidden);
    // The expiry task is gone with it.
    h.loop.advance(60s);
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::hidden);

    // A later start renders what is pending afresh.
    h.log.clear();
    // The same controller can be started again after a stop. The store still lists the first
    // grant, but at 60 seconds it is past its expiry and shows nothing.
    h.notch->start();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::hidden);  // expired meanwhile
    h.setPending({controllerGrant(2)});
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::expanded);
    // The 2 is the screen's id, not the grant's. A single entry also shows that the restart itself
    // drew no card for the expired grant.
    EXPECT_EQ(h.log, (std::vector<std::string>{"expand 2"}));
}

// The same call has two outcomes: it opens the app when nothing is pending or the session is not
// ready, and otherwise expands the card.
TEST(NotchControllerTest, ACompactTapOpensTheAppOrExpands) {
    ControllerHarness h;
    h.notch->start();
    h.notch->show();
    EXPECT_EQ(h.openApps, 1);  // nothing pending
    const auto a = controllerGrant(1);
    h.setPending({a});
    h.notch->compact();
    h.loop.runUntilIdle();
    ASSERT_EQ(h.notch->displayedPresentation(), Transition::compact);
    h.notch->show();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.notch->displayedPresentation(), Transition::expanded);
    // Still one from the first tap, so expanding did not open the app as well.
    EXPECT_EQ(h.openApps, 1);
    // No notification follows, so the tap has to read the session at the moment of the call. The
    // grant is still pending, which leaves the session as the reason the app opens.
    h.store.state.session = approver::ApproverState::Session::tokenSetup();
    h.notch->show();
    EXPECT_EQ(h.openApps, 2);
}

}  // namespace notch_controller_test
}  // namespace
}  // namespace velthor::app::notch
