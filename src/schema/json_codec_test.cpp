/*
 * Checks the JSON codec from both sides: which texts decode to which values, which are refused and
 * with what kind and path, and what text values are written as. Refusals are mostly inspected
 * through decodeError, which hands back the error as an optional, while accepted texts go straight
 * through decodeJsonText. Writing has two routes, a Json tree passed to dumpJson and
 * encodeJsonText for a value, and the later tests hold both to the same bytes, with nlohmann's
 * dump as the yardstick. The small records defined midway supply their own toJson, fromJson or
 * toJsonText functions so that variants and wide objects can be tested. The tests keep no state in
 * common, so their order does not matter.
 */
#include "schema/json_codec.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "schema/presentation.hpp"
#include "schema/scope.hpp"
#include "schema/test_support.hpp"
#include "schema/vault_sync.hpp"

namespace velthor::schema {
namespace {

using testing::decodeError;
using testing::json;
using Kind = JsonDecodingError::Kind;

struct ErrorCase {
    const char* name;
    const char* text;
    Kind kind;
    // Keys are joined by dots from the root inwards, so a fault in name inside vault is expected
    // as vault.name.
    const char* codingPath;
};

// Shapes of failure and where they are reported, read through nested records.
TEST(JsonCodecTest, DecodingErrorsCarryKindAndCodingPath) {
    // Neighbouring rows differ in one detail that changes the kind. A missing vault.name is
    // keyNotFound, but the same key holding null is valueNotFound at the same path. An itemCount
    // of "1" in quotes is a typeMismatch, whereas 1.5 has the right JSON type and fails only as
    // dataCorrupted.
    const ErrorCase cases[] = {
        {"missing required key", R"({"vault":{"id":"v"},"itemCount":1})", Kind::keyNotFound, "vault.name"},
        {"null required value", R"({"vault":{"id":"v","name":null},"itemCount":1})", Kind::valueNotFound,
         "vault.name"},
        {"wrong type", R"({"vault":{"id":"v","name":"n"},"itemCount":"1"})", Kind::typeMismatch, "itemCount"},
        {"record is not an object", R"({"vault":[],"itemCount":1})", Kind::typeMismatch, "vault"},
        {"record is null", R"({"vault":null,"itemCount":1})", Kind::valueNotFound, "vault"},
        {"optional of wrong type", R"({"vault":{"id":"v","name":"n","accountID":7},"itemCount":1})",
         Kind::typeMismatch, "vault.accountID"},
        {"number with fraction", R"({"vault":{"id":"v","name":"n"},"itemCount":1.5})", Kind::dataCorrupted,
         "itemCount"},
        {"root not an object", R"([])", Kind::typeMismatch, ""},
        {"not JSON", R"({"vault":)", Kind::dataCorrupted, ""},
        {"trailing data", R"({} {})", Kind::dataCorrupted, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = decodeError<VaultSyncStatus>(c.text);
        // The lines below dereference the optional, so this has to be an ASSERT. It leaves the
        // whole test, which means later rows do not run once one row decodes without an error.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), c.kind) << error->what();
        EXPECT_EQ(error->codingPath(), c.codingPath) << error->what();
    }
}

TEST(JsonCodecTest, ArrayElementsAppearInTheCodingPath) {
    // The first element is complete and the second lacks its name. Indexes count from zero, so the
    // path must say vaults[1], followed by the keys inside that element.
    const auto error = decodeError<VaultSyncSnapshot>(
        R"({"confirmedEmpty":false,"vaults":[{"vault":{"id":"a","name":"A"},"itemCount":1},
            {"vault":{"id":"b"},"itemCount":2}]})");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::keyNotFound);
    EXPECT_EQ(error->codingPath(), "vaults[1].vault.name");
    EXPECT_EQ(error->description(), "No value associated with key \"name\".");
}

// A rejected value never appears in the error, so secrets in the input cannot
// leak through messages or logs.
TEST(JsonCodecTest, ErrorsNeverQuoteTheRejectedValue) {
    // The marker SECRET stands both near the front and at the end, so a message quoting only the
    // first ten characters, or only the tail, would still be caught by the search below.
    const std::string secret = "ops_SECRETsecretSECRET";
    const std::vector<std::optional<JsonDecodingError>> errors = {
        decodeError<RealmRequestHistoryStatus>(R"(")" + secret + R"(")"),                    // bad enum text
        decodeError<RealmSSHBookmark>(R"({"vault":"v","item":"i","publicKey":")" + secret +  // bad base64
                                      R"(!","title":"t"})"),
        decodeError<RealmSnapshot>(R"({"enabled":")" + secret + R"("})"),  // wrong type
        decodeError<RealmSnapshot>(R"({"enabled": )" + secret),           // not JSON
    };
    for (const auto& error : errors) {
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(std::string(error->what()).find("SECRET"), std::string::npos) << error->what();
    }
}

