/*
 * Exercises the strict JSON reader in two stages: the shape check alone, through checks(), and
 * full decoding into the Sample record, through decoded(). Both helpers turn a refusal into a
 * plain result and confirm its error code, so the tables need to say only whether a document
 * passes. The other tests pin the size limit, the folding that name comparison rests on, the
 * stored values and the order of steps inside decode.
 */
#include "schema/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velthor::schema::strictjson {
namespace {

// A refusal with another code still returns false but is recorded as a test failure; an exception
// of another type is not caught and fails the calling test. The default maximum, 1 << 20 or
// 1,048,576 bytes, keeps the size limit out of the way of the other rules.
bool checks(std::string_view document, std::size_t maximum = 1 << 20) {
    try {
        Check(document, maximum);
        return true;
    } catch (const crypto::CoreCryptoError& error) {
        EXPECT_EQ(error.code(), crypto::CoreCryptoErrorCode::invalidResponse);
        return false;
    }
}

// The outermost value is level 0 and each container puts its contents one level deeper, so
// nested(32, "[", "1", "]") has arrays at levels 0 to 31 and the number at level 32, the deepest
// allowed. One more bracket puts the number at 33, which is refused. With an empty inner text the
// innermost array is itself the deepest value, so 33 empty arrays pass and 34 do not.
std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

struct ShapeCase {
    const char* name;
    // Owns its text because some rows are built by nested(), whose temporary result a string_view
    // would outlive.
    std::string document;
    bool passes;
};

TEST(StrictJSONCheck, ShapeRules) {
    // Raw literals hand their backslashes on to the JSON reader, while ordinary literals place the
    // UTF-8 bytes directly. In a raw literal, \\n is the two-character name backslash and n, but
    // \n is one line feed, so those names differ. Names collide on what they become, not on their
    // spelling: the bytes FF and FE are different input, yet both read as U+FFFD and count as a
    // duplicate.
    const ShapeCase cases[] = {
        {"empty document", "", false},
        {"bare null", "null", false},
        {"null with spaces and line breaks", " \r\n null \n\t", false},
        {"member whose value is null", R"({"a":null})", true},
        {"scalar document", "12", true},
        {"exact duplicate", R"({"a":1,"a":2})", false},
        {"case-variant duplicate", R"({"a":1,"A":2})", false},
        {"same name in separate objects", R"({"a":1,"b":{"a":2}})", true},
        {"duplicate written as an escape", R"({"a":1,"\u0061":2})", false},
        {"Kelvin sign beside k", "{\"k\":1,\"\xE2\x84\xAA\":2}", false},
        {"Kelvin sign escaped beside K", R"({"K":1,"\u212a":2})", false},
        {"long s beside S", "{\"S\":1,\"\xC5\xBF\":2}", false},
        {"sharp s beside capital sharp s", "{\"\xC3\x9F\":1,\"\xE1\xBA\x9E\":2}", false},
        {"final sigma beside capital sigma", "{\"\xCF\x82\":1,\"\xCE\xA3\":2}", false},
        {"micro sign beside mu", "{\"\xC2\xB5\":1,\"\xCE\xBC\":2}", false},
        {"cyrillic case pair", "{\"\xD0\x96\":1,\"\xD0\xB6\":2}", false},
        {"dotted capital I is its own class", "{\"\xC4\xB0\":1,\"i\":2}", true},
        {"dotless i is its own class", "{\"\xC4\xB1\":1,\"I\":2}", true},
        {"surrogate pair equals its UTF-8", "{\"\\ud83d\\ude00\":1,\"\xF0\x9F\x98\x80\":2}", false},
        {"two invalid bytes both read as U+FFFD", "{\"\xFF\":1,\"\xFE\":2}", false},
        {"lone surrogates both read as U+FFFD", R"({"\ud800":1,"\udc00":2})", false},
        {"invalid UTF-8 inside a value", "[\"\xC0\xAF\"]", true},
        // Names holding backslashes and quotes: the names compared are the
        // unescaped ones, each read once.
        {"escaped backslash and n beside a line break", R"({"\\n":1,"\n":2})", true},
        {"escaped backslash and n beside escaped backslash and N", R"({"\\n":1,"\\N":2})", false},
        {"escaped backslash and u0061 beside a", R"({"\\u0061":1,"a":2})", true},
        {"escaped backslash and u0061 beside its case variant", R"({"\\u0061":1,"\\U0061":2})", false},
        {"escaped backslash and u0061 twice, once as escapes", R"({"\\u0061":1,"\u005cu0061":2})", false},
        {"quote beside backslash and quote", R"({"\"":1,"\\\"":2})", true},
        {"escaped quote twice", R"({"a\"b":1,"a\u0022B":2})", false},
        {"name ending in an escaped backslash", R"({"a\\":1})", true},
        {"name ending in an escaped backslash, twice", R"({"a\\":1,"A\u005c":2})", false},
        {"name that is one escaped backslash beside an empty name", R"({"\\":1,"":2})", true},
        {"escaped surrogate pair beside the same pair in lower case", R"({"\uD83D\uDE00":1,"\ud83d\ude00":2})", false},
        {"backslash before an escaped surrogate pair", R"({"\\\ud83d\ude00":1,"\\\uD83D\uDE00x":2})", true},
        {"two values", "{} {}", false},
        {"trailing byte", "{}x", false},
        {"trailing bracket", "[1]]", false},
        {"trailing white space", "{}  \n\t\r", true},
        {"trailing comma", "[1,]", false},
        {"missing colon", R"({"a" 1})", false},
        {"missing comma", R"({"a":1 "b":2})", false},
        {"non-string name", R"({1:2})", false},
        {"leading zero", "[01]", false},
        {"bare minus", "[-]", false},
        {"fraction without digits", "[1.]", false},
        {"exponent", "[1e5,-0.5E-3]", true},
        {"control character in string", "[\"a\x01\"]", false},
        {"unknown escape", R"(["\x"])", false},
        {"short unicode escape", R"(["\u12"])", false},
        {"unterminated string", R"(["abc)", false},
        {"literal with trailing letter", "[truex]", false},
        {"mismatched close", "[1}", false},
        {"byte order mark", "\xEF\xBB\xBF{}", false},
        {"32 nested arrays around a number", nested(32, "[", "1", "]"), true},
        {"33 nested arrays around a number", nested(33, "[", "1", "]"), false},
        {"33 nested empty arrays", nested(33, "[", "", "]"), true},
        {"34 nested empty arrays", nested(34, "[", "", "]"), false},
        {"32 nested objects around a number", nested(32, R"({"a":)", "1", "}"), true},
        {"33 nested objects around a number", nested(33, R"({"a":)", "1", "}"), false},
        {"33 nested empty objects", nested(32, R"({"a":)", "{}", "}"), true},
    };
    // An expectation rather than an assertion, so one failing row does not hide the rest; the name
    // tells which row it was.
    for (const auto& c : cases) EXPECT_EQ(checks(c.document), c.passes) << c.name;
}


