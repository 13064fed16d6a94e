/*
 * Turns token error codes into a raw name and a sentence for the user, and raises them as
 * ServiceAccountTokenError. Both lookups return string literals, so callers need not free or copy
 * the text.
 */
#include "protocol/service_account_token_error.hpp"

namespace velthor::protocol {

const char* rawName(ServiceAccountTokenErrorCode code) noexcept {
    switch (code) {
    case ServiceAccountTokenErrorCode::invalidToken:
        return "invalidToken";
    case ServiceAccountTokenErrorCode::missingToken:
        return "missingToken";
    case ServiceAccountTokenErrorCode::storageUnavailable:
        return "storageUnavailable";
    }
    // Reached only for a value outside the enumeration, such as a cast from 3. The switch has no
    // default, so a compiler can warn about a code without a case.
    return "unknown";
}

const char* errorText(ServiceAccountTokenErrorCode code) noexcept {
    switch (code) {
    case ServiceAccountTokenErrorCode::invalidToken:
        return "The service-account token is not in the expected form. Import the token again.";
    case ServiceAccountTokenErrorCode::missingToken:
        return "No service-account token is stored for the enrolled realm. Import a token.";
    case ServiceAccountTokenErrorCode::storageUnavailable:
        return "The service-account token storage cannot be used right now. Try again.";
    }
    return "The service-account token failed.";
}

void fail(ServiceAccountTokenErrorCode code) {
    throw ServiceAccountTokenError(code);
}

}  // namespace velthor::protocol
