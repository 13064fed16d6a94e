/*
 * Converts shortcuts to and from a plain text form such as "ctrl+shift+a", "cmd+k cmd+c" or
 * "scroll-up @0.5". Spaces separate steps, '+' joins modifiers to the final key or gesture word,
 * and " @" introduces the sensitivity of a continuous shortcut. Parsing trims the text, splits it
 * into steps, then resolves each word through constant tables; writing reads the same tables
 * backwards. Parse failures travel up as the error alternative of ParseResult, and the first one
 * found ends the parse.
 */
#include "keystrel/shortcut_ascii.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "keystrel/sensitivity.hpp"

namespace velthor::keystrel {
namespace {

using Case = ShortcutParsingError::Case;

// One key name with its code. A single table of these serves both parsing and writing, so a new
// entry takes effect in both directions.
struct Word {
    std::string_view text;
    std::uint16_t code;
};

// Looked up in this order: special keys, letters and digits, punctuation.
constexpr std::array<Word, 73> kKeyWords = {{
    {"tab", 48}, {"return", 36}, {"escape", 53}, {"space", 49}, {"delete", 51}, {"forward-delete", 117},
    {"home", 115}, {"end", 119}, {"pageup", 116}, {"pagedown", 121}, {"up", 126}, {"down", 125},
    {"left", 123}, {"right", 124}, {"f1", 122}, {"f2", 120}, {"f3", 99}, {"f4", 118}, {"f5", 96},
    {"f6", 97}, {"f7", 98}, {"f8", 100}, {"f9", 101}, {"f10", 109}, {"f11", 103}, {"f12", 111},
    {"a", 0}, {"b", 11}, {"c", 8}, {"d", 2}, {"e", 14}, {"f", 3}, {"g", 5}, {"h", 4}, {"i", 34},
    {"j", 38}, {"k", 40}, {"l", 37}, {"m", 46}, {"n", 45}, {"o", 31}, {"p", 35}, {"q", 12}, {"r", 15},
    {"s", 1}, {"t", 17}, {"u", 32}, {"v", 9}, {"w", 13}, {"x", 7}, {"y", 16}, {"z", 6},
    {"0", 29}, {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"5", 23}, {"6", 22}, {"7", 26}, {"8", 28}, {"9", 25},
    {"minus", 27}, {"equal", 24}, {"left-bracket", 33}, {"right-bracket", 30}, {"semicolon", 41},
    {"quote", 39}, {"comma", 43}, {"period", 47}, {"slash", 44}, {"backslash", 42}, {"grave", 50},
}};

// The order here is the order in which modifiers are written. Parsing accepts any order, so
// "cmd+ctrl+a" is written back as "ctrl+cmd+a".
constexpr std::array<std::pair<std::string_view, ModifierFlags>, 4> kModifierWords = {{
    {"ctrl", kControl}, {"opt", kOption}, {"shift", kShift}, {"cmd", kCommand}}};

// The index is the button number, which starts at 0, while the numbered names start at 1:
// "button4" is number 3.
constexpr std::array<std::string_view, 5> kMouseWords = {"left-click", "right-click", "middle-click", "button4",
                                                          "button5"};

// The index is the ScrollDirection value, so the order must match that enum.
constexpr std::array<std::string_view, 4> kScrollWords = {"scroll-up", "scroll-down", "scroll-left", "scroll-right"};

constexpr std::array<std::pair<std::string_view, DiscreteKind::Case>, 5> kGestureWords = {{
    {"pinch-in", DiscreteKind::Case::pinchIn},
    {"pinch-out", DiscreteKind::Case::pinchOut},
    {"rotate-clockwise", DiscreteKind::Case::rotateClockwise},
    {"rotate-counterclockwise", DiscreteKind::Case::rotateCounterClockwise},
    {"smart-magnify", DiscreteKind::Case::smartMagnify},
}};

// Used only to choose the error for a word that matched nothing: "pinch-sideways" is reported as
// an unknown gesture, not an unknown key.
constexpr std::array<std::string_view, 4> kGesturePrefixes = {"pinch-", "rotate-", "scroll-", "smart-"};

// The match is exact and case sensitive, so "Tab" is not found. The result is optional because 0
// is a real code, that of "a".
std::optional<std::uint16_t> keyWordCode(std::string_view word) {
    for (const auto& entry : kKeyWords) {
        if (entry.text == word) return entry.code;
    }
    return std::nullopt;
}

std::optional<std::string_view> keyCodeWord(std::uint16_t code) {
    for (const auto& entry : kKeyWords) {
        if (entry.code == code) return entry.text;
    }
    // Codes without a name are normal; the caller then writes them as a number.
    return std::nullopt;
}

// Plain decimal digits (leading zeros allowed) up to `limit`; none otherwise.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t limit) {
    // Without this check a bare "key" would count as key 0 instead of an error.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > limit) return std::nullopt;
    }
    return value;
}

