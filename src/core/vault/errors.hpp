#pragma once
// Typed failures of the 1Password service-account client. Callers compare
// cases, never message texts; no message carries a token, key or reply byte.
//
// protocol::OnePasswordError (protocol/onepassword_error.hpp, since the app reads it
// too) has no payload. Two other failures leave the client's
// operations unchanged: NativeJSONError (a text that is not valid JSON of the
// expected form) and the AES-GCM primitive's crypto::CryptoError with the case
// authenticationFailed (a tag that does not verify).

#include <cstdint>

#include "base/typed_error.hpp"
#include "protocol/onepassword_error.hpp"

namespace velthor::core::vault {

// The JSON reader's error: the text is not JSON, or not of the expected form
// (a member missing or of the wrong type, a fractional or out-of-range number).
enum class NativeJSONErrorCode : std::uint8_t {
    malformed = 0,      // not JSON, trailing data, invalid UTF-8, too deep
    unsupportedNumber,  // a fractional number or one beyond signed 64 bits
    wrongShape,         // valid JSON, but not the record that was asked for
};

const char* errorText(NativeJSONErrorCode code) noexcept;

using NativeJSONError = base::TypedError<NativeJSONErrorCode>;

}  // namespace velthor::core::vault
