#pragma once
// The realm's vault replica on this device's encrypted replica database
// (core::store::VaultReplica): what a session's makeSource opens for a
// service-account token. Every operation is the database's own, with its
// rules (core/store/vault_replica.hpp): the storage writes check the task's
// cancellation, the lookups run synchronously inside the coroutine.

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "core/runtime/vault_replica.hpp"
#include "core/store/vault_replica.hpp"

namespace velthor::platform {
class SecretStore;
}

namespace velthor::core::runtime {

class EncryptedVaultReplica final : public RealmVaultReplica {
public:
    // The replica of (realm, devicePublicKey, token) under applicationSupport,
    // created on first use; the failures of core::store::VaultReplica::open
    // (an empty token is OnePasswordError(invalidToken), a storage key that
    // cannot be had OnePasswordError(locked)).
    static std::shared_ptr<EncryptedVaultReplica> open(const std::filesystem::path& applicationSupport,
                                                       platform::SecretStore& keychain, std::string_view realm,
                                                       std::string_view devicePublicKey,
                                                       std::span<const std::uint8_t> token);

    explicit EncryptedVaultReplica(std::shared_ptr<core::store::VaultReplica> replica);

    asio::awaitable<std::int64_t> checkpoint(std::string vault) override;
    asio::awaitable<void> replaceVaults(std::vector<schema::VaultSummary> vaults) override;
    asio::awaitable<void> apply(core::vault::VaultDelta delta, schema::VaultSummary vault,
                                std::int64_t expectedCheckpoint) override;

    asio::awaitable<schema::RealmScope> resolve(schema::RealmScope scope) override;
    asio::awaitable<ReplicaItemRead> readItem(std::string vault, std::string item) override;
    asio::awaitable<core::vault::OnePasswordSSHMaterial> readSSH(schema::RealmScope scope) override;
    asio::awaitable<std::vector<ReplicaSSHKey>> sshKeys() override;
    asio::awaitable<std::vector<schema::RealmItemCandidate>> candidates() override;
    asio::awaitable<schema::RealmScope> displayScope(schema::RealmScope scope) override;
    asio::awaitable<schema::VaultSyncSnapshot> syncSnapshot() override;

private:
    std::shared_ptr<core::store::VaultReplica> replica_;
};

}  // namespace velthor::core::runtime
