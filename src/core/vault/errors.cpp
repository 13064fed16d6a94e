/*
 * Maps each JSON error case to a fixed message that carries nothing from the input.
 */
#include "core/vault/errors.hpp"

namespace velthor::core::vault {

const char* errorText(NativeJSONErrorCode code) noexcept {
    switch (code) {
    case NativeJSONErrorCode::malformed:
        return "The 1Password data is not valid JSON.";
    case NativeJSONErrorCode::unsupportedNumber:
        return "The 1Password data holds a number that is not a 64-bit integer.";
    case NativeJSONErrorCode::wrongShape:
        return "The 1Password data does not have the expected members.";
    }
    // Reached only for a value outside the enumerators, which a cast can produce.
    return "The 1Password data cannot be read.";
}

}  // namespace velthor::core::vault
