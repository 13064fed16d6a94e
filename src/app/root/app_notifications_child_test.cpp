// The notification settings feature as the root's `notifications` child: its
// actions reach it through the root's case, its effects run and send their
// actions back through that case, and a realm change cancels its work there.

#include <gtest/gtest.h>

#include <chrono>

#include "app/root/app_feature.hpp"
#include "app/store/test_store.hpp"
#include "app/store/testing/issue_capture.hpp"

namespace velthor::app::root {
namespace asio = boost::asio;

namespace {
namespace app_notifications_child_test {

using namespace std::chrono_literals;
using platform::async::TestLoop;
using Auth = notifications::PushAuthorizationStatus;
using protocol::RealmPushStatus;
namespace ns = notifications::notification_settings;
namespace act = app_action;

struct Core {
    TestLoop* loop = nullptr;
    RealmPushStatus status = RealmPushStatus::waiting;
    bool submitHangs = false;
    int registrations = 0;
    std::vector<base::Bytes> submitted;

    notifications::MacNotificationRegistrationClient client() {
        notifications::MacNotificationRegistrationClient c;
        c.authorizationStatus = []() -> asio::awaitable<Auth> { co_return Auth::authorized; };
        c.requestPermission = []() -> asio::awaitable<Auth> { co_return Auth::authorized; };
        c.requestSystemRegistration = [this] { ++registrations; };
        c.submitToken = [this](base::Bytes token) -> asio::awaitable<void> {
            submitted.push_back(token);
            if (submitHangs) co_await loop->clock().sleepFor(24h);
        };
        c.pushStatus = [this]() -> asio::awaitable<RealmPushStatus> { co_return status; };
        c.refreshPush = []() -> asio::awaitable<void> { co_return; };
        return c;
    }
};

class AppNotificationsChildTest : public ::testing::Test {
protected:
    AppNotificationsChildTest() { core.loop = &loop; }

    std::unique_ptr<store::TestStore<AppState, AppAction>> store() {
        return std::make_unique<store::TestStore<AppState, AppAction>>(
            loop, AppState{}, appFeature(), [this](store::DependencyValues& values) {
                values.set<notifications::MacNotificationRegistrationClient>(core.client());
            });
    }

    static AppAction notifications(MacNotificationSettingsFeatureAction action) {
        return act::Notifications{std::move(action)};
    }

    store::testing::IssueCapture issues;
    TestLoop loop;
    Core core;
    const base::Bytes token = base::Bytes(40, 0x51);
};

// The whole setup path through the root: realm, refresh, authorized, status
// waiting -> registration asked; the registration's token -> submitted -> the
// status read again -> enabled.
TEST_F(AppNotificationsChildTest, SetupRunsThroughTheRootCase) {
    auto s = store();
    s->send(notifications(clients::notification_settings::RealmChanged{"r1"}),
            [](AppState& a) { a.notifications.realm = "r1"; });
    s->send(notifications(clients::notification_settings::Refresh{}), [](AppState& a) {
        a.notifications.permissionCheck = notifications::MacNotificationSettingsFeature::PermissionPurpose::refresh;
    });
    s->receive(notifications(ns::PermissionResponse{Auth::authorized}), [](AppState& a) {
        a.notifications.permissionCheck.reset();
        a.notifications.authorization = Auth::authorized;
    });
    s->receive(notifications(clients::notification_settings::ReadPushStatus{}));
    s->receive(notifications(ns::PushStatusChanged{RealmPushStatus::waiting}));
    s->finish();
    EXPECT_EQ(core.registrations, 1);
    EXPECT_EQ(notifications::setupStatus(s->state().notifications),
              notifications::MacNotificationSetupStatus::waitingForSystem);

    // What the delegate sends for the registration's outcome (the same action type
    // the rest of the app speaks, converted to the feature's).
    core.status = RealmPushStatus::registered;
    s->send(notifications(notifications::MacNotificationSettingsFeature::action(
                clients::notification_settings::SystemTokenReceived{token})),
            [&](AppState& a) { a.notifications.pendingToken = token; });
    s->receive(notifications(ns::SubmitPendingToken{}), [](AppState& a) { a.notifications.tokenAttempts = 1; });
    s->receive(notifications(ns::TokenSubmitted{token, true}), [](AppState& a) {
        a.notifications.pendingToken.reset();
        a.notifications.tokenAttempts = 0;
    });
    s->receive(notifications(clients::notification_settings::ReadPushStatus{}));
    s->receive(notifications(ns::PushStatusChanged{RealmPushStatus::registered}),
               [](AppState& a) { a.notifications.brokerStatus = RealmPushStatus::registered; });
    s->finish();
    EXPECT_EQ(core.submitted, std::vector<base::Bytes>{token});
    EXPECT_EQ(notifications::setupStatus(s->state().notifications), notifications::MacNotificationSetupStatus::enabled);
    EXPECT_EQ(core.registrations, 1) << "a registered status asks for no second registration";
}

// A realm change through the root cancels the submission running under the
// child's identifier: its answer never arrives, and the state starts afresh.
TEST_F(AppNotificationsChildTest, RealmChangeCancelsTheChildsEffects) {
    core.submitHangs = true;
    AppState initial;
    auto s = store();
    s->send(notifications(clients::notification_settings::RealmChanged{"r1"}),
            [](AppState& a) { a.notifications.realm = "r1"; });
    s->send(notifications(clients::notification_settings::SystemTokenReceived{token}),
            [&](AppState& a) { a.notifications.pendingToken = token; });
    s->receive(notifications(ns::SubmitPendingToken{}), [](AppState& a) { a.notifications.tokenAttempts = 1; });
    s->advance(1s);
    s->send(notifications(clients::notification_settings::RealmChanged{std::nullopt}),
            [](AppState& a) { a.notifications = MacNotificationSettingsState{}; });
    s->advance(48h);
    s->finish();
    EXPECT_EQ(core.submitted.size(), 1U);
    EXPECT_EQ(s->state(), initial);
}

}  // namespace app_notifications_child_test
}  // namespace
}  // namespace velthor::app::root
