#pragma once
// The two closure records through which the core reaches the token storage.
//
// RealmApprovalTokens: the per-realm view the realm runtime holds; each member
// runs the storage operation of the same name (service_account_token.hpp) and
// passes its result and failure through unchanged.
//
// liveServiceAccountTokenClient: the token client
// (protocol/service_account_token_client.hpp) of the realm enrolled right now.
// Every operation first asks `enrolledRealm` (a failure passes on), then:
//
//   operation   with a realm                 without a realm
//   remove      tokens.remove(realm)         tokens.retainOnly(none): every token goes
//   isPresent   read(realm) gave bytes        false (no item is read)
//   load        read(realm), or missingToken  missingToken
//   replace     tokens.write(bytes, realm)    missingToken; nothing is stored

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/service_account_token.hpp"
#include "protocol/service_account_token_client.hpp"

namespace velthor::core::runtime {

namespace asio = boost::asio;

struct RealmApprovalTokens {
    std::function<asio::awaitable<void>(std::string realm)> remove;
    std::function<asio::awaitable<void>(std::optional<std::string> realm)> migrateLegacy;
    std::function<asio::awaitable<std::optional<SecretBytes>>(std::string realm)> read;
    std::function<asio::awaitable<void>(std::optional<std::string> realm)> retainOnly;
    std::function<asio::awaitable<void>(SecretBytes token, std::string realm)> write;

    static RealmApprovalTokens live(std::shared_ptr<ServiceAccountTokenStorage> storage);
};

// The token client of the realm enrolled right now over `tokens` (above).
protocol::ServiceAccountTokenClient liveServiceAccountTokenClient(protocol::ServiceAccountTokenClient::EnrolledRealm enrolledRealm,
                                                        RealmApprovalTokens tokens);

// The vault access's token loader of one realm: the stored token, or
// missingToken when none is stored; other storage failures pass unchanged.
std::function<asio::awaitable<SecretBytes>()> realmTokenLoader(RealmApprovalTokens tokens, std::string realm);

}  // namespace velthor::core::runtime
