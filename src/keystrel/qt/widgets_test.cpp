/*
 * Checks the two widgets through their public methods, without simulated mouse or key input. The
 * slider tests hand over a binding to a local value that counts writes, so they can tell a moved
 * slider from a written binding. The label tests build one mixed row and compare accessible name,
 * rectangles and tooltips; the last one checks symbol names from the shortcut code against the
 * icon table.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include <vector>

#include "keystrel/qt/sensitivity_slider.hpp"
#include "keystrel/qt/shortcut_label.hpp"
#include "keystrel/shortcut_display.hpp"

// The QApplication these widgets need is made by the environment of this test
// program (key_mapping_test.cpp).

namespace velthor::keystrel::qt {
namespace {
namespace widgets_test {

// A sensitivity owned by the test, counting the slider's writes.
struct OwnedSensitivity {
    double value = 0.0;
    int writes = 0;

    // Both functions capture `this`, so the object must stay in place and outlive the slider; the
    // tests declare it first, so it is destroyed last.
    SensitivityBinding binding() {
        return SensitivityBinding{.get = [this] { return value; },
                                  .set = [this](double written) {
                                      value = written;
                                      ++writes;
                                  }};
    }
};

TEST(SensitivitySliderTest, SnappingShowsTheNearestStopWithoutWritingTheBinding) {
    OwnedSensitivity owned{.value = 0.3};
    SensitivitySlider slider(owned.binding(), true);
    EXPECT_DOUBLE_EQ(slider.shownValue(), 0.3) << "made with the binding's value as it is";
    slider.update(owned.binding(), true);
    // 0.3 is 0.05 from 0.25 and 0.2 from 0.5, and 0.05 is beyond the tolerance, so the slider
    // moves.
    EXPECT_DOUBLE_EQ(slider.shownValue(), 0.25);
    EXPECT_DOUBLE_EQ(owned.value, 0.3);
    EXPECT_EQ(owned.writes, 0);
}

TEST(SensitivitySliderTest, UpdatesMoveTheSliderOnlyBeyondATolerance) {
    OwnedSensitivity owned{.value = 0.4};
    SensitivitySlider slider(owned.binding(), false);
    owned.value = 0.4004;
    // A difference of 0.0004 stays within the tolerance, although 0.4004 would have a position of
    // its own, 4004.
    slider.update(owned.binding(), false);
    EXPECT_DOUBLE_EQ(slider.shownValue(), 0.4) << "within 0.001: untouched";
    owned.value = 0.6;
    slider.update(owned.binding(), false);
    EXPECT_DOUBLE_EQ(slider.shownValue(), 0.6);
    // Turning snapping on snaps the shown value at once, the binding stays.
    owned.value = 0.62;
    // 0.62 lies 0.12 from 0.5 and 0.13 from 0.75, so the lower stop wins.
    slider.update(owned.binding(), true);
    EXPECT_DOUBLE_EQ(slider.shownValue(), 0.5);
    EXPECT_TRUE(slider.snapsToTicks());
    EXPECT_DOUBLE_EQ(owned.value, 0.62);
    EXPECT_EQ(owned.writes, 0);
}

TEST(SensitivitySliderTest, UserMovesWriteTheShownValue) {
    struct Case {
        bool snap;
        double movedTo;
        double written;
    };
    // Rows two and three cover the clamp at both ends. 0.126 is just past 0.125, the midpoint
    // between the first two stops, and 0.9 is past 0.875, so both go up.
    for (const Case& c : std::vector<Case>{{false, 0.4, 0.4},
                                           {false, 1.7, 1.0},
                                           {false, -0.2, 0.0},
                                           {true, 0.3, 0.25},
                                           {true, 0.126, 0.25},
                                           {true, 0.9, 1.0}}) {
        // Starts at a value that no row writes: Qt emits valueChanged only on a real change, so a
        // move to the same position would count no write.
        OwnedSensitivity owned{.value = 0.5};
        SensitivitySlider slider(owned.binding(), c.snap);
        slider.moveTo(c.movedTo);
        EXPECT_DOUBLE_EQ(owned.value, c.written) << "moved to " << c.movedTo << " snap " << c.snap;
        EXPECT_DOUBLE_EQ(slider.shownValue(), c.written);
        EXPECT_EQ(owned.writes, 1) << "one write per move, none for the snapping step";
    }
}

TEST(SensitivitySliderTest, TickMarksBelowTheBarAtTheFiveStops) {
    OwnedSensitivity owned;
    SensitivitySlider slider(owned.binding(), true);
    EXPECT_EQ(slider.tickPosition(), QSlider::TicksBelow);
    // Four intervals of 2500 positions make five marks, both ends included.
    EXPECT_EQ((slider.maximum() - slider.minimum()) / slider.tickInterval(), 4);
    EXPECT_EQ(slider.orientation(), Qt::Horizontal);
}

// Command-scroll-up in the compact style: the command glyph, then the scroll
// symbol; an abbreviated mouse button; a key.
std::vector<ShortcutDisplayElement> mixedElements() {
    // Gives four elements: command glyph, scroll symbol, space and abbreviated button. The tests
    // below rely on this order.
    std::vector<ShortcutDisplayElement> elements =
        displayElements(Step(DiscreteKind::scroll(ScrollDirection::up), kCommand), ShortcutLabelStyle::compact);
    elements.push_back(ShortcutDisplayElement::text(" "));
    for (auto& element : displayElements(Step(DiscreteKind::mouseButton(1), 0), ShortcutLabelStyle::compact)) {
        elements.push_back(std::move(element));
    }
    return elements;
}

TEST(ShortcutLabelTest, OneAccessibleElementReadAsTheSpokenTexts) {
    const ShortcutLabel label(mixedElements());
    // The spoken texts are joined without added separators; the space before "Right Click" is the
    // element added by hand.
    EXPECT_EQ(label.accessibleName(), QString::fromUtf8("\u2318Scroll Up Right Click"));
    EXPECT_TRUE(label.findChildren<QWidget*>().isEmpty()) << "drawn by the label itself: no child elements";
}

TEST(ShortcutLabelTest, ElementsSitSideBySideWithTooltipsForSymbolsAndAbbreviations) {
    const ShortcutLabel label(mixedElements());
    const auto rects = label.elementRects();
    ASSERT_EQ(rects.size(), 4u);
    int x = 0;
    for (const QRect& rect : rects) {
        EXPECT_EQ(rect.x(), x) << "no spacing between elements";
        EXPECT_GT(rect.width(), 0);
        x += rect.width();
    }
    EXPECT_EQ(label.sizeHint().width(), x);
    const auto tipAt = [&](std::size_t at) { return label.toolTipAt(rects[at].center()); };
    EXPECT_EQ(tipAt(0), std::nullopt) << "plain text has no tooltip";
    EXPECT_EQ(tipAt(1), QString("Scroll Up"));
    EXPECT_EQ(tipAt(2), std::nullopt);
    EXPECT_EQ(tipAt(3), QString("Right Click"));
    // By now x is the sum of all widths, so this point lies to the right of the last piece.
    EXPECT_EQ(label.toolTipAt(QPoint(x + 5, 1)), std::nullopt);
}

TEST(ShortcutLabelTest, EverySymbolOfAScrollOrGestureHasADesktopIcon) {
    std::vector<DiscreteKind> kinds{DiscreteKind::gesture(DiscreteKind::Case::pinchIn),
                                    DiscreteKind::gesture(DiscreteKind::Case::pinchOut),
                                    DiscreteKind::gesture(DiscreteKind::Case::rotateClockwise),
                                    DiscreteKind::gesture(DiscreteKind::Case::rotateCounterClockwise),
                                    DiscreteKind::gesture(DiscreteKind::Case::smartMagnify)};
    for (auto direction : {ScrollDirection::up, ScrollDirection::down, ScrollDirection::left, ScrollDirection::right}) {
        kinds.push_back(DiscreteKind::scroll(direction));
    }
    for (const auto& kind : kinds) {
        const auto symbol = symbolName(kind);
        // Stops here when a kind has no symbol, because the next line dereferences the optional.
        ASSERT_TRUE(symbol.has_value()) << displayName(kind);
        EXPECT_TRUE(desktopIconName(*symbol).has_value()) << *symbol;
    }
    EXPECT_EQ(desktopIconName("chevron.down"), std::nullopt);
}

}  // namespace widgets_test
}  // namespace
}  // namespace velthor::keystrel::qt
