#pragma once
// The ASCII text form of shortcuts: "cmd+shift+k" is one key step,
// "ctrl+x ctrl+s" a sequence, "opt+scroll-up @0.5" a continuous scroll with
// sensitivity 0.5. Words are lowercase and exact; the formatter writes the
// canonical form (modifiers in the order ctrl, opt, shift, cmd; the first key
// word of a code), which the parser reads back to an equal value.

#include <string>
#include <string_view>
#include <variant>

#include "keystrel/shortcut.hpp"

namespace velthor::keystrel {

struct ShortcutParsingError {
    enum class Case { unknownModifier, unknownKey, unknownGesture, malformedSensitivity, empty, sensitivityOnDiscrete, emptyStep };

    Case kind;
    std::string word;  // for the first four cases: the offending text

    // "unknownKey(\"foo\")", "empty", ...
    std::string description() const;

    friend bool operator==(const ShortcutParsingError&, const ShortcutParsingError&) = default;
};

template <typename T>
using ParseResult = std::variant<T, ShortcutParsingError>;

ParseResult<Shortcut> parseShortcutAscii(std::string_view text);
ParseResult<DiscreteShortcut> parseDiscreteShortcutAscii(std::string_view text);

// For text fixed in program code: a parse failure is a programming error and
// stops the program with "Invalid Shortcut string literal \"...\": <error>".
Shortcut shortcutFromLiteral(std::string_view text);

std::string ascii(const DiscreteKind& kind);
std::string ascii(const Step& step);
std::string ascii(const DiscreteShortcut& shortcut);
std::string ascii(const ContinuousShortcut& shortcut);
std::string ascii(const Shortcut& shortcut);

}  // namespace velthor::keystrel