// The limit counts bytes of the whole document, white space included: "[1, 2]" is exactly 6 bytes
// and passes, while the same value with a trailing space is 7 and fails, though such a space is
// otherwise allowed. The single byte "1" is the smallest size that can pass.
TEST(StrictJSONCheck, SizeLimitIncludesBothEnds) {
    EXPECT_TRUE(checks("[1, 2]", 6));
    EXPECT_FALSE(checks("[1, 2] ", 6));
    EXPECT_TRUE(checks("1", 1));
}

// The representative is the lowest code point, which is not always the capital: the capital sharp
// s U+1E9E folds down to U+00DF, and mu U+03BC to the micro sign U+00B5. Code points without a
// simple folding partner, such as U+0130 or a digit, stay as they are.
TEST(StrictJSONFold, SmallestCodePointOfTheClass) {
    EXPECT_EQ(foldName(U'k'), U'K');
    EXPECT_EQ(foldName(U'K'), U'K');
    EXPECT_EQ(foldName(0x212A), U'K');
    EXPECT_EQ(foldName(U's'), U'S');
    EXPECT_EQ(foldName(0x017F), U'S');
    EXPECT_EQ(foldName(0x03C2), char32_t{0x03A3});  // final sigma -> capital sigma
    EXPECT_EQ(foldName(0x1E9E), char32_t{0x00DF});  // capital sharp s -> sharp s
    EXPECT_EQ(foldName(0x03BC), char32_t{0x00B5});  // mu -> micro sign
    EXPECT_EQ(foldName(0x0130), char32_t{0x0130});
    EXPECT_EQ(foldName(U'1'), U'1');
    EXPECT_TRUE(caseVariants("Op", "op"));
    EXPECT_FALSE(caseVariants("op", "ops"));
}

