#pragma once
// The error of the transport's lower layer: NaCl box, disco, STUN, relay
// stream and client, UDP channel and network transport.

#include <stdexcept>
#include <string>

namespace velthor::fernhop {

class TransportError : public std::runtime_error {
public:
    // Declared in wire order; connectionFailed carries a text naming the cause.
    enum class Code {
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

    // For the cases without a text.
    explicit TransportError(Code code);

    static TransportError connectionFailed(std::string cause);

    Code code() const noexcept { return code_; }
    // The cause of connectionFailed; empty for the other cases.
    const std::string& cause() const noexcept { return cause_; }

    friend bool operator==(const TransportError& a, const TransportError& b) noexcept {
        return a.code_ == b.code_ && a.cause_ == b.cause_;
    }

private:
    TransportError(Code code, std::string cause);

    Code code_;
    std::string cause_;
};

const char* toString(TransportError::Code code) noexcept;

}  // namespace velthor::fernhop
