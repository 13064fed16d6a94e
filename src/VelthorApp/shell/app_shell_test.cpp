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

#include "VelthorApp/approver/testing/approver_fixtures.hpp"
#include "VelthorApp/shell/app_store_bridge.hpp"
#include "VelthorApp/store/qt/qt_executor.hpp"
#include "VelthorApp/surfaces/qt/approver_view.hpp"
#include "VelthorApp/surfaces/qt/grant_detail_view.hpp"

namespace velthor::app {
namespace {
namespace app_shell_test {

using namespace std::chrono_literals;

// Keeps one QApplication alive for the whole run: GoogleTest calls SetUp before the first test and
// TearDown after the last. Each ShellWorld relies on this, because it takes
// QCoreApplication::instance() for its executor.
class ShellQtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // Must precede the QApplication, which reads the variable while it is constructed. The
        // final 1 overwrites a value inherited from the environment, so a desktop session cannot
        // put windows on the screen.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    // QApplication keeps referring to these, so they are members declared ahead of app_ and
    // destroyed after it.
    int argc_ = 1;
    char name_[32] = "velthor_app_shell";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};
// Runs during static initialization, before the tests start. GoogleTest takes ownership of the
// environment and deletes it.
const auto* const shellEnvironment = ::testing::AddGlobalTestEnvironment(new ShellQtEnvironment);

// A real app store on the GUI thread's executor whose actions are recorded,
// over a core that answers `snapshot` and records decisions.
struct ShellWorld {
    QtExecutionContext gui{QCoreApplication::instance()};
    schema::RealmSnapshot snapshot{};
    std::vector<AppAction> actions{};
    std::vector<std::string> decisions{};
    std::unique_ptr<AppStore> store;
    std::unique_ptr<AppStoreBridge> bridge;

    ShellWorld() {
        DependencyValues values(DependencyContext::test);
        RealmAppClient client = RealmAppClient::testValue();
        // Reads the member at the time of the call, so a test can fill world.snapshot after
        // construction. This and the other lambdas hold `this`, so a ShellWorld must stay where it
        // was built.
        client.snapshot = [this]() -> asio::awaitable<schema::RealmSnapshot> { co_return snapshot; };
        client.decide = [this](schema::RealmPresentationRequest request, bool approve, std::optional<std::int64_t>,
                               std::vector<schema::RealmItemSelection>) -> asio::awaitable<DecisionOutcome> {
            // The entry is the verdict and the first byte of the request ID, as in "approve:7"; an
            // empty ID makes at(0) throw.
            decisions.push_back(std::string(approve ? "approve:" : "deny:") + std::to_string(request.requestID.at(0)));
            co_return DecisionOutcome::completed();
        };
        values.set<RealmAppClient>(client);
        values.set<DateGenerator>(DateGenerator::constant(DateGenerator::TimePoint(1'000'000s)));
        values.set<UuidGenerator>(UuidGenerator::incrementing());
        values.set<ContinuousClockKey>(std::make_shared<platform::async::ManualClock>());
        Reducer<AppState, AppAction> recorded = [this, feature = appFeature()](AppState& state, const AppAction& action) {
            // Recorded before the feature runs, so an action is listed even when it changes
            // nothing in the state.
            actions.push_back(action);
            return feature(state, action);
        };
        store = std::make_unique<AppStore>(gui.get_executor(), AppState{}, std::move(recorded), std::move(values));
        AppStoreEvents::Receive receive = [](std::optional<Bytes>,
                                             std::optional<Bytes>) -> asio::awaitable<ipc::MacRealmRequestReceipt> {
            throw std::logic_error("no pushes here");
        };
        bridge = std::make_unique<AppStoreBridge>(*store, AppStoreEvents(*store, std::move(receive),
                                                                         DateGenerator::constant({})),
                                                  std::make_shared<platform::InMemoryUserDefaults>());
    }
    ~ShellWorld() {
        // The bridge was built on *store, so it goes first. The store follows while gui, whose
        // executor it was given, still exists.
        bridge.reset();
        store.reset();
    }
};

TEST(AppShellTest, TheDelegatesSendsReachTheStoreAsTheirActions) {
    ShellWorld world;
    namespace ns = notification_settings;
    const struct {
        desktop::DelegateSend send;
        AppAction action;
    } rows[] = {
        {desktop::DelegateSend::focusCleared, app_action::FocusCleared{}},
        {desktop::DelegateSend::readPushStatus, app_action::Notifications{ns::ReadPushStatus{}}},
        {desktop::DelegateSend::systemRegistrationFailed, app_action::Notifications{ns::SystemRegistrationFailed{}}},
        {desktop::DelegateSend::loginItemsStart, app_action::LoginItems{login_items::Start{}}},
        {desktop::DelegateSend::loginItemsRefresh, app_action::LoginItems{login_items::Refresh{}}},
    };
    for (const auto& row : rows) {
        // Clearing for each row makes the size check mean that one send gives exactly one action.
        // No events are processed in between, so the action must reach the reducer within send().
        world.actions.clear();
        world.bridge->send(row.send);
        ASSERT_EQ(world.actions.size(), 1u) << row.action;
        EXPECT_EQ(world.actions[0], row.action);
    }
    world.actions.clear();
    // Tested apart from the table because it has its own method and carries bytes, which must
    // arrive unchanged.
    world.bridge->systemTokenReceived(Bytes{1, 2, 3});
    ASSERT_EQ(world.actions.size(), 1u);
    EXPECT_EQ(world.actions[0],
              AppAction(app_action::Notifications{ns::SystemTokenReceived{Bytes{1, 2, 3}}}));
}

TEST(AppShellTest, APendingRequestShowsOnTheApproverPageAndApproveDecidesIt) {
    ShellWorld world;
    // The snapshot is filled before activate(), which loads it; set later, these values would not
    // be in the state that the readiness check looks at.
    world.snapshot.enabled = true;
    world.snapshot.realm = "realm";
    world.snapshot.canApprove = true;
    world.snapshot.hasApproverToken = true;
    world.snapshot.requests = {testing::accessRequest(7)};

    // The delegate's activation loads the snapshot; `done` comes after it.
    bool activated = false;
    world.bridge->activate([&] { activated = true; });
    // The store's coroutines resume on the GUI thread's executor, so they need the Qt events that
    // qWaitFor processes while it polls.
    ASSERT_TRUE(QTest::qWaitFor([&] { return activated; }));
    ASSERT_TRUE(world.store->state().isReadyForApprovals());

    // Declared after `world`, so the window is destroyed first, while the bridge behind its
    // binding still exists.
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
    // Drops what loading and selecting have recorded, so the front entry is the one caused by the
    // click. Later entries may follow it, which is why the count is not checked.
    world.actions.clear();
    approve->click();
    ASSERT_FALSE(world.actions.empty());
    const auto* sent = std::get_if<app_action::Approver>(&world.actions.front());
    ASSERT_NE(sent, nullptr) << world.actions.front();
    EXPECT_TRUE(std::holds_alternative<approver_action::DecisionTapped>(sent->action));
    // The click only starts the decision; the client's coroutine needs further events before it
    // records the result.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !world.decisions.empty(); }));
    EXPECT_EQ(world.decisions, std::vector<std::string>{"approve:7"});
}

}  // namespace app_shell_test
}  // namespace
}  // namespace velthor::app
