/*
 * Wires an app store to dependencies that answer from the world's own fields, so a test steers the
 * app by filling fields and checks it by reading what the callbacks appended. The constructor
 * gathers the dependencies, hands them to the store, then puts the two catalog observers and the
 * bridge on top of it. Callbacks that capture `this` read the fields when they run, so a field may
 * change between loads. Teardown goes the other way and resets the store last.
 */
#include "app/shell/testing/shell_world.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "app/approver/approver_catalog_observation.hpp"
#include "app/clients/clipboard_client.hpp"
#include "app/catalog/presentation_catalog.hpp"
#include "app/clients/realm_vault_sync_client.hpp"
#include "app/onboarding/setup_client.hpp"
#include "app/shell/desktop_app.hpp"
#include "app/vault_settings/vault_catalog_observation.hpp"

#include <chrono>
#include <stdexcept>

namespace velthor::app::shell::testing {

ShellWorld::ShellWorld() {
    store::DependencyValues values(store::DependencyContext::test);
    clients::RealmAppClient client = clients::RealmAppClient::testValue();
    // Keeping `this` in the callbacks works because the world can be neither copied nor moved, so
    // its address stays the same.
    client.snapshot = [this]() -> asio::awaitable<schema::RealmSnapshot> { co_return snapshot; };
    client.decide = [this](schema::RealmPresentationRequest request, bool approve, std::optional<std::int64_t> reuse,
                           std::vector<schema::RealmItemSelection>) -> asio::awaitable<clients::DecisionOutcome> {
        // The label takes the first id byte: approving a request whose id starts with 9 records
        // "approve:9". An empty id makes at(0) throw. The reuse time is appended in the same call,
        // so both vectors share their indexes.
        decisions.push_back(std::string(approve ? "approve:" : "deny:") + std::to_string(request.requestID.at(0)));
        reuseSeconds.push_back(reuse);
        co_return clients::DecisionOutcome::completed();
    };
    values.set<clients::RealmAppClient>(client);
    onboarding::RealmSetupClient setup = onboarding::RealmSetupClient::testValue();
    setup.checkCLI = []() -> asio::awaitable<void> { co_return; };
    setup.listVaults = [this]() -> asio::awaitable<std::vector<enrollment::MacEnrollmentVault>> { co_return vaults; };
    setup.importToken = [this](base::SecretBytes token) -> asio::awaitable<void> {
        importedTokens.emplace_back(token.begin(), token.end());
        co_return;
    };
    values.set<onboarding::RealmSetupClient>(setup);
    values.set<clients::ClipboardClient>(clients::ClipboardClient{
        .read = [this]() -> std::optional<std::string> {
            if (clipboardWrites.empty()) return std::nullopt;
            return clipboardWrites.back();
        },
        .write = [this](std::string text) { clipboardWrites.push_back(std::move(text)); }});
    catalog = catalog::openPresentationCatalogDatabase();
    values.set<catalog::DefaultDatabaseKey>(catalog);
    clients::RealmVaultSyncClient sync;
    sync.snapshot = [this]() -> asio::awaitable<schema::VaultSyncSnapshot> {
        // The second field is true exactly while no vaults are listed, worked out at each load.
        co_return schema::VaultSyncSnapshot{syncedVaults, syncedVaults.empty()};
    };
    values.set<clients::RealmVaultSyncClient>(sync);
    values.set<onboarding::MainBundleResources>(
        onboarding::MainBundleResources{.resourceDirectory = [this] { return resources; }});
    values.set<store::DateGenerator>(
        store::DateGenerator::constant(store::DateGenerator::TimePoint(std::chrono::seconds(1'000'000))));
    values.set<store::UuidGenerator>(store::UuidGenerator::incrementing());
    values.set<store::ContinuousClockKey>(std::make_shared<platform::async::ManualClock>());
    store::Reducer<root::AppState, root::AppAction> recorded =
        [this, feature = root::appFeature()](root::AppState& state, const root::AppAction& action) {
            // Recorded before the feature reducer runs, so the action is kept whatever the feature
            // does with it.
            actions.push_back(action);
            return feature(state, action);
        };
    // `values` is moved away here, so a dependency has to be set before this point.
    store =
        std::make_unique<root::AppStore>(gui.get_executor(), root::AppState{}, std::move(recorded), std::move(values));
    // A value posted before the world went is dropped.
    catalogWatch = vault_settings::observeVaultSettingsCatalog(
        *catalog, store->executor(),
        [this, alive = std::weak_ptr<void>(alive)](root::VaultSettingsAction action) {
            // The captured weak pointer is tested before `store` is touched, since the store may
            // already be gone when a queued call runs.
            if (!alive.expired()) store->send(root::app_action::VaultSettings{std::move(action)});
        });
    itemsWatch = approver::observeApproverCatalogItems(
        *catalog, store->executor(), [this, alive = std::weak_ptr<void>(alive)](approver::ApproverAction action) {
            if (!alive.expired()) store->send(root::app_action::Approver{std::move(action)});
        });
    // The body has no co_return, so it is a plain function: it throws at the call, not when the
    // result is awaited.
    root::AppStoreEvents::Receive receive = [](std::optional<base::Bytes>, std::optional<base::Bytes>)
        -> asio::awaitable<protocol::MacRealmRequestReceipt> { throw std::logic_error("no pushes here"); };
    bridge = std::make_unique<AppStoreBridge>(*store, root::AppStoreEvents(*store, std::move(receive),
                                                                     store::DateGenerator::constant({})),
                                              std::make_shared<platform::InMemoryUserDefaults>());
}

bool ShellWorld::activate() {
    // Shared with the callback, which may still run after a timeout has ended this function; a
    // plain local would dangle then.
    auto done = std::make_shared<bool>(false);
    bridge->activate([done] { *done = true; });
    // Bounded: a load that never ends fails the test instead of hanging it.
    const QDeadlineTimer deadline(10000);
    while (!*done && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return *done;
}

std::unique_ptr<ShellPreferences> ShellWorld::openPreferences() {
    auto preferences = std::make_unique<ShellPreferences>(
        ShellPreferences::Parts{.store = *store,
                                .defaults = std::make_shared<platform::InMemoryUserDefaults>(),
                                .content = desktopPreferencesContent(*store),
                                .updater = {},
                                .preferencesOpenChanged = {},
                                .updateVisibilityChanged = {}});
    preferences->bind();
    preferences->route().open();
    return preferences;
}

ShellWorld::~ShellWorld() {
    bridge.reset();
    catalogWatch.cancel();
    itemsWatch.cancel();
    // Expires the observers' weak pointers while the store still exists, so a call already queued
    // when the watches were cancelled does nothing. Resetting the store first would leave a gap.
    alive.reset();
    store.reset();
}

}  // namespace velthor::app::shell::testing