// Used both as a nested record and as a list element, so the name rules are tried below the top
// level along both paths.
struct Inner {
    std::string id;
    static constexpr auto jsonMembers() { return std::make_tuple(member("id", &Inner::id)); }
};

// Has a member of each supported kind. The numbers and the flag carry initial values because an
// absent member is never written; without them it would hold an indeterminate value.
struct Sample {
    std::string op;
    SecretBytes data;
    SecretText secret;
    std::int64_t count = 0;
    std::uint32_t flags = 0;
    bool enabled = false;
    std::optional<std::int64_t> version;
    Inner inner;
    std::vector<Inner> list;
    RawJSON raw;
    static constexpr auto jsonMembers() {
        // A name in the document must equal one of these strings exactly for its value to be
        // stored; any other name goes to detail::unmatchedMember.
        return std::make_tuple(member("op", &Sample::op), member("data", &Sample::data), member("secret", &Sample::secret),
                               member("count", &Sample::count), member("flags", &Sample::flags),
                               member("enabled", &Sample::enabled), member("version", &Sample::version),
                               member("inner", &Sample::inner), member("list", &Sample::list), member("raw", &Sample::raw));
    }
};

// Starts from a fresh Sample on each call and drops it on refusal, since decode may have filled
// some members before it failed.
std::optional<Sample> decoded(std::string_view document, bool unknownAllowed = false) {
    Sample sample;
    try {
        decode(document, &sample, 1 << 20, unknownAllowed);
        return sample;
    } catch (const crypto::CoreCryptoError& error) {
        EXPECT_EQ(error.code(), crypto::CoreCryptoErrorCode::invalidResponse);
        return std::nullopt;
    }
}

// With unknown members allowed, a name such as "other" is skipped along with its value, but a case
// variant of a declared name is still refused. The flag is handed down unchanged to nested records
// and list elements, so "ID" inside "inner" and "Id" in the second list element fail in the same
// way.
TEST(StrictJSONDecode, MemberNameRules) {
    EXPECT_FALSE(decoded(R"({"Op":"x"})", true)) << "case variant of a declared member, unknown allowed";
    EXPECT_FALSE(decoded(R"({"Op":"x"})", false));
    EXPECT_TRUE(decoded(R"({"other":"x"})", true));
    EXPECT_FALSE(decoded(R"({"other":"x"})", false));
    EXPECT_FALSE(decoded(R"({"inner":{"ID":"x"}})", true)) << "the rule holds in nested records";
    EXPECT_FALSE(decoded(R"({"inner":{"extra":1}})", false)) << "unknown members refused at every level";
    EXPECT_TRUE(decoded(R"({"inner":{"extra":{"deep":[1,{"x":2}]}}})", true));
    EXPECT_FALSE(decoded(R"({"list":[{"id":"a"},{"Id":"b"}]})", true));
    EXPECT_TRUE(decoded(R"({"\\u006fp":"x"})", true)) << "a backslash in a name is not read as an escape again";
    // The escape is resolved to "Op" before the lookup, so the name meets the case-variant rule.
    // Left unresolved, it would pass as an unknown name, which this call allows.
    EXPECT_FALSE(decoded(R"({"\u004fp":"x"})", true)) << "an escape in a name is read once";
    EXPECT_FALSE(caseVariants("\\n", "\n"));
    EXPECT_TRUE(caseVariants("\\n", "\\N"));
    EXPECT_FALSE(caseVariants("a\\", "a"));
}

