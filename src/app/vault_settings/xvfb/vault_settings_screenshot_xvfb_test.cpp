// The token editor (after a refused token) beside the "Synced Vaults" section
// with three vaults, drawn by a real X server (Xvfb): the screenshot is
// written to the build tree and must be an image of the window's size that is
// not blank.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <chrono>
#include <filesystem>

#include "app/catalog/presentation_catalog.hpp"
#include "app/clients/realm_vault_sync_client.hpp"
#include "app/onboarding/setup_client.hpp"
#include "app/shell/xvfb/screenshots.hpp"
#include "app/vault_settings/qt/token_editor.hpp"
#include "app/vault_settings/qt/vault_catalog_section.hpp"
#include "app/vault_settings/vault_catalog_observation.hpp"
#include "protocol/service_account_token_error.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/testing/xvfb_server.hpp"

namespace velthor::app::vault_settings::xvfb {
namespace asio = boost::asio;

namespace {
namespace vault_settings_screenshot_xvfb_test {

using Feature = vault_settings::VaultSettingsFeature;

constexpr std::int64_t kNow = 1'800'000'000;

schema::VaultSyncStatus vault(const char* id, const char* name, std::int64_t items, std::optional<std::int64_t> ago) {
    schema::VaultSyncStatus status{schema::VaultSummary{id, name, std::nullopt}, items, std::nullopt};
    if (ago) status.lastSyncedAt = schema::Date::fromUnixSeconds(static_cast<double>(kNow - *ago));
    return status;
}

// Colours of every other pixel of every other row: a drawn window has text,
// borders and buttons, so many; a blank one has one or two.
TEST(VaultSettingsScreenshotTest, TheTokenEditorAndTheSyncedVaultsAreDrawn) {
    platform::testing::XvfbServer server;
    ASSERT_TRUE(server.start("1280x1024x24")) << "Xvfb could not start (scripts/setup installs it)";
    server.exportForQt();
    int argc = 1;
    char name[] = "velthor_vault_settings_screenshot";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    {
        platform::async::TestLoop loop;
        auto catalog = catalog::openPresentationCatalogDatabase();
        store::DependencyValues values(store::DependencyContext::test);
        values.set<catalog::DefaultDatabaseKey>(catalog);
        clients::RealmVaultSyncClient sync;
        sync.snapshot = []() -> asio::awaitable<schema::VaultSyncSnapshot> {
            co_return schema::VaultSyncSnapshot{
                {vault("p", "Personal", 42, 300), vault("w", "Work", 7, 7200), vault("s", "Shared 10", 0, std::nullopt)},
                false};
        };
        values.set<clients::RealmVaultSyncClient>(sync);
        onboarding::RealmSetupClient setup = onboarding::RealmSetupClient::testValue();
        setup.importToken = [](base::SecretBytes) -> asio::awaitable<void> {
            throw protocol::ServiceAccountTokenError(protocol::ServiceAccountTokenErrorCode::invalidToken);
            co_return;
        };
        values.set<onboarding::RealmSetupClient>(setup);
        Feature::State initial;
        initial.tokenEditorPresented = true;
        store::Store<Feature::State, Feature::Action> store(loop.executor(), initial, Feature::reducer(), values);
        auto watch = vault_settings::observeVaultSettingsCatalog(*catalog, loop.executor(),
                                                                 [&](Feature::Action a) { store.send(a); });

        QWidget window;
        window.setWindowTitle(QStringLiteral("Vault settings"));
        window.resize(760, 360);
        auto* layout = new QHBoxLayout(&window);
        auto* editor = new vault_settings::qt::RealmTokenEditor(store, &window);
        auto* section = new vault_settings::qt::MacVaultSyncSection(store, &window);
        section->setNow([] { return kNow; });
        layout->addWidget(editor, 1);
        layout->addWidget(section, 1);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        loop.runUntilIdle();

        // A refused token: the error under the emptied field; then a typed one.
        store.send(vault_settings::bindToken("ops_not-a-real-token"));
        store.send(Feature::Actions::SaveTokenTapped{});
        loop.runUntilIdle();
        store.send(vault_settings::bindToken("ops_pasted-again"));
        ASSERT_EQ(section->findChildren<QWidget*>(QStringLiteral("vaultCatalog.row")).size(), 3);
        ASSERT_TRUE(editor->findChild<QLabel*>(QStringLiteral("tokenEditor.error"))->isVisible());

        // Draw the changed state before the grab: the server shows what was
        // last painted and flushed.
        window.repaint();
        QTest::qWait(200);
        QImage shot;
        const bool drawn = QTest::qWaitFor([&] {
            shot = window.screen()->grabWindow(window.winId()).toImage();
            return shell::xvfb::testing::distinctColours(shot) > 16;
        });
        const auto directory = std::filesystem::path(VELTHOR_BUILD_DIR) / "artifacts";
        std::filesystem::create_directories(directory);
        const auto file = directory / "vault-settings.png";
        ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
        EXPECT_TRUE(drawn) << "the screenshot looks blank: " << file;
        EXPECT_EQ(shot.size(), window.size() * window.devicePixelRatio());
        watch.cancel();
    }
}

}  // namespace vault_settings_screenshot_xvfb_test
}  // namespace
}  // namespace velthor::app::vault_settings::xvfb
