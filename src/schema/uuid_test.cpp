/*
 * Checks how a Uuid converts between its 16 bytes, its hyphenated text and JSON. A fixed byte
 * array and its known text pin both directions, and malformed texts must yield no value. Random
 * identifiers have no predictable value, so their marker bits and a trip through text are checked
 * instead.
 */
#include "schema/uuid.hpp"

#include <gtest/gtest.h>

#include "schema/json_codec.hpp"
#include "schema/test_support.hpp"

namespace velthor::schema {
namespace {

using testing::decodeError;

constexpr std::array<std::uint8_t, 16> kBytes{0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                                              0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};

TEST(UuidTest, TextIsUpperCaseAndReadsInEitherCase) {
    const Uuid id(kBytes);
    EXPECT_EQ(id.text(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(Uuid::fromText("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), id);
    EXPECT_EQ(Uuid::fromText("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), id);
    EXPECT_EQ(Uuid::fromText("e621E1f8-C36c-495a-93FC-0c247a3e6E5f"), id);
}

// Three of these have the right length of 36 characters (the moved hyphen, the G and the leading
// space), so a length check alone would not pass.
TEST(UuidTest, OtherTextsAreRefused) {
    for (const char* text : {
             "",
             "E621E1F8C36C495A93FC0C247A3E6E5F",       // no hyphens
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5",    // one digit short
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",  // one digit long
             "E621E1F8-C36C-495A-93FC0-C247A3E6E5F",   // hyphen moved
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",   // not hexadecimal
             "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
             " E621E1F8-C36C-495A-93FC-0C247A3E6E5",
         }) {
        EXPECT_FALSE(Uuid::fromText(text).has_value()) << text;
    }
}

TEST(UuidTest, RandomIdentifiersAreVersion4AndDiffer) {
    const Uuid a = Uuid::random();
    const Uuid b = Uuid::random();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.bytes()[6] >> 4, 4);
    // The top two bits must be 10, which puts byte 8 between 0x80 and 0xBF; kBytes has 0x93 there,
    // and 0x93 & 0xC0 is 0x80.
    EXPECT_EQ(a.bytes()[8] & 0xC0, 0x80);
    EXPECT_EQ(Uuid::fromText(a.text()), a);
}

TEST(UuidTest, JsonIsTheTextAndBadTextIsDataCorrupted) {
    const Uuid id(kBytes);
    EXPECT_EQ(encodeJsonText(id), R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")");
    EXPECT_EQ(decodeJsonText<Uuid>(R"("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")"), id);
    const auto error = decodeError<Uuid>(R"("not-a-uuid")");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), JsonDecodingError::Kind::dataCorrupted);
    // A number has the wrong JSON type, while the string above has the right type but bad content,
    // hence the different kinds.
    EXPECT_EQ(decodeError<Uuid>("7")->kind(), JsonDecodingError::Kind::typeMismatch);
}

}  // namespace
}  // namespace velthor::schema
