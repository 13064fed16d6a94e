// The approver window drawn by a real X server (Xvfb) with one pending request
// selected: the screenshot is written to the build tree and must be an image
// of the window's size that is not blank.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QMainWindow>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "app/desktop/root_view.hpp"
#include "app/shell/testing/shell_world.hpp"
#include "app/surfaces/qt/approver_view.hpp"
#include "app/surfaces/qt/approver_window.hpp"
#include "app/shell/xvfb/screenshots.hpp"
#include "platform/testing/xvfb_server.hpp"

namespace velthor::app::shell::xvfb {
namespace {
namespace approver_screenshot_xvfb_test {

TEST(ApproverScreenshotTest, TheApproverWindowWithAPendingRequestIsDrawn) {
    platform::testing::XvfbServer server;
    ASSERT_TRUE(server.start("1280x1024x24")) << "Xvfb could not start (scripts/setup installs it)";
    // Must come before the QApplication, which connects to its display while it is constructed.
    server.exportForQt();
    // QApplication keeps references to argc and argv, so they are locals that outlive it.
    int argc = 1;
    char name[] = "velthor_approver_screenshot";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    {
        // The inner scope ends the window and the world before the application, whose instance the
        // world's executor was given.
        shell::testing::ShellWorld world;
        // Set before activate(), which loads the snapshot.
        world.snapshot = shell::testing::snapshotWithPendingRequest(9);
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
        auto* view = world.bridge->approverView();
        ASSERT_NE(view, nullptr);
        auto* list = view->findChild<QListWidget*>(QStringLiteral("approver.sidebar"));
        ASSERT_NE(list, nullptr);
        // One pending request gives two rows; the request's row is the second, index 1.
        ASSERT_EQ(list->count(), 2);
        list->item(1)->setSelected(true);
        // The detail view appears through the event loop, so wait for it before grabbing.
        ASSERT_TRUE(QTest::qWaitFor([view] { return view->detailView() != nullptr; }));
        // The window server draws what the widgets painted in its own time:
        // grab until the picture shows the window (bounded).
        QImage shot;
        // The result is kept and checked after the save, so a blank picture is still written for
        // inspection. `shot` holds the last grab; a picture of one flat colour counts 1 and is
        // grabbed again.
        const bool drawn = QTest::qWaitFor([&] {
            shot = native->screen()->grabWindow(native->winId()).toImage();
            return testing::distinctColours(shot) > 16;
        });
        const auto directory = std::filesystem::path(VELTHOR_BUILD_DIR) / "artifacts";
        std::filesystem::create_directories(directory);
        const auto file = directory / "approver-window.png";
        ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
        EXPECT_TRUE(drawn) << "the screenshot looks blank: " << file;

        EXPECT_EQ(shot.size(), native->size() * native->devicePixelRatio());
        // Also pins the scale: an 800x600 window at ratio 1 gives 800x600 pixels, while at ratio 2
        // it would give 1600x1200 and fail here although the line above passes.
        EXPECT_EQ(shot.size(), QSize(800, 600));
    }
}

}  // namespace approver_screenshot_xvfb_test
}  // namespace
}  // namespace velthor::app::shell::xvfb