TEST(JsonCodecTest, IntegersAcceptOnlyWholeNumbersInRange) {
    struct Case {
        const char* text;
        // Empty means the text must be refused with a JsonDecodingError.
        std::optional<std::int64_t> value;
    };
    // The two long accepted numbers are the exact ends of the signed 64-bit range.
    // 9223372036854775808 is one past the top and still fits an unsigned 64-bit number, so being a
    // valid integer in JSON is not enough: the target type's range decides. The forms 300.0 and
    // 1e3 pass because their value is whole, while 1e300 is whole but far out of range.
    const Case cases[] = {
        {"0", 0},
        {"-42", -42},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"300.0", 300},   // an integral number written with a fraction part
        {"1e3", 1000},
        {"9223372036854775808", std::nullopt},
        {"1.5", std::nullopt},
        {"1e300", std::nullopt},
        {"\"5\"", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.value) {
            EXPECT_EQ(decodeJsonText<std::int64_t>(c.text), *c.value);
        } else {
            EXPECT_THROW((void)decodeJsonText<std::int64_t>(c.text), JsonDecodingError);
        }
    }
    // Narrower and unsigned targets have limits of their own. 2147483648 is one more than the
    // largest int32, and -1 must throw instead of wrapping round to 4294967295.
    EXPECT_THROW((void)decodeJsonText<std::int32_t>("2147483648"), JsonDecodingError);
    EXPECT_THROW((void)decodeJsonText<std::uint32_t>("-1"), JsonDecodingError);
    // This is the largest unsigned 64-bit value. It would be lost if the number passed through a
    // signed integer or a double on its way.
    EXPECT_EQ(decodeJsonText<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonCodecTest, BooleansAndTextsAreNotConverted) {
    EXPECT_THROW((void)decodeJsonText<bool>("1"), JsonDecodingError);
    EXPECT_THROW((void)decodeJsonText<bool>("\"true\""), JsonDecodingError);
    EXPECT_THROW((void)decodeJsonText<std::string>("1"), JsonDecodingError);
    // The raw literal keeps the backslashes, so the codec sees the escapes themselves. The escape
    // for U+00E9 becomes the two UTF-8 bytes C3 A9, the bare solidus stays, and the escaped quote
    // becomes a plain one.
    EXPECT_EQ(decodeJsonText<std::string>(R"("a\u00e9/\"")"), "a\xC3\xA9/\"");
}

TEST(JsonCodecTest, BytesArePaddedStandardBase64) {
    // These two bytes split into the six-bit groups 62, 63 and 60, which standard Base64 writes as
    // +, / and 8, with one = to fill the last place. They use exactly the two characters in which
    // the URL-safe alphabet differs.
    const Bytes bytes{0xFB, 0xFF};
    EXPECT_EQ(encodeJson(bytes), json(R"("+/8=")"));
    EXPECT_EQ(decodeJsonText<Bytes>(R"("+/8=")"), bytes);
    EXPECT_EQ(decodeJsonText<Bytes>(R"("")"), Bytes{});
    // In turn: padding left out, the URL-safe alphabet with and without padding, a leading space,
    // and an array of numbers in place of text. The check on the kind is loose because the array
    // is a wrong type while the others are bad content.
    for (const char* text : {R"("+/8")", R"("-_8=")", R"("-_8")", R"(" +/8=")", R"([251,255])"}) {
        SCOPED_TRACE(text);
        const auto error = decodeError<Bytes>(text);
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->kind() == Kind::dataCorrupted || error->kind() == Kind::typeMismatch);
    }
    EXPECT_EQ(decodeError<Bytes>(R"("+/8")")->description(), "Encountered Data is not valid Base64.");
}

