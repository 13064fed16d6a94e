// The main window drawn by a real X server (Xvfb) on the welcome screen (the
// CLI checked, the vaults listed) and, once the device is ready, on the setup
// completion screen: both screenshots are written to the build tree and must
// be images of the window's size that are not blank.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "app/desktop/root_view.hpp"
#include "app/onboarding/views/enrollment_views.hpp"
#include "app/shell/testing/shell_world.hpp"
#include "app/shell/xvfb/screenshots.hpp"
#include "app/surfaces/qt/approver_window.hpp"
#include "platform/testing/temp_directory.hpp"
#include "platform/testing/xvfb_server.hpp"

namespace velthor::app::shell::xvfb::onboarding {
namespace {
namespace onboarding_screenshot_xvfb_test {

// Grabs the window until the picture shows it (bounded), saves it under
// artifacts/ and checks it.
void screenshot(QMainWindow* native, const char* file) {
    QImage shot;
    const bool drawn = QTest::qWaitFor([&] {
        QCoreApplication::processEvents();
        shot = native->screen()->grabWindow(native->winId()).toImage();
        return shell::xvfb::testing::distinctColours(shot) > 16;
    });
    const auto directory = std::filesystem::path(VELTHOR_BUILD_DIR) / "artifacts";
    std::filesystem::create_directories(directory);
    const auto path = directory / file;
    ASSERT_TRUE(shot.save(QString::fromStdString(path.string()), "PNG"));
    EXPECT_TRUE(drawn) << "the screenshot looks blank: " << path;
    EXPECT_EQ(shot.size(), native->size() * native->devicePixelRatio());
}

TEST(OnboardingScreenshotTest, TheWelcomeAndCompletionScreensAreDrawn) {
    platform::testing::XvfbServer server;
    ASSERT_TRUE(server.start("1280x1024x24")) << "Xvfb could not start (scripts/setup installs it)";
    server.exportForQt();
    int argc = 1;
    char name[] = "velthor_onboarding_screenshot";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    platform::testing::TempDirectory bundle;
    std::ofstream(bundle / "velthor-mcp.mjs") << "// the MCP tool script\n";
    {
        shell::testing::ShellWorld world;
        world.vaults = {{"vlt-1", "Private"}, {"vlt-2", "Shared"}, {"vlt-3", "Shared"}};
        world.resources = bundle.path();
        // Not enrolled yet: the welcome screen.
        world.snapshot = schema::RealmSnapshot{};
        ASSERT_TRUE(world.activate());
        surfaces::qt::ApproverWindow window({.makeContent =
                                             [&world]() -> QWidget* {
                                                 auto* root = new desktop::VelthorRootView(world.bridge->rootBinding());
                                                 world.bridge->attach(root);
                                                 return root;
                                             },
                                         .errorPresentation = nullptr,
                                         .keyboardOwner = nullptr,
                                         .onBecameKey = [] {},
                                         .onOpenChanged = [](bool) {}});
        window.show();
        QMainWindow* native = window.window();
        ASSERT_NE(native, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(native));
        ASSERT_EQ(world.bridge->rootView()->shownScreen(), desktop::RootScreen::welcome);
        auto* welcome = world.bridge->welcomeView();
        ASSERT_NE(welcome, nullptr);
        // The card checked the CLI on appearing; then the vaults are listed.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return world.store->state().enrollment.stage.is(app::onboarding::EnrollmentStage::Case::ready); }));
        auto* find = welcome->findChild<QPushButton*>(QStringLiteral("mac.realm.find-vaults"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return find->isVisible(); }));
        find->click();
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return welcome->findChildren<QAbstractButton*>(QStringLiteral("enrollment.vault")).size() == 3;
        }));
        screenshot(native, "welcome-window.png");

        // Enrolled and ready, able to request: the completion screen.
        world.snapshot.enabled = true;
        world.snapshot.realm = "realm";
        world.snapshot.canApprove = true;
        world.snapshot.canRequest = true;
        world.snapshot.hasApproverToken = true;
        ASSERT_TRUE(world.activate());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return world.bridge->rootView()->shownScreen() == desktop::RootScreen::completion; }));
        auto* copy = native->findChild<QPushButton*>(QStringLiteral("mac.realm.copy-mcp-setup"));
        ASSERT_NE(copy, nullptr);
        copy->click();
        ASSERT_EQ(world.clipboardWrites.size(), 1u);
        EXPECT_TRUE(world.clipboardWrites[0].starts_with("Configure this agent"));
        screenshot(native, "completion-window.png");
    }
}

}  // namespace onboarding_screenshot_xvfb_test
}  // namespace
}  // namespace velthor::app::shell::xvfb::onboarding
