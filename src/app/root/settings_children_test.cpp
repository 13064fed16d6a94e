// The root feature runs the launch-at-login and SSH settings features on its
// children loginItems and sshSettings, and their effects come back through the
// children's cases.

#include <gtest/gtest.h>

#include "app/root/app_feature.hpp"
#include "app/store/test_store.hpp"
#include "app/store/testing/issue_capture.hpp"

namespace velthor::app::root {
namespace asio = boost::asio;

namespace {
namespace settings_children_test {

namespace act = app_action;

TEST(AppFeatureSettingsChildren, LoginItemsAndSSHSettingsRunTheirFeatures) {
    store::testing::IssueCapture issues;
    platform::async::TestLoop loop;
    // This value, ssh and the counter are captured by reference in the clients below, so they are
    // declared before the store that uses them.
    const settings::MacLoginItemSnapshot enabled{settings::MacLoginItemStatus::enabled, std::nullopt};
    settings::MacSSHSnapshot ssh;
    ssh.registration = settings::MacSSHRegistration::enabled;
    int initializeCalls = 0;
    // Only initialize and refresh are replaced; the rest of both clients keeps its testValue
    // behaviour.
    store::TestStore<AppState, AppAction> store(loop, AppState{}, appFeature(), [&](store::DependencyValues& values) {
        settings::MacLoginItemClient loginItem = settings::MacLoginItemClient::testValue();
        loginItem.initialize = [&]() -> asio::awaitable<settings::MacLoginItemSnapshot> {
            ++initializeCalls;
            co_return enabled;
        };
        values.set<settings::MacLoginItemClient>(loginItem);
        settings::MacSSHAgentClient agent = settings::MacSSHAgentClient::testValue();
        agent.refresh = [&]() -> asio::awaitable<settings::MacSSHSnapshot> { co_return ssh; };
        values.set<settings::MacSSHAgentClient>(agent);
    });
    // The closure applies the changes expected from the action: the start is recorded and the
    // child is busy until its effect reports back.
    store.send(act::LoginItems{settings::login_items::Start{}}, [](AppState& s) {
        s.loginItems.didStart = true;
        s.loginItems.isBusy = true;
    });
    // The client's snapshot returns wrapped in the root's LoginItems case, which shows that the
    // child's effect is mapped back to root actions.
    store.receive(act::LoginItems{settings::login_items::Finished{enabled}}, [&](AppState& s) {
        s.loginItems.isBusy = false;
        s.loginItems.snapshot = enabled;
    });
    // A second start expects no state change, since didStart is already set, and the count of 1
    // confirms that the client was not called again.
    store.send(act::LoginItems{settings::login_items::Start{}});
    EXPECT_EQ(initializeCalls, 1);

    // Unlike the login item, this child records no first start; only its busy flag changes until
    // the snapshot arrives.
    store.send(act::SSHSettings{settings::ssh_settings::Refresh{}}, [](AppState& s) { s.sshSettings.busy = true; });
    store.receive(act::SSHSettings{settings::ssh_settings::Finished{ssh}}, [&](AppState& s) {
        s.sshSettings.busy = false;
        s.sshSettings.snapshot = ssh;
    });
}

}  // namespace settings_children_test
}  // namespace
}  // namespace velthor::app::root
