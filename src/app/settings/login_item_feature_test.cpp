// The launch-at-login feature on a scripted client in virtual time: one call at a
// time, folded refreshes, the approval path, and what the view shows.

#include "app/settings/login_item_feature.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/store/test_store.hpp"
#include "app/store/testing/issue_capture.hpp"

namespace velthor::app::settings {
namespace asio = boost::asio;

namespace {
namespace login_item_feature_test {

using namespace std::chrono_literals;
using Feature = MacLoginItemFeature;
using State = Feature::State;
using Action = Feature::Action;
using Status = MacLoginItemStatus;
using Failure = MacLoginItemSnapshot::Failure;
using platform::async::TestLoop;
namespace ns = login_items;

// Each snapshot-answering call takes one second on the loop's clock.
struct ScriptedLoginItem {
    // Set by the fixture's constructor. The calls dereference it when they sleep, so it has to
    // point at a live loop before the first one runs.
    TestLoop* loop = nullptr;
    // Read after the sleep, not when the call starts, so a test may still change it between
    // sending the action and advancing the clock.
    MacLoginItemSnapshot answer{Status::enabled, std::nullopt};
    // Names are appended as a call starts, so the list shows the order of starts, including a call
    // that has not answered yet.
    std::vector<std::string> calls;

    // The closures keep a pointer to this script, so the script has to outlive the client and the
    // store that holds it.
    MacLoginItemClient client() {
        MacLoginItemClient c;
        // The coroutine takes its name by value, so the string lives in its own frame. It reaches
        // the script through the closure and does so again after the sleep, so the closure stored
        // in the client must live until the call has answered.
        auto call = [this](std::string name) -> asio::awaitable<MacLoginItemSnapshot> {
            calls.push_back(std::move(name));
            co_await loop->clock().sleepFor(1s);
            co_return answer;
        };
        c.initialize = [call] { return call("initialize"); };
        c.refresh = [call] { return call("refresh"); };
        c.setEnabled = [call](bool on) { return call(on ? "setEnabled(true)" : "setEnabled(false)"); };
        // Does not sleep and answers nothing, which is why the tests follow it with runUntilIdle
        // and expect no Finished.
        c.openSystemSettings = [this]() -> asio::awaitable<void> {
            calls.push_back("openSystemSettings");
            co_return;
        };
        return c;
    }
};

class LoginItemFeatureTest : public ::testing::Test {
protected:
    LoginItemFeatureTest() { script.loop = &loop; }
    std::unique_ptr<store::TestStore<State, Action>> storeWith(State initial = {}) {
        return std::make_unique<store::TestStore<State, Action>>(
            loop, initial, Feature::reducer(),
            [this](store::DependencyValues& values) { values.set<MacLoginItemClient>(script.client()); });
    }
    // Declared first, so it is destroyed after the loop and the script. The stores are locals of
    // the test bodies and go before all three.
    store::testing::IssueCapture issues;
    TestLoop loop;
    ScriptedLoginItem script;
};

// Six actions are sent before the clock moves, yet only two client calls result: initialize for
// the first Start, and one refresh standing for all three Refresh actions.
TEST_F(LoginItemFeatureTest, StartRunsInitializeOnceAndRefreshesArrivingMeanwhileFoldIntoOne) {
    auto store = storeWith();
    store->send(ns::Start{}, [](State& s) { s.didStart = s.isBusy = true; });
    store->send(ns::Start{});
    // Only the first Refresh changes the state. The two after it find refreshPending already set.
    store->send(ns::Refresh{}, [](State& s) { s.refreshPending = true; });
    store->send(ns::Refresh{});
    store->send(ns::Refresh{});
    store->send(ns::SetEnabled{false});  // dropped while busy
    store->advance(1s);
    const MacLoginItemSnapshot enabled{Status::enabled, std::nullopt};
    store->receive(ns::Finished{enabled}, [&](State& s) {
        s.isBusy = false;
        s.refreshPending = false;
        s.snapshot = enabled;
    });
    // The test does not send this one: the feature does, because a refresh was pending when
    // Finished arrived. The flag is already cleared, so isBusy is the only change.
    store->receive(ns::Refresh{}, [](State& s) { s.isBusy = true; });
    store->advance(1s);
    // The second answer equals the stored snapshot, so only isBusy differs.
    store->receive(ns::Finished{enabled}, [](State& s) { s.isBusy = false; });
    EXPECT_EQ(script.calls, (std::vector<std::string>{"initialize", "refresh"}));
}

TEST_F(LoginItemFeatureTest, TurningOnWhileApprovalIsPendingOpensTheSettingsInstead) {
    const MacLoginItemSnapshot pending{Status::requiresApproval, std::nullopt};
    auto store = storeWith(State{.snapshot = pending, .isBusy = false, .didStart = true, .refreshPending = false});
    // No state change is expected. Setting isBusy here would leave it stuck, as no Finished
    // follows to clear it.
    store->send(ns::SetEnabled{true});
    store->runUntilIdle();
    EXPECT_EQ(script.calls, std::vector<std::string>{"openSystemSettings"});

    // Turning off is not diverted by requiresApproval and goes to the client as usual.
    store->send(ns::SetEnabled{false}, [](State& s) { s.isBusy = true; });
    script.answer = {Status::notRegistered, std::nullopt};
    store->advance(1s);
    store->receive(ns::Finished{script.answer}, [&](State& s) {
        s.isBusy = false;
        s.snapshot = script.answer;
    });
    store->send(ns::OpenSystemSettings{});
    store->runUntilIdle();
    EXPECT_EQ(script.calls,
              (std::vector<std::string>{"openSystemSettings", "setEnabled(false)", "openSystemSettings"}));
}

// Checks the mapping as a plain function, without a store or a loop. The model's values stand in
// field order: toggleOn, toggleEnabled, checking, statusLine, openSettingsButton, failureLine.
TEST(MacLoginItemSettings, TheViewFollowsTheSnapshot) {
    struct Case {
        const char* name;
        State state;
        MacLoginItemSettingsModel model;
    };
    // Builds a started state that holds a snapshot. The case without one uses a default State
    // instead.
    auto with = [](Status status, std::optional<Failure> failure = std::nullopt, bool busy = false) {
        return State{.snapshot = MacLoginItemSnapshot{status, failure}, .isBusy = busy, .didStart = true,
                     .refreshPending = false};
    };
    const std::vector<Case> cases = {
        {"fresh store", State{}, {false, false, true, "", false, std::nullopt}},
        {"enabled", with(Status::enabled),
         {true, true, false, "Velthor will open automatically when you log in.", false, std::nullopt}},
        {"enabled while busy", with(Status::enabled, std::nullopt, true),
         {true, false, false, "Velthor will open automatically when you log in.", false, std::nullopt}},
        {"requires approval", with(Status::requiresApproval),
         {false, true, false, "Launch at login is off. Allow Velthor in your desktop\u2019s startup applications to enable it.", true,
          std::nullopt}},
        {"not found", with(Status::notFound),
         {false, false, false, "This computer could not find Velthor's login item.", false, std::nullopt}},
        {"unavailable", with(Status::unavailable),
         {false, false, false, "Launch at login is unavailable.", false, std::nullopt}},
        {"registration failed", with(Status::notRegistered, Failure::registration),
         {false, true, false, "Velthor will stay closed until you open it.", false,
          "Could not enable launch at login. Try again."}},
        {"unregistration failed", with(Status::enabled, Failure::unregistration),
         {true, true, false, "Velthor will open automatically when you log in.", false,
          "Could not disable launch at login. Try again."}},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(macLoginItemSettings(each.state), each.model) << each.name;
    }
}

}  // namespace login_item_feature_test
}  // namespace
}  // namespace velthor::app::settings
