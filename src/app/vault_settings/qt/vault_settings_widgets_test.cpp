// The token editor and the "Synced Vaults" section offscreen, over a store of
// the vault settings feature with scripted clients and a real presentation
// catalog: what they show and which controls are disabled in each state.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <string>
#include <vector>

#include "app/catalog/presentation_catalog.hpp"
#include "app/clients/realm_vault_sync_client.hpp"
#include "app/onboarding/setup_client.hpp"
#include "app/store/testing/issue_capture.hpp"
#include "app/vault_settings/qt/token_editor.hpp"
#include "app/vault_settings/qt/vault_catalog_section.hpp"
#include "app/vault_settings/vault_catalog_observation.hpp"
#include "protocol/service_account_token_error.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/testing/offscreen_qt_application.hpp"

namespace velthor::app::vault_settings::qt {
namespace asio = boost::asio;

namespace {
namespace vault_settings_widgets_test {

[[maybe_unused]] const auto* const kQt = platform::testing::registerOffscreenQtApplication("vault-settings-widgets");

using namespace std::chrono_literals;
using Feature = vault_settings::VaultSettingsFeature;
using State = Feature::State;
using Action = Feature::Action;
using act = vault_settings::VaultSettingsFeature::Actions;
using schema::VaultSyncResult;
using schema::VaultSyncSnapshot;
using schema::VaultSyncStatus;

constexpr std::int64_t kNow = 1'800'000'000;

VaultSyncStatus vaultStatus(const std::string& id, const std::string& name, std::int64_t items,
                            std::optional<std::int64_t> syncedAt = std::nullopt) {
    VaultSyncStatus status{schema::VaultSummary{id, name, std::nullopt}, items, std::nullopt};
    if (syncedAt) status.lastSyncedAt = schema::Date::fromUnixSeconds(static_cast<double>(*syncedAt));
    return status;
}

// A store of the feature on a test loop, its catalog read live, and clients
// that answer as scripted; "hangs" sleeps a day on the loop's clock.
struct World {
    store::testing::IssueCapture issues;
    platform::async::TestLoop loop;
    std::shared_ptr<database::SerialDatabase> catalog = catalog::openPresentationCatalogDatabase();
    VaultSyncSnapshot snapshot{{vaultStatus("w", "Work", 3, kNow - 120), vaultStatus("a", "Archive", 1)}, false};
    bool snapshotHangs = false;
    bool syncHangs = false;
    bool importHangs = false;
    std::exception_ptr importError;
    std::vector<std::string> calls;
    std::unique_ptr<store::Store<State, Action>> store;
    database::Observation watch;

