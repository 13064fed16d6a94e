// The reference replica storage against the replica storage conformance suite.

#include "core/vault/in_memory_replica_storage.hpp"

#include "core/vault/testing/replica_storage_conformance.hpp"

namespace velthor::core::vault::testing {
namespace {

ReplicaStorageFactory inMemoryFactory() {
    return ReplicaStorageFactory{
        "InMemory",
        [](asio::any_io_executor, std::function<std::int64_t()> now) {
            return std::make_shared<InMemoryReplicaStorage>(std::move(now));
        },
        [](OnePasswordReplicaStorage& storage, const std::string& vault) {
            return dynamic_cast<InMemoryReplicaStorage&>(storage).storedVault(vault);
        },
        [](OnePasswordReplicaStorage& storage) {
            return dynamic_cast<InMemoryReplicaStorage&>(storage).emptyListMarked();
        },
    };
}

INSTANTIATE_TEST_SUITE_P(InMemory, ReplicaStorageConformance, ::testing::Values(inMemoryFactory()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velthor::core::vault::testing
