#pragma once
// The error of Fernhop's public operations (address and key parsing, relay map
// and region choice, and the server, client and engine above them).

#include "base/typed_error.hpp"

namespace velthor::fernhop {

// Declared in wire order; two of the cases carry a message text.
enum class FernhopErrorCode {
    invalidAddress,  // message
    unsupported,     // message (reserved)
    invalidKey,
    invalidPacket,   // reserved
    closed,
    timedOut,
    notStarted,
    alreadyStarted,
    noRelay,
    peerRejected,
    bufferFull,
};

// The case name ("invalidAddress", ...); what() adds ": " and the message.
const char* errorText(FernhopErrorCode code) noexcept;

// invalidAddress and unsupported carry a message (detail()); equal when the
// case and the message are.
using FernhopError = base::TypedError<FernhopErrorCode>;

}  // namespace velthor::fernhop
