// The reference store against the storage conformance suite, plus what only it
// can show: pruning of cancellation lists.

#include "VelthorCore/in_memory_request_store.hpp"

#include "VelthorCore/testing/request_storage_conformance.hpp"

namespace velthor::core::testing {
namespace {

// Both suite instantiations below use this factory, so the shared conformance tests and the
// pruning test run against the same kind of store.
RequestStorageFactory inMemoryFactory() {
    return RequestStorageFactory{
        "InMemory",
        [](asio::any_io_executor) { return std::make_shared<InMemoryRequestStore>(); },
        [](RealmRequestIntakeStorage& store, const Bytes& key) {
            // The reference cast throws std::bad_cast if the store is of another type, so a
            // mismatch can't pass unnoticed.
            dynamic_cast<InMemoryRequestStore&>(store).corruptRequest(key);
        },
    };
}

INSTANTIATE_TEST_SUITE_P(InMemory, RequestStorageConformance, ::testing::Values(inMemoryFactory()),
                         [](const auto& info) { return info.param.name; });

// Deriving reuses the fixture's setup and parameter; the conformance tests stay registered under
// the base suite and don't run again here.
class InMemoryRequestStoreTest : public RequestStorageConformance {};

TEST_P(InMemoryRequestStoreTest, PruningDropsCancellationListsWithoutUnexpiredEntries) {
    auto& memory = dynamic_cast<InMemoryRequestStore&>(*store);
    run(store->storeCancellation(Bytes{1}, id(1), T, T - 100));
    run(store->storeCancellation(Bytes{2}, id(2), T + 50, T - 100));
    // At T - 1 neither expiry, T or T + 50, has been reached, so both lists must remain.
    run(store->storedRequests(T - 1));
    EXPECT_EQ(memory.cancellationListCount(), 2u);
    // An entry expiring exactly at T already counts as expired at T: the count falls from 2 to 1,
    // and the last check shows that id(2) kept its packet.
    run(store->unexpiredRequests(T));
    EXPECT_EQ(memory.cancellationListCount(), 1u);
    EXPECT_EQ(run(store->cancellationPackets(id(2), T)), (std::vector<Bytes>{Bytes{2}}));
}

INSTANTIATE_TEST_SUITE_P(InMemory, InMemoryRequestStoreTest, ::testing::Values(inMemoryFactory()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velthor::core::testing
