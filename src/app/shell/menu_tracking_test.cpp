// Menu tracking over real menus (offscreen): the first menu opening and the
// last one closing are reported, a submenu in between is not, and a menu
// destroyed while open stops counting.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QPoint>

#include <memory>
#include <vector>

#include "app/shell/menu_tracking.hpp"

namespace velthor::app::shell {
namespace {
namespace menu_tracking_test {

TEST(MenuTrackingTest, ReportsTheFirstMenuOpeningAndTheLastClosing) {
    std::vector<bool> heard;
    MenuTracking tracking([&heard](bool tracking) { heard.push_back(tracking); });
    QMenu tray;
    QMenu submenu;
    tray.popup(QPoint(10, 10));
    submenu.popup(QPoint(50, 50));
    submenu.hide();
    EXPECT_EQ(heard, (std::vector<bool>{true}));
    tray.hide();
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
    // A widget that is not a menu changes nothing.
    QWidget other;
    other.show();
    other.hide();
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));

    // Destroyed while open: the next menu's closing ends the tracking.
    auto doomed = std::make_unique<QMenu>();
    doomed->popup(QPoint(10, 10));
    EXPECT_EQ(heard, (std::vector<bool>{true, false, true}));
    doomed.reset();
    QMenu context;
    context.popup(QPoint(20, 20));
    context.hide();
    EXPECT_EQ(heard, (std::vector<bool>{true, false, true, false}));
}

}  // namespace menu_tracking_test
}  // namespace
}  // namespace velthor::app::shell
