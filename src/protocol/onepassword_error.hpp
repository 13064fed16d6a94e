#pragma once
// The failure of the 1Password service-account client, which the core raises
// and the app and the core both turn into the reason of a failed decision
// (protocol/decision_failure.hpp). Callers compare cases, never message texts;
// no message carries a token, key or reply byte. OnePasswordError has no
// payload.

#include <cstdint>

#include "base/typed_error.hpp"

namespace velthor::protocol {

enum class OnePasswordErrorCode : std::uint8_t {
    invalidToken = 0,
    invalidResponse = 1,
    authenticationFailed = 2,
    notFound = 3,
    ambiguousReference = 4,
    locked = 5,
    sessionRejected = 6,
};

const char* rawName(OnePasswordErrorCode code) noexcept;
// One fixed sentence per case, ending in what to do next.
const char* errorText(OnePasswordErrorCode code) noexcept;

using OnePasswordError = base::TypedError<OnePasswordErrorCode>;

[[noreturn]] void fail(OnePasswordErrorCode code);

}  // namespace velthor::protocol