ParseResult<DiscreteKind> parseKindWord(std::string_view word) {
    // Named keys come first. The numeric form is an alternative spelling, so "key48" and "tab"
    // give the same kind.
    if (const auto code = keyWordCode(word)) {
        return DiscreteKind::key(*code);
    }
    // Any other word starting with "key" is settled here, so "keyx" is an unknown key and never
    // reaches the later tables. The limit of 65535 makes the cast to 16 bits lossless.
    if (word.starts_with("key")) {
        if (const auto code = decimal(word.substr(3), 65535)) {
            return DiscreteKind::key(static_cast<std::uint16_t>(*code));
        }
        return ShortcutParsingError{Case::unknownKey, std::string(word)};
    }
    for (std::size_t i = 0; i < kMouseWords.size(); ++i) {
        if (kMouseWords[i] == word) return DiscreteKind::mouseButton(static_cast<std::int64_t>(i));
    }
    if (word.starts_with("button")) {
        // The text counts from 1 and the stored number from 0, so "button6" gives 5 and "button1"
        // equals "left-click". The limit is one above INT64_MAX for the same reason. "button0" is
        // refused and ends as an unknown key.
        const auto n = decimal(word.substr(6), static_cast<std::uint64_t>(INT64_MAX) + 1);
        if (n && *n > 0) {
            return DiscreteKind::mouseButton(static_cast<std::int64_t>(*n - 1));
        }
    }
    for (std::size_t i = 0; i < kScrollWords.size(); ++i) {
        if (kScrollWords[i] == word) return DiscreteKind::scroll(static_cast<ScrollDirection>(i));
    }
    for (const auto& [text, c] : kGestureWords) {
        if (text == word) return DiscreteKind::gesture(c);
    }
    for (const auto prefix : kGesturePrefixes) {
        if (word.starts_with(prefix)) return ShortcutParsingError{Case::unknownGesture, std::string(word)};
    }
    return ShortcutParsingError{Case::unknownKey, std::string(word)};
}

// Parses one step, such as "cmd+shift+a". The last part names the key, button or gesture and the
// parts before it must be modifiers, so "cmd" alone is an unknown key.
ParseResult<Step> parseStep(std::string_view word) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Splits at each '+' and keeps empty parts, so that "cmd++a" yields "cmd", "" and "a".
    while (true) {
        const auto plus = word.find('+', start);
        parts.push_back(word.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // Runs over all parts before any word is looked up, so "foo++a" reports an empty step rather
    // than an unknown modifier.
    for (const auto part : parts) {
        if (part.empty()) return ShortcutParsingError{Case::emptyStep, {}};
    }
    ModifierFlags modifiers = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        bool known = false;
        for (const auto& [text, bit] : kModifierWords) {
            if (text == parts[i]) {
                // Bits are combined with OR, so repeating a modifier has no further effect.
                modifiers |= bit;
                known = true;
            }
        }
        if (!known) return ShortcutParsingError{Case::unknownModifier, std::string(parts[i])};
    }
    auto kind = parseKindWord(parts.back());
    if (auto* error = std::get_if<ShortcutParsingError>(&kind)) return std::move(*error);
    return Step(std::get<DiscreteKind>(kind), modifiers);
}

// CharacterSet.whitespaces: tab and the Unicode space separators (Zs), in UTF-8.
std::size_t blankLengthAt(std::string_view text, std::size_t at) {
    // Returns the byte length of the blank that starts at this position, or 0 if there is none.
    // The position may equal the text size but must not exceed it, since substr would throw.
    const auto rest = text.substr(at);
    if (rest.empty()) return 0;
    if (rest[0] == ' ' || rest[0] == '\t') return 1;
    static constexpr std::string_view kSeparators[] = {
        "\xC2\xA0",      "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84",  "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A",  "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const auto separator : kSeparators) {
        if (rest.starts_with(separator)) return separator.size();
    }
    return 0;
}