TEST(JsonCodecTest, DatesCountSecondsFromTheStartOf2001) {
    // 978307200 is the Unix time of 2001-01-01 00:00 UTC, so the two counts differ by that
    // constant and instants before 2001 are negative.
    EXPECT_EQ(Date::fromUnixSeconds(978307200).secondsSinceReferenceDate, 0.0);
    EXPECT_EQ(Date{0}.unixSeconds(), 978307200.0);
    EXPECT_EQ(Date::fromUnixSeconds(0).secondsSinceReferenceDate, -978307200.0);

    using namespace std::chrono;
    // From the start of 2001 to the start of 2024 there are 8400 days, or 725760000 seconds, and
    // twelve hours add 43200. The quarter second is exact in binary, so the comparisons below can
    // demand equality without a tolerance.
    const auto unixTime = sys_days{year{2024} / 1 / 1} + hours{12} + milliseconds{250};
    const Date date = Date::fromTimePoint(unixTime);
    EXPECT_EQ(date.secondsSinceReferenceDate, 725803200.25);
    EXPECT_EQ(date.timePoint(), unixTime);

    EXPECT_EQ(encodeJson(date), json("725803200.25"));
    EXPECT_EQ(decodeJsonText<Date>("725803200.25"), date);
    EXPECT_EQ(decodeJsonText<Date>("-5"), Date{-5});
    EXPECT_THROW((void)decodeJsonText<Date>(R"("2024-01-01T12:00:00Z")"), JsonDecodingError);

    // Instants beyond the system clock's range convert to its ends.
    EXPECT_EQ(Date{1e300}.timePoint(), system_clock::time_point::max());
    EXPECT_EQ(Date{-1e300}.timePoint(), system_clock::time_point::min());
    // NaN compares false with both ends of the range, so range checks alone do not place it. The
    // lower end is the fixed result.
    EXPECT_EQ(Date{std::nan("")}.timePoint(), system_clock::time_point::min());

    // Fractions survive the text form bit for bit.
    const Date odd{0.1 + 0.2};
    // The sum is 0.30000000000000004, not 0.3. Writing it with fewer than 17 significant digits
    // would read back as a different double.
    EXPECT_EQ(decodeJsonText<Date>(encodeJsonText(odd)), odd);
}

TEST(JsonCodecTest, ValuesJsonCannotHoldAreRefusedWhenWriting) {
    // JSON has no form for NaN or infinity, and nlohmann's dump would write null for them.
    // Refusing while the tree is built keeps a bad date from turning quietly into a missing value.
    EXPECT_THROW((void)encodeJson(Date{std::nan("")}), JsonEncodingError);
    EXPECT_THROW((void)encodeJson(Date{std::numeric_limits<double>::infinity()}), JsonEncodingError);
    EXPECT_THROW((void)encodeJsonText(std::string("bad \xFF utf-8")), JsonEncodingError);
}

TEST(JsonCodecTest, ListsKeepOrderAndEmptyListIsAnEmptyArray) {
    EXPECT_EQ(encodeJson(std::vector<std::string>{}), json("[]"));
    EXPECT_EQ(encodeJson(std::vector<std::string>{"b", "a"}), json(R"(["b","a"])"));
    EXPECT_EQ(decodeJsonText<std::vector<std::int64_t>>("[3,1,2]"), (std::vector<std::int64_t>{3, 1, 2}));
    // A null element is a missing value and is not skipped, which would shift the elements after
    // it. With no key around the list, the path is just the index.
    const auto error = decodeError<std::vector<std::int64_t>>("[1,null]");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::valueNotFound);
    EXPECT_EQ(error->codingPath(), "[1]");
}

