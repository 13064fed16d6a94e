#pragma once
// Typed failures of the identity module and of every realm token check.
// Callers compare codes, never message texts; messages carry no detail and no
// key material.

#include <cstdint>
#include <stdexcept>

namespace velthor::identity {

// Failures of key texts, encodings and the stored device key. The raw values are
// the cases' fixed positions.
enum class VelthorIdentityErrorCode : std::uint8_t {
    invalidSSHApproval = 0,
    invalidApprovalRequest = 1,
    invalidApproverCredential = 2,
    invalidApproverEnrollmentRequest = 3,
    invalidApproverHTTPRequest = 4,
    invalidApproverPrivateKey = 5,
    invalidApproverPublicKey = 6,
    invalidBiscuitEncoding = 7,
    invalidGrantDecision = 8,
    invalidRootPublicKey = 9,
    invalidRootPrivateKey = 10,
};

const char* rawName(VelthorIdentityErrorCode code) noexcept;

class VelthorIdentityError : public std::runtime_error {
public:
    explicit VelthorIdentityError(VelthorIdentityErrorCode code);
    VelthorIdentityErrorCode code() const noexcept { return code_; }
    bool operator==(const VelthorIdentityError& other) const noexcept { return code_ == other.code_; }

private:
    VelthorIdentityErrorCode code_;
};

// The error of every realm token, packet and reply check: no payload, no text.
enum class RealmProtocolErrorCode : std::uint8_t {
    invalidToken = 0,
    invalidReply = 1,
};

const char* rawName(RealmProtocolErrorCode code) noexcept;

class RealmProtocolError : public std::runtime_error {
public:
    explicit RealmProtocolError(RealmProtocolErrorCode code);
    RealmProtocolErrorCode code() const noexcept { return code_; }
    bool operator==(const RealmProtocolError& other) const noexcept { return code_ == other.code_; }

private:
    RealmProtocolErrorCode code_;
};

// Shorthands for the two throws that nearly every check ends in.
[[noreturn]] void throwInvalidToken();
[[noreturn]] void throwIdentityError(VelthorIdentityErrorCode code);

}  // namespace velthor::identity
