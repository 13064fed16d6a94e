/*
 * Checks the display texts and the elements of each label style against exact strings. The input
 * environment is state shared by the whole process, so the text test sets a default one before it
 * starts and again at the end. The element test uses only a key with a fixed name and therefore
 * depends on no layout.
 */
#include "keystrel/shortcut_display.hpp"

#include <gtest/gtest.h>

#include "keystrel/matching.hpp"

namespace velthor::keystrel {
namespace {
namespace display_test {

using E = ShortcutDisplayElement;

TEST(ShortcutDisplayTest, PlainTexts) {
    setInputEnvironment({});
    EXPECT_EQ(displayText(DiscreteShortcut::key(36, kCommand)), "\u2318\u21A9");
    EXPECT_EQ(displayText(DiscreteShortcut::key(49, kControl | kOption | kShift | kCommand)),
              "\u2303\u2325\u21E7\u2318Space");
    // Codes 40 and 8 have no fixed name, and the default environment supplies no character, so
    // both fall through to the question mark.
    EXPECT_EQ(displayText(DiscreteShortcut({Step::key(40, kCommand), Step::key(8, kCommand)})), "\u2318? \u2318?");
    EXPECT_EQ(displayText(DiscreteShortcut(DiscreteKind::mouseButton(0), kControl | kOption)), "\u2303\u2325Left Click");
    EXPECT_EQ(displayText(ContinuousShortcut(ContinuousKind::scroll(ScrollDirection::up), kOption, 0.5)),
              "\u2325Scroll Up");
    EXPECT_EQ(keyName(76), "?");
    // This layout answers for code 76 alone. Code 36 still shows its glyph below, because the
    // fixed names are looked up first.
    setInputEnvironment({.editableTextHasFocus = {}, .layoutCharacter = [](std::uint16_t code) {
                             return code == 76 ? std::optional<std::string>("\r") : std::nullopt;
                         }});
    EXPECT_EQ(keyName(76), "\r");
    EXPECT_EQ(keyName(36), "\u21A9");
    setInputEnvironment({});
}

TEST(ShortcutDisplayTest, ElementsPerStyle) {
    const Step mouse5(DiscreteKind::mouseButton(5), 0);
    EXPECT_EQ(displayElements(mouse5, ShortcutLabelStyle::text), std::vector<E>{E::text("Mouse6")});
    // Only the first three buttons have a short form; for the others the short text and tooltip
    // are equal.
    EXPECT_EQ(displayElements(mouse5, ShortcutLabelStyle::compact), std::vector<E>{E::abbreviation("Mouse6", "Mouse6")});
    EXPECT_EQ(displayElements(Step(DiscreteKind::mouseButton(1), 0), ShortcutLabelStyle::compact),
              std::vector<E>{E::abbreviation("RMB", "Right Click")});
    const Step scrollUp(DiscreteKind::scroll(ScrollDirection::up), kCommand);
    const auto compact = displayElements(scrollUp, ShortcutLabelStyle::compact);
    EXPECT_EQ(compact, (std::vector<E>{E::text("\u2318"), E::symbol("arrow.up", "Scroll Up")}));
    EXPECT_EQ(accessibilityLabel(compact), "\u2318Scroll Up");
    EXPECT_EQ(displayElements(Step(DiscreteKind::scroll(ScrollDirection::up), 0), ShortcutLabelStyle::compact),
              std::vector<E>{E::symbol("arrow.up", "Scroll Up")});
    // Keys stay text in compact style, so the glyph and the key name share one element.
    EXPECT_EQ(displayElements(Step::key(36, kCommand), ShortcutLabelStyle::compact),
              std::vector<E>{E::text("\u2318\u21A9")});
    const DiscreteShortcut two({Step::key(36, 0), Step(DiscreteKind::gesture(DiscreteKind::Case::pinchIn), kShift)});
    // The shift glyph stands apart because a symbol follows it, which makes four elements out of
    // two steps.
    EXPECT_EQ(displayElements(two, ShortcutLabelStyle::compact),
              (std::vector<E>{E::text("\u21A9"), E::text(" "), E::text("\u21E7"),
                              E::symbol("arrow.down.right.and.arrow.up.left", "Pinch In")}));
}

}  // namespace display_test
}  // namespace
}  // namespace velthor::keystrel
