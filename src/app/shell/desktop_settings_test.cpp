// The preferences window of the running app offscreen, over a real app store
// for a ready approver: its panes host the real views (launch at login,
// notification settings, SSH settings,
// vault sync with the store's catalog, setup request controls, device setup
// that redraws with the store, the token editor in the sheet that follows the
// vault settings' presented flag); and the main window's token setup page
// holds the token editor for an approver without a token.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/shell/desktop_app.hpp"
#include "app/shell/testing/shell_world.hpp"
#include "platform/user_defaults.hpp"

namespace velthor::app::shell {
namespace {
namespace desktop_settings_test {

// The program's one QApplication is registered by app_shell_test.cpp.

template <class T = QWidget>
T* named(const QWidget& root, const char* name) {
    return root.findChild<T*>(QString::fromLatin1(name));
}

bool shows(const QWidget& root, const char* name) {
    auto* widget = named(root, name);
    return widget && widget->isVisible();
}

TEST(DesktopSettingsTest, TheWindowOfAReadyApproverHostsTheRealViews) {
    testing::ShellWorld world;
    world.snapshot = testing::snapshotWithPendingRequest(3);
    world.syncedVaults = {schema::VaultSyncStatus{schema::VaultSummary{"p", "Personal", std::nullopt}, 42, std::nullopt}};
    ASSERT_TRUE(world.activate());
    const auto preferences = world.openPreferences();
    ASSERT_NE(preferences->view(), nullptr);
    preferences::MacPreferencesView& view = *preferences->view();

    // General: the launch-at-login toggle and the notification settings view,
    // not the placeholders.
    EXPECT_TRUE(shows(view, "mac.launch-at-login"));
    EXPECT_TRUE(shows(view, "notificationSettingsText") || shows(view, "notificationSettingsProgress"));
    EXPECT_EQ(named(view, "general.loginItems.placeholder"), nullptr);
    EXPECT_EQ(named(view, "general.notificationSettings.placeholder"), nullptr);

    // 1Password: the vault sync section (made when the tab is chosen, loading
    // the store's catalog), the setup request controls and the device setup.
    EXPECT_EQ(named(view, "vaultCatalog"), nullptr);
    view.selectPane(preferences::PreferencesPane::account);
    ASSERT_TRUE(shows(view, "vaultCatalog"));
    ASSERT_NE(named(view, "account.vaultSync"), nullptr);
    EXPECT_NE(named(*named(view, "account.vaultSync"), "vaultCatalog"), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return named(view, "vaultCatalog.row.name") != nullptr; }));
    EXPECT_EQ(named<QLabel>(view, "vaultCatalog.row.name")->text().toStdString(), "Personal");
    EXPECT_TRUE(shows(view, "realmSetupRequestControls"));
    EXPECT_TRUE(shows(view, "macRealmDeviceSetupSection"));
    for (const char* placeholder : {"account.vaultSync.placeholder", "account.setupRequestControls.placeholder",
                                    "account.deviceSetup.placeholder"}) {
        EXPECT_EQ(named(view, placeholder), nullptr) << placeholder;
    }
    // The device setup section redraws with the store: no MCP server in this bundle.
    named<QPushButton>(view, "device.copy-mcp-setup")->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return shows(view, "device.status"); }));
    EXPECT_EQ(named<QLabel>(view, "device.status")->text().toStdString(), "The MCP server is unavailable in this build.");
    // SSH: the SSH settings view (its details wait for the agent's status).
    view.selectPane(preferences::PreferencesPane::ssh);
    EXPECT_NE(named(*named(view, "ssh"), "ssh.enabled"), nullptr);
    EXPECT_EQ(named(view, "ssh.placeholder"), nullptr);
    view.selectPane(preferences::PreferencesPane::general);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(named(view, "vaultCatalog"), nullptr);  // only while the tab is chosen

    // The token button sets the vault settings' presented flag; the sheet with
    // the token editor follows it, and the editor's Cancel closes it.
    QDialog* sheet = view.tokenEditorSheet();
    named<QPushButton>(view, "account.tokenButton")->click();
    EXPECT_TRUE(world.store->state().vaultSettings.tokenEditorPresented);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }));
    ASSERT_NE(named(*sheet, "tokenEditor"), nullptr);
    named<QPushButton>(*sheet, "tokenEditor.cancel")->click();
    EXPECT_FALSE(world.store->state().vaultSettings.tokenEditorPresented);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet->isVisible(); }));

    // Escape on the sheet is a dismissal through the same flag.
    named<QPushButton>(view, "account.tokenButton")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }));
    sheet->reject();
    EXPECT_FALSE(world.store->state().vaultSettings.tokenEditorPresented);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet->isVisible(); }));

    // While a save runs Escape and the close button change nothing; the saved
    // token closes the sheet.
    named<QPushButton>(view, "account.tokenButton")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }));
    QTest::keyClicks(named<QLineEdit>(*sheet, "tokenEditor.token"), QStringLiteral("ops_abc"));
    named<QPushButton>(*sheet, "tokenEditor.save")->click();
    ASSERT_TRUE(world.store->state().vaultSettings.isSaving);
    sheet->reject();
    sheet->close();
    EXPECT_TRUE(world.store->state().vaultSettings.tokenEditorPresented);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(world.importedTokens, std::vector<std::string>{"ops_abc"});
    EXPECT_FALSE(world.store->state().vaultSettings.tokenEditorPresented);
}

TEST(DesktopSettingsTest, TheTokenSetupPageHoldsTheTokenEditor) {
    testing::ShellWorld world;
    world.snapshot = testing::snapshotWithPendingRequest(3);
    world.snapshot.hasApproverToken = false;  // an approver without a token
    ASSERT_TRUE(world.activate());
    desktop::VelthorRootView root(world.bridge->rootBinding());
    world.bridge->attach(&root);
    root.refresh();
    ASSERT_EQ(root.shownScreen(), desktop::RootScreen::tokenSetup);
    auto* page = named(root, "realmApproverTokenSetupView");
    ASSERT_NE(page, nullptr);
    auto* token = named<QLineEdit>(*page, "tokenEditor.token");
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->echoMode(), QLineEdit::Password);
    QTest::keyClicks(token, QStringLiteral("ops_x"));
    EXPECT_EQ(world.store->state().vaultSettings.token.view(), "ops_x");
    EXPECT_TRUE(named<QPushButton>(*page, "tokenEditor.save")->isEnabled());
}

}  // namespace desktop_settings_test
}  // namespace
}  // namespace velthor::app::shell
