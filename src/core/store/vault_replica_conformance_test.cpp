// The encrypted vault replica against the replica storage conformance suite of
// the 1Password client (its own file: the suite is costly to compile).

#include "core/vault/testing/replica_storage_conformance.hpp"
#include "core/store/replica_test_support.hpp"

namespace velthor::core::vault::testing {
namespace {


ReplicaStorageFactory sqlCipherFactory() {
    return ReplicaStorageFactory{
        "SQLCipher",
        [](asio::any_io_executor, std::function<std::int64_t()> now) {
            return core::store::testing::emptyReplica(
                [now = std::move(now)] { return schema::Date::fromUnixSeconds(static_cast<double>(now())); });
        },
        [](OnePasswordReplicaStorage& storage, const std::string& vault) {
            return dynamic_cast<core::store::VaultReplica&>(storage).storedVault(vault);
        },
        [](OnePasswordReplicaStorage& storage) {
            return dynamic_cast<core::store::VaultReplica&>(storage).emptyListMarked();
        },
    };
}

INSTANTIATE_TEST_SUITE_P(SQLCipher, ReplicaStorageConformance, ::testing::Values(sqlCipherFactory()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velthor::core::vault::testing