    explicit World(State initial = {}) {
        store::DependencyValues values(store::DependencyContext::test);
        values.set<catalog::DefaultDatabaseKey>(catalog);
        clients::RealmVaultSyncClient sync;
        sync.snapshot = [this]() -> asio::awaitable<VaultSyncSnapshot> {
            calls.push_back("snapshot");
            if (snapshotHangs) co_await loop.clock().sleepFor(24h);
            co_return snapshot;
        };
        sync.sync = [this]() -> asio::awaitable<VaultSyncResult> {
            calls.push_back("sync");
            if (syncHangs) co_await loop.clock().sleepFor(24h);
            co_return VaultSyncResult::completed(snapshot);
        };
        values.set<clients::RealmVaultSyncClient>(sync);
        onboarding::RealmSetupClient setup = onboarding::RealmSetupClient::testValue();
        setup.importToken = [this](base::SecretBytes token) -> asio::awaitable<void> {
            calls.push_back("import " + std::string(token.view()));
            if (importHangs) co_await loop.clock().sleepFor(24h);
            if (importError) std::rethrow_exception(importError);
        };
        values.set<onboarding::RealmSetupClient>(setup);
        store = std::make_unique<store::Store<State, Action>>(loop.executor(), std::move(initial), Feature::reducer(),
                                                              values);
        watch = vault_settings::observeVaultSettingsCatalog(*catalog, loop.executor(), [this](Action action) {
            if (store) store->send(action);
        });
        loop.runUntilIdle();
    }
    ~World() {
        watch.cancel();
        store.reset();
        loop.runUntilIdle();
    }
    VaultSettingsStore view() const { return *store; }
};

template <class T>
T* child(const QWidget& parent, const char* name) {
    return parent.findChild<T*>(QString::fromUtf8(name));
}

bool shown(const QWidget* widget) { return widget != nullptr && !widget->isHidden(); }

TEST(TokenEditorWidgetTest, SaveFollowsTheFieldAndABlankTokenSavesNothing) {
    World world;
    RealmTokenEditor editor(world.view());
    auto* field = child<QLineEdit>(editor, "tokenEditor.token");
    auto* save = child<QPushButton>(editor, "tokenEditor.save");
    auto* cancel = child<QPushButton>(editor, "tokenEditor.cancel");
    ASSERT_TRUE(field && save && cancel);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(child<QLabel>(editor, "tokenEditor.title")->text(), QStringLiteral("1Password Token"));
    EXPECT_EQ(save->text(), QStringLiteral("Save Token"));
    EXPECT_FALSE(save->isEnabled());
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_FALSE(shown(child<QLabel>(editor, "tokenEditor.error")));

    QTest::keyClicks(field, QStringLiteral("   "));
    EXPECT_EQ(world.store->state().token.view(), "   ");
    EXPECT_TRUE(save->isEnabled());
    save->click();
    QTest::keyClick(field, Qt::Key_Return);
    world.loop.runUntilIdle();
    EXPECT_TRUE(world.calls.empty());
    EXPECT_EQ(world.store->state(), [] {
        State s;
        s.token = vault_settings::TokenText("   ");
        return s;
    }());
}

TEST(TokenEditorWidgetTest, WhileSavingNothingClosesAndAFailureShowsItsTextUnderTheEmptyField) {
    State initial;
    initial.tokenEditorPresented = true;
    World world(initial);
    world.importHangs = true;
    world.importError = std::make_exception_ptr(
        protocol::ServiceAccountTokenError(protocol::ServiceAccountTokenErrorCode::invalidToken));
    QWidget window;
    window.resize(480, 320);
    window.show();
    RealmTokenEditorSheet sheet(world.view(), &window);
    EXPECT_TRUE(sheet.isVisible());
    auto* field = child<QLineEdit>(sheet, "tokenEditor.token");
    auto* save = child<QPushButton>(sheet, "tokenEditor.save");
    auto* cancel = child<QPushButton>(sheet, "tokenEditor.cancel");

    QTest::keyClicks(field, QStringLiteral("ops_wrong"));
    save->click();
    world.loop.runUntilIdle();
    EXPECT_EQ(world.calls, std::vector<std::string>{"import ops_wrong"});
    EXPECT_TRUE(world.store->state().isSaving);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(save->isEnabled());
    EXPECT_FALSE(cancel->isEnabled());
    sheet.reject();  // Escape
    sheet.close();   // the window's close button
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_TRUE(world.store->state().tokenEditorPresented);

    world.loop.advance(24h);
    world.loop.runUntilIdle();
    auto* error = child<QLabel>(sheet, "tokenEditor.error");
    EXPECT_TRUE(shown(error));
    EXPECT_EQ(error->text(), QStringLiteral("Paste a valid 1Password service account token. It starts with ops_."));
    EXPECT_TRUE(error->styleSheet().contains(QStringLiteral("orange")));
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_FALSE(save->isEnabled());  // the field is empty
    EXPECT_TRUE(cancel->isEnabled());
}

TEST(TokenEditorWidgetTest, CancelAndASuccessfulSaveCloseTheSheetThroughTheFeature) {
    State initial;
    initial.tokenEditorPresented = true;
    World world(initial);
    QWidget window;
    window.show();
    RealmTokenEditorSheet sheet(world.view(), &window);
    auto* field = child<QLineEdit>(sheet, "tokenEditor.token");
    QTest::keyClicks(field, QStringLiteral("ops_draft"));
    child<QPushButton>(sheet, "tokenEditor.cancel")->click();
    EXPECT_FALSE(world.store->state().tokenEditorPresented);
    EXPECT_TRUE(world.store->state().token.empty());
    EXPECT_FALSE(sheet.isVisible());

    world.store->send(vault_settings::bindTokenEditorPresented(true));
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_TRUE(field->text().isEmpty());
    QTest::keyClicks(field, QStringLiteral(" ops_good  "));
    child<QPushButton>(sheet, "tokenEditor.save")->click();
    world.loop.runUntilIdle();
    EXPECT_EQ(world.calls, std::vector<std::string>{"import ops_good"});
    EXPECT_FALSE(world.store->state().tokenEditorPresented);
    EXPECT_FALSE(sheet.isVisible());
}

TEST(VaultCatalogSectionWidgetTest, ShowingItLoadsTheCatalogAndListsTheVaultsByName) {
    World world;
    VaultCatalogSection section(world.view());
    section.setNow([] { return kNow; });
    EXPECT_EQ(section.title(), QStringLiteral("Synced Vaults"));
    EXPECT_FALSE(shown(child<QProgressBar>(section, "vaultCatalog.progress")));
    EXPECT_TRUE(world.calls.empty());

    world.snapshotHangs = true;
    section.show();
    world.loop.runUntilIdle();
    EXPECT_EQ(world.calls, std::vector<std::string>{"snapshot"});
    EXPECT_TRUE(shown(child<QProgressBar>(section, "vaultCatalog.progress")));
    world.loop.advance(24h);
    world.loop.runUntilIdle();

    EXPECT_FALSE(shown(child<QProgressBar>(section, "vaultCatalog.progress")));
    EXPECT_FALSE(shown(child<QLabel>(section, "vaultCatalog.empty")));
    const auto rows = section.findChildren<QWidget*>(QStringLiteral("vaultCatalog.row"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]->property("vaultID").toString(), QStringLiteral("a"));
    EXPECT_EQ(child<QLabel>(*rows[0], "vaultCatalog.row.name")->text(), QStringLiteral("Archive"));
    EXPECT_EQ(child<QLabel>(*rows[0], "vaultCatalog.row.items")->text(), QStringLiteral("1 items"));
    EXPECT_EQ(child<QLabel>(*rows[0], "vaultCatalog.row.lastSynced"), nullptr);
    EXPECT_EQ(child<QLabel>(*rows[1], "vaultCatalog.row.name")->text(), QStringLiteral("Work"));
    EXPECT_EQ(child<QLabel>(*rows[1], "vaultCatalog.row.items")->text(), QStringLiteral("3 items"));
    EXPECT_EQ(child<QLabel>(*rows[1], "vaultCatalog.row.lastSynced")->text(), QStringLiteral("2 minutes ago"));
}

// A row still shown two minutes later reads two minutes more; the text
// follows the section's locale.
TEST(VaultCatalogSectionWidgetTest, RelativeDatesStayCurrentWhileShown) {
    World world;
    std::int64_t now = kNow;
    VaultCatalogSection section(world.view());
    section.setNow([&now] { return now; });
    section.show();
    world.loop.runUntilIdle();
    const auto lastSynced = [&section]() -> QString {
        const auto rows = section.findChildren<QWidget*>(QStringLiteral("vaultCatalog.row"));
        auto* label = rows.size() == 2 ? child<QLabel>(*rows[1], "vaultCatalog.row.lastSynced") : nullptr;
        return label ? label->text() : QString();
    };
    ASSERT_EQ(lastSynced(), QStringLiteral("2 minutes ago"));
    now += 120;
    EXPECT_TRUE(QTest::qWaitFor([&] { return lastSynced() == QStringLiteral("4 minutes ago"); })) << lastSynced().toStdString();
    section.setLocale(QLocale(QLocale::German, QLocale::Germany));
    section.setNow([&now] { return now; });
    EXPECT_EQ(lastSynced().toStdString(), "vor 4 Minuten");
}

TEST(VaultCatalogSectionWidgetTest, TheSyncButtonAndTheEmptyTexts) {
    World world;
    world.snapshot = VaultSyncSnapshot{{}, true};
    VaultCatalogSection section(world.view());
    auto* sync = child<QPushButton>(section, "vaultCatalog.sync");
    section.show();
    world.loop.runUntilIdle();
    auto* empty = child<QLabel>(section, "vaultCatalog.empty");
    EXPECT_TRUE(shown(empty));
    EXPECT_EQ(empty->text(), QStringLiteral("No vaults are available to sync."));
    EXPECT_EQ(sync->text(), QStringLiteral("Sync Now"));
    EXPECT_FALSE(sync->icon().isNull());
    EXPECT_TRUE(sync->isEnabled());

    world.syncHangs = true;
    world.snapshot = VaultSyncSnapshot{{}, false};
    sync->click();
    world.loop.runUntilIdle();
    EXPECT_EQ(sync->text(), QString::fromUtf8("Syncing\u2026"));
    EXPECT_FALSE(sync->isEnabled());
    world.loop.advance(24h);
    world.loop.runUntilIdle();
    EXPECT_EQ(sync->text(), QStringLiteral("Sync Now"));
    EXPECT_TRUE(sync->isEnabled());
    EXPECT_EQ(empty->text(), QStringLiteral("No vaults have synced yet."));

    // A save or a delete in flight locks the button too; errors show in the section.
    world.store->send(vault_settings::bindToken("ops_t"));
    world.importHangs = true;
    world.store->send(act::SaveTokenTapped{});
    EXPECT_FALSE(sync->isEnabled());
    EXPECT_EQ(sync->text(), QStringLiteral("Sync Now"));
    world.importError = std::make_exception_ptr(std::runtime_error("no core"));
    world.loop.advance(24h);
    world.loop.runUntilIdle();
    EXPECT_TRUE(sync->isEnabled());
    auto* error = child<QLabel>(section, "vaultCatalog.error");
    EXPECT_TRUE(shown(error));
    EXPECT_EQ(error->text(), QStringLiteral("Could not save the token on this device."));
}

TEST(VaultCatalogSectionWidgetTest, HidingTheSectionCancelsItsLoad) {
    World world;
    world.snapshotHangs = true;
    MacVaultSyncSection section(world.view());
    section.show();
    world.loop.runUntilIdle();
    EXPECT_TRUE(world.store->state().isLoading);
    section.hide();
    world.loop.advance(24h);
    world.loop.runUntilIdle();
    EXPECT_FALSE(world.store->state().catalog.loaded);  // the cancelled load wrote nothing
    EXPECT_EQ(world.store->runningEffects(), 0u);

    world.snapshotHangs = false;
    section.show();  // a new load replaces the cancelled one
    world.loop.runUntilIdle();
    EXPECT_FALSE(world.store->state().isLoading);
    EXPECT_TRUE(world.store->state().catalog.loaded);
    EXPECT_EQ(section.findChildren<QWidget*>(QStringLiteral("vaultCatalog.row")).size(), 2);
}

}  // namespace vault_settings_widgets_test
}  // namespace
}  // namespace velthor::app::vault_settings::qt