TEST(JsonCodecTest, SetsAreArraysReadWithoutRepeats) {
    EXPECT_EQ(encodeJson(std::set<std::string>{}), json("[]"));
    // A repeated element is dropped, not reported as an error, and the order in the text carries
    // no meaning.
    EXPECT_EQ(decodeJsonText<std::set<std::string>>(R"(["b","a","b"])"), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(decodeError<std::set<std::string>>(R"({"a":1})")->kind(), Kind::typeMismatch);
}

TEST(JsonCodecTest, TextKeyedDictionariesAreObjects) {
    using Map = std::map<std::string, std::vector<Bytes>>;
    // The bytes 1, 2, 3 fill four Base64 characters exactly, so AQID needs no padding. The key
    // with an empty list must survive as an empty array, not vanish.
    const Map value{{"r1", {Bytes{1, 2, 3}}}, {"r2", {}}};
    EXPECT_EQ(encodeJson(value), json(R"({"r1":["AQID"],"r2":[]})"));
    EXPECT_EQ(decodeJsonText<Map>(R"({"r2":[],"r1":["AQID"]})"), value);
    EXPECT_EQ(decodeJsonText<Map>("{}"), Map{});
    // AQ lacks its two padding characters. The path names the dictionary key first and then the
    // index in its list.
    const auto error = decodeError<Map>(R"({"r1":["AQ"]})");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::dataCorrupted);
    EXPECT_EQ(error->codingPath(), "r1[0]");
    EXPECT_EQ(decodeError<Map>("[]")->kind(), Kind::typeMismatch);
}

// An enumeration with payloads of three shapes: labelled, unlabelled, none.
struct Labelled {
    // The key that wraps the payload in the JSON object, so changing it changes the written form.
    static constexpr std::string_view caseName = "labelled";
    std::string name;
    std::optional<std::int64_t> count;
    bool operator==(const Labelled&) const = default;
};
struct Unlabelled {
    // The payload's single value has no label of its own, and the functions below store it under
    // the key _0.
    static constexpr std::string_view caseName = "unlabelled";
    bool value = false;
    bool operator==(const Unlabelled&) const = default;
};
// With no fields to carry, this case is still written as a key with an empty object, because the
// key alone tells which case it is.
struct Bare {
    static constexpr std::string_view caseName = "bare";
    bool operator==(const Bare&) const = default;
};
// An empty count leaves its key out altogether instead of writing null, as the round trip of a
// Labelled without a count shows. These functions sit in the same namespace as their types so that
// argument-dependent lookup can find them from templates declared earlier.
void toJson(Json& out, const Labelled& value) {
    out = Json::object();
    writeField(out, "name", value.name);
    writeField(out, "count", value.count);
}
void fromJson(const JsonReader& in, Labelled& out) {
    // A missing name is an error, while a missing count leaves the optional empty, which mirrors
    // what toJson leaves out.
    out.name = in.read<std::string>("name");
    out.count = in.readOptional<std::int64_t>("count");
}
void toJson(Json& out, const Unlabelled& value) {
    out = Json::object();
    writeField(out, "_0", value.value);
}
void fromJson(const JsonReader& in, Unlabelled& out) { out.value = in.read<bool>("_0"); }

using Cases = std::variant<Labelled, Unlabelled, Bare>;

TEST(JsonCodecTest, CaseRecordsCodeAsOneKeyObjects) {
    testing::expectRoundTrip(Cases{Labelled{"n", std::nullopt}}, R"({"labelled":{"name":"n"}})");
    testing::expectRoundTrip(Cases{Labelled{"n", 3}}, R"({"labelled":{"name":"n","count":3}})");
    testing::expectRoundTrip(Cases{Unlabelled{true}}, R"({"unlabelled":{"_0":true}})");
    testing::expectRoundTrip(Cases{Bare{}}, R"({"bare":{}})");
    // Keys that name no case do not count, inside and outside the payload.
    EXPECT_EQ(decodeJsonText<Cases>(R"({"bare":{"x":1},"other":2})"), Cases{Bare{}});
}

