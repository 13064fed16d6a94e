/*
 * Drives a real AppDelegate against a fake world and compares the order of calls it makes.
 * DelegateWorld is both the store and the source of the callbacks, so every call lands in one log.
 * The waits for activate, refreshAfterCoreChange and processNotifications are queued rather than
 * run, which lets a test look at the state between two steps and then call finishAll. takeLog
 * empties the log, so each comparison covers only what happened since the last one.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/desktop/app_delegate.hpp"

namespace velthor::app::desktop {
namespace {
namespace app_delegate_test {

// There is no default case, so a compiler that checks switches over enums can point out a new
// enumerator. The last case leaves the switch, which gives the function a return at its end on
// every path.
const char* sendName(DelegateSend action) {
    switch (action) {
        case DelegateSend::focusCleared: return "focusCleared";
        case DelegateSend::readPushStatus: return "readPushStatus";
        case DelegateSend::systemRegistrationFailed: return "systemRegistrationFailed";
        case DelegateSend::loginItemsStart: return "loginItemsStart";
        case DelegateSend::loginItemsRefresh: break;
    }
    return "loginItemsRefresh";
}

// The store and every surface write one shared log; the waits they start are
// held until the test finishes them, oldest first.
struct DelegateWorld : AppDelegateStore {
    std::vector<std::string> log;
    std::deque<std::function<void()>> waiting;
    // Read anew at each isReadyForApprovals call, so a test can change it after launch. The
    // delegate is not told of the change.
    bool ready = false;
    process::FakePresence presence{process::ActivationPolicy::regular};

    bool isReadyForApprovals() const override { return ready; }
    void activate(std::function<void()> done) override {
        log.push_back("activate");
        waiting.push_back(std::move(done));
    }
    void refreshAfterCoreChange(std::function<void()> done) override {
        log.push_back("refreshAfterCoreChange");
        waiting.push_back(std::move(done));
    }
    void send(DelegateSend action) override { log.push_back(sendName(action)); }
    // Logs the length only, so 32 bytes appear as "token:32".
    void systemTokenReceived(base::Bytes token) override { log.push_back("token:" + std::to_string(token.size())); }

    // Finishes every wait, including those started while finishing.
    void finishAll() {
        while (!waiting.empty()) {
            // Taken off the queue before it runs, because a continuation may append another wait.
            // For a wake, the activate callback queues the one for processNotifications, and the
            // next turn of the loop runs that.
            auto next = std::move(waiting.front());
            waiting.pop_front();
            next();
        }
    }
    std::vector<std::string> takeLog() { return std::exchange(log, {}); }

    // The delegate holds references to this world and lambdas that capture its address, so the
    // world must outlive the delegate. The tests declare the world first, so it is destroyed last.
    std::shared_ptr<AppDelegate> makeDelegate() {
        auto note = [this](const char* entry) { return [this, entry] { log.push_back(entry); }; };
        return AppDelegate::make({
            .store = *this,
            .presence = presence,
            .showMainWindow = note("showMainWindow"),
            .prepareCardForNativeWindow = note("prepareCard"),
            .processNotifications =
                [this](std::function<void()> done) {
                    log.push_back("processNotifications");
                    waiting.push_back(std::move(done));
                },
            .subscribeEvents = note("subscribe"),
            .unsubscribeEvents = note("unsubscribe"),
            .startSurfaces = note("startSurfaces"),
            .stopSurfaces = note("stopSurfaces"),
        });
    }
};

using Log = std::vector<std::string>;

TEST(AppDelegateTest, LaunchStartsInTheTrayOnlyWhenReadyForApprovals) {
    for (bool ready : {true, false}) {
        SCOPED_TRACE(ready ? "ready" : "not ready");
        DelegateWorld world;
        world.ready = ready;
        auto delegate = world.makeDelegate();
        delegate->didFinishLaunching();
        // Launch stops at "activate" because its callback is still queued. Notifications, the
        // loaded flag and the presence all wait for finishAll.
        EXPECT_EQ(world.takeLog(), (Log{"subscribe", "loginItemsStart", "startSurfaces", "activate"}));
        EXPECT_FALSE(delegate->didLoadInitialRealm());
        world.finishAll();
        EXPECT_TRUE(delegate->didLoadInitialRealm());
        if (ready) {
            EXPECT_EQ(world.takeLog(), Log{"processNotifications"});
            // Ready with no open window is the one combination that gives the accessory policy, so
            // the fake, which began as regular, has to change.
            EXPECT_EQ(world.presence.policy(), process::ActivationPolicy::accessory);
        } else {
            EXPECT_EQ(world.takeLog(), (Log{"processNotifications", "focusCleared", "prepareCard", "showMainWindow"}));
            EXPECT_EQ(world.presence.policy(), process::ActivationPolicy::regular);
            // The policy wanted is regular, the one the fake began with, so nothing was set.
            EXPECT_EQ(world.presence.sets, 0);
        }
    }
}

TEST(AppDelegateTest, BecomingActiveBeforeTheFirstLoadOnlyRefreshesTheLoginItem) {
    DelegateWorld world;
    world.ready = true;
    auto delegate = world.makeDelegate();
    delegate->didFinishLaunching();
    world.takeLog();
    // The launch activation is still queued here, so the initial load has not been recorded and
    // reactivate must not run.
    delegate->didBecomeActive();
    EXPECT_EQ(world.takeLog(), Log{"loginItemsRefresh"}) << "no second activation beside the initial one";
    // Runs the two waits of the launch, the activation and then the notifications. After them the
    // loaded flag is true and the same event does the full sequence.
    world.finishAll();
    world.takeLog();
    delegate->didBecomeActive();
    world.finishAll();
    EXPECT_EQ(world.takeLog(), (Log{"loginItemsRefresh", "activate", "processNotifications"}));
    // Wake re-activates without the login item refresh, and at any time.
    delegate->didWake();
    world.finishAll();
    EXPECT_EQ(world.takeLog(), (Log{"activate", "processNotifications"}));
}

TEST(AppDelegateTest, AnOpenWindowMakesAReadyDeviceARegularApp) {
    using Setter = void (AppDelegate::*)(bool);
    for (Setter setter : {&AppDelegate::setMainWindowOpen, &AppDelegate::setPreferencesWindowOpen,
                          &AppDelegate::setUpdateWindowOpen}) {
        DelegateWorld world;
        world.ready = true;
        auto delegate = world.makeDelegate();
        delegate->didFinishLaunching();
        world.finishAll();
        // The starting point has to be accessory, or the switch to regular below would prove
        // nothing.
        ASSERT_EQ(world.presence.policy(), process::ActivationPolicy::accessory);
        ((*delegate).*setter)(true);
        EXPECT_EQ(world.presence.policy(), process::ActivationPolicy::regular);
        ((*delegate).*setter)(false);
        EXPECT_EQ(world.presence.policy(), process::ActivationPolicy::accessory);
        // Losing readiness shows up on the next mode change.
        world.ready = false;
        // The window flag is false again by now, so a regular policy can come only from the lost
        // readiness.
        delegate->realmModeChanged();
        EXPECT_EQ(world.presence.policy(), process::ActivationPolicy::regular);
    }
}

// Each row gets a fresh world and a delegate that was never launched, so the log holds the entries
// of that one event and nothing from the launch.
TEST(AppDelegateTest, EventsReachTheStoreInTheirOrder) {
    struct Row {
        const char* what;
        std::function<void(AppDelegate&)> event;
        Log log;
    };
    const Row rows[] = {
        {"a decision only re-synchronises the notifications", [](AppDelegate& d) { d.realmRequestDecided(); },
         {"processNotifications"}},
        {"a core change refreshes, then re-synchronises", [](AppDelegate& d) { d.realmCoreStateChanged(); },
         {"refreshAfterCoreChange", "processNotifications"}},
        {"push status", [](AppDelegate& d) { d.pushStatusChanged(); }, {"readPushStatus"}},
        {"registration token", [](AppDelegate& d) { d.didRegisterForRemoteNotifications(base::Bytes(32, 7)); },
         {"token:32"}},
        {"registration failure", [](AppDelegate& d) { d.didFailToRegisterForRemoteNotifications(); },
         {"systemRegistrationFailed"}},
        {"reopen opens the main window",
         [](AppDelegate& d) { EXPECT_TRUE(d.shouldHandleReopen()); }, {"focusCleared", "prepareCard", "showMainWindow"}},
        {"termination", [](AppDelegate& d) { d.willTerminate(); }, {"unsubscribe", "stopSurfaces"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DelegateWorld world;
        auto delegate = world.makeDelegate();
        row.event(*delegate);
        // Needed for the rows with a second step: after a core change "processNotifications" is
        // logged only once the refresh has finished. For rows that queue nothing this does
        // nothing.
        world.finishAll();
        EXPECT_EQ(world.takeLog(), row.log);
    }
    EXPECT_FALSE(AppDelegate::shouldTerminateAfterLastWindowClosed());
}

TEST(AppDelegateTest, APendingActivationKeepsTheDelegateAlive) {
    DelegateWorld world;
    std::weak_ptr<AppDelegate> weak;
    {
        auto delegate = world.makeDelegate();
        weak = delegate;
        // Queues a continuation that holds a shared_ptr to the delegate. When the block ends the
        // local pointer goes, and the queue in the world has the only one left.
        delegate->didWake();
    }
    EXPECT_FALSE(weak.expired());
    world.finishAll();
    // The first callback hands its pointer on to the second. Once that has run and been destroyed,
    // no owner remains, so the continuations form no cycle with the delegate.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(world.takeLog(), (Log{"activate", "processNotifications"}));
}

}  // namespace app_delegate_test
}  // namespace
}  // namespace velthor::app::desktop