// Removes blanks from both ends. The result is a view into the caller's text, as are the pieces
// later cut from it, so that text must outlive them.
std::string_view trimBlanks(std::string_view text) {
    while (const auto n = blankLengthAt(text, 0)) text.remove_prefix(n);
    while (!text.empty()) {
        // Walk back over a trailing separator: try each length a separator has.
        bool trimmed = false;
        // A separator takes 1 to 3 bytes in UTF-8. Requiring the match length to equal n makes
        // sure it ends exactly at the end of the text: for a trailing C2 A0, n = 1 finds nothing
        // and n = 2 removes both bytes.
        for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
            if (blankLengthAt(text, text.size() - n) == n) {
                text.remove_suffix(n);
                trimmed = true;
                break;
            }
        }
        if (!trimmed) break;
    }
    return text;
}

// Only the ASCII space separates pieces, and runs of spaces yield no empty ones: "a  b" gives "a"
// and "b". A tab or other blank inside the text stays in its piece and makes that word unknown.
std::vector<std::string_view> splitSpaces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto space = text.find(' ', start);
        const auto end = space == std::string_view::npos ? text.size() : space;
        if (end > start) pieces.push_back(text.substr(start, end - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return pieces;
}

// The text must be trimmed and not empty. It then starts with a non-blank character, so there is
// at least one piece and the DiscreteShortcut constructor does not abort.
ParseResult<DiscreteShortcut> parseTrimmedDiscrete(std::string_view text) {
    if (text.find(" @") != std::string_view::npos) return ShortcutParsingError{Case::sensitivityOnDiscrete, {}};
    std::vector<Step> steps;
    for (const auto piece : splitSpaces(text)) {
        auto step = parseStep(piece);
        if (auto* error = std::get_if<ShortcutParsingError>(&step)) return std::move(*error);
        steps.push_back(std::get<Step>(step));
    }
    return DiscreteShortcut(std::move(steps));
}

constexpr std::string_view caseName(Case c) {
    switch (c) {
    case Case::unknownModifier: return "unknownModifier";
    case Case::unknownKey: return "unknownKey";
    case Case::unknownGesture: return "unknownGesture";
    case Case::malformedSensitivity: return "malformedSensitivity";
    case Case::empty: return "empty";
    case Case::sensitivityOnDiscrete: return "sensitivityOnDiscrete";
    case Case::emptyStep: return "emptyStep";
    }
    return "empty";
}

}  // namespace

std::string ShortcutParsingError::description() const {
    std::string text(caseName(kind));
    // Only these four kinds carry the offending text, as in unknownKey("foo"); the others are
    // described by their name alone.
    if (kind == Case::unknownModifier || kind == Case::unknownKey || kind == Case::unknownGesture ||
        kind == Case::malformedSensitivity) {
        text += "(\"" + word + "\")";
    }
    return text;
}

// Keeps every step discrete, even a lone "scroll-up", which parseShortcutAscii would turn into a
// continuous shortcut.
ParseResult<DiscreteShortcut> parseDiscreteShortcutAscii(std::string_view text) {
    const auto trimmed = trimBlanks(text);
    if (trimmed.empty()) return ShortcutParsingError{Case::empty, {}};
    return parseTrimmedDiscrete(trimmed);
}

ParseResult<Shortcut> parseShortcutAscii(std::string_view text) {
    const auto trimmed = trimBlanks(text);
    if (trimmed.empty()) return ShortcutParsingError{Case::empty, {}};
    // When there is no " @", the position is npos and the head below is the whole text. Otherwise
    // two characters were matched, so taking the rest from at + 2 stays in range even if nothing
    // follows.
    const auto at = trimmed.find(" @");
    const auto head = trimmed.substr(0, at);
    const std::optional<std::string_view> sensitivityText =
        at == std::string_view::npos ? std::nullopt : std::optional(trimmed.substr(at + 2));
    const auto pieces = splitSpaces(head);
    // The trimmed text cannot start with " @", so the head has at least one piece and this branch
    // means several steps. Such a sequence is always discrete and cannot have a sensitivity.
    if (pieces.size() != 1) {
        if (sensitivityText) return ShortcutParsingError{Case::sensitivityOnDiscrete, {}};
        auto discrete = parseTrimmedDiscrete(trimmed);
        if (auto* error = std::get_if<ShortcutParsingError>(&discrete)) return std::move(*error);
        return Shortcut(std::get<DiscreteShortcut>(std::move(discrete)));
    }
    auto parsed = parseStep(pieces.front());
    // The step is checked before the sensitivity, so "foo @9" is reported as an unknown key.
    if (auto* error = std::get_if<ShortcutParsingError>(&parsed)) return std::move(*error);
    const auto& step = std::get<Step>(parsed);
    if (const auto continuous = ContinuousKind::fromDiscreteKind(step.kind)) {
        // A scroll, pinch or rotation without " @" is still continuous, with sensitivity 0.
        double sensitivity = 0.0;
        if (sensitivityText) {
            const auto value = parseDouble(*sensitivityText);
            // Out-of-range values are errors here, whereas the ContinuousShortcut constructor
            // would clamp them: "scroll-up @1.5" fails. The negated range test also refuses NaN,
            // and "@ 0.5" fails because parseDouble takes no leading space.
            if (!value || !(*value >= 0.0 && *value <= 1.0)) {
                return ShortcutParsingError{Case::malformedSensitivity, std::string(*sensitivityText)};
            }
            sensitivity = *value;
        }
        return Shortcut(ContinuousShortcut(*continuous, step.modifiers, sensitivity));
    }
    // Keys, mouse buttons and smart-magnify end up here, so "a @0.5" is an error while "a" becomes
    // a one-step discrete shortcut.
    if (sensitivityText) return ShortcutParsingError{Case::sensitivityOnDiscrete, {}};
    return Shortcut(DiscreteShortcut({step}));
}

