#pragma once
// The error of the user-space stack, its socket handles, UDP flows and tunnel
// endpoints. The cases carry no text: a caller that shows one to a person
// chooses the words.

#include <cstddef>
#include <functional>

#include "base/typed_error.hpp"

namespace velthor::fernhop {

// Declared in wire order; no payload.
enum class FernhopTransportErrorCode {
    invalidAddress,
    invalidPort,
    addressInUse,
    closed,
    connectionRefused,
    connectionReset,
    timedOut,
    datagramTooLarge,
    invalidReadSize,
    invalidTimeout,
    resourceLimit,
};

// The case name ("invalidAddress", ...).
const char* errorText(FernhopTransportErrorCode code) noexcept;

using FernhopTransportError = base::TypedError<FernhopTransportErrorCode>;

}  // namespace velthor::fernhop
