#pragma once
// Typed failures of the cryptography layer. Messages never carry key material.

#include <stdexcept>
#include <string>

namespace velthor::crypto {

enum class CryptoErrorCode {
    invalidKey,            // wrong length, out of range, not on the curve
    invalidNonce,
    invalidLength,
    invalidSignature,      // malformed signature encoding (not a failed verification)
    authenticationFailed,  // AEAD tag or HPKE open failed
    invalidEncoding,
    backendFailure,        // the library itself failed (allocation, RNG)
};

class CryptoError : public std::runtime_error {
public:
    CryptoError(CryptoErrorCode code, const std::string& what) : std::runtime_error(what), code_(code) {}
    CryptoErrorCode code() const noexcept { return code_; }

private:
    CryptoErrorCode code_;
};

}  // namespace velthor::crypto
