/*
 * Maps each transport error code to a constant text with static lifetime, so callers may keep the
 * pointer.
 */
#include "fernhop/transport_error.hpp"

namespace velthor::fernhop {

const char* errorText(TransportErrorCode code) noexcept {
    switch (code) {
        case TransportErrorCode::connectionFailed: return "connectionFailed";
        case TransportErrorCode::invalidKey: return "invalidKey";
        case TransportErrorCode::invalidNonce: return "invalidNonce";
        case TransportErrorCode::authenticationFailed: return "authenticationFailed";
        case TransportErrorCode::malformedPacket: return "malformedPacket";
        case TransportErrorCode::oversizedPacket: return "oversizedPacket";
        case TransportErrorCode::closed: return "closed";
        case TransportErrorCode::timeout: return "timeout";
        case TransportErrorCode::invalidEndpoint: return "invalidEndpoint";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. Without a
    // default label, compilers can warn when a new case is left out.
    return "unknown";
}

}  // namespace velthor::fernhop
