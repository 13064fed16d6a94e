/*
 * Connects the three forms of an enrollment failure: the number on the wire, the enum case and the
 * sentence shown to the user. A new case has to be added to the switch, to the range check and to
 * the EnumTraits table in the header.
 */
#include "enrollment/enrollment_error.hpp"

namespace velthor::enrollment {

std::string_view errorText(EnrollmentAuthorizationErrorCode code) noexcept {
    using enum EnrollmentAuthorizationErrorCode;
    // Without a default label the compiler can warn about a case that has no text. The sentence
    // after the switch serves values outside the enum, such as a cast 12.
    switch (code) {
        case helperUnavailable: return "The enrollment helper could not start. Reopen Velthor and try again.";
        case cliNotInstalled: return "Install 1Password CLI, then try again.";
        case authorizationFailed:
            return "1Password authorization did not complete. Open and unlock 1Password, then try again.";
        case invalidCredential: return "The enrollment credential could not be verified. Try again.";
        case invalidRequest:
            return "This computer's enrollment request could not be verified. Reopen Velthor and try again.";
        case wrongRootKey: return "The root key in 1Password does not match this Velthor installation.";
        case invalidRootReference:
            return "Enter a concrete op://vault/item/field reference, with an optional section before the field. "
                   "Use names or IDs containing letters, numbers, spaces, -, _, or .; variables and queries are "
                   "unsupported.";
        case ambiguousRootItem: return "More than one item in this vault has that name. Choose a unique item name.";
        case rootItemNotFound:
            return "This computer does not know its realm's root key item. Enroll this computer again, then retry.";
    }
    return "The enrollment failed.";
}

std::optional<EnrollmentAuthorizationErrorCode> enrollmentAuthorizationErrorCode(std::int64_t rawValue) noexcept {
    // The cases run from 1 to 9 without a gap, so a range check makes the cast valid: 9 gives
    // rootItemNotFound, 10 gives nullopt.
    if (rawValue < 1 || rawValue > 9) {
        return std::nullopt;
    }
    return static_cast<EnrollmentAuthorizationErrorCode>(rawValue);
}

void throwEnrollmentError(EnrollmentAuthorizationErrorCode code) { throw EnrollmentAuthorizationError(code); }

}  // namespace velthor::enrollment
