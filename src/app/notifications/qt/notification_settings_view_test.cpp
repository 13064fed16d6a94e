// The notifications section offscreen over a store whose reducer records what
// the view sends: one refresh per showing, the row following the state, the
// buttons' actions and their enabled state during a permission check.
#include "app/notifications/qt/notification_settings_view.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>

#include <functional>
#include <vector>

#include "platform/async/test_loop.hpp"
#include "platform/testing/offscreen_qt_application.hpp"

namespace velthor::app::notifications::qt {
namespace {
namespace notification_settings_view_test {

[[maybe_unused]] const auto* const kQt = platform::testing::registerOffscreenQtApplication("notification_view");

using Feature = notifications::MacNotificationSettingsFeature;
using Auth = notifications::PushAuthorizationStatus;
namespace ns = notification_settings;

// The feature's state is set from outside through pushStatusChanged, which
// here carries the whole state to show; everything is recorded.
struct World {
    platform::async::TestLoop loop;
    std::vector<Feature::Action> sent;
    Feature::State next;
    store::Store<Feature::State, Feature::Action> store{
        loop.executor(), Feature::State{}, [this](Feature::State& state, const Feature::Action& action) {
            sent.push_back(action);
            if (std::holds_alternative<ns::PushStatusChanged>(action)) state = next;
            return store::Effect<Feature::Action>::none();
        }};

    void show(Feature::State state) {
        next = std::move(state);
        store.send(ns::PushStatusChanged{});
        loop.runUntilIdle();
        sent.clear();
    }
    int refreshes() const {
        int n = 0;
        for (const auto& action : sent)
            n += std::holds_alternative<clients::notification_settings::Refresh>(action) ? 1 : 0;
        return n;
    }
};

Feature::State state(std::optional<Auth> authorization, std::optional<Feature::PermissionPurpose> check = {}) {
    Feature::State s;
    s.realm = "r";
    s.authorization = authorization;
    s.permissionCheck = check;
    return s;
}

TEST(NotificationSettingsViewTest, EachShowingSendsOneRefreshAndStayingSendsNoMore) {
    World world;
    QTabWidget tabs;
    auto* general = new MacNotificationSettingsView(world.store.scope<Feature::State, Feature::Action>(
                                                        [](const Feature::State& s) -> const Feature::State& { return s; },
                                                        [](Feature::Action a) { return a; }),
                                                    {});
    tabs.addTab(general, "General");
    tabs.addTab(new QWidget, "Advanced");
    tabs.show();
    world.loop.runUntilIdle();
    EXPECT_EQ(world.refreshes(), 1);
    world.show(state(Auth::authorized));  // a state change redraws, sends nothing
    EXPECT_EQ(world.refreshes(), 0);
    tabs.setCurrentIndex(1);
    tabs.setCurrentIndex(0);
    world.loop.runUntilIdle();
    EXPECT_EQ(world.refreshes(), 1);
}

TEST(NotificationSettingsViewTest, RowsFollowTheStateAndButtonsSendTheirActions) {
    World world;
    int systemSettingsOpened = 0;
    MacNotificationSettingsView view(world.store, [&] { ++systemSettingsOpened; });
    view.show();
    auto* text = view.findChild<QLabel*>("notificationSettingsText");
    auto* progress = view.findChild<QProgressBar*>("notificationSettingsProgress");
    auto* button = view.findChild<QPushButton*>("notificationSettingsButton");
    ASSERT_TRUE(text && progress && button);

    // checking: the indicator with its label, no text, no button
    world.show(state(std::nullopt));
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->accessibleName(), "Checking notification permission");
    EXPECT_FALSE(text->isVisible());
    EXPECT_FALSE(button->isVisible());

    // notDetermined: Enable, disabled while a check runs, sends enable otherwise
    world.show(state(Auth::notDetermined, Feature::PermissionPurpose::refresh));
    EXPECT_EQ(text->text(), "Receive an alert when a request needs your approval.");
    EXPECT_EQ(button->text(), "Enable Notifications");
    EXPECT_FALSE(button->isEnabled());
    world.show(state(Auth::notDetermined));
    ASSERT_TRUE(button->isEnabled());
    button->click();
    ASSERT_EQ(world.sent.size(), 1U);
    EXPECT_EQ(world.sent[0], Feature::Action(ns::Enable{}));

    // denied: Open Notification Settings stays enabled during a check and sends nothing
    world.show(state(Auth::denied, Feature::PermissionPurpose::enable));
    EXPECT_EQ(button->text(), "Open Notification Settings");
    EXPECT_TRUE(button->isEnabled());
    button->click();
    EXPECT_EQ(systemSettingsOpened, 1);
    EXPECT_TRUE(world.sent.empty());

    // systemFailed: Retry Registration sends retryRegistration
    auto failed = state(Auth::authorized);
    failed.systemFailed = true;
    world.show(failed);
    EXPECT_EQ(text->text(), "This computer could not register with the push service.");
    button->click();
    ASSERT_EQ(world.sent.size(), 1U);
    EXPECT_EQ(world.sent[0], Feature::Action(ns::RetryRegistration{}));

    // enabled: text only
    auto enabled = state(Auth::authorized);
    enabled.brokerStatus = protocol::RealmPushStatus::registered;
    world.show(enabled);
    EXPECT_EQ(text->text(), "Approval notifications are enabled on this computer.");
    EXPECT_FALSE(button->isVisible());
    EXPECT_FALSE(progress->isVisible());
}

// Without a notification server the section says that requests come without
// banners; with one (or once one runs) it says nothing more. The server is
// asked once per showing, and an answer after the view went is dropped.
TEST(NotificationSettingsViewTest, WithoutANotificationServerItSaysThereAreNoBanners) {
    World world;
    bool served = false;
    int asked = 0;
    std::function<void(bool)> late;
    QTabWidget tabs;
    auto* view = new MacNotificationSettingsView(world.store, {}, nullptr, [&](std::function<void(bool)> done) {
        ++asked;
        if (late) {
            late = std::move(done);
            return;
        }
        done(served);
    });
    tabs.addTab(view, "General");
    tabs.addTab(new QWidget, "Advanced");
    world.show(state(Auth::authorized));
    tabs.show();
    auto* banners = view->findChild<QLabel*>("notificationSettingsBanners");
    ASSERT_NE(banners, nullptr);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(banners->isVisible());
    EXPECT_EQ(banners->text().toStdString(), kNoNotificationServerText);
    // Enabled, without a server: the two lines agree.
    auto enabled = state(Auth::authorized);
    enabled.brokerStatus = protocol::RealmPushStatus::registered;
    world.show(enabled);
    EXPECT_EQ(view->findChild<QLabel*>("notificationSettingsText")->text().toStdString(),
              "Approval requests reach this computer.");

    served = true;
    tabs.setCurrentIndex(1);
    tabs.setCurrentIndex(0);
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(banners->isVisible());
    EXPECT_EQ(view->findChild<QLabel*>("notificationSettingsText")->text().toStdString(),
              "Approval notifications are enabled on this computer.");

    // Without a probe the view does not say.
    MacNotificationSettingsView silent(world.store, {});
    silent.show();
    EXPECT_FALSE(silent.findChild<QLabel*>("notificationSettingsBanners")->isVisible());

    // The answer comes after the view went.
    late = [](bool) {};
    tabs.setCurrentIndex(1);
    tabs.setCurrentIndex(0);
    EXPECT_EQ(asked, 3);
    delete view;
    late(false);
}

}  // namespace notification_settings_view_test
}  // namespace
}  // namespace velthor::app::notifications::qt
