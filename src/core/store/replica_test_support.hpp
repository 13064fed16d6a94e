#pragma once
// The one replica database of a test program, emptied for each user: keying a
// connection runs the engine's key derivation, which is slow under the
// sanitizers, so the replica tests share it instead of opening their own.

#include <memory>

#include "core/store/test_support.hpp"
#include "core/store/vault_replica.hpp"

namespace velthor::core::store::testing {

inline std::shared_ptr<VaultReplica> emptyReplica(VaultReplica::Now now) {
    static const std::shared_ptr<database::Database> database = [] {
        const fs::path directory = freshDirectory("shared-replica");
        fs::create_directories(directory);
        return VaultReplica::openFile(directory / "replica.sqlite", key(0x42))->database();
    }();
    database->write([](database::Connection& connection) {
        connection.execute("DELETE FROM replicaVaults");
        connection.execute("DELETE FROM replicaInventories");
    });
    return std::make_shared<VaultReplica>(database, std::move(now));
}

}  // namespace velthor::core::store::testing
