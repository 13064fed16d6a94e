#pragma once
// What the realm request dispatcher reads of the runtime, on the runtime's
// actor only (the dispatcher's files include this; nothing else does).

#include <cstdint>
#include <memory>
#include <utility>

#include "core/runtime/realm_request_dispatcher.hpp"
#include "core/runtime/realm_runtime.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::runtime {

struct RealmDispatcherAccess {
    static std::int64_t version(const RealmRuntime& runtime) noexcept { return runtime.configurationVersion_; }
    static bool configurationChanging(const RealmRuntime& runtime) noexcept { return runtime.configurationChanging_; }
    static const RealmRuntime::Dependencies& dependencies(const RealmRuntime& runtime) noexcept {
        return runtime.dependencies_;
    }
};

// One dispatched request: the runtime and the services it runs with.
struct RealmDispatchCall {
    std::shared_ptr<RealmRuntime> runtime;
    std::shared_ptr<const RealmDispatchServices> services;
};

// The operations with more than one step (realm_request_dispatcher_flows.cpp).
asio::awaitable<base::Bytes> dispatchPreview(RealmDispatchCall call, protocol::realm_operation::PreviewNotification value);
asio::awaitable<base::Bytes> dispatchDecide(RealmDispatchCall call, protocol::realm_operation::Decide value);
asio::awaitable<base::Bytes> dispatchEnrollApprover(RealmDispatchCall call, protocol::realm_operation::EnrollApprover value);
asio::awaitable<base::Bytes> dispatchAccess(RealmDispatchCall call, protocol::realm_operation::Access value);

// The operations on the session's vaults (realm_request_dispatcher_vault.cpp).
asio::awaitable<base::Bytes> dispatchVaultSyncSnapshot(const RealmDispatchCall& call,
                                                       protocol::realm_operation::VaultSyncSnapshot value);
asio::awaitable<base::Bytes> dispatchSyncVaults(const RealmDispatchCall& call, protocol::realm_operation::SyncVaults value);
asio::awaitable<base::Bytes> dispatchItemCandidates(const RealmDispatchCall& call,
                                                    protocol::realm_operation::ItemCandidates value);

// A reply that is the codec's JSON of a value.
template <class T>
base::Bytes jsonReply(const T& value) {
    return schema::encodeJsonData(value);
}

// The JSON reply of an operation's value, once the runtime's awaitable (which
// owns its arguments) has produced it: one coroutine per value type.
template <class T>
asio::awaitable<base::Bytes> jsonAfter(asio::awaitable<T> work) {
    co_return jsonReply(co_await std::move(work));
}

}  // namespace velthor::core::runtime
