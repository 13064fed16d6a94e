/*
 * Checks the base58 codec against fixed vectors, generated round trips and texts that must be
 * refused. The vector and round-trip tests encode bytes, compare the text, then decode it and
 * expect the starting bytes back, so both directions are tied to the same data. The last test
 * covers the stricter reading, which also demands a given byte count and an unchanged text on
 * re-encoding.
 */
#include "identity/base58.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/test_support.hpp"

namespace velthor::identity {
namespace {

using crypto::test::fromHex;

// The published Bitcoin base58 vectors, plus leading-zero mixes.
TEST(Base58, KnownVectorsBothWays) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"61", "2g"},
        {"626262", "a3gV"},
        {"636363", "aPEr"},
        {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
        {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
        {"516b6fcd0f", "ABnLTmg"},
        {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
        {"572e4794", "3EFU7m"},
        {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
        {"10c8511e", "Rt5zm"},
        {"00000000000000000000", "1111111111"},
        {"000000287fb4cd", "111233QC4"},
    };
    for (const auto& [hex, text] : vectors) {
        SCOPED_TRACE(text);
        const auto bytes = fromHex(hex);
        EXPECT_EQ(base58Encode(bytes), text);
        const auto decoded = base58Decode(text);
        // ASSERT rather than EXPECT, because the next line dereferences the optional.
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes);
    }
}

TEST(Base58, RoundTripsEveryLengthWithLeadingZeros) {
    for (std::size_t zeros = 0; zeros < 4; ++zeros) {
        for (std::size_t length = zeros; length < 70; ++length) {
            std::vector<std::uint8_t> bytes(length, 0);
            // The byte at index `zeros` must not wrap to 0, or the text would start with more "1"s
            // than the next check expects. For `zeros` 0 to 3 it comes to 255, 35, 71 and 107;
            // with one zero, 37 + 255 - 1 = 291, which is 35 modulo 256.
            for (std::size_t i = zeros; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 255 - zeros);
            const std::string text = base58Encode(bytes);
            // With no byte after the zeros, the text is empty or all "1"s, so the search finds
            // nothing and gives npos.
            EXPECT_EQ(text.find_first_not_of('1'), length == zeros ? std::string::npos : zeros);
            const auto decoded = base58Decode(text);
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(*decoded, bytes);
        }
    }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
    // The first four are the look-alikes the alphabet leaves out. The last text ends in bytes
    // above 127, which the decoder must index as unsigned values.
    for (std::string_view text : {"0", "O", "I", "l", "2g ", " 2g", "2g\n", "2+g", "2/g", "2-g", "a3g\xc3\xa9"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base58Decode(text).has_value());
    }
}

TEST(Base58, CanonicalReadingNeedsTheExactLengthAndForm) {
    // 33 bytes whose first byte is zero: canonical text starts with one "1".
    std::vector<std::uint8_t> bytes{0};
    for (std::uint8_t i = 1; i <= 32; ++i) bytes.push_back(i);
    const std::string canonical = "14wBqpZM9xaSheZzJSMawUKKwhdpChKbZ5eu5ky4Vigw";
    ASSERT_EQ(base58Encode(bytes), canonical);

    const auto read = base58DecodeCanonical(canonical, 33);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(read->begin(), read->end()), bytes);

    // For 33 bytes the length limit is 33 * 137 / 100 + 1 = 46. The 44-character canonical text
    // with one character added has 45, so it passes that limit and is refused by a later check;
    // the 200 "1"s are refused before decoding.
    const std::string refused[] = {
        canonical.substr(1),  // the leading zero byte dropped: 32 bytes
        "1" + canonical,      // one zero byte too many: 34 bytes
        " " + canonical,
        canonical + " ",
        canonical.substr(0, canonical.size() - 1) + "0",
        std::string(200, '1'),  // far longer than any 33-byte text
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base58DecodeCanonical(text, 33).has_value());
    }
    // The limit for 32 bytes is 44, exactly this text's length, so it is decoded and then refused
    // because it gives 33 bytes.
    EXPECT_FALSE(base58DecodeCanonical(canonical, 32).has_value());
    // 33 zero bytes are thirty-three "1"s.
    EXPECT_TRUE(base58DecodeCanonical(std::string(33, '1'), 33).has_value());
}

}  // namespace
}  // namespace velthor::identity
