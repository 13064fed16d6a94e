/*
 * Turns error codes into fixed names and throws them as typed errors. rawName maps a code to a
 * string literal, errorText puts the error type's name in front of it, and the two throw functions
 * wrap a code in its exception. No state is kept.
 */
#include "identity/errors.hpp"

#include <string>

namespace velthor::identity {

const char* rawName(VelthorIdentityErrorCode code) noexcept {
    // The result points to a string literal, so callers must not free it. A new enum value needs
    // its own case here, or it comes out as "unknown".
    switch (code) {
        case VelthorIdentityErrorCode::invalidSSHApproval: return "invalidSSHApproval";
        case VelthorIdentityErrorCode::invalidApprovalRequest: return "invalidApprovalRequest";
        case VelthorIdentityErrorCode::invalidApproverCredential: return "invalidApproverCredential";
        case VelthorIdentityErrorCode::invalidApproverEnrollmentRequest: return "invalidApproverEnrollmentRequest";
        case VelthorIdentityErrorCode::invalidApproverHTTPRequest: return "invalidApproverHTTPRequest";
        case VelthorIdentityErrorCode::invalidApproverPrivateKey: return "invalidApproverPrivateKey";
        case VelthorIdentityErrorCode::invalidApproverPublicKey: return "invalidApproverPublicKey";
        case VelthorIdentityErrorCode::invalidBiscuitEncoding: return "invalidBiscuitEncoding";
        case VelthorIdentityErrorCode::invalidGrantDecision: return "invalidGrantDecision";
        case VelthorIdentityErrorCode::invalidRootPublicKey: return "invalidRootPublicKey";
        case VelthorIdentityErrorCode::invalidRootPrivateKey: return "invalidRootPrivateKey";
    }
    return "unknown";
}

const char* rawName(RealmProtocolErrorCode code) noexcept {
    switch (code) {
        case RealmProtocolErrorCode::invalidToken: return "invalidToken";
        case RealmProtocolErrorCode::invalidReply: return "invalidReply";
    }
    return "unknown";
}

// The prefix is made a std::string first because two char pointers cannot be added;
// invalidRootPublicKey gives "VelthorIdentityError.invalidRootPublicKey".
std::string errorText(VelthorIdentityErrorCode code) { return std::string("VelthorIdentityError.") + rawName(code); }

std::string errorText(RealmProtocolErrorCode code) { return std::string("RealmProtocolError.") + rawName(code); }

void throwInvalidToken() { throw RealmProtocolError(RealmProtocolErrorCode::invalidToken); }

void throwIdentityError(VelthorIdentityErrorCode code) { throw VelthorIdentityError(code); }

}  // namespace velthor::identity
