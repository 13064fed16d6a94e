#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace velthor::base {
namespace {

TEST(Utf8, ValidatesWellFormedText) {
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8("hello \xc3\xa9\t\xf0\x9f\x98\x81"));
    EXPECT_TRUE(isValidUtf8("\xf4\x8f\xbf\xbf"));        // U+10FFFF
    EXPECT_TRUE(isValidUtf8("\xed\x9f\xbf"));            // U+D7FF, just below the surrogates
    EXPECT_FALSE(isValidUtf8("\xf4\x90\x80\x80"));       // above U+10FFFF
    EXPECT_FALSE(isValidUtf8("\xe0\x80\xaf"));           // overlong
    EXPECT_FALSE(isValidUtf8("\xc0\xaf"));               // overlong two-byte form
    EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));           // surrogate U+D800
    EXPECT_FALSE(isValidUtf8("\xf8\x88\x80\x80\x80"));   // five-byte form
    EXPECT_FALSE(isValidUtf8("\xc3"));                   // truncated
    EXPECT_FALSE(isValidUtf8("\xc3\x28"));               // bad continuation
    EXPECT_FALSE(isValidUtf8("\x80"));                   // lone continuation byte
}

TEST(Utf8, SequenceLengths) {
    const std::string_view text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x81";
    EXPECT_EQ(utf8SequenceLength(text, 0), 1u);
    EXPECT_EQ(utf8SequenceLength(text, 1), 2u);
    EXPECT_EQ(utf8SequenceLength(text, 3), 3u);
    EXPECT_EQ(utf8SequenceLength(text, 6), 4u);
    EXPECT_EQ(utf8SequenceLength(text, 2), 0u);  // inside a sequence
    EXPECT_EQ(utf8SequenceLength(text, text.size()), 0u);
}

TEST(Utf8, ReplacingInvalidBytes) {
    const struct {
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {"plain \xc3\xa9", "plain \xc3\xa9"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xe2\x82", "\xef\xbf\xbd"},  // a cut sequence: one replacement
        // The Unicode Standard's example of maximal subparts (section 3.9, table 3-8):
        // 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        {"a\xf1\x80\x80\xe1\x80\xc2" "b\x80" "c\x80\xbf" "d",
         "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd" "d"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(replacingInvalidUtf8(c.text), c.expected);
}

}  // namespace
}  // namespace velthor::base
