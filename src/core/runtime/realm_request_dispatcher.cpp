// The realm request dispatcher: admission, then one operation on the
// runtime's actor. The operations with several steps of their own are in
// realm_request_dispatcher_flows.cpp, the vault operations in
// realm_request_dispatcher_vault.cpp.
#include "core/runtime/realm_request_dispatcher.hpp"

#include <utility>
#include <variant>

#include "core/approval/push_reconciler.hpp"
#include "protocol/realm_request.hpp"
#include "core/runtime/realm_request_dispatcher_access.hpp"
#include "schema/failures.hpp"

namespace velthor::core::runtime {

namespace {

namespace op = protocol::realm_operation;
using Access = RealmDispatcherAccess;
using Call = RealmDispatchCall;

// Turns the session's receipt into the reply type. Whatever is neither presented nor finalized is
// answered as unavailable, so an alternative added to the receipt would still compile and end up
// there unless it gets its own branch.
protocol::MacRealmRequestReceipt receiptReply(const RealmSession::Receipt& receipt) {
    using Intake = RealmSession::Receipt;
    if (const auto* presented = std::get_if<Intake::Presented>(&receipt.value())) {
        return protocol::request_receipt::Presented{presented->request};
    }
    if (const auto* finalized = std::get_if<Intake::Finalized>(&receipt.value())) {
        return protocol::request_receipt::Finalized{
            protocol::MacRealmRequestIdentity{finalized->realm, finalized->id, finalized->digest, finalized->expiresAt}};
    }
    return protocol::request_receipt::Unavailable{};
}

// ---- the operations without steps of their own. Each hands the runtime's
// awaitable (which owns its arguments; the runtime outlives the dispatch) to
// one of three reply coroutines, so that few coroutine frames are compiled.

asio::awaitable<Bytes> emptyAfter(asio::awaitable<void> work) {
    // A failure of the work leaves through this co_await, so the empty reply is sent only after
    // the work has succeeded.
    co_await std::move(work);
    co_return Bytes{};
}

asio::awaitable<Bytes> receiptAfter(asio::awaitable<RealmSession::Receipt> work) {
    co_return jsonReply(receiptReply(co_await std::move(work)));
}

// Takes the function by value, so the coroutine's frame keeps its own copy while the call is
// suspended. An empty function is answered as unavailable; calling it would throw
// std::bad_function_call instead.
asio::awaitable<Bytes> publicKeyText(std::function<asio::awaitable<std::string>()> publicKey) {
    if (!publicKey) {
        throw schema::RealmRequestError::unavailable();
    }
    // The reply is the text's own bytes, without JSON quotes.
    const std::string text = co_await publicKey();
    co_return Bytes(text.begin(), text.end());
}

// The `run` overloads are plain functions, not coroutines: each one starts no waiting itself but
// returns the awaitable for perform to await. The flow operations take the call by value and so
// hold their own shared pointers.
asio::awaitable<Bytes> run(const Call& call, op::PreviewNotification value) { return dispatchPreview(call, std::move(value)); }
asio::awaitable<Bytes> run(const Call& call, op::Decide value) { return dispatchDecide(call, std::move(value)); }
asio::awaitable<Bytes> run(const Call& call, op::EnrollApprover value) {
    return dispatchEnrollApprover(call, std::move(value));
}
asio::awaitable<Bytes> run(const Call& call, op::Access value) { return dispatchAccess(call, std::move(value)); }

asio::awaitable<Bytes> run(const Call& call, op::Snapshot) { return jsonAfter(call.runtime->snapshotFirstPage()); }
asio::awaitable<Bytes> run(const Call& call, op::SnapshotPage value) {
    return jsonAfter(call.runtime->snapshotPage(value.cursor));
}
asio::awaitable<Bytes> run(const Call& call, op::PublicKey) {
    return publicKeyText(Access::dependencies(*call.runtime).identity.publicKey);
}
asio::awaitable<Bytes> run(const Call& call, op::VaultSyncSnapshot value) {
    return dispatchVaultSyncSnapshot(call, value);
}
// The vault operations take the call by reference, which stays valid because perform's frame holds
// it until the awaited work ends.
asio::awaitable<Bytes> run(const Call& call, op::SyncVaults value) { return dispatchSyncVaults(call, value); }
asio::awaitable<Bytes> run(const Call& call, op::ItemCandidates value) { return dispatchItemCandidates(call, value); }
asio::awaitable<Bytes> run(const Call& call, op::Activate) { return emptyAfter(call.runtime->activate()); }
asio::awaitable<Bytes> run(const Call& call, op::Configure value) {
    return emptyAfter(call.runtime->configure(std::move(value.document), std::move(value.rootItem)));
}
asio::awaitable<Bytes> run(const Call& call, op::Receive value) {
    return receiptAfter(call.runtime->receive(std::move(value.packet), std::move(value.expectedRequestID)));
}
// Uses the same runtime entry as Receive, but with no packet: only the request id says what is
// wanted.
asio::awaitable<Bytes> run(const Call& call, op::ReceiveByID value) {
    return receiptAfter(call.runtime->receive(std::nullopt, std::move(value.requestID)));
}
asio::awaitable<Bytes> run(const Call& call, op::ReconcileNotifications value) {
    return jsonAfter(call.runtime->reconcileNotifications(std::move(value.requestIDs), std::move(value.originals),
                                                          std::move(value.cancellation)));
}
asio::awaitable<Bytes> run(const Call& call, op::ReportPresentation value) {
    return emptyAfter(call.runtime->reportPresentation(std::move(value.requestID), std::move(value.requestDigest)));
}
// Goes straight to the push reconciler, whereas RefreshPush goes through the runtime and its check
// for a running import.
asio::awaitable<Bytes> run(const Call& call, op::RegisterPush value) {
    return emptyAfter(
        Access::dependencies(*call.runtime).push->apnsToken(std::move(value.token), std::move(value.environment)));
}
// The runtime's push refresh returns at once while an import runs.
asio::awaitable<Bytes> run(const Call& call, op::RefreshPush) { return emptyAfter(call.runtime->refreshPush()); }
asio::awaitable<Bytes> run(const Call& call, op::PushStatus) {
    return jsonAfter(Access::dependencies(*call.runtime).push->status());
}

// Both parameters are taken by value, so the call and the operation live in this frame until the
// reply is ready. Making them references would leave the suspended work with dangling ones.
asio::awaitable<Bytes> perform(Call call, protocol::MacRealmRequest::Operation operation) {
    // The visit only selects the overload and builds its awaitable, and every overload returns the
    // same type, as std::visit requires. The lambda's reference to `call` is therefore used only
    // during this statement.
    auto step = std::visit([&call](auto& value) { return run(call, std::move(value)); }, operation);
    co_return co_await std::move(step);
}

}  // namespace

// As a coroutine it does nothing until awaited, so admission errors also reach the caller through
// the await, like those of the operation.
asio::awaitable<Bytes> dispatchRealmRequest(std::shared_ptr<RealmRuntime> runtime,
                                            std::shared_ptr<const RealmDispatchServices> services,
                                            protocol::MacCoreClientRole role, Bytes request) {
    // Runs before anything is handed to the actor, so a refused request never takes a turn there.
    protocol::MacRealmRequest admitted = protocol::admitRealmRequest(role, request);
    // `runtime` is copied, not moved, because the next line still calls onActor through it;
    // `services` is not needed here again.
    Call call{runtime, std::move(services)};
    co_return co_await runtime->onActor(perform(std::move(call), std::move(admitted.operation)));
}

}  // namespace velthor::core::runtime