// Meant for text fixed in the program: a parse error prints the text with its description and
// aborts. Input from outside should go through parseShortcutAscii, which returns the error.
Shortcut shortcutFromLiteral(std::string_view text) {
    auto parsed = parseShortcutAscii(text);
    if (auto* error = std::get_if<ShortcutParsingError>(&parsed)) {
        const std::string message =
            "Invalid Shortcut string literal \"" + std::string(text) + "\": " + error->description();
        std::fprintf(stderr, "%s\n", message.c_str());
        std::abort();
    }
    return std::get<Shortcut>(std::move(parsed));
}

std::string ascii(const DiscreteKind& kind) {
    switch (kind.kind()) {
    case DiscreteKind::Case::key:
        // A code with no name falls back to its number, for example "key10", which parseKindWord
        // reads back as the same code.
        if (const auto word = keyCodeWord(kind.keyCode())) return std::string(*word);
        return "key" + std::to_string(kind.keyCode());
    case DiscreteKind::Case::mouseButton: {
        const auto n = kind.buttonNumber();
        // The number is signed, so both bounds are tested before it is used as an index.
        if (n >= 0 && n < static_cast<std::int64_t>(kMouseWords.size())) {
            return std::string(kMouseWords[static_cast<std::size_t>(n)]);
        }
        // n + 1 without overflow: INT64_MAX + 1 is written as an unsigned number.
        if (n == INT64_MAX) return "button" + std::to_string(static_cast<std::uint64_t>(n) + 1);
        // Undoes the subtraction made in parsing: number 5 is written "button6".
        return "button" + std::to_string(n + 1);
    }
    case DiscreteKind::Case::scroll:
        return std::string(kScrollWords[static_cast<std::size_t>(kind.direction())]);
    default:
        for (const auto& [text, c] : kGestureWords) {
            if (c == kind.kind()) return std::string(text);
        }
        return {};
    }
}

std::string ascii(const Step& step) {
    std::string text;
    // Walks the table instead of the bits, which gives equal steps the same text however their
    // modifiers were first ordered.
    for (const auto& [word, bit] : kModifierWords) {
        if ((step.modifiers & bit) != 0) {
            text += word;
            text += '+';
        }
    }
    return text + ascii(step.kind);
}

std::string ascii(const DiscreteShortcut& shortcut) {
    std::string text;
    for (const auto& step : shortcut.steps()) {
        // A step's text is not empty, so an empty result so far means this is the first step and
        // needs no space before it.
        if (!text.empty()) text += ' ';
        text += ascii(step);
    }
    return text;
}

std::string ascii(const ContinuousShortcut& shortcut) {
    // The sensitivity is written even when it is 0, as in "scroll-up @0.0", which sets the text
    // apart from that of a discrete scroll step.
    return ascii(shortcut.step()) + " @" + formatDouble(shortcut.sensitivity());
}

// A discrete shortcut with a single scroll, pinch or rotation is written without " @", and
// parseShortcutAscii reads that text as continuous. Use parseDiscreteShortcutAscii where the
// discrete form must survive the round trip.
std::string ascii(const Shortcut& shortcut) {
    if (const auto* discrete = shortcut.discrete()) return ascii(*discrete);
    return ascii(*shortcut.continuous());
}

}  // namespace velthor::keystrel
