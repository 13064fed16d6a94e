/*
 * Builds transport errors from a code and an optional cause: every constructor path ends in the
 * two-argument constructor, which turns the code's name and the cause into the exception message.
 */
#include "peer-transport/transport_error.hpp"

#include <utility>

#include "peer-transport/detail/error_text.hpp"

namespace velthor::fernhop {

const char* toString(TransportError::Code code) noexcept {
    switch (code) {
        case TransportError::Code::connectionFailed: return "connectionFailed";
        case TransportError::Code::invalidKey: return "invalidKey";
        case TransportError::Code::invalidNonce: return "invalidNonce";
        case TransportError::Code::authenticationFailed: return "authenticationFailed";
        case TransportError::Code::malformedPacket: return "malformedPacket";
        case TransportError::Code::oversizedPacket: return "oversizedPacket";
        case TransportError::Code::closed: return "closed";
        case TransportError::Code::timeout: return "timeout";
        case TransportError::Code::invalidEndpoint: return "invalidEndpoint";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "unknown";
}

TransportError::TransportError(Code code) : TransportError(code, std::string()) {}

// The base is initialized before the members, so the message reads cause while it is still intact;
// only then is it moved into cause_.
TransportError::TransportError(Code code, std::string cause)
    : std::runtime_error(detail::errorText(toString(code), cause)), code_(code), cause_(std::move(cause)) {}

TransportError TransportError::connectionFailed(std::string cause) {
    return TransportError(Code::connectionFailed, std::move(cause));
}

}  // namespace velthor::fernhop
