#pragma once
// Typed failures of the identity module and of every realm token check.
// Callers compare codes, never message texts; messages carry no detail and no
// key material.

#include <cstdint>
#include <string>

#include "base/typed_error.hpp"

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
// "VelthorIdentityError." and the raw name.
std::string errorText(VelthorIdentityErrorCode code);

using VelthorIdentityError = base::TypedError<VelthorIdentityErrorCode>;

// The error of every realm token, packet and reply check: no payload, no text.
enum class RealmProtocolErrorCode : std::uint8_t {
    invalidToken = 0,
    invalidReply = 1,
};

const char* rawName(RealmProtocolErrorCode code) noexcept;
// "RealmProtocolError." and the raw name.
std::string errorText(RealmProtocolErrorCode code);

using RealmProtocolError = base::TypedError<RealmProtocolErrorCode>;

// Shorthands for the two throws that nearly every check ends in.
[[noreturn]] void throwInvalidToken();
[[noreturn]] void throwIdentityError(VelthorIdentityErrorCode code);

}  // namespace velthor::identity
