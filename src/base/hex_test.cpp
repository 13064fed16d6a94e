/*
 * Checks the hex codec in both directions: known vectors in both letter cases, a round trip over
 * all 256 byte values, and texts the decoder must refuse.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace velthor::base {
namespace {

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// RFC 4648 section 10 (BASE16 test vectors).
TEST(Hex, EncodesAndDecodesTheRfcVectorsInBothCases) {
    struct Vector {
        std::string bytes;
        std::string upper;
    };
    const Vector vectors[] = {
        {"", ""},
        {"f", "66"},
        {"fo", "666F"},
        {"foo", "666F6F"},
        {"foob", "666F6F62"},
        {"fooba", "666F6F6261"},
        {"foobar", "666F6F626172"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.upper);
        std::string lower = v.upper;
        // std::tolower is undefined for negative values other than EOF, and char may be signed,
        // hence the cast to unsigned char first.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(encodeHex(textBytes(v.bytes), HexCase::upper), v.upper);
        EXPECT_EQ(encodeHex(textBytes(v.bytes)), lower);
        EXPECT_EQ(decodeHex(v.upper), textBytes(v.bytes));
        EXPECT_EQ(decodeHex(lower, HexInput::lowerOnly), textBytes(v.bytes));
    }
    // Every byte value once, so each of the two digit positions takes all sixteen values.
    const Bytes all = [] {
        Bytes b(256);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
        return b;
    }();
    EXPECT_EQ(decodeHex(encodeHex(all)), all);
    EXPECT_EQ(encodeHex(Bytes{0x00, 0x0f, 0xf0, 0xff}), "000ff0ff");
}

TEST(Hex, DecoderRefusesOddLengthsAndForeignCharacters) {
    const struct {
        const char* text;
        HexInput accepted;
    } refused[] = {
        {"6", HexInput::anyCase},    {"666", HexInput::anyCase},  {"6g", HexInput::anyCase},
        {"0x66", HexInput::anyCase}, {"66 ", HexInput::anyCase},  {" 66", HexInput::anyCase},
        {"6-", HexInput::anyCase},   {"666F", HexInput::lowerOnly}, {"AB", HexInput::lowerOnly},
    };
    for (const auto& r : refused) EXPECT_FALSE(decodeHex(r.text, r.accepted).has_value()) << r.text;
    // anyCase allows mixing within one text and even within one byte.
    EXPECT_EQ(decodeHex("aBcD"), (Bytes{0xab, 0xcd}));
}

}  // namespace
}  // namespace velthor::base
