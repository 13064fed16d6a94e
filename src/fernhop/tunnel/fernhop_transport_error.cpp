/*
 * Gives each tunnel error code its constant text; the function allocates nothing and cannot throw,
 * so it can be used while another error is being handled.
 */
#include "fernhop/tunnel/fernhop_transport_error.hpp"

namespace velthor::fernhop {

const char* errorText(FernhopTransportErrorCode code) noexcept {
    using Code = FernhopTransportErrorCode;
    switch (code) {
        case Code::invalidAddress: return "invalidAddress";
        case Code::invalidPort: return "invalidPort";
        case Code::addressInUse: return "addressInUse";
        case Code::closed: return "closed";
        case Code::connectionRefused: return "connectionRefused";
        case Code::connectionReset: return "connectionReset";
        case Code::timedOut: return "timedOut";
        case Code::datagramTooLarge: return "datagramTooLarge";
        case Code::invalidReadSize: return "invalidReadSize";
        case Code::invalidTimeout: return "invalidTimeout";
        case Code::resourceLimit: return "resourceLimit";
    }
    // Only a value outside the enumerators gets here. A new code needs its own case above, or it
    // will be shown as this text.
    return "unknown";
}

}  // namespace velthor::fernhop
