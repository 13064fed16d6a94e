// The store bridge offscreen: the delegate's sends as the store's actions, and
// the approver page of the root view bound to a real app store whose snapshot
// holds one pending access request, approved from the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/approver/testing/approver_fixtures.hpp"
#include "app/catalog/presentation_catalog.hpp"
#include "app/shell/testing/shell_world.hpp"
#include "app/surfaces/qt/approver_view.hpp"
#include "app/surfaces/qt/grant_detail_view.hpp"
#include "platform/testing/offscreen_qt_application.hpp"

namespace velthor::app::shell {
namespace {
namespace app_shell_test {

using namespace std::chrono_literals;

[[maybe_unused]] const auto* const kShellQt = platform::testing::registerOffscreenQtApplication("velthor_app_shell");

TEST(AppShellTest, TheDelegatesSendsReachTheStoreAsTheirActions) {
    testing::ShellWorld world;
    namespace ns = notifications::notification_settings;
    const struct {
        desktop::DelegateSend send;
        root::AppAction action;
    } rows[] = {
        {desktop::DelegateSend::focusCleared, root::app_action::FocusCleared{}},
        {desktop::DelegateSend::readPushStatus,
         root::app_action::Notifications{clients::notification_settings::ReadPushStatus{}}},
        {desktop::DelegateSend::systemRegistrationFailed,
         root::app_action::Notifications{clients::notification_settings::SystemRegistrationFailed{}}},
        {desktop::DelegateSend::loginItemsStart, root::app_action::LoginItems{settings::login_items::Start{}}},
        {desktop::DelegateSend::loginItemsRefresh, root::app_action::LoginItems{settings::login_items::Refresh{}}},
    };
    for (const auto& row : rows) {
        world.actions.clear();
        world.bridge->send(row.send);
        ASSERT_EQ(world.actions.size(), 1u) << row.action;
        EXPECT_EQ(world.actions[0], row.action);
    }
    world.actions.clear();
    world.bridge->systemTokenReceived(base::Bytes{1, 2, 3});
    // The notification settings feature takes the token and submits it at once.
    ASSERT_EQ(world.actions.size(), 2u);
    EXPECT_EQ(world.actions[0], root::AppAction(root::app_action::Notifications{
                                    clients::notification_settings::SystemTokenReceived{base::Bytes{1, 2, 3}}}));
    EXPECT_EQ(world.actions[1], root::AppAction(root::app_action::Notifications{ns::SubmitPendingToken{}}));
    EXPECT_EQ(world.store->state().notifications.pendingToken, base::Bytes({1, 2, 3}));
}

TEST(AppShellTest, APendingRequestShowsOnTheApproverPageAndApproveDecidesIt) {
    testing::ShellWorld world;
    world.snapshot = testing::snapshotWithPendingRequest(7);

    // The delegate's activation loads the snapshot; `done` comes after it.
    ASSERT_TRUE(world.activate());
    ASSERT_TRUE(world.store->state().isReadyForApprovals());

    desktop::VelthorRootView root(world.bridge->rootBinding());
    world.bridge->attach(&root);
    root.resize(900, 600);
    root.show();
    ASSERT_EQ(root.shownScreen(), desktop::RootScreen::approver);
    auto* view = world.bridge->approverView();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(root.findChild<QWidget*>(QStringLiteral("approverView"))->isAncestorOf(view));
    auto* list = view->findChild<QListWidget*>(QStringLiteral("approver.sidebar"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 2) << "the Pending header and the one request";

    // Choosing the row goes through the store, whose change redraws the detail.
    list->item(1)->setSelected(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->detailView() != nullptr; }));
    auto* approve = view->detailView()->findChild<QPushButton*>(QStringLiteral("mac.approve-request"));
    ASSERT_NE(approve, nullptr);
    ASSERT_TRUE(approve->isEnabled());
    world.actions.clear();
    approve->click();
    ASSERT_FALSE(world.actions.empty());
    const auto* sent = std::get_if<root::app_action::Approver>(&world.actions.front());
    ASSERT_NE(sent, nullptr) << world.actions.front();
    EXPECT_TRUE(std::holds_alternative<approver::approver_action::DecisionTapped>(sent->action));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !world.decisions.empty(); }));
    EXPECT_EQ(world.decisions, std::vector<std::string>{"approve:7"});
}

// The approver's rows are the catalog's, observed as the running app observes
// them: an item written to the catalog while the approver runs reaches them
// with no candidate load.
TEST(AppShellTest, AnItemAddedToTheCatalogReachesTheApproversRowsWithoutALoad) {
    testing::ShellWorld world;
    world.snapshot = testing::snapshotWithPendingRequest(7);
    ASSERT_TRUE(world.activate());
    QCoreApplication::processEvents();
    ASSERT_TRUE(world.store->state().approver.catalogItems.empty());
    world.actions.clear();

    const schema::RealmItemCandidate added{"i9", "t", "Added", "v1", "One"};
    world.catalog->writeWithoutTransaction(
        [&](database::Connection& connection) { catalog::replaceCatalogItems({added}, connection); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !world.store->state().approver.catalogItems.empty(); }));
    const std::vector<catalog::CatalogItem> rows{catalog::CatalogItem{"v1/i9", added}};
    EXPECT_EQ(world.store->state().approver.catalogItems, rows);
    ASSERT_EQ(world.actions.size(), 1u);
    EXPECT_EQ(world.actions[0],
              root::AppAction(root::app_action::Approver{approver::approver_action::CatalogItemsChanged{rows}}));
}

}  // namespace app_shell_test
}  // namespace
}  // namespace velthor::app::shell
