#pragma once
// What the user reads: glyph texts such as "⌘↩", display elements from which
// labels are drawn (texts, symbols with a spoken label, abbreviations with a
// tooltip), and the spoken text of a label. A continuous shortcut is shown as
// its single step, without its sensitivity. All texts are UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keystrel/shortcut.hpp"

namespace velthor::keystrel {

enum class ShortcutLabelStyle { text, compact };

struct ShortcutDisplayElement {
    enum class Case { text, symbol, abbreviation };

    Case kind = Case::text;
    std::string first;   // text: the string; symbol: the symbol name; abbreviation: the short form
    std::string label;   // symbol and abbreviation: the spoken label / tooltip

    static ShortcutDisplayElement text(std::string value) { return {Case::text, std::move(value), {}}; }
    static ShortcutDisplayElement symbol(std::string name, std::string label) {
        return {Case::symbol, std::move(name), std::move(label)};
    }
    static ShortcutDisplayElement abbreviation(std::string shortText, std::string label) {
        return {Case::abbreviation, std::move(shortText), std::move(label)};
    }

    // What assistive technology reads: the text, or the label.
    const std::string& spoken() const noexcept { return kind == Case::text ? first : label; }

    friend bool operator==(const ShortcutDisplayElement&, const ShortcutDisplayElement&) = default;
};

// Glyphs of the modifiers in the order ⌃ ⌥ ⇧ ⌘, without separators.
std::string modifierGlyphs(ModifierFlags modifiers);
// A fixed name for special keys, else the layout's character, else "?".
std::string keyName(std::uint16_t keyCode);
std::string displayName(const DiscreteKind& kind);
// Symbol names of scroll directions and gestures; none for keys and mouse buttons.
std::optional<std::string> symbolName(const DiscreteKind& kind);

std::string displayText(const Step& step);
std::string displayText(const DiscreteShortcut& shortcut);
std::string displayText(const ContinuousShortcut& shortcut);
std::string displayText(const Shortcut& shortcut);

std::vector<ShortcutDisplayElement> displayElements(const Step& step, ShortcutLabelStyle style);
std::vector<ShortcutDisplayElement> displayElements(const std::vector<Step>& steps, ShortcutLabelStyle style);
std::vector<ShortcutDisplayElement> displayElements(const DiscreteShortcut& shortcut, ShortcutLabelStyle style);
std::vector<ShortcutDisplayElement> displayElements(const ContinuousShortcut& shortcut, ShortcutLabelStyle style);
std::vector<ShortcutDisplayElement> displayElements(const Shortcut& shortcut, ShortcutLabelStyle style);

// The accessibility label of a label made of `elements`: their spoken texts joined without separators.
std::string accessibilityLabel(const std::vector<ShortcutDisplayElement>& elements);

}  // namespace velthor::keystrel