TEST(JsonCodecTest, CaseRecordsNeedExactlyOneCaseKeyAndAnObject) {
    struct Refusal {
        const char* text;
        Kind kind;
        // Null means the wording is not checked, only the kind.
        const char* description;
    };
    // Only keys that name a case are counted. That makes a lone "other" the same as an empty
    // object, with zero found, and "bare" beside "unlabelled" two found. Bare has no fields, yet
    // its payload must still be an object, so null and an array are both refused.
    const Refusal refusals[] = {
        {"{}", Kind::typeMismatch, "Invalid number of keys found, expected one."},
        {R"({"other":{}})", Kind::typeMismatch, "Invalid number of keys found, expected one."},
        {R"({"bare":{},"unlabelled":{"_0":true}})", Kind::typeMismatch, "Invalid number of keys found, expected one."},
        {R"({"bare":null})", Kind::valueNotFound, nullptr},
        {R"({"bare":[]})", Kind::typeMismatch, nullptr},
        {R"({"unlabelled":{}})", Kind::keyNotFound, nullptr},
        {R"("bare")", Kind::typeMismatch, nullptr},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.text);
        const auto error = decodeError<Cases>(refusal.text);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), refusal.kind);
        if (refusal.description != nullptr) {
            EXPECT_EQ(error->description(), refusal.description);
        }
    }
}

// The codec writes JSON text itself; nlohmann's own dump with the codec's
// settings (compact, UTF-8 kept, ill-formed UTF-8 refused) is the reference.
std::string referenceDump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

// With the strict handler, dump throws a type_error on ill-formed UTF-8. Other exceptions are let
// through, so an unrelated failure is not mistaken for a refusal.
bool referenceRefuses(const Json& value) {
    try {
        (void)referenceDump(value);
        return false;
    } catch (const Json::type_error&) {
        return true;
    }
}

// The two writers must either both refuse or both give the same bytes. Callers can therefore pass
// any text without first working out whether it is well formed.
void expectWrittenAsReference(const Json& value) {
    if (referenceRefuses(value)) {
        EXPECT_THROW((void)dumpJson(value), JsonEncodingError);
    } else {
        EXPECT_EQ(dumpJson(value), referenceDump(value));
    }
}

