/*
 * Pins the error codes, their user texts and their JSON form, so that a renumbered case or an
 * edited sentence shows up here.
 */
#include "enrollment/enrollment_error.hpp"

#include <gtest/gtest.h>

#include "schema/json_codec.hpp"

namespace velthor::enrollment {
namespace {

using Code = EnrollmentAuthorizationErrorCode;

TEST(EnrollmentAuthorizationError, RawValuesAreTheWireCodesAndOnlyOneToNineNameACase) {
    // Takes both ends of the range and their outer neighbours: 1 and 9 name a case, 0 and 10 do
    // not.
    const std::pair<std::int64_t, std::optional<Code>> cases[] = {
        {0, std::nullopt}, {-1, std::nullopt}, {10, std::nullopt}, {1, Code::helperUnavailable},
        {6, Code::wrongRootKey}, {9, Code::rootItemNotFound},
    };
    for (const auto& [raw, expected] : cases) {
        EXPECT_EQ(enrollmentAuthorizationErrorCode(raw), expected) << raw;
    }
    const EnrollmentAuthorizationError error(Code::wrongRootKey);
    EXPECT_EQ(error.rawValue(), 6);
    EXPECT_EQ(error.errorCode(), 6);
}

TEST(EnrollmentAuthorizationError, EveryCaseHasItsFixedUserText) {
    const std::string cli = std::string(errorText(Code::cliNotInstalled));
    EXPECT_EQ(cli, "Install 1Password CLI, then try again.");
    EXPECT_EQ(cli.size(), 38U);
    const std::string reference(errorText(Code::invalidRootReference));
    // The sentence is joined from several literals; its exact length exposes a space lost at a
    // joint.
    EXPECT_EQ(reference.size(), 197U);
    EXPECT_NE(reference.find("op://vault/item/field"), std::string::npos);
    EXPECT_EQ(errorText(Code::invalidRequest),
              "This computer's enrollment request could not be verified. Reopen Velthor and try again.");
    for (std::int64_t raw = 1; raw <= 9; ++raw) {
        // The dereference is valid because each raw value from 1 to 9 yields a case.
        const EnrollmentAuthorizationError error(*enrollmentAuthorizationErrorCode(raw));
        // One side is a std::string, so the characters are compared and not the pointers.
        EXPECT_EQ(error.what(), std::string(error.errorDescription())) << raw;
        EXPECT_FALSE(error.errorDescription().empty()) << raw;
    }
}

TEST(EnrollmentAuthorizationError, CodesAsJSONNumbers) {
    EXPECT_EQ(schema::encodeJsonText(Code::ambiguousRootItem), "8");
    EXPECT_EQ(schema::decodeJsonText<Code>("3"), Code::authorizationFailed);
    // 12 has no entry in the EnumTraits table, so decoding throws where
    // enrollmentAuthorizationErrorCode() would return nullopt.
    EXPECT_THROW(schema::decodeJsonText<Code>("12"), schema::JsonDecodingError);
}

}  // namespace
}  // namespace velthor::enrollment
