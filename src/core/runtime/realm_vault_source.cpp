/*
 * Builds a VaultSource for each token it is given, by joining a replica and a reader opened for
 * that token. The settings are held once behind a shared pointer, so copies of the returned
 * function use the same ones.
 */
#include "core/runtime/realm_vault_source.hpp"

#include "core/vault/onepassword_reader.hpp"
#include "core/runtime/encrypted_vault_replica.hpp"

namespace velthor::core::runtime {

namespace {

// Each load gets its own clone; the shared pointer, taken by value, keeps the token alive in the
// coroutine frame.
asio::awaitable<SecretBytes> sameToken(std::shared_ptr<const SecretBytes> token) { co_return token->clone(); }

}  // namespace

std::function<VaultSource(const SecretBytes& token)> realmSourceMaker(RealmVaultSourcePlace place) {
    auto shared = std::make_shared<const RealmVaultSourcePlace>(std::move(place));
    return [shared](const SecretBytes& token) {
        auto replica = EncryptedVaultReplica::open(shared->applicationSupport, *shared->keychain, shared->realm,
                                                   shared->devicePublicKey, token.span());
        // `token` is only borrowed for this call, while the reader may load it later.
        auto kept = std::make_shared<const SecretBytes>(token.clone());
        auto reader = core::vault::OnePasswordReader::create(
            shared->executor,
            {.loadToken = [kept] { return sameToken(kept); },
             .srp = shared->srp,
             .transport = shared->transport,
             .signInAddresses = shared->signInAddresses});
        return makeReplicaSource(std::move(reader), std::move(replica));
    };
}

}  // namespace velthor::core::runtime
