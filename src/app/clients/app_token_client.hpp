#pragma once
// The app's value of the service-account token client. The app never holds the
// token after the user entered it: each endpoint but `load` is one request of
// the core's "token" domain (role ui, 60 s), and no request returns the token.
//
//   endpoint   request      result
//   remove     delete       done on any reply but tokenError
//   isPresent  isPresent    the Bool of `present`; `success` is MacCoreIPCError(unavailable)
//   load       none         MacCoreIPCError(unauthorized) at once: no start, nothing sent
//   replace    replace      done on any reply but tokenError
//
// One request, in this order:
//  1. await the core start; its failure is thrown and nothing is sent;
//  2. encode {"domain": "token", "operation": ...} (the token's request in
//     wiping storage until it is handed to the connection);
//  3. send it; the connection's failure (MacCoreIPCError, deadline after 60 s,
//     cancellation) is thrown unchanged;
//  4. decode the reply as a MacTokenReply (a decoding error is thrown);
//  5. tokenError: the ServiceAccountTokenError it carries, case for case;
//     any other reply goes to the endpoint's mapping above.
// The endpoints do not look at the token (trimming and the empty check are the
// caller's, the format check the core's) and keep nothing between calls.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string_view>

#include "app/clients/core_request.hpp"
#include "app/store/dependencies.hpp"
#include "protocol/service_account_token_client.hpp"

namespace velthor::app::clients {

inline constexpr std::chrono::seconds tokenRequestTimeout{60};

protocol::ServiceAccountTokenClient appServiceAccountTokenClient(
    CorePerform perform, std::function<boost::asio::awaitable<void>()> ensureCoreStarted);

// Over RealmAppIO::live()'s transport and core start.
protocol::ServiceAccountTokenClient liveAppServiceAccountTokenClient();

// The token client under the key "serviceAccountToken": live, the app's client
// of the core's token domain; in tests every operation fails naming itself.
struct ServiceAccountTokenKey {
    using Value = protocol::ServiceAccountTokenClient;
    static constexpr std::string_view name = "serviceAccountToken";
    static Value liveValue() { return liveAppServiceAccountTokenClient(); }
    static Value testValue() { return protocol::ServiceAccountTokenClient::unimplemented(); }
};

}  // namespace velthor::app::clients
