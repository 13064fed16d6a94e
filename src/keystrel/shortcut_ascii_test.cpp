/*
 * Checks the text form of shortcuts in both directions. Fixed tables pin which error and offending
 * word a bad text gives and which canonical text a value gets, and a seeded random run feeds
 * formatter output back into the parser. The tables go through errorOf and valueOf, which unwrap
 * the parse result and record a test failure for the wrong alternative where a bare std::get would
 * throw, so the remaining rows still run. A death test covers literals, whose parse failure ends
 * the process.
 */
#include "keystrel/shortcut_ascii.hpp"

#include <gtest/gtest.h>

#include <random>

#include "keystrel/testing/value_generator.hpp"

namespace velthor::keystrel {
namespace {
namespace shortcut_ascii_test {

using Err = ShortcutParsingError::Case;

// On an unexpected success the returned error is value-initialized: unknownModifier with an empty
// word. No row of the failure table expects that pair, so it cannot pass for a match.
ShortcutParsingError errorOf(const ParseResult<Shortcut>& result) {
    if (const auto* error = std::get_if<ShortcutParsingError>(&result)) return *error;
    ADD_FAILURE() << "parsed as " << ascii(std::get<Shortcut>(result));
    return {};
}

// Key 0 without modifiers is only a filler that lets the caller's comparison go on; ADD_FAILURE
// has already failed the test by then.
Shortcut valueOf(const ParseResult<Shortcut>& result) {
    if (const auto* error = std::get_if<ShortcutParsingError>(&result)) {
        ADD_FAILURE() << error->description();
        return DiscreteShortcut::key(0, 0);
    }
    return std::get<Shortcut>(result);
}

TEST(ShortcutAsciiTest, FailuresCarryTheFirstOffendingWord) {
    struct Case {
        const char* text;
        Err kind;
        const char* word;
    };
    // The word is the exact slice that was refused, blanks included: everything after the @ in
    // "opt+scroll-up @ 0.5" gives " 0.5". A trailing newline is not trimmed and ends up in the key
    // word. Key codes must fit 16 bits, so 65536 is the first one too large, and button numbers
    // start at 1. Steps are judged before the sensitivity: "cmd+foo @0.5" reports foo, not
    // sensitivityOnDiscrete.
    const Case cases[] = {
        {"", Err::empty, ""},
        {"  ", Err::empty, ""},
        {"cmd+a\n", Err::unknownKey, "a\n"},
        {"Cmd+A", Err::unknownModifier, "Cmd"},
        {"cmd+A", Err::unknownKey, "A"},
        {"cmd++a", Err::emptyStep, ""},
        {"+a", Err::emptyStep, ""},
        {"cmd+", Err::emptyStep, ""},
        {"hyper+a", Err::unknownModifier, "hyper"},
        {"key65536", Err::unknownKey, "key65536"},
        {"key", Err::unknownKey, "key"},
        {"key-1", Err::unknownKey, "key-1"},
        {"button0", Err::unknownKey, "button0"},
        {"scroll-diagonal", Err::unknownGesture, "scroll-diagonal"},
        {"pinch-", Err::unknownGesture, "pinch-"},
        {"swipe-left", Err::unknownKey, "swipe-left"},
        {"opt+scroll-up @1.5", Err::malformedSensitivity, "1.5"},
        {"opt+scroll-up @abc", Err::malformedSensitivity, "abc"},
        {"opt+scroll-up @ 0.5", Err::malformedSensitivity, " 0.5"},
        {"opt+scroll-up @", Err::malformedSensitivity, ""},
        {"opt+scroll-up @nan", Err::malformedSensitivity, "nan"},
        {"opt+scroll-up @-0.1", Err::malformedSensitivity, "-0.1"},
        {"opt+scroll-up @0.5x", Err::malformedSensitivity, "0.5x"},
        {"cmd+k @0.5", Err::sensitivityOnDiscrete, ""},
        {"smart-magnify @0.5", Err::sensitivityOnDiscrete, ""},
        {"ctrl+x ctrl+s @0.5", Err::sensitivityOnDiscrete, ""},
        {"cmd+foo @0.5", Err::unknownKey, "foo"},
        {"a\tb", Err::unknownKey, "a\tb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(parseShortcutAscii(c.text)), (ShortcutParsingError{c.kind, c.word})) << '"' << c.text << '"';
    }
}

TEST(ShortcutAsciiTest, ParsesAndFormatsCanonically) {
    struct Case {
        const char* text;
        Shortcut value;
        const char* formatted;
    };
    // Numbers give way to names when formatted: key007 is code 7 and comes out as x, while code 76
    // has no word and stays key76. Button texts count from 1, so button9 is stored as 8. A gesture
    // without a sensitivity gets 0 and is written with @0.0. The hexadecimal 0x1p-2 is 1 * 2^-2 =
    // 0.25. A repeated modifier sets the same flag again and changes nothing.
    const Case cases[] = {
        {"  cmd+return  ", DiscreteShortcut::key(36, kCommand), "cmd+return"},
        {"\t\u00A0cmd+return\u3000", DiscreteShortcut::key(36, kCommand), "cmd+return"},
        {"cmd+shift+k", DiscreteShortcut::key(40, kCommand | kShift), "shift+cmd+k"},
        {"cmd+shift+cmd+k", DiscreteShortcut::key(40, kCommand | kShift), "shift+cmd+k"},
        {"key76", DiscreteShortcut::key(76, 0), "key76"},
        {"key007", DiscreteShortcut::key(7, 0), "x"},
        {"button1", DiscreteShortcut(DiscreteKind::mouseButton(0), 0), "left-click"},
        {"button9", DiscreteShortcut(DiscreteKind::mouseButton(8), 0), "button9"},
        {"ctrl+opt+grave", DiscreteShortcut::key(50, kControl | kOption), "ctrl+opt+grave"},
        {"ctrl+x ctrl+s", DiscreteShortcut({Step::key(7, kControl), Step::key(1, kControl)}), "ctrl+x ctrl+s"},
        {"ctrl+x   ctrl+s", DiscreteShortcut({Step::key(7, kControl), Step::key(1, kControl)}), "ctrl+x ctrl+s"},
        {"opt+scroll-up @0.5", ContinuousShortcut(ContinuousKind::scroll(ScrollDirection::up), kOption, 0.5),
         "opt+scroll-up @0.5"},
        {"opt+pinch-in", ContinuousShortcut(ContinuousKind::gesture(ContinuousKind::Case::pinchIn), kOption, 0),
         "opt+pinch-in @0.0"},
        {"cmd+rotate-clockwise @1", ContinuousShortcut(ContinuousKind::gesture(ContinuousKind::Case::rotateClockwise),
                                                       kCommand, 1),
         "cmd+rotate-clockwise @1.0"},
        {"pinch-out @0x1p-2", ContinuousShortcut(ContinuousKind::gesture(ContinuousKind::Case::pinchOut), 0, 0.25),
         "pinch-out @0.25"},
        {"scroll-up pinch-in",
         DiscreteShortcut({Step(DiscreteKind::scroll(ScrollDirection::up), 0),
                           Step(DiscreteKind::gesture(DiscreteKind::Case::pinchIn), 0)}),
         "scroll-up pinch-in"},
        {"smart-magnify", DiscreteShortcut(DiscreteKind::gesture(DiscreteKind::Case::smartMagnify), 0),
         "smart-magnify"},
    };
    // Parsing and formatting are checked apart, both against the row's value, so a mistake in one
    // cannot be cancelled out by the same mistake in the other.
    for (const auto& c : cases) {
        EXPECT_EQ(valueOf(parseShortcutAscii(c.text)), c.value) << c.text;
        EXPECT_EQ(ascii(c.value), c.formatted) << c.text;
    }
    // The discrete parser keeps a lone gesture discrete.
    const auto discrete = parseDiscreteShortcutAscii("scroll-up");
    // This has to be an ASSERT, because the std::get on the next line throws when the parse has
    // failed.
    ASSERT_TRUE(std::holds_alternative<DiscreteShortcut>(discrete));
    EXPECT_EQ(std::get<DiscreteShortcut>(discrete), DiscreteShortcut(DiscreteKind::scroll(ScrollDirection::up), 0));
    EXPECT_EQ(std::get<ShortcutParsingError>(parseDiscreteShortcutAscii("opt+scroll-up @0.5")).kind,
              Err::sensitivityOnDiscrete);
    // A negative button number formats as text that does not read back.
    EXPECT_EQ(ascii(DiscreteKind::mouseButton(-1)), "button0");
    // The text shows the stored number plus one. For the largest 64-bit value that is
    // 9223372036854775807 + 1, which no longer fits the signed type and has to be computed
    // unsigned.
    EXPECT_EQ(ascii(DiscreteKind::mouseButton(INT64_MAX)), "button9223372036854775808");
    EXPECT_EQ(shortcutFromLiteral("cmd+return"), Shortcut(DiscreteShortcut::key(36, kCommand)));
}

TEST(ShortcutAsciiDeathTest, ALiteralThatDoesNotParseStopsTheProgram) {
    // The expected message is a regular expression searched for in the child process's error
    // output, hence the escaped plus and parentheses.
    EXPECT_DEATH(shortcutFromLiteral("cmd+foo"), "Invalid Shortcut string literal \"cmd\\+foo\": unknownKey\\(\"foo\"\\)");
}

// Every formatted value reads back as itself, except a lone discrete gesture
// (read back as continuous) and negative mouse buttons.
TEST(ShortcutAsciiTest, FormatterOutputReadsBack) {
    // The fixed seed makes the engine yield the same numbers in every run, so a failure can be
    // repeated.
    std::mt19937_64 random(4040);
    int checked = 0;
    for (int i = 0; i < 3000; ++i) {
        const Shortcut value = testing::randomShortcut(random);
        if (const auto* discrete = value.discrete()) {
            // A lone discrete scroll-up formats as "scroll-up", which the general parser turns
            // into a continuous shortcut, so the two could never be equal. Sequences of gestures
            // stay in the check, since they remain discrete.
            bool skip = discrete->steps().size() == 1 && ContinuousKind::fromDiscreteKind(discrete->steps()[0].kind);
            for (const auto& step : discrete->steps()) {
                // One such step spoils the whole sequence: -1 formats as button0, which the parser
                // refuses as an unknown key.
                skip = skip || (step.kind.kind() == DiscreteKind::Case::mouseButton && step.kind.buttonNumber() < 0);
            }
            if (skip) continue;
        }
        const auto text = ascii(value);
        ASSERT_EQ(valueOf(parseShortcutAscii(text)), value) << text;
        ++checked;
    }
    // Guards against the skips eating up the test: more than half of the 3000 values must really
    // have been compared.
    EXPECT_GT(checked, 1500);
}

}  // namespace shortcut_ascii_test
}  // namespace
}  // namespace velthor::keystrel
