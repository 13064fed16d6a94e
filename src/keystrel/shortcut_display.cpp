/*
 * Turns shortcuts into the texts and drawable elements that a user sees. The step is the unit:
 * displayText puts the modifier glyphs before the name of the kind, and displayElements does the
 * same but lets kindElement choose a symbol or short form in the compact style. The overloads for
 * whole shortcuts unwrap them and delegate to the step versions, with a space between steps. Key
 * names come from a fixed table first and from the keyboard layout second, so some names change
 * with the input environment.
 */
#include "keystrel/shortcut_display.hpp"

#include <map>
#include <utility>

#include "keystrel/matching.hpp"

namespace velthor::keystrel {
namespace {

// The map is built on the first call and then shared. Whatever is listed here wins over the
// layout's character for the same key code.
const std::map<std::uint16_t, std::string>& keyNames() {
    static const std::map<std::uint16_t, std::string> names = {
        {36, "\u21A9"}, {51, "\u232B"}, {117, "\u2326"}, {119, "\u2198"}, {53, "\u238B"}, {115, "\u2196"},
        {49, "Space"},  {48, "Tab"},    {116, "\u21DE"}, {121, "\u21DF"}, {126, "\u2191"}, {124, "\u2192"},
        {125, "\u2193"}, {123, "\u2190"}, {122, "F1"},   {120, "F2"},     {99, "F3"},      {118, "F4"},
        {96, "F5"},     {97, "F6"},     {98, "F7"},      {100, "F8"},     {101, "F9"},     {109, "F10"},
        {103, "F11"},   {111, "F12"},
    };
    return names;
}

// Buttons are stored from 0 and shown from 1, so number 5 reads Mouse6.
std::string mouseNumberName(std::int64_t number) {
    // n + 1 without overflow.
    if (number == INT64_MAX) return "Mouse" + std::to_string(static_cast<std::uint64_t>(number) + 1);
    return "Mouse" + std::to_string(number + 1);
}

ShortcutDisplayElement kindElement(const DiscreteKind& kind, ShortcutLabelStyle style) {
    if (style == ShortcutLabelStyle::text || kind.kind() == DiscreteKind::Case::key) {
        return ShortcutDisplayElement::text(displayName(kind));
    }
    if (kind.kind() == DiscreteKind::Case::mouseButton) {
        static const char* const kShort[] = {"LMB", "RMB", "MMB"};
        const auto n = kind.buttonNumber();
        // The range check guards the array index. Other numbers, negative ones included, have no
        // short form and carry the same text twice, as Mouse6 does for number 5.
        return ShortcutDisplayElement::abbreviation(n >= 0 && n <= 2 ? kShort[n] : mouseNumberName(n),
                                                    displayName(kind));
    }
    // Keys and mouse buttons have returned above, and symbolName has a name for the scroll and
    // gesture kinds, so the optional holds a value here. A new kind without a symbol must be
    // handled before this line.
    return ShortcutDisplayElement::symbol(*symbolName(kind), displayName(kind));
}

}  // namespace

// The order comes from these tests, not from how the flags were combined. Without modifiers the
// result is empty, which displayElements uses to leave out the glyph element.
std::string modifierGlyphs(ModifierFlags modifiers) {
    std::string text;
    if (modifiers & kControl) text += "\u2303";
    if (modifiers & kOption) text += "\u2325";
    if (modifiers & kShift) text += "\u21E7";
    if (modifiers & kCommand) text += "\u2318";
    return text;
}

std::string keyName(std::uint16_t keyCode) {
    const auto& names = keyNames();
    if (const auto found = names.find(keyCode); found != names.end()) return found->second;
    // The layout's answer is used as it comes, even a control character such as a carriage return.
    if (auto character = layoutCharacter(keyCode)) return std::move(*character);
    return "?";
}

// The result is both the visible text and the spoken label or tooltip in compact style, so
// changing a name here changes what assistive technology reads too.
std::string displayName(const DiscreteKind& kind) {
    switch (kind.kind()) {
    case DiscreteKind::Case::key: return keyName(kind.keyCode());
    case DiscreteKind::Case::mouseButton:
        switch (kind.buttonNumber()) {
        case 0: return "Left Click";
        case 1: return "Right Click";
        case 2: return "Middle Click";
        default: return mouseNumberName(kind.buttonNumber());
        }
    case DiscreteKind::Case::scroll: {
        static const char* const kNames[] = {"Scroll Up", "Scroll Down", "Scroll Left", "Scroll Right"};
        // The enum value is the index, so this table and the one in symbolName must follow the
        // order of ScrollDirection.
        return kNames[static_cast<int>(kind.direction())];
    }
    case DiscreteKind::Case::pinchIn: return "Pinch In";
    case DiscreteKind::Case::pinchOut: return "Pinch Out";
    case DiscreteKind::Case::rotateClockwise: return "Rotate CW";
    case DiscreteKind::Case::rotateCounterClockwise: return "Rotate CCW";
    case DiscreteKind::Case::smartMagnify: return "Smart Magnify";
    }
    // Reached only for a kind that no case names.
    return "?";
}

std::optional<std::string> symbolName(const DiscreteKind& kind) {
    switch (kind.kind()) {
    case DiscreteKind::Case::scroll: {
        static const char* const kNames[] = {"arrow.up", "arrow.down", "arrow.left", "arrow.right"};
        return kNames[static_cast<int>(kind.direction())];
    }
    case DiscreteKind::Case::pinchIn: return "arrow.down.right.and.arrow.up.left";
    case DiscreteKind::Case::pinchOut: return "arrow.up.left.and.arrow.down.right";
    case DiscreteKind::Case::rotateClockwise: return "arrow.clockwise";
    case DiscreteKind::Case::rotateCounterClockwise: return "arrow.counterclockwise";
    case DiscreteKind::Case::smartMagnify: return "plus.magnifyingglass";
    // Because of this default, a kind added later gets no symbol without a compiler warning, and
    // kindElement relies on there being one.
    default: return std::nullopt;
    }
}

std::string displayText(const Step& step) { return modifierGlyphs(step.modifiers) + displayName(step.kind); }

std::string displayText(const DiscreteShortcut& shortcut) {
    std::string text;
    for (const auto& step : shortcut.steps()) {
        if (!text.empty()) text += ' ';
        text += displayText(step);
    }
    return text;
}

std::string displayText(const ContinuousShortcut& shortcut) { return displayText(shortcut.step()); }

std::string displayText(const Shortcut& shortcut) {
    if (const auto* discrete = shortcut.discrete()) return displayText(*discrete);
    // Relies on a shortcut being one or the other: when discrete() is null, continuous() must not
    // be.
    return displayText(*shortcut.continuous());
}

std::vector<ShortcutDisplayElement> displayElements(const Step& step, ShortcutLabelStyle style) {
    const auto glyphs = modifierGlyphs(step.modifiers);
    auto element = kindElement(step.kind, style);
    // Text merges with the glyphs into one element, so cmd+return is the single text "⌘↩". Symbols
    // and abbreviations cannot be merged and get the glyphs as a separate element in front.
    if (element.kind == ShortcutDisplayElement::Case::text) {
        return {ShortcutDisplayElement::text(glyphs + element.first)};
    }
    if (!glyphs.empty()) return {ShortcutDisplayElement::text(glyphs), std::move(element)};
    return {std::move(element)};
}

std::vector<ShortcutDisplayElement> displayElements(const std::vector<Step>& steps, ShortcutLabelStyle style) {
    std::vector<ShortcutDisplayElement> elements;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The space is an element of its own, so it also ends up in the accessibility label.
        if (i > 0) elements.push_back(ShortcutDisplayElement::text(" "));
        // The returned vector lives until the loop ends, so its elements can be moved out.
        for (auto& element : displayElements(steps[i], style)) elements.push_back(std::move(element));
    }
    return elements;
}

std::vector<ShortcutDisplayElement> displayElements(const DiscreteShortcut& shortcut, ShortcutLabelStyle style) {
    return displayElements(shortcut.steps(), style);
}

std::vector<ShortcutDisplayElement> displayElements(const ContinuousShortcut& shortcut, ShortcutLabelStyle style) {
    return displayElements(shortcut.step(), style);
}

std::vector<ShortcutDisplayElement> displayElements(const Shortcut& shortcut, ShortcutLabelStyle style) {
    if (const auto* discrete = shortcut.discrete()) return displayElements(*discrete, style);
    return displayElements(*shortcut.continuous(), style);
}

std::string accessibilityLabel(const std::vector<ShortcutDisplayElement>& elements) {
    std::string text;
    // Symbols and abbreviations add their label, not what is drawn: a compact cmd+scroll-up reads
    // "⌘Scroll Up", without "arrow.up".
    for (const auto& element : elements) text += element.spoken();
    return text;
}

}  // namespace velthor::keystrel
