#pragma once
// The "token" request domain of the core: the app imports, removes and tests
// for the service-account token. No operation returns the token.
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
// MacLocalTokenDispatcher::handle(role, bytes), in this order:
//  1. role other than ui: MacCoreIPCError.unauthorized (bytes not looked at);
//  2. more than 1,048,576 bytes: invalidRequest;
//  3. decode (the decoding error is thrown unchanged);
//  4. "domain" other than "token": invalidRequest;
//  5. isPresent: the client's answer as `present` (runs beside a mutation);
//  6. replace / delete while one of this dispatcher runs: unavailable;
//     otherwise mark, run the action, unmark whatever happens: `success`;
//  7. a ServiceAccountTokenError of 5 or 6 is answered as `tokenError`;
//     anything else is thrown.
// Nothing here logs; the request bytes are wiped once decoded.
//
// tokenDispatcherDependencies wires the two mutations to the realm runtime
// (realm_runtime.hpp), which runs them under its token guard with the key
// leases and the vault connection dropped before and after the change:
// replace is changeTokenRefreshingPush with the client's replace, delete is
// changeTokenRemovingPush with the client's remove and the push environment.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "protocol/mac_core_identity.hpp"
#include "core/runtime/service_account_token_client.hpp"
#include "platform/async/actor.hpp"
#include "schema/json_fwd.hpp"

namespace velthor::runtime {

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

class MacLocalTokenDispatcher : public platform::async::Actor,
                                public std::enable_shared_from_this<MacLocalTokenDispatcher> {
public:
    struct Dependencies {
        ServiceAccountTokenClient token;  // its isPresent answers the domain's isPresent
        std::function<asio::awaitable<void>()> remove;
        std::function<asio::awaitable<void>(SecretBytes token)> replace;
    };

    static std::shared_ptr<MacLocalTokenDispatcher> make(const asio::any_io_executor& executor,
                                                         Dependencies dependencies);
    MacLocalTokenDispatcher(const asio::any_io_executor& executor, Dependencies dependencies);

    asio::awaitable<base::Bytes> handle(ipc::MacCoreClientRole role, base::Bytes request);

private:
    asio::awaitable<MacTokenReply> perform(MacTokenRequest::Operation operation);

    Dependencies dependencies_;
    bool mutating_ = false;
};

class RealmRuntime;

// The dispatcher's dependencies as the core builds them: `client` answers
// isPresent and makes the changes, each run by `runtime` (see above).
MacLocalTokenDispatcher::Dependencies tokenDispatcherDependencies(std::shared_ptr<RealmRuntime> runtime,
                                                                  ServiceAccountTokenClient client,
                                                                  std::string environment);

}  // namespace velthor::runtime
