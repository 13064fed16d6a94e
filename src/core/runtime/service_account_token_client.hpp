#pragma once
// The two closure records through which the core reaches the token storage.
//
// RealmApprovalTokens: the per-realm view the realm runtime holds; each member
// runs the storage operation of the same name (service_account_token.hpp) and
// passes its result and failure through unchanged.
//
// ServiceAccountTokenClient: the token of the realm enrolled right now. Every
// operation of live() first asks `enrolledRealm` (a failure passes on), then:
//
//   operation   with a realm                 without a realm
//   remove      tokens.remove(realm)         tokens.retainOnly(none): every token goes
//   isPresent   read(realm) gave bytes        false (no item is read)
//   load        read(realm), or missingToken  missingToken
//   replace     tokens.write(bytes, realm)    missingToken; nothing is stored
//
// unimplemented() is the value for tests that must not reach the token: every
// operation throws UnimplementedTokenOperation naming itself.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/runtime/service_account_token.hpp"

namespace velthor::runtime {

namespace asio = boost::asio;

struct RealmApprovalTokens {
    std::function<asio::awaitable<void>(std::string realm)> remove;
    std::function<asio::awaitable<void>(std::optional<std::string> realm)> migrateLegacy;
    std::function<asio::awaitable<std::optional<SecretBytes>>(std::string realm)> read;
    std::function<asio::awaitable<void>(std::optional<std::string> realm)> retainOnly;
    std::function<asio::awaitable<void>(SecretBytes token, std::string realm)> write;

    static RealmApprovalTokens live(std::shared_ptr<ServiceAccountTokenStorage> storage);
};

struct ServiceAccountTokenClient {
    // The realm text of the enrollment in force, or none.
    using EnrolledRealm = std::function<asio::awaitable<std::optional<std::string>>()>;

    std::function<asio::awaitable<void>()> remove;
    std::function<asio::awaitable<bool>()> isPresent;
    std::function<asio::awaitable<SecretBytes>()> load;
    std::function<asio::awaitable<void>(SecretBytes token)> replace;

    static ServiceAccountTokenClient live(EnrolledRealm enrolledRealm, RealmApprovalTokens tokens);
    static ServiceAccountTokenClient unimplemented();
};

class UnimplementedTokenOperation : public std::logic_error {
public:
    // "Unimplemented: 'ServiceAccountTokenClient.<operation>'"
    explicit UnimplementedTokenOperation(const std::string& operation);
};

// The vault access's token loader of one realm: the stored token, or
// missingToken when none is stored; other storage failures pass unchanged.
std::function<asio::awaitable<SecretBytes>()> realmTokenLoader(RealmApprovalTokens tokens, std::string realm);

}  // namespace velthor::runtime
