#pragma once
// What the realm side needs of this device's vault replica: the reads that
// answer resolutions, item reads, SSH key listings, candidates, display
// scopes and the sync snapshot from the replica alone, and the storage side
// through which the 1Password reader's refresh fills it. The encrypted
// replica implements it; testing/in_memory_vault_replica.hpp is the stand-in
// for tests.
//
// Item lookup (resolve, readItem, readSSH, displayScope): a reference of 26
// ASCII letters or digits is an id, anything else a name; both are lower-cased
// before comparing. The vault: by id, or by lower-cased name (two vaults:
// ambiguousReference). Its items: by id, or whose lower-cased first or second
// name equals the reference; only active items count. None: notFound; more
// than one: ambiguousReference (OnePasswordError).
// - resolve: {vault id, item id, field unchanged}.
// - readItem: the vault's summary and the item.
// - readSSH: field must be exactly "private_key" (else invalidResponse before
//   any read); the item's SSH material.
// - displayScope: {vault name as received, first name or id, field unchanged}.
// - sshKeys: every active SSH-key item with a public key, in store order.
// - candidates: every active item with its vault, in store order.
// - syncSnapshot: every vault with its item count (all states) and last sync,
//   sorted by name; confirmedEmpty only when no vault is held and the last
//   vault list recorded was empty.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "core/vault/item_fields.hpp"
#include "core/vault/replica_item.hpp"
#include "core/vault/vault_sync.hpp"
#include "core/store/replica_values.hpp"
#include "schema/access.hpp"
#include "schema/scope.hpp"
#include "schema/vault_sync.hpp"

namespace velthor::core::runtime {

namespace asio = boost::asio;
using base::SecretBytes;

// An SSH-key item listed from the replica, and one item read: the vault it
// lies in and the item (the encrypted replica's own values).
using ReplicaSSHKey = core::store::ReplicaSSHKey;
using ReplicaItemRead = core::store::ReplicaItemRead;

class RealmVaultReplica : public core::vault::OnePasswordReplicaStorage {
public:
    virtual asio::awaitable<schema::RealmScope> resolve(schema::RealmScope scope) = 0;
    virtual asio::awaitable<ReplicaItemRead> readItem(std::string vault, std::string item) = 0;
    virtual asio::awaitable<core::vault::OnePasswordSSHMaterial> readSSH(schema::RealmScope scope) = 0;
    virtual asio::awaitable<std::vector<ReplicaSSHKey>> sshKeys() = 0;
    virtual asio::awaitable<std::vector<schema::RealmItemCandidate>> candidates() = 0;
    virtual asio::awaitable<schema::RealmScope> displayScope(schema::RealmScope scope) = 0;
    virtual asio::awaitable<schema::VaultSyncSnapshot> syncSnapshot() = 0;
};

}  // namespace velthor::core::runtime
