#pragma once
// The messages of the core's "token" domain: the app imports, removes and
// tests for the service-account token. No operation returns the token.
//
// JSON (the shared codec's one-key enumerations, json_codec.hpp):
//   request  {"domain": "token", "operation": {"replace": {"_0": "<base64>"}}}
//            operation {"delete": {}} or {"isPresent": {}}
//   reply    {"present": {"_0": true}}, {"success": {}},
//            {"tokenError": {"_0": {"invalidToken": {}}}} (also missingToken,
//            storageUnavailable)
// Of an enumeration's keys only case names count and exactly one must be
// there ("Invalid number of keys found, expected one."); its value must be an
// object; a payload case needs "_0". The token's base64 is read into a
// wiping buffer and every string of the parsed request is wiped.
//
//
// The core's dispatcher of the domain is core/runtime/token_domain.hpp.

#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/secret_bytes.hpp"
#include "protocol/service_account_token_error.hpp"

namespace velthor::protocol {

using base::SecretBytes;

namespace token_operation {
struct Replace {
    static constexpr std::string_view caseName = "replace";
    SecretBytes token;  // "_0"
};
struct Delete {
    static constexpr std::string_view caseName = "delete";
};
struct IsPresent {
    static constexpr std::string_view caseName = "isPresent";
};
}  // namespace token_operation

struct MacTokenRequest {
    using Operation = std::variant<token_operation::Replace, token_operation::Delete, token_operation::IsPresent>;
    std::string domain = "token";
    Operation operation;
};

namespace token_reply {
struct Present {
    static constexpr std::string_view caseName = "present";
    bool present = false;  // "_0"
    bool operator==(const Present&) const = default;
};
struct Success {
    static constexpr std::string_view caseName = "success";
    bool operator==(const Success&) const = default;
};
struct TokenError {
    static constexpr std::string_view caseName = "tokenError";
    ServiceAccountTokenErrorCode error = ServiceAccountTokenErrorCode::invalidToken;  // "_0"
    bool operator==(const TokenError&) const = default;
};
}  // namespace token_reply

using MacTokenReply = std::variant<token_reply::Present, token_reply::Success, token_reply::TokenError>;

// The request's JSON text, in wiping storage (it may carry a token).
SecretBytes encodeMacTokenRequest(const MacTokenRequest& request);
// Throws the codec's JsonDecodingError; wipes every string of the parsed tree.
MacTokenRequest decodeMacTokenRequest(base::ByteView bytes);
base::Bytes encodeMacTokenReply(const MacTokenReply& reply);
MacTokenReply decodeMacTokenReply(base::ByteView bytes);
// {"<case>": {}}
std::string encodeServiceAccountTokenError(ServiceAccountTokenErrorCode code);
ServiceAccountTokenErrorCode decodeServiceAccountTokenError(std::string_view json);

}  // namespace velthor::protocol
