/*
 * Pins down the texts, raw values and JSON forms of the realm failures, and the equality of
 * RealmRequestError. The two enumerations are checked from tables whose rows are followed through
 * message, the raw value in both directions, JSON in both directions and the matching exception
 * class. Separate tests feed values that belong to no case and expect a refusal. Expected texts
 * and codes are repeated here as literals, so changing one in the code means changing its row as
 * well.
 */
#include "schema/failures.hpp"

#include <gtest/gtest.h>

#include "schema/test_support.hpp"

namespace velthor::schema {
namespace {

using testing::decodeError;
using testing::json;

TEST(RealmDecisionFailureTest, EachCaseHasItsRawValueAndFixedMessage) {
    struct Row {
        RealmDecisionFailure failure;
        const char* raw;
        const char* message;
    };
    const Row rows[] = {
        {RealmDecisionFailure::expired, "expired", "This request expired."},
        {RealmDecisionFailure::unsupportedWrite, "unsupportedWrite",
         "Velthor V3 supports read and SSH approvals. Item writes are unavailable."},
        {RealmDecisionFailure::itemAmbiguous, "itemAmbiguous",
         "More than one item matches. Choose the item, then approve."},
        {RealmDecisionFailure::itemNotFound, "itemNotFound",
         "This device's 1Password copy has no matching item. Sync Now in Settings, choose another item, or approve "
         "on another device."},
        {RealmDecisionFailure::onePasswordUnavailable, "onePasswordUnavailable",
         "1Password did not accept this device's service account token. Import the token again in Settings."},
        {RealmDecisionFailure::other, "other", "The request could not be completed. Retry while it is still valid."},
    };
    for (const auto& row : rows) {
        // The checks below share their lines between the rows; the trace names the row that
        // failed.
        SCOPED_TRACE(row.raw);
        // message returns a string_view, so this compares characters and not addresses.
        EXPECT_EQ(message(row.failure), row.message);
        EXPECT_EQ(rawValue(row.failure), row.raw);
        EXPECT_EQ(fromRawValue<RealmDecisionFailure>(row.raw), row.failure);
        EXPECT_EQ(encodeJson(row.failure), Json(row.raw));
        EXPECT_EQ(decodeJson<RealmDecisionFailure>(Json(row.raw)), row.failure);

        const RealmDecisionFailureError error(row.failure);
        EXPECT_EQ(error.failure(), row.failure);
        // what() is a plain C string, for which EXPECT_EQ would compare pointers; EXPECT_STREQ
        // compares the characters.
        EXPECT_STREQ(error.what(), row.message);
    }
}

TEST(RealmDecisionFailureTest, DecodingRefusesOtherTextsAndNumbers) {
    // Matching is exact in letter case: the raw value begins with a lower-case "o".
    EXPECT_FALSE(fromRawValue<RealmDecisionFailure>("OnePasswordUnavailable").has_value());
    // In turn: a wrong capital, the position of onePasswordUnavailable when counted from 0, an
    // empty text and null. The number shows that a position in the enumeration is not accepted in
    // place of the raw text.
    for (const char* text : {R"("OnePasswordUnavailable")", "4", R"("")", "null"}) {
        EXPECT_TRUE(decodeError<RealmDecisionFailure>(text).has_value()) << text;
    }
}

// Runs the same round trip as for decision failures, with numbers as raw values. code() of the
// exception class is checked beside failure(), since it returns the integer and not the
// enumerator.
TEST(RealmEnrollmentFailureTest, EachCaseHasItsCodeAndFixedMessage) {
    struct Row {
        RealmEnrollmentFailure failure;
        std::int64_t code;
        const char* message;
    };
    const Row rows[] = {
        {RealmEnrollmentFailure::forAnotherDevice, 1,
         "This enrollment was made for a different device. Copy this device's setup request again and ask your "
         "agent to enroll it."},
        {RealmEnrollmentFailure::unreadable, 2, "Paste the whole enrollment JSON your agent returned."},
        {RealmEnrollmentFailure::macRequiresSeparateToken, 3,
         "Ask your agent for an enrollment of this computer without a service account token, then import the token in Velthor."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(message(row.failure), row.message);
        EXPECT_EQ(rawValue(row.failure), row.code);
        EXPECT_EQ(fromRawValue<RealmEnrollmentFailure>(row.code), row.failure);
        EXPECT_EQ(encodeJson(row.failure), Json(row.code));
        EXPECT_EQ(decodeJson<RealmEnrollmentFailure>(Json(row.code)), row.failure);

        const RealmEnrollmentFailureError error(row.failure);
        EXPECT_EQ(error.code(), row.code);
        EXPECT_EQ(error.failure(), row.failure);
        EXPECT_STREQ(error.what(), row.message);
    }
    // Goes through the direct text writer instead of a Json value; the number must come out
    // without quotes.
    EXPECT_EQ(encodeJsonText(RealmEnrollmentFailure::unreadable), "2");
}

TEST(RealmEnrollmentFailureTest, OnlyCodesOneToThreeAreCases) {
    // The neighbours of the valid range on both sides, a negative code, and 2^32, which needs more
    // than 32 bits.
    for (const std::int64_t code : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4}, std::int64_t{1} << 32}) {
        EXPECT_FALSE(fromRawValue<RealmEnrollmentFailure>(code).has_value()) << code;
    }
    // A name or a quoted "2" has the wrong JSON type even though 2 is a valid code, and 2.5 must
    // be refused, not cut down to 2.
    for (const char* text : {"0", "4", "-1", R"("unreadable")", R"("2")", "2.5"}) {
        EXPECT_TRUE(decodeError<RealmEnrollmentFailure>(text).has_value()) << text;
    }
}

TEST(RealmRequestErrorTest, EqualByCaseAndStatusCode) {
    const auto rejected409 = RealmRequestError::publicationRejected(409);
    EXPECT_EQ(rejected409, RealmRequestError::publicationRejected(409));
    EXPECT_NE(rejected409, RealmRequestError::publicationRejected(500));
    EXPECT_EQ(rejected409.kind(), RealmRequestError::Case::publicationRejected);
    // Comparing the optional with 409 also fails when it is empty, so this covers presence and
    // value at once.
    EXPECT_EQ(rejected409.statusCode(), 409);

    const RealmRequestError plain[] = {RealmRequestError::expired(), RealmRequestError::decided(),
                                       RealmRequestError::decisionInProgress(), RealmRequestError::unsupportedWrite(),
                                       RealmRequestError::unavailable()};
    // Compares each pair of the five cases without a status, in both orders: equal on the
    // diagonal, where i == j, and different elsewhere. Two cases that shared a kind by mistake
    // would show up here.
    for (std::size_t i = 0; i < std::size(plain); ++i) {
        EXPECT_NE(rejected409, plain[i]);
        EXPECT_FALSE(plain[i].statusCode().has_value());
        for (std::size_t j = 0; j < std::size(plain); ++j) {
            EXPECT_EQ(plain[i] == plain[j], i == j);
        }
    }
}

TEST(RealmRequestErrorTest, ThrownAndCaughtByCase) {
    try {
        throw RealmRequestError::decisionInProgress();
    } catch (const RealmRequestError& error) {
        EXPECT_EQ(error.kind(), RealmRequestError::Case::decisionInProgress);
    }
}

}  // namespace
}  // namespace velthor::schema
