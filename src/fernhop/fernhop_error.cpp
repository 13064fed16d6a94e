/*
 * Turns each error code into its fixed case name.
 */
#include "fernhop/fernhop_error.hpp"

namespace velthor::fernhop {

const char* errorText(FernhopErrorCode code) noexcept {
    // Without a default label, a compiler that checks enum switches can warn when a new code has
    // no text here.
    switch (code) {
        case FernhopErrorCode::invalidAddress: return "invalidAddress";
        case FernhopErrorCode::unsupported: return "unsupported";
        case FernhopErrorCode::invalidKey: return "invalidKey";
        case FernhopErrorCode::invalidPacket: return "invalidPacket";
        case FernhopErrorCode::closed: return "closed";
        case FernhopErrorCode::timedOut: return "timedOut";
        case FernhopErrorCode::notStarted: return "notStarted";
        case FernhopErrorCode::alreadyStarted: return "alreadyStarted";
        case FernhopErrorCode::noRelay: return "noRelay";
        case FernhopErrorCode::peerRejected: return "peerRejected";
        case FernhopErrorCode::bufferFull: return "bufferFull";
    }
    // Reached only for a value outside the named codes, such as one cast from an integer, so the
    // result is never null.
    return "unknown";
}

}  // namespace velthor::fernhop