TEST(JsonCodecTest, TextIsWrittenByteForByteAsNlohmannWritesIt) {
    // Every text of one or two bytes: all escapes, the control characters,
    // U+007F, every lead and continuation byte alone and every two-byte
    // sequence, well-formed or not; keys (written the same way) for one byte.
    for (int first = 0; first < 256; ++first) {
        // Built from a count and a character, so the zero byte is kept. A C string would end there
        // and give an empty text.
        const std::string single(1, static_cast<char>(first));
        expectWrittenAsReference(Json(single));
        expectWrittenAsReference(Json::object({{single, 1}}));
        for (int second = 0; second < 256; ++second) {
            expectWrittenAsReference(Json(single + static_cast<char>(second)));
        }
    }
    // Longer forms around the boundaries RFC 3629 draws, inside plain runs.
    const std::vector<std::string> texts{
        "",
        "plain ascii / with a solidus",
        std::string(70'000, 'A') + "\"\\" + std::string(3, 'z'),
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91 end",
        "\xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",  // smallest and largest of each length
        "x\xE0\x9F\xBFx",  // overlong three-byte form
        "x\xED\xA0\x80x",  // a surrogate
        "x\xF4\x90\x80\x80x",  // above U+10FFFF
        "x\xF0\x9F\x94",  // cut short at the end
        "x\xE2\x82x",  // cut short before ASCII
        std::string("nul\0inside", 11),
    };
    for (const std::string& text : texts) {
        expectWrittenAsReference(Json(text));
        // Puts the text in an array and also makes it both a key and a value of a nested object,
        // since keys go through escaping as well.
        expectWrittenAsReference(Json::array({text, Json::object({{text, text}})}));
    }
    // Plain text is looked at eight bytes at a time: each byte that needs
    // care, at every place of the first three words and in a short tail.
    const std::vector<std::string> marks{std::string(1, '\0'), "\x1F", " ", "\"", "\\", "\x7F", "\x80", "\xC3\xA9",
                                         "\xF0\x9F\x94\x91", "\xE2\x82"};
    for (const std::string& mark : marks) {
        // 27 is three words of eight bytes and a tail of three. The insertion point runs from
        // before the first byte up to 27 itself, which appends the mark and is the last position
        // insert accepts.
        for (std::size_t at = 0; at <= 27; ++at) {
            // Made afresh each time because insert changes it, and the mark must be the only
            // unusual part of the text.
            std::string text(27, 'q');
            text.insert(at, mark);
            expectWrittenAsReference(Json(text));
        }
    }
}

TEST(JsonCodecTest, EveryKindOfValueIsWrittenAsNlohmannWritesIt) {
    // In nlohmann's brace syntax, a list whose elements are all pairs starting with text becomes
    // an object, and other lists become arrays. The empty and nested containers are therefore
    // spelled out with Json::object and Json::array. Negative zero is listed beside zero because
    // its sign must show in the text.
    const Json document = {
        {"integers", {0, -1, 42, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}},
        {"unsigned", std::numeric_limits<std::uint64_t>::max()},
        {"floats", {0.0, -0.0, 0.1, 1.5, -2.25e-300, 1e300, 704'000'000.125, 0.1 + 0.2}},
        {"flags", {true, false}},
        {"nothing", nullptr},
        {"empty", {{"object", Json::object()}, {"array", Json::array()}, {"text", ""}}},
        {"nested", Json::array({Json::array({Json::array()}), Json::object({{"b", 1}, {"a", {{"z", "y"}}}})})},
        {"binary", Json::binary({1, 2, 3})},
    };
    expectWrittenAsReference(document);
    // The keys go in as b, a and come out sorted, an order the straight text writer must match
    // too.
    EXPECT_EQ(dumpJson(Json::object({{"b", 2}, {"a", 1}})), R"({"a":1,"b":2})");
}

// The depth of a document costs the writer no stack: 50,000 nested arrays
// around a number that nlohmann writes are written in full, on the test
// thread's ordinary stack.
TEST(JsonCodecTest, ADeeplyNestedDocumentIsWrittenAsNlohmannWritesIt) {
    constexpr std::size_t depth = 50'000;
    Json value = 0.5;
    // Builds from the inside out. Moving the value into the new outer array avoids copying a tree
    // that is one level deeper on each pass.
    for (std::size_t level = 0; level < depth; ++level) {
        Json outer = Json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    // The expected text is put together by hand, because nlohmann's dump calls itself for every
    // level of nesting.
    EXPECT_EQ(dumpJson(value), std::string(depth, '[') + "0.5" + std::string(depth, ']'));
}

// A record written straight in field order, which is not key order, with more
// members than an object keeps in place, members of every kind (records with a
// text writer of their own and values written through their tree) and texts
// that need escapes.
struct WideRecord {
    std::vector<std::string> names;
    // Left empty in every record tested, so its key must be missing from the text on both routes.
    std::optional<std::int64_t> absent;
    std::optional<RealmScope> scope;
    Date when{};
    std::set<std::int64_t> numbers;
    std::map<std::string, bool> flags;
    Cases choice{Bare{}};
    std::vector<RealmScope> scopes;
};
// One list of fields serves both routes: Out is a Json tree in toJson and a JsonTextObject in
// toJsonText. Sharing it means a difference between the two texts comes from the writers and not
// from a field added on one side only.
template <class Out>
void writeWideFields(Out& out, const WideRecord& value) {
    writeField(out, "zeta", value.names);
    writeField(out, "absent", value.absent);
    writeField(out, "scope", value.scope);
    // The keys run downwards, the reverse of their sorted order, and each value repeats its key,
    // so a value attached to the wrong key shows up in the comparison.
    for (const char* key : {"k19", "k18", "k17", "k16", "k15", "k14", "k13", "k12", "k11", "k10", "k09", "k08"}) {
        writeField(out, key, std::string_view(key));
    }
    writeField(out, "when", value.when);
    writeField(out, "numbers", value.numbers);
    writeField(out, "flags", value.flags);
    writeField(out, "choice", value.choice);
    writeField(out, "alpha", value.scopes);
    writeField(out, "bytes", Bytes{0xff, 0x00, 0x7f});
    writeField(out, "unsigned", std::numeric_limits<std::uint64_t>::max());
    writeField(out, "negative", std::numeric_limits<std::int64_t>::min());
    writeField(out, "no", false);
}
void toJson(Json& out, const WideRecord& value) {
    out = Json::object();
    writeWideFields(out, value);
}
void toJsonText(JsonTextWriter& out, const WideRecord& value) {
    JsonTextObject object(out);
    writeWideFields(object, value);
    // Must come after the last field. The member alpha is added near the end yet stands first in
    // the expected text, so the order is not settled until all the fields are in.
    object.close();
}

TEST(JsonCodecTest, TextWrittenStraightIsTheTreesTextWhateverTheFieldOrder) {
    WideRecord value;
    value.names = {"a\"b", "tab\there", "\u00e9t\u00e9", "nul\x01"};
    value.scope = RealmScope{"v\\ault", "it\nem", "f"};
    value.when = Date::fromUnixSeconds(1704000000.125);
    value.numbers = {3, -1};
    value.flags = {{"b", true}, {"a", false}};
    value.choice = Labelled{"n", 3};
    value.scopes = {RealmScope{"1", "2", "3"}, RealmScope{}};
    // The second record is made from defaults: its lists are empty, both optionals are missing and
    // the choice is Bare. That covers the empty form of the members filled in above.
    for (const WideRecord& record : {value, WideRecord{}}) {
        const std::string tree = dumpJson(encodeJson(record));
        EXPECT_EQ(encodeJsonText(record), tree);
        // Two records in a list check the comma between them, and that the writer can start a
        // second object once the first is closed.
        EXPECT_EQ(encodeJsonText(std::vector<WideRecord>{record, record}), "[" + tree + "," + tree + "]");
    }
    // Text that is not UTF-8 is refused on either path.
    WideRecord bad;
    bad.names = {std::string("\xff")};
    EXPECT_THROW((void)encodeJsonText(bad), JsonEncodingError);
    EXPECT_THROW((void)dumpJson(encodeJson(bad)), JsonEncodingError);
}

TEST(JsonCodecTest, ByteMessagesAreUtf8JsonText) {
    const Bytes data = encodeJsonData(std::vector<std::string>{"a/b"});
    EXPECT_EQ(std::string(data.begin(), data.end()), R"(["a/b"])");
    EXPECT_EQ(decodeJsonData<std::vector<std::string>>(data), std::vector<std::string>{"a/b"});
    // A solidus is written plain, but other writers may escape it, so the reader has to accept
    // both forms as the same text.
    const std::string escaped = R"(["a\/b"])";
    EXPECT_EQ(decodeJsonData<std::vector<std::string>>(Bytes(escaped.begin(), escaped.end())),
              std::vector<std::string>{"a/b"});
    // The brackets and quotes are valid JSON and only the byte between them is wrong, so the
    // refusal must come from checking the UTF-8 and must arrive as the codec's own error type.
    const Bytes notUtf8{'[', '"', 0xFF, '"', ']'};
    EXPECT_THROW((void)decodeJsonData<std::vector<std::string>>(notUtf8), JsonDecodingError);
}

}  // namespace
}  // namespace velthor::schema
