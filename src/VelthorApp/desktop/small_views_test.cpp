/*
 * Builds the views directly and reads their children back through findChild, so the object names
 * are part of what is tested. Texts, symbol names and fonts are checked on widgets that are never
 * shown; only the decision bar test shows a window, because it measures real geometry.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "VelthorApp/desktop/small_views.hpp"
#include "VelthorApp/desktop/symbols.hpp"

// The QApplication comes from the environment in root_view_test.cpp.

namespace velthor::app::desktop {
namespace {
namespace small_views_test {

TEST(SmallViewsTest, EmptyViewShowsTheMessageOnlyWhenGiven) {
    VelthorEmptyView bare("Nothing here", "clock", std::nullopt);
    EXPECT_EQ(bare.findChild<QLabel*>(QStringLiteral("message")), nullptr);
    EXPECT_EQ(bare.findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Nothing here"));
    VelthorEmptyView full("Nothing here", "clock", std::string("try later"));
    // Fatal, unlike the EXPECT checks, because the next line dereferences the label.
    ASSERT_NE(full.findChild<QLabel*>(QStringLiteral("message")), nullptr);
    EXPECT_EQ(full.findChild<QLabel*>(QStringLiteral("message"))->text(), QStringLiteral("try later"));
}

TEST(SmallViewsTest, StatusLabelTitlesAndSymbols) {
    struct Row {
        GrantState state;
        const char* title;
        const char* symbol;
    };
    const Row rows[] = {
        {GrantState::approved, "Approved", "checkmark.circle"}, {GrantState::cancelled, "Cancelled", "xmark.circle"},
        {GrantState::denied, "Denied", "xmark.circle"},         {GrantState::expired, "Expired", "clock.badge.xmark"},
        {GrantState::pending, "Pending", "clock"},
    };
    for (const auto& row : rows) {
        // Names the row in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(row.title);
        GrantStatusLabel label(row.state);
        EXPECT_EQ(label.findChild<QLabel*>(QStringLiteral("title"))->text(), QString::fromLatin1(row.title));
        auto* symbol = label.findChild<QLabel*>(QStringLiteral("symbol"));
        EXPECT_EQ(symbol->property("symbolName").toString(), QString::fromLatin1(row.symbol));
        EXPECT_FALSE(symbolIcon(row.symbol).isNull()) << "every symbol used is bundled";
    }
    // Shows that a null icon does mean an unknown name, which gives the check in the loop its
    // force.
    EXPECT_TRUE(symbolIcon("no.such.symbol").isNull());
}

TEST(SmallViewsTest, ValuesAndExpiryShowTheirTexts) {
    RequestValue plain("Path", "/home/me/project", false);
    auto* value = plain.findChild<QLabel*>(QStringLiteral("value"));
    EXPECT_EQ(value->text(), QStringLiteral("/home/me/project"));
    EXPECT_TRUE(value->wordWrap());
    EXPECT_TRUE(value->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(value->textFormat(), Qt::PlainText);
    RequestValue mono("Digest", "abcd", true);
    // QFontInfo describes the font the system really picked, which can differ from the one
    // requested.
    EXPECT_TRUE(QFontInfo(mono.findChild<QLabel*>(QStringLiteral("value"))->font()).fixedPitch());
    // Both checks use the same time, so only the flag can change the caption. The temporary view
    // lives to the end of the full expression, long enough for its child's text to be read.
    EXPECT_EQ(RequestExpiry(1700000000, true).findChild<QLabel*>(QStringLiteral("caption"))->text(),
              QStringLiteral("Expired"));
    EXPECT_EQ(RequestExpiry(1700000000, false).findChild<QLabel*>(QStringLiteral("caption"))->text(),
              QStringLiteral("Expires"));
}

TEST(SmallViewsTest, AHiddenDecisionBarTakesNoSpace) {
    QWidget detail;
    auto* column = new QVBoxLayout(&detail);
    column->setContentsMargins(0, 0, 0, 0);
    // The spacing is there to be noticed: if the hidden bar still counted, the content would be at
    // most 390 px high in the 400 px window instead of filling it.
    column->setSpacing(10);
    auto* content = new QWidget(&detail);
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    column->addWidget(content);
    auto* bar = new DecisionBar(false, new QPushButton(QStringLiteral("Approve")), &detail);
    column->addWidget(bar);
    detail.resize(300, 400);
    detail.show();
    // Lays the widgets out now; otherwise the new geometry could wait for an event loop that this
    // test does not run.
    column->activate();
    EXPECT_FALSE(bar->isVisible());
    EXPECT_EQ(content->geometry(), detail.rect()) << "no bar, no spacing below the content";
    bar->setBarVisible(true);
    column->activate();
    EXPECT_TRUE(bar->isVisible());
    // The bar must now take its height from the content and end flush with the window's bottom
    // edge.
    EXPECT_LT(content->height(), detail.height());
    EXPECT_EQ(bar->geometry().bottom(), detail.rect().bottom());
    EXPECT_EQ(bar->findChild<QPushButton*>()->text(), QStringLiteral("Approve"));
}

}  // namespace small_views_test
}  // namespace
}  // namespace velthor::app::desktop
