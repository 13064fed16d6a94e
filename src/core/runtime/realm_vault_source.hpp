#pragma once
// How a realm session's vault access turns a token into a source (one
// 1Password reader and the realm's encrypted replica opened for that token);
// its token loader is realmTokenLoader (service_account_token_client.hpp).
//
// makeSource(token): opens the replica of (realm, device public key, token)
//  first (its error passes and no reader is made), then a reader whose token
//  load answers that same token, whose SRP is the session's and whose
//  transport and accepted sign-in addresses are the ones given; the source's refresh is the reader's refresh
//  into the replica, its close the reader's close, the reads the replica's.

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/vault/native_session.hpp"
#include "core/runtime/realm_vault_access.hpp"
#include "core/runtime/service_account_token_client.hpp"
#include "core/ssh/native_ssh.hpp"

namespace velthor::platform {
class SecretStore;
}

namespace velthor::core::runtime {

struct RealmVaultSourcePlace {
    asio::any_io_executor executor;
    std::filesystem::path applicationSupport;
    platform::SecretStore* keychain = nullptr;  // outlives every source
    std::string realm;
    std::string devicePublicKey;  // base58
    core::ssh::NativeFunction srp;
    core::vault::NativeTransport transport;
    core::vault::SignInAddresses signInAddresses = core::vault::SignInAddresses::service;
};

std::function<VaultSource(const SecretBytes& token)> realmSourceMaker(RealmVaultSourcePlace place);

}  // namespace velthor::core::runtime
