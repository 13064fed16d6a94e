#pragma once
// The "token" request domain of the core: the app imports, removes and tests
// for the service-account token. No operation returns the token.
//
// The messages and their JSON are protocol/token_request.hpp.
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

#include "protocol/mac_core_identity.hpp"
#include "core/runtime/service_account_token_client.hpp"
#include "protocol/token_request.hpp"
#include "platform/async/actor.hpp"

namespace velthor::core::runtime {

class MacLocalTokenDispatcher : public platform::async::Actor,
                                public std::enable_shared_from_this<MacLocalTokenDispatcher> {
public:
    struct Dependencies {
        protocol::ServiceAccountTokenClient token;  // its isPresent answers the domain's isPresent
        std::function<asio::awaitable<void>()> remove;
        std::function<asio::awaitable<void>(SecretBytes token)> replace;
    };

    static std::shared_ptr<MacLocalTokenDispatcher> make(const asio::any_io_executor& executor,
                                                         Dependencies dependencies);
    MacLocalTokenDispatcher(const asio::any_io_executor& executor, Dependencies dependencies);

    asio::awaitable<base::Bytes> handle(protocol::MacCoreClientRole role, base::Bytes request);

private:
    asio::awaitable<protocol::MacTokenReply> perform(protocol::MacTokenRequest::Operation operation);

    Dependencies dependencies_;
    bool mutating_ = false;
};

class RealmRuntime;

// The dispatcher's dependencies as the core builds them: `client` answers
// isPresent and makes the changes, each run by `runtime` (see above).
MacLocalTokenDispatcher::Dependencies tokenDispatcherDependencies(std::shared_ptr<RealmRuntime> runtime,
                                                                  protocol::ServiceAccountTokenClient client,
                                                                  std::string environment);

}  // namespace velthor::core::runtime
