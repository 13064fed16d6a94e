// The reference store against the storage conformance suite.

#include "core/approval/in_memory_request_store.hpp"

#include "core/approval/testing/request_storage_conformance.hpp"

namespace velthor::core::approval::testing {
namespace {

// Plugs the in-memory store into the shared request storage suite: the factory builds a fresh
// store for each call and supplies hooks that reach past the storage interface. The hooks cast by
// reference, so a store of another type ends in std::bad_cast instead of a silently skipped check.
RequestStorageFactory inMemoryFactory() {
    return RequestStorageFactory{
        "InMemory",
        [](asio::any_io_executor) { return std::make_shared<InMemoryRequestStore>(); },
        [](RealmRequestIntakeStorage& store, const Bytes& key) {
            dynamic_cast<InMemoryRequestStore&>(store).corruptRequest(key);
        },
        [](RealmRequestIntakeStorage& store, const Bytes& key) {
            return dynamic_cast<InMemoryRequestStore&>(store).holdsRecord(key);
        },
        [](RealmRequestIntakeStorage& store) {
            return dynamic_cast<InMemoryRequestStore&>(store).cancellationListCount();
        },
    };
}

// The name given here becomes the test suffix, so it may hold only characters that GoogleTest
// accepts.
INSTANTIATE_TEST_SUITE_P(InMemory, RequestStorageConformance, ::testing::Values(inMemoryFactory()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velthor::core::approval::testing
