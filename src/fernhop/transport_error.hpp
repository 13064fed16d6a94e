#pragma once
// The error of the transport's lower layer: NaCl box, disco, STUN, relay
// stream and client, UDP channel and network transport.

#include "base/typed_error.hpp"

namespace velthor::fernhop {

// Declared in wire order; connectionFailed carries a text naming the cause.
enum class TransportErrorCode {
    connectionFailed,
    invalidKey,
    invalidNonce,
    authenticationFailed,
    malformedPacket,
    oversizedPacket,
    closed,
    timeout,
    invalidEndpoint,
};

// The case name ("connectionFailed", ...); what() adds ": " and the cause.
const char* errorText(TransportErrorCode code) noexcept;

// connectionFailed carries its cause (detail()); equal when the case and the
// cause are.
using TransportError = base::TypedError<TransportErrorCode>;

}  // namespace velthor::fernhop
