// The running app's preferences window, with the real views of its panes over
// an app store, drawn by a real X server (Xvfb) for a ready approver, each
// pane in turn: the screenshots are written to the build tree and must
// be images of the window's size that are not blank.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <filesystem>

#include "app/shell/testing/shell_world.hpp"
#include "app/shell/xvfb/screenshots.hpp"
#include "platform/testing/xvfb_server.hpp"

namespace velthor::app::preferences::xvfb {
namespace {
namespace preferences_screenshot_xvfb_test {

TEST(PreferencesScreenshotTest, EachPaneIsDrawn) {
    platform::testing::XvfbServer server;
    ASSERT_TRUE(server.start("1280x1024x24")) << "Xvfb could not start (scripts/setup installs it)";
    server.exportForQt();
    int argc = 1;
    char name[] = "velthor_preferences_screenshot";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    {
        // The running app's panes over a real app store: a ready approver with
        // two synced vaults.
        shell::testing::ShellWorld world;
        world.snapshot = shell::testing::snapshotWithPendingRequest(3);
        world.syncedVaults = {
            schema::VaultSyncStatus{schema::VaultSummary{"p", "Personal", std::nullopt}, 42, std::nullopt},
            schema::VaultSyncStatus{schema::VaultSummary{"w", "Work", std::nullopt}, 7, std::nullopt}};
        ASSERT_TRUE(world.activate());
        const auto preferences = world.openPreferences();
        ASSERT_NE(preferences->view(), nullptr);
        preferences::MacPreferencesView& view = *preferences->view();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        const auto directory = std::filesystem::path(VELTHOR_BUILD_DIR) / "artifacts";
        std::filesystem::create_directories(directory);
        QImage previous;
        for (const auto pane : preferences::kPreferencesPanes) {
            view.selectPane(pane);
            if (pane == preferences::PreferencesPane::account) {
                // The real sections, with the vaults the section loaded.
                EXPECT_TRUE(QTest::qWaitFor([&] {
                    auto* row = view.findChild<QWidget*>(QStringLiteral("vaultCatalog.row.name"));
                    return row && row->isVisible();
                }));
                EXPECT_NE(view.findChild<QWidget*>(QStringLiteral("realmSetupRequestControls")), nullptr);
                EXPECT_NE(view.findChild<QWidget*>(QStringLiteral("macRealmDeviceSetupSection")), nullptr);
            }
            // The server shows the new tab in its own time: grab until the
            // picture changed from the previous pane's and two grabs in a row
            // agree (bounded).
            QImage shot;
            QImage last;
            const bool drawn = QTest::qWaitFor([&] {
                shot = view.screen()->grabWindow(view.winId()).toImage();
                const bool settled = shot == last;
                last = shot;
                return shell::xvfb::testing::distinctColours(shot) > 16 && shot != previous && settled;
            });
            previous = shot;
            const auto file = directory / ("preferences-" + std::string(rawValue(pane)) + ".png");
            ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
            EXPECT_TRUE(drawn) << "the screenshot looks blank: " << file;
            EXPECT_EQ(shot.size(), view.size() * view.devicePixelRatio());
            EXPECT_EQ(view.windowTitle().toStdString(), preferences::paneLabel(pane));
        }
    }
}

}  // namespace preferences_screenshot_xvfb_test
}  // namespace
}  // namespace velthor::app::preferences::xvfb
