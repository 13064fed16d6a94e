// The panel focus: configuring the current window, the focus intent through
// activation, and what drops it.

#include <gtest/gtest.h>

#include "app/notch/panel_focus.hpp"
#include "app/notch/testing/notch_fakes.hpp"

namespace velthor::app::notch {
namespace {
namespace panel_focus_test {

using fakes::FakeNotchWindow;

// Records what the panel does through its closures. They capture this, so a harness must stay
// where it was built; panel is declared last so that the members they read are built before it and
// destroyed after it.
struct FocusHarness {
    std::shared_ptr<FakeNotchWindow> current;
    std::shared_ptr<FakeNotchWindow> ineligible;
    bool active = false;
    int activations = 0;
    std::vector<std::shared_ptr<NotchWindow>> changed;
    std::vector<std::string> lines;
    MacNotchPanelConfiguration panel{MacNotchPanelConfiguration::Closures{
        .currentWindow = [this] { return std::shared_ptr<NotchWindow>(current); },
        .ineligibleWindow = [this] { return std::shared_ptr<NotchWindow>(ineligible); },
        .applicationIsActive = [this] { return active; },
        .activateApplication = [this] { ++activations; },
        .windowChanged = [this](const std::shared_ptr<NotchWindow>& w) { changed.push_back(w); },
        .print = [this](const std::string& line) { lines.push_back(line); },
    }};

    // Started with a visible window (a normal one unless `panel`) and focus requested.
    void requestOn(bool panel, bool becomesKey) {
        // The parameter panel hides the member of that name, hence this->panel below. The window
        // is set up before start(), which configures it; with becomesKey false the intent stays
        // pending.
        current = std::make_shared<FakeNotchWindow>(panel, panel);
        current->visible = true;
        current->becomesKey = becomesKey;
        this->panel.start();
        this->panel.requestFocus();
    }
};

TEST(PanelFocusTest, ConfigureSetsLevelAndSpacesOnceAndOrdersTheIneligibleWindowOut) {
    FocusHarness h;
    h.current = std::make_shared<FakeNotchWindow>();
    h.ineligible = std::make_shared<FakeNotchWindow>();
    h.ineligible->visible = true;
    h.panel.start();
    EXPECT_FALSE(h.ineligible->visible);
    EXPECT_EQ(h.current->level(), kStatusWindowLevel);
    EXPECT_EQ(h.current->collectionBehavior(), kCardCollectionBehavior);
    ASSERT_EQ(h.changed.size(), 1u);
    EXPECT_EQ(h.changed[0], h.current);
    // Already set up: not set again.
    h.panel.configure();
    // The second configure() finds both values in place, so each counter stays at the one write
    // made by start().
    EXPECT_EQ(h.current->levelWrites, 1);
    EXPECT_EQ(h.current->behaviorWrites, 1);
    // The ineligible window shows up again: ordered out on its update.
    h.ineligible->visible = true;
    h.panel.windowDidUpdate(h.ineligible);
    EXPECT_FALSE(h.ineligible->visible);
    // Ignored after stop.
    h.panel.stop();
    h.ineligible->visible = true;
    h.panel.windowDidUpdate(h.ineligible);
    EXPECT_TRUE(h.ineligible->visible);
}

TEST(PanelFocusTest, ANormalWindowActivatesTheAppAndIsSatisfiedOnActivation) {
    FocusHarness h;
    h.requestOn(false, true);
    EXPECT_EQ(h.activations, 1);
    // Key, but the app is not active yet: still pending.
    EXPECT_TRUE(h.panel.hasIntent());
    EXPECT_EQ(h.lines.back(), "VelthorMacDiagnostic component=focus key=true active=false pending=true");
    h.active = true;
    // The second attempt comes from the stored intent alone; nothing requests focus again.
    h.panel.applicationDidActivate();
    EXPECT_FALSE(h.panel.hasIntent());
    EXPECT_EQ(h.lines.back(), "VelthorMacDiagnostic component=focus key=true active=true pending=false");
}

TEST(PanelFocusTest, ANonActivatingPanelTakesKeyAtOnceWithoutActivating) {
    FocusHarness h;
    // A non-activating panel is satisfied by key status alone, so one attempt completes the intent
    // although active stays false.
    h.requestOn(true, true);
    EXPECT_EQ(h.activations, 0);
    EXPECT_TRUE(h.current->keptForFocus);
    EXPECT_TRUE(h.current->key);
    EXPECT_FALSE(h.panel.hasIntent());
}

TEST(PanelFocusTest, DeactivationOrAWindowChangeDropsThePendingIntent) {
    for (const bool deactivate : {true, false}) {
        FocusHarness h;
        // The window does not become key here, which leaves an intent to drop.
        h.requestOn(false, false);
        ASSERT_TRUE(h.panel.hasIntent());
        if (deactivate) {
            h.panel.applicationDidDeactivate();
        } else {
            // configure() sees a window other than the one it adopted and cancels the intent made
            // for the old one.
            h.current = std::make_shared<FakeNotchWindow>(false, false);
            h.current->visible = true;
            h.panel.configure();
        }
        EXPECT_FALSE(h.panel.hasIntent()) << deactivate;
        // An attempt that reaches the window prints a line, so an unchanged count shows that
        // activation attempted nothing. Key status and activation are both possible from here on,
        // which leaves the dropped intent as the reason for the window not becoming key.
        const auto lines = h.lines.size();
        h.current->becomesKey = true;
        h.active = true;
        h.panel.applicationDidActivate();
        EXPECT_FALSE(h.current->key) << deactivate;
        EXPECT_EQ(h.lines.size(), lines) << deactivate;
    }
}

TEST(PanelFocusTest, AStaleIntentIsNeverApplied) {
    FocusHarness h;
    h.requestOn(false, false);
    // Same window and same generation as the held intent, but a different object: only the pointer
    // comparison in applyIntent turns it away.
    auto stale = std::make_shared<MacNotchPanelConfiguration::FocusIntent>(
        MacNotchPanelConfiguration::FocusIntent{h.current, h.panel.generation()});
    h.current->becomesKey = true;
    h.panel.applyIntent(stale);  // not the held intent
    EXPECT_FALSE(h.current->key);
    // With the intent gone, the late key notice has nothing to complete and must not bring it
    // back.
    h.panel.cancelFocus();
    h.panel.windowDidBecomeKey(h.current);
    EXPECT_FALSE(h.panel.hasIntent());
}

}  // namespace panel_focus_test
}  // namespace
}  // namespace velthor::app::notch
