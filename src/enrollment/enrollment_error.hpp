#pragma once
// Every enrollment failure a user can meet. The raw values 1 to 9 are the codes
// that cross the enrollment service's connection (0 means success there), so
// their numbering is part of that protocol. Each case has one fixed sentence,
// its user text, which is also what() of the error.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/typed_error.hpp"
#include "schema/raw_value.hpp"

namespace velthor::enrollment {

enum class EnrollmentAuthorizationErrorCode : std::int64_t {
    helperUnavailable = 1,
    cliNotInstalled = 2,
    authorizationFailed = 3,
    invalidCredential = 4,
    invalidRequest = 5,
    wrongRootKey = 6,
    invalidRootReference = 7,
    ambiguousRootItem = 8,
    rootItemNotFound = 9,
};

// The user text of a case (errorDescription).
std::string_view errorText(EnrollmentAuthorizationErrorCode code) noexcept;

// The case of a raw value; nullopt for 0, negative values and 10 and above.
std::optional<EnrollmentAuthorizationErrorCode> enrollmentAuthorizationErrorCode(std::int64_t rawValue) noexcept;

class EnrollmentAuthorizationError : public base::TypedError<EnrollmentAuthorizationErrorCode> {
public:
    using TypedError::TypedError;
    std::int64_t rawValue() const noexcept { return static_cast<std::int64_t>(code()); }
    // The platform error code of the case: its raw value.
    std::int64_t errorCode() const noexcept { return rawValue(); }
    std::string_view errorDescription() const noexcept { return errorText(code()); }
};

[[noreturn]] void throwEnrollmentError(EnrollmentAuthorizationErrorCode code);

}  // namespace velthor::enrollment

// JSON form: the raw value alone, a number (the schema codec reads and writes it).
template <>
struct velthor::schema::EnumTraits<velthor::enrollment::EnrollmentAuthorizationErrorCode> {
    using Code = velthor::enrollment::EnrollmentAuthorizationErrorCode;
    static constexpr std::string_view typeName = "EnrollmentAuthorizationError";
    static constexpr std::array<std::pair<Code, std::int64_t>, 9> cases{{
        {Code::helperUnavailable, 1},
        {Code::cliNotInstalled, 2},
        {Code::authorizationFailed, 3},
        {Code::invalidCredential, 4},
        {Code::invalidRequest, 5},
        {Code::wrongRootKey, 6},
        {Code::invalidRootReference, 7},
        {Code::ambiguousRootItem, 8},
        {Code::rootItemNotFound, 9},
    }};
};
