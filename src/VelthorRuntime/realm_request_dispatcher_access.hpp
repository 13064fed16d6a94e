#pragma once
// What the realm request dispatcher reads of the runtime, on the runtime's
// actor only (the dispatcher's files include this; nothing else does).

#include <cstdint>
#include <memory>

#include "VelthorRuntime/realm_request_dispatcher.hpp"
#include "VelthorRuntime/realm_runtime.hpp"

namespace velthor::runtime {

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
asio::awaitable<base::Bytes> dispatchPreview(RealmDispatchCall call, ipc::realm_operation::PreviewNotification value);
asio::awaitable<base::Bytes> dispatchDecide(RealmDispatchCall call, ipc::realm_operation::Decide value);
asio::awaitable<base::Bytes> dispatchEnrollApprover(RealmDispatchCall call, ipc::realm_operation::EnrollApprover value);
asio::awaitable<base::Bytes> dispatchAccess(RealmDispatchCall call, ipc::realm_operation::Access value);

}  // namespace velthor::runtime
