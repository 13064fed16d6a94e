/*
 * Wraps the storage's blocking calls in coroutines and builds on them a client for whichever realm
 * is enrolled at the time of each call. The client asks for the realm first and passes it on, so a
 * change of enrolment takes effect at the next call without rebuilding anything. The captures sit
 * in the closures, not in the coroutine frames, so a record must outlive the awaitables obtained
 * from it.
 */
#include "core/runtime/service_account_token_client.hpp"

namespace velthor::core::runtime {

RealmApprovalTokens RealmApprovalTokens::live(std::shared_ptr<ServiceAccountTokenStorage> storage) {
    RealmApprovalTokens tokens;
    // Each closure holds its own share of the storage, keeping it alive as long as one of them
    // exists. The storage call runs in one go once the awaitable is resumed, blocking that thread
    // while another operation holds the lock.
    tokens.remove = [storage](std::string realm) -> asio::awaitable<void> {
        storage->remove(realm);
        co_return;
    };
    tokens.migrateLegacy = [storage](std::optional<std::string> realm) -> asio::awaitable<void> {
        storage->migrateLegacy(realm);
        co_return;
    };
    tokens.read = [storage](std::string realm) -> asio::awaitable<std::optional<SecretBytes>> {
        co_return storage->read(realm);
    };
    tokens.retainOnly = [storage](std::optional<std::string> realm) -> asio::awaitable<void> {
        storage->retainOnly(realm);
        co_return;
    };
    tokens.write = [storage](SecretBytes token, std::string realm) -> asio::awaitable<void> {
        storage->write(token.span(), realm);
        co_return;
    };
    return tokens;
}

protocol::ServiceAccountTokenClient liveServiceAccountTokenClient(protocol::ServiceAccountTokenClient::EnrolledRealm enrolledRealm,
                                                        RealmApprovalTokens tokens) {
    // One shared copy of the record serves the four closures; being const does not stop its
    // functions from being called.
    auto shared = std::make_shared<const RealmApprovalTokens>(std::move(tokens));
    protocol::ServiceAccountTokenClient client;
    client.remove = [enrolledRealm, shared]() -> asio::awaitable<void> {
        auto realm = co_await enrolledRealm();
        if (realm) {
            co_await shared->remove(std::move(*realm));
        } else {
            co_await shared->retainOnly(std::nullopt);
        }
    };
    client.isPresent = [enrolledRealm, shared]() -> asio::awaitable<bool> {
        auto realm = co_await enrolledRealm();
        if (!realm) {
            co_return false;
        }
        const auto token = co_await shared->read(std::move(*realm));
        // A stored but malformed token gives neither true nor false, since the read throws
        // invalidToken.
        co_return token.has_value();
    };
    client.load = [enrolledRealm, shared]() -> asio::awaitable<SecretBytes> {
        auto realm = co_await enrolledRealm();
        if (!realm) {
            fail(protocol::ServiceAccountTokenErrorCode::missingToken);
        }
        auto token = co_await shared->read(std::move(*realm));
        if (!token) {
            fail(protocol::ServiceAccountTokenErrorCode::missingToken);
        }
        co_return std::move(*token);
    };
    client.replace = [enrolledRealm, shared](SecretBytes token) -> asio::awaitable<void> {
        auto realm = co_await enrolledRealm();
        if (!realm) {
            fail(protocol::ServiceAccountTokenErrorCode::missingToken);
        }
        co_await shared->write(std::move(token), std::move(*realm));
    };
    return client;
}

std::function<asio::awaitable<SecretBytes>()> realmTokenLoader(RealmApprovalTokens tokens, std::string realm) {
    auto shared = std::make_shared<const RealmApprovalTokens>(std::move(tokens));
    return [shared, realm = std::move(realm)]() -> asio::awaitable<SecretBytes> {
        // The realm is copied into each read, so the loader can be called again.
        auto token = co_await shared->read(realm);
        if (!token) {
            fail(protocol::ServiceAccountTokenErrorCode::missingToken);
        }
        co_return std::move(*token);
    };
}

}  // namespace velthor::core::runtime
