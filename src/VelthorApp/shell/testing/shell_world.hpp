#pragma once
// A real app store on the GUI thread's executor, with the store bridge, over
// a core that answers `snapshot` and records decisions; the actions the store
// handled are recorded. For the shell's Qt tests (a QApplication must exist).

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTest>

#include "VelthorApp/approver/testing/approver_fixtures.hpp"
#include "VelthorApp/shell/app_store_bridge.hpp"
#include "VelthorApp/store/qt/qt_executor.hpp"

namespace velthor::app::testing {

// A device ready for approvals with one pending access request (id bytes `id`).
inline schema::RealmSnapshot snapshotWithPendingRequest(std::uint8_t id) {
    schema::RealmSnapshot snapshot;
    snapshot.enabled = true;
    snapshot.realm = "realm";
    snapshot.canApprove = true;
    snapshot.hasApproverToken = true;
    snapshot.requests = {accessRequest(id)};
    return snapshot;
}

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
        client.snapshot = [this]() -> asio::awaitable<schema::RealmSnapshot> { co_return snapshot; };
        client.decide = [this](schema::RealmPresentationRequest request, bool approve, std::optional<std::int64_t>,
                               std::vector<schema::RealmItemSelection>) -> asio::awaitable<DecisionOutcome> {
            decisions.push_back(std::string(approve ? "approve:" : "deny:") + std::to_string(request.requestID.at(0)));
            co_return DecisionOutcome::completed();
        };
        values.set<RealmAppClient>(client);
        values.set<DateGenerator>(DateGenerator::constant(DateGenerator::TimePoint(std::chrono::seconds(1'000'000))));
        values.set<UuidGenerator>(UuidGenerator::incrementing());
        values.set<ContinuousClockKey>(std::make_shared<platform::async::ManualClock>());
        Reducer<AppState, AppAction> recorded = [this, feature = appFeature()](AppState& state, const AppAction& action) {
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
    // The delegate's activation (it loads the snapshot), run until it is done.
    bool activate() {
        auto done = std::make_shared<bool>(false);
        bridge->activate([done] { *done = true; });
        return QTest::qWaitFor([done] { return *done; });
    }

    ~ShellWorld() {
        bridge.reset();
        store.reset();
    }
};

}  // namespace velthor::app::testing
