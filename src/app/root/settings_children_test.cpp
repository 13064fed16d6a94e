// The root feature runs the launch-at-login and SSH settings features on its
// children loginItems and sshSettings, and their effects come back through the
// children's cases.

#include <gtest/gtest.h>

#include "app/root/app_feature.hpp"
#include "app/store/test_store.hpp"
#include "app/store/testing/issue_capture.hpp"

namespace velthor::app {
namespace {
namespace settings_children_test {

namespace act = app_action;

TEST(AppFeatureSettingsChildren, LoginItemsAndSSHSettingsRunTheirFeatures) {
    testing::IssueCapture issues;
    platform::async::TestLoop loop;
    const MacLoginItemSnapshot enabled{MacLoginItemStatus::enabled, std::nullopt};
    MacSSHSnapshot ssh;
    ssh.registration = MacSSHRegistration::enabled;
    int initializeCalls = 0;
    TestStore<AppState, AppAction> store(loop, AppState{}, appFeature(), [&](DependencyValues& values) {
        MacLoginItemClient loginItem = MacLoginItemClient::testValue();
        loginItem.initialize = [&]() -> asio::awaitable<MacLoginItemSnapshot> {
            ++initializeCalls;
            co_return enabled;
        };
        values.set<MacLoginItemClient>(loginItem);
        MacSSHAgentClient agent = MacSSHAgentClient::testValue();
        agent.refresh = [&]() -> asio::awaitable<MacSSHSnapshot> { co_return ssh; };
        values.set<MacSSHAgentClient>(agent);
    });
    store.send(act::LoginItems{login_items::Start{}}, [](AppState& s) {
        s.loginItems.didStart = true;
        s.loginItems.isBusy = true;
    });
    store.receive(act::LoginItems{login_items::Finished{enabled}}, [&](AppState& s) {
        s.loginItems.isBusy = false;
        s.loginItems.snapshot = enabled;
    });
    store.send(act::LoginItems{login_items::Start{}});
    EXPECT_EQ(initializeCalls, 1);

    store.send(act::SSHSettings{ssh_settings::Refresh{}}, [](AppState& s) { s.sshSettings.busy = true; });
    store.receive(act::SSHSettings{ssh_settings::Finished{ssh}}, [&](AppState& s) {
        s.sshSettings.busy = false;
        s.sshSettings.snapshot = ssh;
    });
}

}  // namespace settings_children_test
}  // namespace
}  // namespace velthor::app