TEST(StrictJSONDecode, ValueKinds) {
    const struct {
        const char* name;
        const char* document;
        bool passes;
    } cases[] = {
        {"record given as string", R"({"inner":"x"})", false},
        {"list given as object", R"({"list":{}})", false},
        {"text given a number", R"({"op":1})", false},
        {"boolean given a string", R"({"enabled":"true"})", false},
        {"byte string as base64", R"({"data":"AAEC"})", true},
        {"byte string with escaped slash", R"({"data":"\/w=="})", true},
        {"invalid base64", R"({"data":"AAE"})", false},
        {"base64 with a line break", R"({"data":"AA\nEC"})", false},
        {"byte string as a number array", R"({"data":[0,255,7]})", true},
        {"byte above 255", R"({"data":[256]})", false},
        {"negative byte", R"({"data":[-1]})", false},
        {"fractional byte", R"({"data":[1.0]})", false},
        {"byte string as a number", R"({"data":5})", false},
        {"fraction for an integer", R"({"count":1.5})", false},
        {"exponent for an integer", R"({"count":1e2})", false},
        {"largest signed 64-bit", R"({"count":9223372036854775807})", true},
        {"one above signed 64-bit", R"({"count":9223372036854775808})", false},
        {"negative unsigned", R"({"flags":-1})", false},
        {"largest unsigned 32-bit", R"({"flags":4294967295})", true},
        {"one above unsigned 32-bit", R"({"flags":4294967296})", false},
        {"null members stay empty", R"({"op":null,"data":null,"count":null,"inner":null,"list":null,"version":null})", true},
        {"top-level array", R"([1])", false},
        {"top-level string", R"("op")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.document).has_value(), c.passes) << c.name;
}

// The data text unescapes to "/w==", whose first two digits, 63 and 48, give the single byte 0xFF.
// A version of 0 must come back as a present value, distinct from an absent one. The raw member
// keeps its inner space, which shows that the text is copied from the document and not written
// anew.
TEST(StrictJSONDecode, FillsTheRecord) {
    const auto sample = decoded(
        R"({"op":"sign","data":"\/w==","secret":"k\u00e9y","count":-3,"flags":4,"enabled":true,"version":0,)"
        R"("inner":{"id":"a"},"list":[{"id":"b"},null],"raw":{"x": [1, 2]}})");
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->op, "sign");
    EXPECT_EQ(std::vector<std::uint8_t>(sample->data.begin(), sample->data.end()), std::vector<std::uint8_t>({0xFF}));
    EXPECT_EQ(sample->secret.view(), "k\xC3\xA9y");
    EXPECT_EQ(sample->count, -3);
    EXPECT_EQ(sample->flags, 4u);
    EXPECT_TRUE(sample->enabled);
    EXPECT_EQ(sample->version, std::optional<std::int64_t>(0));
    EXPECT_EQ(sample->inner.id, "a");
    ASSERT_EQ(sample->list.size(), 2u);
    EXPECT_EQ(sample->list[0].id, "b");
    // The list reader appends an element before reading it, so a null still counts towards the
    // size and leaves a default record.
    EXPECT_EQ(sample->list[1].id, "") << "a null element reads as an empty record";
    EXPECT_EQ(sample->raw.text, R"({"x": [1, 2]})");

    // An empty object returns before any member is looked up, so the members keep their initial
    // state.
    const auto absent = decoded("{}");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->version.has_value());
    EXPECT_TRUE(absent->raw.text.empty());
}

TEST(StrictJSONDecode, RunsCheckFirstAndNeedsATarget) {
    Sample sample;
    // The record reader would simply store "op" twice, so this refusal has to come from Check.
    EXPECT_THROW(decode(R"({"op":"a","op":"b"})", &sample, 100, true), crypto::CoreCryptoError);
    EXPECT_THROW(decode(R"({"op":"a"})", &sample, 5, true), crypto::CoreCryptoError);
    // The type is spelled out because it cannot be deduced from nullptr. The document is valid and
    // within the limit, so it gets past Check and reaches the target test.
    EXPECT_THROW(decode<Sample>(R"({"op":"a"})", nullptr, 100, true), crypto::CoreCryptoError);
}

}  // namespace
}  // namespace velthor::schema::strictjson
