/*
 * Maps each 1Password failure case to two fixed texts, a sentence for people and the bare case
 * name, and throws the case as a typed error. Both lookups return string literals, so the pointers
 * stay valid for the whole run and need no freeing.
 */
#include "protocol/onepassword_error.hpp"

namespace velthor::protocol {

const char* errorText(OnePasswordErrorCode code) noexcept {
    switch (code) {
    case OnePasswordErrorCode::invalidToken:
        return "The 1Password service-account token cannot be used. Import a valid token.";
    case OnePasswordErrorCode::invalidResponse:
        return "1Password answered in an unexpected form. Try again later.";
    case OnePasswordErrorCode::authenticationFailed:
        return "Signing in to 1Password failed. Check the service-account token.";
    case OnePasswordErrorCode::notFound:
        return "The 1Password vault, item or field was not found. Check the reference.";
    case OnePasswordErrorCode::ambiguousReference:
        return "The 1Password reference matches more than one entry. Use an identifier.";
    case OnePasswordErrorCode::locked:
        return "The 1Password session cannot open this data. Sign in again.";
    case OnePasswordErrorCode::sessionRejected:
        return "1Password rejected the session. Try again to sign in afresh.";
    }
    // Reached by a value outside the enum's cases, such as 7 cast to the type. Without a default
    // label a compiler can warn when a new case has no sentence.
    return "1Password failed.";
}

const char* rawName(OnePasswordErrorCode code) noexcept {
    switch (code) {
    case OnePasswordErrorCode::invalidToken:
        return "invalidToken";
    case OnePasswordErrorCode::invalidResponse:
        return "invalidResponse";
    case OnePasswordErrorCode::authenticationFailed:
        return "authenticationFailed";
    case OnePasswordErrorCode::notFound:
        return "notFound";
    case OnePasswordErrorCode::ambiguousReference:
        return "ambiguousReference";
    case OnePasswordErrorCode::locked:
        return "locked";
    case OnePasswordErrorCode::sessionRejected:
        return "sessionRejected";
    }
    return "unknown";
}

// Declared noreturn, so it must leave by throwing; returning to the caller would be undefined
// behaviour.
void fail(OnePasswordErrorCode code) {
    throw OnePasswordError(code);
}

}  // namespace velthor::protocol
