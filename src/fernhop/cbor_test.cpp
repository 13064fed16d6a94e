// The CBOR subset: RFC 8949 Appendix A (the accepted examples decode to the
// right values and re-encode to the same bytes; the others are refused with
// the right message), the writer's shortest forms and the decoder's limits.

#include "fernhop/address/cbor.hpp"

#include <gtest/gtest.h>

#include "fernhop/fernhop_error.hpp"
#include "fernhop/test_util.hpp"

namespace velthor::fernhop {
namespace {

using testing::hex;
using testing::toHex;

// RFC 8949 diagnostic notation of the subset, to compare decoded trees.
std::string diag(const CBOR& item) {
    // Each case reads the accessor that belongs to the kind just tested, so no empty result is
    // dereferenced as long as kind() and the accessors agree.
    switch (item.kind()) {
        case CBOR::Kind::integer: return std::to_string(*item.asInteger());
        case CBOR::Kind::bytes: return "h'" + toHex(*item.asBytes()) + "'";
        // The text goes in raw, with no escapes: a quote and a backslash come out as those two
        // characters between the outer quotes, which is what the row 62225c expects.
        case CBOR::Kind::text: return "\"" + *item.asText() + "\"";
        case CBOR::Kind::array: {
            std::string out = "[";
            // A size above 1 means an element already follows the bracket. For 83010203 the text
            // grows from "[" to "[1", then "[1, 2" and "[1, 2, 3", since no diag() result is
            // empty.
            for (const CBOR& element : *item.asArray()) out += (out.size() > 1 ? ", " : "") + diag(element);
            return out + "]";
        }
        case CBOR::Kind::map: {
            std::string out = "{";
            for (const auto& [key, value] : *item.asMap()) {
                // The inner parentheses build a std::string first; without them the separator, a
                // plain character pointer, would be added to a literal, which does not compile.
                out += (out.size() > 1 ? ", " : "") + ("\"" + key + "\": ") + diag(value);
            }
            return out + "}";
        }
        case CBOR::Kind::boolean: return *item.asBoolean() ? "true" : "false";
        case CBOR::Kind::null: return "null";
    }
    return "?";
}

// Turns the outcome of a decode into one string, so that a table can hold refusals and acceptances
// side by side. An exception of another type passes through and fails the test.
std::string decodeError(const Bytes& input) {
    try {
        CBOR::decode(input);
    } catch (const FernhopError& error) {
        EXPECT_EQ(error.code(), FernhopError::Code::invalidAddress);
        return error.detail();
    }
    return "(accepted)";
}

// `hex` doubles as the input and as the expected re-encoding, so its digits must be in the lower
// case that toHex() writes.
struct Accepted {
    const char* hex;
    std::string diagnostic;
};

// Every example of RFC 8949 Appendix A that lies inside the subset. All are in
// the shortest form, so they must re-encode byte for byte.
TEST(CBORAppendixA, AcceptedExamplesDecodeAndReencode) {
    // Some rows worked out: 1903e8 has a two-byte argument, 0x03e8 = 1000. 3863 is a negative
    // integer with argument 0x63 = 99, so -1 - 99 = -100. 9819 opens an array whose count, 25, no
    // longer fits in the first byte.
    const Accepted cases[] = {
        {"00", "0"},
        {"01", "1"},
        {"0a", "10"},
        {"17", "23"},
        {"1818", "24"},
        {"1819", "25"},
        {"1864", "100"},
        {"1903e8", "1000"},
        {"1a000f4240", "1000000"},
        {"1b000000e8d4a51000", "1000000000000"},
        {"20", "-1"},
        {"29", "-10"},
        {"3863", "-100"},
        {"3903e7", "-1000"},
        {"f4", "false"},
        {"f5", "true"},
        {"f6", "null"},
        {"40", "h''"},
        {"4401020304", "h'01020304'"},
        {"60", "\"\""},
        {"6161", "\"a\""},
        {"6449455446", "\"IETF\""},
        {"62225c", "\"\"\\\""},
        {"62c3bc", "\"\xc3\xbc\""},
        {"63e6b0b4", "\"\xe6\xb0\xb4\""},
        {"64f0908591", "\"\xf0\x90\x85\x91\""},
        {"80", "[]"},
        {"83010203", "[1, 2, 3]"},
        {"8301820203820405", "[1, [2, 3], [4, 5]]"},
        {"98190102030405060708090a0b0c0d0e0f101112131415161718181819",
         "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25]"},
        {"a0", "{}"},
        {"a26161016162820203", "{\"a\": 1, \"b\": [2, 3]}"},
        {"826161a161626163", "[\"a\", {\"b\": \"c\"}]"},
        {"a56161614161626142616361436164614461656145",
         "{\"a\": \"A\", \"b\": \"B\", \"c\": \"C\", \"d\": \"D\", \"e\": \"E\"}"},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes input = hex(c.hex);
        const CBOR item = CBOR::decode(input);
        EXPECT_EQ(diag(item), c.diagnostic);
        EXPECT_EQ(toHex(item.encode()), c.hex);
    }
}

// `message` is compared with the detail alone, without the code; a row that should decode after
// all holds "(accepted)" instead.
struct Refused {
    const char* hex;
    const char* message;
};

// The examples of Appendix A outside the subset, each with the message of the
// first check it fails.
TEST(CBORAppendixA, OtherExamplesAreRefused) {
    // The rows show where a refusal strikes. 83018202039f0405ff opens with a definite array and is
    // refused at the inner 9f; a201020304 is refused for its integer key 1, though its pairs are
    // complete.
    const Refused cases[] = {
        {"1bffffffffffffffff", "integer overflow"},                 // 18446744073709551615
        {"c249010000000000000000", "unsupported CBOR type"},       // bignum tag 2
        {"3bffffffffffffffff", "integer overflow"},                 // -18446744073709551616
        {"c349010000000000000000", "unsupported CBOR type"},       // bignum tag 3
        {"f90000", "unsupported CBOR value"},                       // 0.0
        {"f98000", "unsupported CBOR value"},                       // -0.0
        {"f93c00", "unsupported CBOR value"},                       // 1.0
        {"fb3ff199999999999a", "unsupported CBOR value"},           // 1.1
        {"f93e00", "unsupported CBOR value"},                       // 1.5
        {"f97bff", "unsupported CBOR value"},                       // 65504.0
        {"fa47c35000", "unsupported CBOR value"},                   // 100000.0
        {"fa7f7fffff", "unsupported CBOR value"},                   // 3.4028234663852886e+38
        {"fb7e37e43c8800759c", "unsupported CBOR value"},           // 1.0e+300
        {"f90001", "unsupported CBOR value"},                       // 5.960464477539063e-8
        {"f90400", "unsupported CBOR value"},                       // 0.00006103515625
        {"f9c400", "unsupported CBOR value"},                       // -4.0
        {"fbc010666666666666", "unsupported CBOR value"},           // -4.1
        {"f97c00", "unsupported CBOR value"},                       // Infinity
        {"f97e00", "unsupported CBOR value"},                       // NaN
        {"f9fc00", "unsupported CBOR value"},                       // -Infinity
        {"fa7f800000", "unsupported CBOR value"},
        {"fa7fc00000", "unsupported CBOR value"},
        {"faff800000", "unsupported CBOR value"},
        {"fb7ff0000000000000", "unsupported CBOR value"},
        {"fb7ff8000000000000", "unsupported CBOR value"},
        {"fbfff0000000000000", "unsupported CBOR value"},
        {"f7", "unsupported CBOR value"},                           // undefined
        {"f0", "unsupported CBOR value"},                           // simple(16)
        {"f8ff", "unsupported CBOR value"},                         // simple(255)
        {"c074323031332d30332d32315432303a30343a30305a", "unsupported CBOR type"},
        {"c11a514b67b0", "unsupported CBOR type"},
        {"c1fb41d452d9ec200000", "unsupported CBOR type"},
        {"d74401020304", "unsupported CBOR type"},
        {"d818456449455446", "unsupported CBOR type"},
        {"d82076687474703a2f2f7777772e6578616d706c652e636f6d", "unsupported CBOR type"},
        {"a201020304", "invalid or duplicate map key"},             // {1: 2, 3: 4}
        {"5f42010243030405ff", "indefinite CBOR is unsupported"},
        {"7f657374726561646d696e67ff", "indefinite CBOR is unsupported"},
        {"9fff", "indefinite CBOR is unsupported"},
        {"9f018202039f0405ffff", "indefinite CBOR is unsupported"},
        {"9f01820203820405ff", "indefinite CBOR is unsupported"},
        {"83018202039f0405ff", "indefinite CBOR is unsupported"},
        {"83019f0203ff820405", "indefinite CBOR is unsupported"},
        {"9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff", "indefinite CBOR is unsupported"},
        {"bf61610161629f0203ffff", "indefinite CBOR is unsupported"},
        {"826161bf61626163ff", "indefinite CBOR is unsupported"},
        {"bf6346756ef563416d7421ff", "indefinite CBOR is unsupported"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(decodeError(hex(c.hex)), c.message);
    }
}

TEST(CBORWriter, IntegersTakeTheShortestForm) {
    // The values stand on both sides of the points where the head grows: 23 fits in the first
    // byte, 24 needs one more, 256 two, 65536 four and 4294967296 eight. A negative n is written
    // as -1 - n, so -25 becomes 24, hence 3818, and INT64_MIN becomes 2^63 - 1.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "00"},
        {23, "17"},
        {24, "1818"},
        {255, "18ff"},
        {256, "190100"},
        {65535, "19ffff"},
        {65536, "1a00010000"},
        {4294967295, "1affffffff"},
        {4294967296, "1b0000000100000000"},
        {-1, "20"},
        {-24, "37"},
        {-25, "3818"},
        {INT64_MAX, "1b7fffffffffffffff"},
        {INT64_MIN, "3b7fffffffffffffff"},
    };
    for (const auto& [value, encoding] : cases) {
        SCOPED_TRACE(value);
        // Writer and reader are each held against the fixed hex, not against each other, so a
        // mistake they share cannot cancel out.
        EXPECT_EQ(toHex(CBOR::integer(value).encode()), encoding);
        EXPECT_EQ(*CBOR::decode(hex(encoding)).asInteger(), value);
    }
    // A longer argument than needed is read all the same.
    EXPECT_EQ(*CBOR::decode(hex("1805")).asInteger(), 5);
    EXPECT_EQ(*CBOR::decode(hex("1b0000000000000005")).asInteger(), 5);
}

TEST(CBORWriter, StringsContainersAndSimpleValues) {
    // 24 is the first length that needs a byte of its own: head 58, length 18, then 24 bytes of
    // aa, which are 48 hex digits.
    EXPECT_EQ(toHex(CBOR::bytes(Bytes(24, 0xAA)).encode()), "5818" + std::string(48, 'a'));
    EXPECT_EQ(toHex(CBOR::text("\xc3\xbc").encode()), "62c3bc");
    EXPECT_EQ(toHex(CBOR::array({}).encode()), "80");
    EXPECT_EQ(toHex(CBOR::boolean(false).encode()), "f4");
    EXPECT_EQ(toHex(CBOR::boolean(true).encode()), "f5");
    EXPECT_EQ(toHex(CBOR::null().encode()), "f6");
    // Pairs keep the order in which they were added.
    CBOR::Map pairs;
    pairs.emplace_back("b", CBOR::integer(1));
    pairs.emplace_back("a", CBOR::array({CBOR::bytes(Bytes{1}), CBOR::null()}));
    EXPECT_EQ(toHex(CBOR::map(std::move(pairs)).encode()), "a26162016161824101f6");
}

TEST(CBORReader, MapsKeepWireOrder) {
    const Bytes input = hex("a2616201616102");
    const CBOR item = CBOR::decode(input);
    EXPECT_EQ(diag(item), "{\"b\": 1, \"a\": 2}");
    EXPECT_EQ(item.encode(), input);
    // find() answers a pointer to the value, and null both for a key that is absent and for an
    // item that is not a map.
    EXPECT_EQ(*item.find("a")->asInteger(), 2);
    EXPECT_EQ(item.find("c"), nullptr);
    EXPECT_EQ(CBOR::integer(1).find("a"), nullptr);
}

TEST(CBORReader, RefusalsWithTheirMessages) {
    // 1b8000000000000000 is 2^63, one above INT64_MAX, and the 3b row lies one below INT64_MIN. A
    // count is refused early when the bytes left cannot hold it: 8201 wants two elements with one
    // byte left, a2616101 two pairs with three bytes left. a16161 has the two bytes that one pair
    // needs at least, so it fails later, at the missing value.
    const Refused cases[] = {
        {"", "truncated or nested CBOR"},
        {"1b8000000000000000", "integer overflow"},
        {"3b8000000000000000", "integer overflow"},
        {"18", "truncated CBOR length"},
        {"19ff", "truncated CBOR length"},
        {"5a000100", "truncated CBOR length"},
        {"1c", "indefinite CBOR is unsupported"},
        {"1f", "indefinite CBOR is unsupported"},
        {"5f", "indefinite CBOR is unsupported"},
        {"f7", "unsupported CBOR value"},
        {"f90000", "unsupported CBOR value"},
        {"ff", "unsupported CBOR value"},
        {"c000", "unsupported CBOR type"},
        {"da00010001", "CBOR length exceeds limit"},  // a tag whose argument is over the limit
        {"5a00010001", "CBOR length exceeds limit"},
        {"9a00010001", "CBOR length exceeds limit"},
        {"ba00010001", "CBOR length exceeds limit"},
        {"5a00010000", "truncated CBOR string"},      // exactly the limit passes the length check
        {"430102", "truncated CBOR string"},
        {"6261ff", "invalid UTF-8"},
        {"8201", "truncated CBOR array"},
        {"9a00010000", "truncated CBOR array"},
        {"a2616101", "truncated CBOR map"},
        {"a101", "truncated CBOR map"},
        {"a10102", "invalid or duplicate map key"},
        {"a14161f6", "invalid or duplicate map key"},  // byte-string key
        {"a2616101616102", "invalid or duplicate map key"},
        {"0101", "trailing CBOR data"},
        {"8101", "(accepted)"},
        {"81", "truncated CBOR array"},
        {"a16161", "truncated or nested CBOR"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(decodeError(hex(c.hex)), c.message);
    }
}

TEST(CBORReader, TextMustBeWellFormedUTF8) {
    // The first byte is the text head, so 62e282 is a complete CBOR string of two bytes whose
    // UTF-8 sequence lacks its third byte. f4908080 would be U+110000, one past the last code
    // point.
    const std::pair<const char*, bool> cases[] = {
        {"63e282ac", true},      // U+20AC
        {"64f48fbfbf", true},    // U+10FFFF
        {"62c080", false},       // overlong NUL
        {"63e08080", false},     // overlong
        {"63eda080", false},     // surrogate U+D800
        {"64f4908080", false},   // above U+10FFFF
        {"62e282", false},       // cut short
        {"6180", false},         // lone continuation byte
        {"61fe", false},
    };
    for (const auto& [input, valid] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(decodeError(hex(input)), valid ? "(accepted)" : "invalid UTF-8");
    }
}

TEST(CBORReader, NestingLimit) {
    // Gives `depth` arrays, one inside the other: nested(3) is 81 81 80, or [[[]]]. The depth must
    // be at least 1, as back() needs an element.
    const auto nested = [](std::size_t depth) {
        Bytes input(depth, 0x81);
        input.back() = 0x80;  // the innermost array is empty
        return input;
    };
    EXPECT_EQ(decodeError(nested(25)), "(accepted)");
    // The outermost array counts as depth 0, so 25 arrays reach depth 24, which passes, and the
    // 26th would lie at depth 25.
    EXPECT_EQ(decodeError(nested(26)), "truncated or nested CBOR");
    // Maps count the same way: 24 maps around a key/value at depth 24 pass.
    Bytes maps;
    // Three bytes a level: a map of one pair, a one-character text head and the key. The key k may
    // repeat because each time it lies in another map.
    for (int i = 0; i < 24; ++i) {
        maps.push_back(0xA1);
        maps.push_back(0x61);
        maps.push_back('k');
    }
    maps.push_back(0x00);
    EXPECT_EQ(decodeError(maps), "(accepted)");
}

TEST(CBORReader, InputSizeLimit) {
    // Exactly 65,536 bytes: a byte string of 65,531 bytes after its 5-byte head.
    Bytes largest = hex("5a0000fffb");
    largest.resize(CBOR::maxInputSize, 0x11);
    EXPECT_EQ(CBOR::decode(largest).asBytes()->size(), 65531u);
    Bytes tooLarge = largest;
    tooLarge.push_back(0);
    EXPECT_EQ(decodeError(tooLarge), "CBOR exceeds size limit");
    // 0xff alone is refused as an unsupported value, so the message shows that the size is checked
    // before the first byte is looked at.
    EXPECT_EQ(decodeError(Bytes(65537, 0xFF)), "CBOR exceeds size limit");
}

TEST(CBORReader, DuplicateKeys) {
    // The same key repeated: the duplicate is found at the second pair.
    Bytes manyPairs = hex("b90100");
    // 256 pairs of three bytes match the count 0x0100 in the head, so the count check passes and
    // the refusal comes from the keys.
    for (int i = 0; i < 256; ++i) {
        manyPairs.push_back(0x61);
        manyPairs.push_back('a');
        manyPairs.push_back(0x00);
    }
    EXPECT_EQ(decodeError(manyPairs), "invalid or duplicate map key");

    // 9,000 distinct two-character keys are all kept.
    Bytes textKeys = hex("b92328");
    // 0x2328 is 9000. With the head of 3 bytes and 4 bytes a pair the input has 36003 bytes, under
    // the size limit.
    for (int i = 0; i < 9000; ++i) {
        textKeys.push_back(0x62);
        // The two characters are the digits of i in base 95, so no two keys are equal: i = 8999
        // gives 94 and 69, that is 0x7e and 0x65. Both stay within 0x20 to 0x7e, plain ASCII and
        // so valid UTF-8.
        textKeys.push_back(static_cast<std::uint8_t>(0x20 + i / 95));
        textKeys.push_back(static_cast<std::uint8_t>(0x20 + i % 95));
        textKeys.push_back(0xF6);
    }
    EXPECT_EQ(CBOR::decode(textKeys).asMap()->size(), 9000u);
}

}  // namespace
}  // namespace velthor::fernhop
