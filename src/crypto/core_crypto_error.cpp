/*
 * Maps each failure code to its fixed text and throws codes as the typed exception.
 */
#include "crypto/core_crypto_error.hpp"

namespace velthor::crypto {

std::string_view errorText(CoreCryptoErrorCode code) noexcept {
    switch (code) {
        case CoreCryptoErrorCode::invalidResponse: return "invalid_response";
        case CoreCryptoErrorCode::invalidCatalog: return "invalid_catalog";
        case CoreCryptoErrorCode::keyAccessFailed: return "key_access_failed";
        case CoreCryptoErrorCode::signingUnavailable: return "signing_unavailable";
        case CoreCryptoErrorCode::invalidSrp: return "invalid_srp";
    }
    // Reached only by a value that matches no enumerator, such as one made by a cast; noexcept
    // rules out throwing here.
    return "invalid_response";
}

void fail(CoreCryptoErrorCode code) { throw CoreCryptoError(code); }

}  // namespace velthor::crypto
