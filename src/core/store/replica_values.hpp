#pragma once
// What the replica's item reads and key listings answer, apart from the
// database (vault_replica.hpp), for code that reads through another replica
// interface.

#include <string>

#include "core/vault/replica_item.hpp"
#include "schema/vault_sync.hpp"

namespace velthor::core::store {

// An SSH key item of the replica.
struct ReplicaSSHKey {
    std::string item;
    std::string publicKey;
    std::string title;  // first name, or the id
    std::string vault;

    bool operator==(const ReplicaSSHKey&) const = default;
};

// What an item read answers: the vault's summary and the item.
struct ReplicaItemRead {
    schema::VaultSummary vault;
    core::vault::ReplicaItem item;
};

}  // namespace velthor::core::store
