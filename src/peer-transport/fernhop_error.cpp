/*
 * Builds Fernhop's public error values and their what() text. The one-argument constructor and the
 * two factories meet in the private constructor, which joins case name and message: closed reads
 * "closed", and invalidAddress with the message "bad" reads "invalidAddress: bad".
 */
#include "peer-transport/fernhop_error.hpp"

#include <utility>

#include "peer-transport/detail/error_text.hpp"

namespace velthor::fernhop {

const char* toString(FernhopError::Code code) noexcept {
    switch (code) {
        case FernhopError::Code::invalidAddress: return "invalidAddress";
        case FernhopError::Code::unsupported: return "unsupported";
        case FernhopError::Code::invalidKey: return "invalidKey";
        case FernhopError::Code::invalidPacket: return "invalidPacket";
        case FernhopError::Code::closed: return "closed";
        case FernhopError::Code::timedOut: return "timedOut";
        case FernhopError::Code::notStarted: return "notStarted";
        case FernhopError::Code::alreadyStarted: return "alreadyStarted";
        case FernhopError::Code::noRelay: return "noRelay";
        case FernhopError::Code::peerRejected: return "peerRejected";
        case FernhopError::Code::bufferFull: return "bufferFull";
    }
    // Reached for a value outside the enumeration. The switch has no default label, so compilers
    // can warn when a new case has no line here.
    return "unknown";
}

FernhopError::FernhopError(Code code) : FernhopError(code, std::string()) {}

// The base is initialised before the members, so errorText reads the message before it is moved
// into message_.
FernhopError::FernhopError(Code code, std::string message)
    : std::runtime_error(detail::errorText(toString(code), message)), code_(code), message_(std::move(message)) {}

FernhopError FernhopError::invalidAddress(std::string message) {
    return FernhopError(Code::invalidAddress, std::move(message));
}

FernhopError FernhopError::unsupported(std::string message) {
    return FernhopError(Code::unsupported, std::move(message));
}

}  // namespace velthor::fernhop
