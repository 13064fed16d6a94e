#pragma once
// The service-account token and the two documents the sign-in exchanges with
// the crypto bridge's srp function.
//
// Token text: settings::kTokenPrefix, then base64url (either alphabet, padded or
// not) of a UTF-8 JSON object with the members "deviceUuid", "email", "muk"
// (an object whose "k" is read), "secretKey", "signInAddress" and "srpX";
// other members are ignored. readServiceToken checks, in this order: at most
// 16384 bytes, UTF-8, the prefix (case-sensitive), the base64 reading, the JSON
// members and their types, the sign-in address (lower-case labels below one of
// the service's regional domains; "localhost:<port>" too where the caller
// accepts a local server), the device UUID (26 ASCII letters or digits), and
// the e-mail (1 to 320 bytes). Every failure is invalidToken;
// nothing is sent. The decoded token wipes its texts when it goes away.

#include <optional>
#include <string>

#include "core/vault/native_value.hpp"

namespace velthor::core::vault {

struct ServiceToken {
    struct Master {
        std::string k;  // base64url of the 32-byte master unlock key
    };

    std::string deviceUuid;
    std::string email;
    Master muk;
    std::string secretKey;
    std::string signInAddress;
    std::string srpX;

    ServiceToken() = default;
    ServiceToken(ServiceToken&&) noexcept = default;
    ServiceToken& operator=(ServiceToken&&) noexcept = default;
    ServiceToken(const ServiceToken&) = delete;
    ServiceToken& operator=(const ServiceToken&) = delete;
    ~ServiceToken();
};

// The sign-in addresses a token may name.
enum class SignInAddresses {
    service,         // a host below one of the service's regional domains
    serviceOrLocal,  // also "localhost:<port>": a demo's 1Password server on this machine
};

ServiceToken readServiceToken(ByteView token, SignInAddresses accepted = SignInAddresses::service);

// 26 ASCII letters (either case) or digits.
bool isOnePasswordIdentifier(std::string_view text) noexcept;

// Unicode default lower case (root locale, no locale rules), as references are
// compared with names.
std::string lowercased(std::string_view text);

// The request to the srp function. "public" carries op and secretA only;
// "proof" carries all members. Absent members are left out.
struct SRPInput {
    std::string op;
    SecretBytes secretA;
    std::optional<std::string> sharedA{};
    std::optional<std::string> sharedB{};
    std::optional<std::string> srpX{};
    std::optional<Bytes> salt{};
    std::optional<std::string> identity{};
};

// Compact JSON in wiping storage; bytes as padded standard base64.
SecretBytes writeSRPInput(const SRPInput& input);

// The answer to "proof". Members missing, of the wrong type, or a "key" that is
// not base64 fail with NativeJSONError; other members are ignored.
struct SRPProof {
    SecretBytes key;
    std::string clientHash;
    std::string serverHash;
};

SRPProof readSRPProof(ByteView json);

}  // namespace velthor::core::vault
