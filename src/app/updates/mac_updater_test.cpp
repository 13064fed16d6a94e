// The app's updater over a fake controller: start once (also after a failed
// start), the gates of the two operations, the mirrored flags and the
// visibility callbacks of the user-driver delegate.
#include "app/updates/mac_updater.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "app/updates/testing/fake_updater_controller.hpp"

namespace velthor::app::updates {
namespace {
namespace mac_updater_test {

using FakeController = testing::FakeUpdaterController;

// An updater wired to counters and a fake backend. The closures capture `this`, so a World must
// stay where it was built. They read the switches when they run, not at construction, so a test
// can set `validConfiguration` or `failStart` any time before start().
struct World {
    std::vector<bool> visibility;
    int configurationReads = 0;
    int controllersMade = 0;
    int activations = 0;
    bool validConfiguration = true;
    bool failStart = false;
    // Not owned: the updater holds the controller. Null until makeController has run.
    FakeController* controller = nullptr;
    MacUpdater updater{[this](bool visible) { visibility.push_back(visible); },
                       MacUpdater::Environment{
                           .configuration =
                               [this] {
                                   ++configurationReads;
                                   // Without the second value make() throws, and start() returns
                                   // before it asks for a controller.
                                   return MacUpdaterConfiguration::make(
                                       "https://updates.example/appcast.xml",
                                       validConfiguration ? std::optional<std::string>(
                                                                "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")
                                                          : std::nullopt);
                               },
                           .makeController =
                               [this](UpdaterUserDriverDelegate& delegate) -> std::unique_ptr<UpdaterController> {
                               EXPECT_EQ(&delegate, &updater);
                               ++controllersMade;
                               auto made = std::make_unique<FakeController>();
                               // Copied once, when the controller is made; after that a test has
                               // to change the fake's own `failStart`.
                               made->failStart = failStart;
                               controller = made.get();
                               return made;
                           },
                           .activateApplication = [this] { ++activations; },
                       }};
};

TEST(MacUpdaterTest, StartsOnceAndNotAgainAfterAFailure) {
    {
        World world;
        world.validConfiguration = false;
        world.updater.start();
        EXPECT_TRUE(world.updater.didStart());
        EXPECT_FALSE(world.updater.isConfigured());
        EXPECT_EQ(world.controllersMade, 0);  // the configuration gates the controller
        // With the configuration now valid, only `didStart_` can stop the second start(), so a
        // read count still at 1 shows that nothing was retried.
        world.validConfiguration = true;
        world.updater.start();  // a second call does nothing
        EXPECT_EQ(world.configurationReads, 1);
        EXPECT_FALSE(world.updater.isConfigured());
        EXPECT_FALSE(world.updater.canCheckForUpdates());
        world.updater.checkForUpdates();
        world.updater.setAutomaticallyChecksForUpdates(true);
        EXPECT_TRUE(world.visibility.empty());
        EXPECT_EQ(world.activations, 0);
    }
    {
        World world;
        world.failStart = true;
        world.updater.start();
        // Fatal on purpose: the lines below dereference the pointer.
        ASSERT_NE(world.controller, nullptr);
        EXPECT_EQ(world.controller->starts, 1);
        EXPECT_FALSE(world.updater.isConfigured());
        EXPECT_FALSE(world.updater.canCheckForUpdates());
        // The backend would now accept a start, so `starts` staying at 1 shows that the updater
        // did not ask again.
        world.controller->failStart = false;
        world.updater.start();
        EXPECT_EQ(world.controller->starts, 1);
        EXPECT_FALSE(world.updater.isConfigured());
    }
}

// controller() makes the backend on demand, so a count of 0 shows that both operations return
// before they reach it.
TEST(MacUpdaterTest, CheckBeforeStartDoesNothing) {
    World world;
    world.updater.checkForUpdates();
    world.updater.setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(world.visibility.empty());
    EXPECT_EQ(world.controllersMade, 0);
    EXPECT_EQ(world.activations, 0);
}

TEST(MacUpdaterTest, FlagsFollowTheControllerAfterAStart) {
    World world;
    int redraws = 0;
    const auto token = world.updater.observe([&] { ++redraws; });
    world.updater.start();
    ASSERT_NE(world.controller, nullptr);
    EXPECT_TRUE(world.updater.isConfigured());
    EXPECT_TRUE(world.updater.canCheckForUpdates());  // current value first
    EXPECT_FALSE(world.updater.automaticallyChecksForUpdates());
    // A lower bound only: start() notifies once through mirrorFlags(), as `canCheck` goes from
    // false to true, and once more itself.
    EXPECT_GE(redraws, 1);

    // The updater's setter does not touch its own cached flag, so the second expectation holds
    // only if the change came back through the observation.
    world.updater.setAutomaticallyChecksForUpdates(true);  // through the controller
    EXPECT_TRUE(world.controller->automatic);
    EXPECT_TRUE(world.updater.automaticallyChecksForUpdates());

    world.controller->canCheck = false;
    // Writing the fake's field tells nobody; until this notification the updater would still hold
    // the old true.
    world.controller->flags.notify();
    EXPECT_FALSE(world.updater.canCheckForUpdates());
    world.updater.checkForUpdates();  // a check cannot start now
    EXPECT_EQ(world.controller->checks, 0);
    EXPECT_TRUE(world.visibility.empty());

    world.controller->canCheck = true;
    world.controller->flags.notify();
    world.updater.checkForUpdates();
    EXPECT_EQ(world.controller->checks, 1);
    EXPECT_EQ(world.activations, 1);
    // The single true comes from checkForUpdates() itself, before the backend is asked; the fake
    // adds no delegate callback of its own.
    EXPECT_EQ(world.visibility, std::vector<bool>{true});
    EXPECT_TRUE(world.updater.updateIsVisible());
}

// No start() is needed here, since the delegate callbacks use only the two visibility flags and
// the closure.
TEST(MacUpdaterTest, VisibilityIsTrueWhileAWindowOrAnAlertShows) {
    World world;
    EXPECT_TRUE(world.updater.supportsGentleScheduledUpdateReminders());
    // An alert closes while the update window still shows, then the session ends.
    world.updater.willHandleShowingUpdate(false);
    world.updater.willShowModalAlert();
    world.updater.didShowModalAlert();
    world.updater.willFinishUpdateSession();
    // Window opens: true. Alert opens: true. Alert closes: `updateIsVisible_` is still set, so
    // true again. Session ends with no alert up: false.
    EXPECT_EQ(world.visibility, (std::vector<bool>{true, true, true, false}));

    // The session ends while an alert is still up: still visible until it closes.
    world.visibility.clear();
    // The first round passed false and this one passes true; the argument is ignored, so both
    // count as visible.
    world.updater.willHandleShowingUpdate(true);
    world.updater.willShowModalAlert();
    world.updater.willFinishUpdateSession();
    world.updater.didShowModalAlert();
    // The third true is the session's end reporting the open alert; the closing alert then reports
    // `updateIsVisible_`, already cleared, as false.
    EXPECT_EQ(world.visibility, (std::vector<bool>{true, true, true, false}));
    EXPECT_FALSE(world.updater.updateIsVisible());
    EXPECT_FALSE(world.updater.modalAlertIsVisible());
}

}  // namespace mac_updater_test
}  // namespace
}  // namespace velthor::app::updates
