// The controller on the live Qt screens (no notch inset on Linux): an arrival
// shows the real HUD panel holding the card view, and the last request
// leaving orders it out. Offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include "app/approver/testing/approver_fixtures.hpp"
#include "app/notch/qt/notch_card_view.hpp"
#include "app/notch/qt/qt_notch_platform.hpp"
#include "app/notch/testing/notch_fakes.hpp"
#include "app/surfaces/approver_intents_actions.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::app::notch::qt {
namespace {
namespace notch_hud_path_test {

// Drives a real notch controller over the live Qt screens with a fake store and a test loop, from
// one pending request arriving to the list being empty again. Store changes reach the controller
// once the loop runs; the controller builds the HUD through a factory, and the card inside reads
// the same store state and reports the identity it draws back to the controller. The factory hands
// the test raw pointers to the panel and card, so both are checked or used only after the first
// request has been delivered.
TEST(NotchHUDPathTest, TheLiveScreensTakeTheHUDPath) {
    platform::async::TestLoop loop;
    fakes::FakeNotchStore store(loop.executor());
    store.state.session = approver::ApproverState::Session::ready("realm");
    auto intents =
        surfaces::approverActionIntents([&store](approver::ApproverAction action) { store.client().send(action); });
    QtNotchScreens screens;
    std::vector<std::string> lines;
    int presenters = 0;
    QtNotchHUD* hud = nullptr;
    NotchCardView* card = nullptr;
    // Declared before the controller because the card's callbacks refer to it while the controller
    // is still being made. It is filled right after make() returns; until then lock() gives null
    // and the callbacks do nothing. Being weak, it also keeps the callbacks from owning the
    // controller.
    std::weak_ptr<MacNotchApprovals> weak;
    // Returns a reference, not a copy, so the card's next render sees whatever the test has since
    // written to the store.
    auto read = [&store]() -> const approver::ApproverState& { return store.state; };
    const double start = std::chrono::duration<double>(loop.clock().now().time_since_epoch()).count();
    auto notch = MacNotchApprovals::make(MacNotchEnvironment{
        .store = store.client(),
        .executor = loop.executor(),
        .monotonic = &loop.clock(),
        .wallNow = [&loop] { return std::chrono::duration<double>(loop.clock().now().time_since_epoch()).count(); },
        .screens = &screens,
        .makeHUD =
            [&] {
                card = new NotchCardView(read, *intents,
                                         NotchCardActions{.openApp = [] {},
                                                          .compact = [&weak] { if (auto n = weak.lock()) { n->compact(); } },
                                                          .rendered =
                                                              [&weak](std::optional<Identity> id) {
                                                                  if (auto n = weak.lock()) {
                                                                      n->rendered(MacNotchApprovals::Card::hud, id);
                                                                  }
                                                              }});
                // The card's clock is fixed at the loop's starting time, in seconds, so its
                // countdown and expiry don't depend on the system clock.
                card->setClock([start] { return start; });
                auto made = std::make_unique<QtNotchHUD>(card, nullptr, nullptr);
                hud = made.get();
                return std::unique_ptr<NotchHUD>(std::move(made));
            },
        .makePresenter =
            [&presenters]() -> std::unique_ptr<NotchPresenter> {
                // Counts calls so the test can prove that the notch presenter was not requested;
                // the null result is no usable presenter.
                ++presenters;
                return nullptr;
            },
        .physicalKeyboardOwner = nullptr,
        .observePresentation = nullptr,
        .stopPresentation = nullptr,
        .openApp = [] {},
        .refreshErrorPresentation = nullptr,
        .errorsOnCard = nullptr,
        .cardWindow = nullptr,
        .applicationIsActive = nullptr,
        .activateApplication = nullptr,
        .print = [&lines](const std::string& line) { lines.push_back(line); },
    });
    weak = notch;
    screens.onChange([&weak] {
        if (auto n = weak.lock()) {
            n->screenParametersChanged();
        }
    });
    notch->start();
    loop.runUntilIdle();

    auto request = approver::testing::accessRequest(1);
    request.context.description = "Read the deploy token";
    const approver::ApproverGrantDetail grant{request};
    store.state.realmDetails = {grant};
    // Writing the state field notifies nobody by itself; this call announces it, and the loop then
    // has to run before the panel is checked.
    store.changed();
    loop.runUntilIdle();
    ASSERT_NE(hud, nullptr);
    EXPECT_EQ(presenters, 0);
    EXPECT_TRUE(hud->hud().window()->isVisible());
    EXPECT_EQ(notch->displayedPresentation(), surfaces::MacNotchPresentation::Transition::expanded);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "VelthorMacDiagnostic component=notch render=expanded screenCount=" +
                            std::to_string(screens.screens().size()) + " hasNotch=false"),
              lines.end());
    // Rendering may rebuild the content and replace its labels, so the title is looked up only
    // afterwards.
    card->render();
    auto* title = card->findChild<QLabel*>(QStringLiteral("notch.grant.title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "Read the deploy token");
    EXPECT_EQ(notch->visibleIdentities().size(), 1u);

    store.state.realmDetails.clear();
    store.changed();
    loop.runUntilIdle();
    // Read before stop(), through the raw pointer: the panel must be hidden yet still exist after
    // the last request leaves.
    EXPECT_FALSE(hud->hud().window()->isVisible());
    notch->stop();
    // Runs what stopping may have queued while the store, screens and other locals it refers to
    // are still alive.
    loop.runUntilIdle();
}

}  // namespace notch_hud_path_test
}  // namespace
}  // namespace velthor::app::notch::qt
