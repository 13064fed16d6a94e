#pragma once
// The archive's internal failures. Each package fails with one fixed text; none
// crosses the C interface, where every failure becomes result 1 or handle 0.

#include <string_view>

#include "base/typed_error.hpp"

namespace velthor::crypto {

enum class CoreCryptoErrorCode {
    invalidResponse,     // strict JSON refused a document
    invalidCatalog,      // a catalog entry is not valid
    keyAccessFailed,     // a private key or 1Password item was refused
    signingUnavailable,  // limits, key parsing, algorithm or flag rules
    invalidSrp,          // an SRP value was refused
};

// The fixed internal text of each case: "invalid_response", "invalid_catalog",
// "key_access_failed", "signing_unavailable", "invalid_srp".
std::string_view errorText(CoreCryptoErrorCode code) noexcept;

using CoreCryptoError = base::TypedError<CoreCryptoErrorCode>;

[[noreturn]] void fail(CoreCryptoErrorCode code);

}  // namespace velthor::crypto
