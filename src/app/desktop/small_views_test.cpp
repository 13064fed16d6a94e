/*
 * Checks that the empty view has a message label only when a message is passed, and that the
 * symbol names of the listed grant states can be drawn.
 */
#include <gtest/gtest.h>

#include <QLabel>

#include "app/approver/approval_presentation.hpp"
#include "app/desktop/small_views.hpp"
#include "app/desktop/symbols.hpp"

// The QApplication comes from the environment in root_view_test.cpp.

namespace velthor::app::desktop {
namespace {
namespace small_views_test {

TEST(SmallViewsTest, EmptyViewShowsTheMessageOnlyWhenGiven) {
    VelthorEmptyView bare("Nothing here", "clock", std::nullopt);
    EXPECT_EQ(bare.findChild<QLabel*>(QStringLiteral("message")), nullptr);
    EXPECT_EQ(bare.findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Nothing here"));
    VelthorEmptyView full("Nothing here", "clock", std::string("try later"));
    ASSERT_NE(full.findChild<QLabel*>(QStringLiteral("message")), nullptr);
    EXPECT_EQ(full.findChild<QLabel*>(QStringLiteral("message"))->text(), QStringLiteral("try later"));
}

TEST(SmallViewsTest, EveryStatusSymbolIsBundled) {
    // Joins two modules: a name returned by grantStatusSymbol but absent from the table in
    // symbols.cpp gives a null icon and fails here.
    for (const auto state :
         {approver::GrantState::approved, approver::GrantState::cancelled, approver::GrantState::denied,
          approver::GrantState::expired, approver::GrantState::pending}) {
        EXPECT_FALSE(symbolIcon(approver::grantStatusSymbol(state)).isNull()) << approver::grantStatusSymbol(state);
    }
    // Proves that isNull() can tell the difference; otherwise the loop above would mean little.
    EXPECT_TRUE(symbolIcon("no.such.symbol").isNull());
}

}  // namespace small_views_test
}  // namespace
}  // namespace velthor::app::desktop
