#pragma once
// The error of Fernhop's public operations (address and key parsing, relay map
// and region choice, and the server, client and engine above them).

#include <stdexcept>
#include <string>

namespace velthor::fernhop {

class FernhopError : public std::runtime_error {
public:
    // Declared in wire order; two of the cases carry a message text.
    enum class Code {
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

    // For the cases without a message.
    explicit FernhopError(Code code);

    static FernhopError invalidAddress(std::string message);
    static FernhopError unsupported(std::string message);

    Code code() const noexcept { return code_; }
    // The message of invalidAddress / unsupported; empty for the other cases.
    const std::string& message() const noexcept { return message_; }

    friend bool operator==(const FernhopError& a, const FernhopError& b) noexcept {
        return a.code_ == b.code_ && a.message_ == b.message_;
    }

private:
    FernhopError(Code code, std::string message);

    Code code_;
    std::string message_;
};

const char* toString(FernhopError::Code code) noexcept;

}  // namespace velthor::fernhop
