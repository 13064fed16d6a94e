/*
 * Drives the root view against a recorded store and checks which page it shows and which intents
 * it sends. A test sets the inputs of a RecordingRoot, builds the view from binding(), then clicks
 * a button or calls refresh() and reads the result from the widgets and from sent. The binding
 * leaves the page makers unset, so the pages hold the plain buttons that the tests find by object
 * name. Sending an intent changes no input here; a test plays the store's answer by editing inputs
 * and calling refresh().
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/desktop/root_view.hpp"
#include "platform/testing/offscreen_qt_application.hpp"

namespace velthor::app::desktop {
namespace {
namespace root_view_test {

// The call is what counts, not the pointer: it runs during static initialisation, before the
// tests. The widget tests in small_views_test.cpp rely on it too, so this file has to stay linked
// with them.
[[maybe_unused]] const auto* const kOffscreenDesktop = platform::testing::registerOffscreenQtApplication("desktop-tests");

// The store side of the view, recorded.
struct RecordingRoot {
    RootInputs inputs;
    // Separate from inputs.didFinishOnboarding: the setter in binding() writes only this one, so
    // finishing leaves inputs unchanged.
    bool didFinishOnboarding = false;
    std::vector<RootIntent> sent{};
    int cancelled = 0;

    // The callbacks capture this, so the recorder must neither move nor die while a view uses
    // them. The tests declare it before the view, which destroys it after the view.
    RootViewBinding binding() {
        return RootViewBinding{
            .read = [this] { return inputs; },
            .send = [this](RootIntent intent) -> std::function<void()> {
                sent.push_back(intent);
                // Whatever the intent, its canceller adds to the same counter, so cancelled is the
                // number of cancellations over all intents.
                return [this] { ++cancelled; };
            },
            .didFinishOnboarding = [this] { return didFinishOnboarding; },
            .setDidFinishOnboarding = [this](bool value) { didFinishOnboarding = value; },
        };
    }
};

// There is no default case, which lets a compiler warn about an enumerator without a name. The
// approver breaks out to the last return so that the function ends in a value.
const char* pageName(RootScreen screen) {
    switch (screen) {
        case RootScreen::loading: return "velthorLoadingView";
        case RootScreen::unavailable: return "setupUnavailable";
        case RootScreen::welcome: return "realmWelcomeView";
        case RootScreen::tokenSetup: return "realmApproverTokenSetupView";
        case RootScreen::completion: return "macRequesterCompletionView";
        case RootScreen::approver: break;
    }
    return "approverView";
}

// Fixes all that comes before readiness and leaves open the three inputs that choose between
// completion and approver. didFinish sets only the field in the inputs; a view takes the flag from
// the recorder, so a test that needs it finished sets it there as well.
RootInputs ready(bool didFinish, bool mcp, bool canRequest) {
    return {.loaded = true, .enabled = true, .canApprove = true, .canRequest = canRequest, .tokenPresent = true,
            .showingMCPSetup = mcp, .didFinishOnboarding = didFinish};
}

TEST(RootViewTest, EachRowOfTheScreenTableShowsItsPage) {
    struct Row {
        const char* what;
        RootInputs inputs;
        RootScreen shown;
    };
    // Several rows also set fields that would favour a later screen, which pins the order of the
    // checks: "cannot approve" is enabled, has a token and has finished onboarding, yet must stop
    // at welcome.
    const Row rows[] = {
        {"not loaded", {.enabled = true, .canApprove = true, .tokenPresent = true}, RootScreen::loading},
        {"not loaded with error", {.error = "disk gone", .canApprove = true}, RootScreen::unavailable},
        {"cannot approve", {.loaded = true, .enabled = true, .canRequest = true, .tokenPresent = true,
                            .didFinishOnboarding = true}, RootScreen::welcome},
        {"no token", {.loaded = true, .enabled = true, .canApprove = true}, RootScreen::tokenSetup},
        {"not enabled", {.loaded = true, .canApprove = true, .tokenPresent = true}, RootScreen::tokenSetup},
        {"first readiness, can request", ready(false, false, true), RootScreen::completion},
        {"first readiness, cannot request", ready(false, false, false), RootScreen::approver},
        {"finished, MCP setup, can request", ready(true, true, true), RootScreen::completion},
        {"finished, MCP setup, cannot request", ready(true, true, false), RootScreen::approver},
        {"finished, no MCP setup", ready(true, false, true), RootScreen::approver},
        {"loaded: the error is not shown", {.loaded = true, .error = "old", .canApprove = false}, RootScreen::welcome},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(rootScreen(row.inputs), row.shown);
        // The flag is copied because the view reads it through its own callback. Left false, the
        // row "finished, no MCP setup" would give completion in the view, though rootScreen alone
        // gives approver.
        RecordingRoot root{.inputs = row.inputs, .didFinishOnboarding = row.inputs.didFinishOnboarding};
        VelthorRootView view(root.binding());
        EXPECT_EQ(view.shownScreen(), row.shown);
        for (auto screen : {RootScreen::loading, RootScreen::unavailable, RootScreen::welcome, RootScreen::tokenSetup,
                            RootScreen::completion, RootScreen::approver}) {
            // Compares presence with expectation for all six names, so a page left over from
            // another screen fails as surely as a missing one.
            EXPECT_EQ(view.findChild<QWidget*>(QString::fromLatin1(pageName(screen))) != nullptr, screen == row.shown)
                << pageName(screen);
        }
        // The approver offers the MCP action only to a device that can request.
        if (row.shown == RootScreen::approver) {
            EXPECT_EQ(view.findChild<QPushButton*>(QStringLiteral("openMCPSetup")) != nullptr, row.inputs.canRequest);
        }
    }
}

TEST(RootViewTest, TheFailureScreenShowsTheErrorVerbatimAndRetrySendsActivatedPerTap) {
    RecordingRoot root{.inputs = {.error = "<b>Could not read</b> setup"}};
    VelthorRootView view(root.binding());
    auto* page = view.findChild<QWidget*>(QStringLiteral("setupUnavailable"));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Setup Unavailable"));
    auto* message = page->findChild<QLabel*>(QStringLiteral("message"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), QStringLiteral("<b>Could not read</b> setup"));
    // text() returns the string with its tags in either format, so only this check proves that the
    // label does not render them.
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    auto* retry = page->findChild<QPushButton*>(QStringLiteral("retry"));
    ASSERT_NE(retry, nullptr);
    retry->click();
    retry->click();
    // click() does nothing on a disabled button; Retry therefore has to stay enabled for the
    // second tap to count.
    EXPECT_TRUE(retry->isEnabled());
    EXPECT_EQ(root.sent, (std::vector<RootIntent>{RootIntent::activated, RootIntent::activated}));
    // A new error text replaces the page; the same one keeps it.
    root.inputs.error = "other";
    view.refresh();
    // Looks the page up again, since the new error text replaced it and the earlier pointers must
    // not be used.
    EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("setupUnavailable"))
                  ->findChild<QLabel*>(QStringLiteral("message"))->text(),
              QStringLiteral("other"));
}

TEST(RootViewTest, AFailedRefreshOverALoadedPageShowsTheBannerWithRetry) {
    RecordingRoot root{.inputs = ready(true, false, true), .didFinishOnboarding = true};
    VelthorRootView view(root.binding());
    auto* banner = view.findChild<QWidget*>(QStringLiteral("coreUnreachable"));
    ASSERT_NE(banner, nullptr);
    // isHidden() reads the banner's own state. isVisible() would be false in any case, because the
    // view itself is never shown in this test.
    EXPECT_TRUE(banner->isHidden()) << "the core answered";

    // The core went away: the approver stays, under the banner.
    root.inputs.error = "<i>Could not load</i>";
    view.refresh();
    EXPECT_EQ(view.shownScreen(), RootScreen::approver);
    EXPECT_FALSE(banner->isHidden());
    auto* text = banner->findChild<QLabel*>(QStringLiteral("coreUnreachableText"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QStringLiteral("<i>Could not load</i>"));
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    banner->findChild<QPushButton*>(QStringLiteral("retryConnection"))->click();
    // The exact comparison holds because the view was never shown: showing it would have put task
    // in front.
    EXPECT_EQ(root.sent, (std::vector<RootIntent>{RootIntent::activated}));

    // The next refresh that succeeds clears it.
    root.inputs.error.reset();
    view.refresh();
    EXPECT_TRUE(banner->isHidden());

    // Before the first load the failure screen says it; no banner.
    RecordingRoot unloaded{.inputs = {.error = "gone"}};
    VelthorRootView first(unloaded.binding());
    EXPECT_EQ(first.shownScreen(), RootScreen::unavailable);
    EXPECT_TRUE(first.findChild<QWidget*>(QStringLiteral("coreUnreachable"))->isHidden());
}

TEST(RootViewTest, OnlyChangesOfTheScenePhaseToActiveSendActivated) {
    struct Row {
        const char* what;
        std::vector<ScenePhase> phases;
        int activations;
    };
    using P = ScenePhase;
    // Traced for "back to active twice": the first active is only the starting value, inactive
    // sends nothing, the third value sends, background sends nothing, the fifth sends, which makes
    // 2.
    const Row rows[] = {
        {"the first value is no change", {P::active}, 0},
        {"inactive, then active", {P::inactive, P::active}, 1},
        {"back to active twice", {P::active, P::inactive, P::active, P::background, P::active}, 2},
        {"the same value again is no change", {P::inactive, P::active, P::active}, 1},
        {"to inactive or background sends nothing", {P::active, P::inactive, P::background}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RecordingRoot root;
        VelthorRootView view(root.binding());
        for (auto phase : row.phases) view.setScenePhase(phase);
        // The size can stand for the number of activations because the view is not shown and so
        // sends no task.
        EXPECT_EQ(static_cast<int>(root.sent.size()), row.activations);
        for (auto intent : root.sent) EXPECT_EQ(intent, RootIntent::activated);
    }
}

TEST(RootViewTest, TheAppearanceTaskStartsOnceAndEndsWithTheView) {
    RecordingRoot root;
    {
        VelthorRootView view(root.binding());
        EXPECT_TRUE(root.sent.empty()) << "nothing before the view is shown";
        view.show();
        view.hide();
        // The second show is the point of the test: it must not start the task again.
        view.show();
        ASSERT_FALSE(root.sent.empty());
        EXPECT_EQ(root.sent.front(), RootIntent::task);
        // Only the place and the number of task are fixed; other intents may follow it without
        // failing the test.
        EXPECT_EQ(std::count(root.sent.begin(), root.sent.end(), RootIntent::task), 1);
        EXPECT_EQ(root.cancelled, 0);
    }
    // The view died at the end of the block and must have called the task's canceller exactly
    // once; hiding it had cancelled nothing.
    EXPECT_EQ(root.cancelled, 1);
}

TEST(RootViewTest, CompletionAndMCPActionsMoveBetweenTheTwoScreens) {
    RecordingRoot root{.inputs = ready(false, false, true)};
    VelthorRootView view(root.binding());
    ASSERT_EQ(view.shownScreen(), RootScreen::completion);
    view.findChild<QPushButton*>(QStringLiteral("done"))->click();
    // inputs still says that onboarding is unfinished, so the move to the approver below proves
    // that the view reads the flag through its callback. It also redraws without a refresh() from
    // the test.
    EXPECT_TRUE(root.didFinishOnboarding);
    EXPECT_EQ(root.sent, std::vector<RootIntent>{RootIntent::hideMCPSetup});
    EXPECT_EQ(view.shownScreen(), RootScreen::approver) << "the flag alone moves it on";
    // The store's answer to showMCPSetup brings the completion screen back.
    view.findChild<QPushButton*>(QStringLiteral("openMCPSetup"))->click();
    EXPECT_EQ(root.sent.back(), RootIntent::showMCPSetup);
    // With the flag now true, this field alone can lead back to completion.
    root.inputs.showingMCPSetup = true;
    view.refresh();
    EXPECT_EQ(view.shownScreen(), RootScreen::completion);
}

}  // namespace root_view_test
}  // namespace
}  // namespace velthor::app::desktop
