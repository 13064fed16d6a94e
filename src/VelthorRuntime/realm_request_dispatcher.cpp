// The realm request dispatcher: admission, then one operation on the
// runtime's actor. The operations with several steps of their own are in
// realm_request_dispatcher_flows.cpp.
#include "VelthorRuntime/realm_request_dispatcher.hpp"

#include <utility>
#include <variant>

#include "VelthorCore/push_reconciler.hpp"
#include "VelthorMacIPC/realm_request.hpp"
#include "VelthorRuntime/realm_request_dispatcher_access.hpp"
#include "VelthorRuntime/runtime_vault_operations.hpp"
#include "schema/failures.hpp"
#include "schema/json_codec.hpp"

namespace velthor::runtime {

namespace {

namespace op = ipc::realm_operation;
using Access = RealmDispatcherAccess;
using Call = RealmDispatchCall;

// Encodes the replies in this file that carry a value. The public key goes out as plain text
// instead, and operations without a result answer with empty bytes.
template <class T>
Bytes json(const T& value) {
    return schema::encodeJsonData(value);
}

// A presented receipt passes on its request, a finalized one just the identity of the request:
// realm, id, digest and expiry. Whatever else the receipt holds becomes Unavailable.
ipc::MacRealmRequestReceipt receiptReply(const RealmSession::Receipt& receipt) {
    using Intake = RealmSession::Receipt;
    if (const auto* presented = std::get_if<Intake::Presented>(&receipt.value())) {
        return ipc::request_receipt::Presented{presented->request};
    }
    if (const auto* finalized = std::get_if<Intake::Finalized>(&receipt.value())) {
        return ipc::request_receipt::Finalized{
            ipc::MacRealmRequestIdentity{finalized->realm, finalized->id, finalized->digest, finalized->expiresAt}};
    }
    return ipc::request_receipt::Unavailable{};
}

// Takes the shared pointer by value so that the coroutine keeps the runtime alive while it waits.
// A session without a vault gives the same error as a runtime that is busy.
asio::awaitable<std::shared_ptr<RealmVaultAccess>> sessionVault(std::shared_ptr<RealmRuntime> runtime) {
    const RealmSession session = co_await runtime->session();
    if (!session.vault) {
        throw schema::RealmRequestError::unavailable();
    }
    co_return session.vault;
}

// The runtime as the vault operations see it (read on the runtime's actor).
RealmVaultRuntime vaultRuntime(const std::shared_ptr<RealmRuntime>& runtime) {
    RealmVaultRuntime out;
    // A function and not a number, so each call reads the current version and a change during a
    // wait can be noticed. The captured pointer keeps the runtime alive as long as the function
    // exists.
    out.configurationVersion = [runtime] { return Access::version(*runtime); };
    out.sessionVault = [runtime] { return sessionVault(runtime); };
    return out;
}

// ---- one coroutine per operation without steps of its own

asio::awaitable<Bytes> run(Call call, op::PreviewNotification value) {
    return dispatchPreview(std::move(call), std::move(value));
}
asio::awaitable<Bytes> run(Call call, op::Decide value) { return dispatchDecide(std::move(call), std::move(value)); }
asio::awaitable<Bytes> run(Call call, op::EnrollApprover value) {
    return dispatchEnrollApprover(std::move(call), std::move(value));
}
asio::awaitable<Bytes> run(Call call, op::Access value) { return dispatchAccess(std::move(call), std::move(value)); }

asio::awaitable<Bytes> run(Call call, op::Snapshot) { co_return json(co_await call.runtime->snapshotFirstPage()); }

asio::awaitable<Bytes> run(Call call, op::SnapshotPage value) {
    // The cursor comes from the request, so this operation continues a snapshot that op::Snapshot
    // began with the first page.
    co_return json(co_await call.runtime->snapshotPage(value.cursor));
}

asio::awaitable<Bytes> run(Call call, op::PublicKey) {
    // The reference points into the runtime, which this coroutine's own call keeps alive across
    // the wait below.
    const auto& publicKey = Access::dependencies(*call.runtime).identity.publicKey;
    // RealmRuntime::make does not insist on this function, so it may be unset here; calling an
    // empty one would throw a different error.
    if (!publicKey) {
        throw schema::RealmRequestError::unavailable();
    }
    const std::string text = co_await publicKey();
    co_return Bytes(text.begin(), text.end());
}

asio::awaitable<Bytes> run(Call call, op::VaultSyncSnapshot) {
    co_return json(co_await vaultSyncSnapshot(vaultRuntime(call.runtime)));
}

asio::awaitable<Bytes> run(Call call, op::SyncVaults) { co_return json(co_await syncVaults(vaultRuntime(call.runtime))); }

asio::awaitable<Bytes> run(Call call, op::ItemCandidates) {
    co_return json(co_await itemCandidates(vaultRuntime(call.runtime)));
}

asio::awaitable<Bytes> run(Call call, op::Activate) {
    // Success has no content to report, so the reply is empty; a failure leaves as an exception.
    co_await call.runtime->activate();
    co_return Bytes{};
}

asio::awaitable<Bytes> run(Call call, op::Configure value) {
    co_await call.runtime->configure(std::move(value.document), std::move(value.rootItem));
    co_return Bytes{};
}

asio::awaitable<Bytes> run(Call call, op::Receive value) {
    co_return json(receiptReply(
        co_await call.runtime->receive(std::move(value.packet), std::move(value.expectedRequestID))));
}

asio::awaitable<Bytes> run(Call call, op::ReceiveByID value) {
    // Shares receive() with the operation above, but passes no packet, so the request is named by
    // its ID alone.
    co_return json(receiptReply(co_await call.runtime->receive(std::nullopt, std::move(value.requestID))));
}

asio::awaitable<Bytes> run(Call call, op::ReconcileNotifications value) {
    co_return json(co_await call.runtime->reconcileNotifications(
        std::move(value.requestIDs), std::move(value.originals), std::move(value.cancellation)));
}

asio::awaitable<Bytes> run(Call call, op::ReportPresentation value) {
    co_await call.runtime->reportPresentation(std::move(value.requestID), std::move(value.requestDigest));
    co_return Bytes{};
}

asio::awaitable<Bytes> run(Call call, op::RegisterPush value) {
    // Needs no null check, unlike the public key: RealmRuntime::make refuses dependencies without
    // push.
    const auto push = Access::dependencies(*call.runtime).push;
    co_await push->apnsToken(std::move(value.token), std::move(value.environment));
    co_return Bytes{};
}

// The runtime's push refresh returns at once while an import runs.
asio::awaitable<Bytes> run(Call call, op::RefreshPush) {
    co_await call.runtime->refreshPush();
    co_return Bytes{};
}

asio::awaitable<Bytes> run(Call call, op::PushStatus) {
    const auto push = Access::dependencies(*call.runtime).push;
    co_return json(co_await push->status());
}

asio::awaitable<Bytes> perform(Call call, ipc::MacRealmRequest::Operation operation) {
    // The type held by the variant picks the run overload, so an operation without one does not
    // compile. Each overload takes its value by value: it moves out of this frame into the
    // coroutine that uses it. An awaitable starts lazily, so the work begins at the co_await
    // below.
    auto step = std::visit([&call](auto& value) { return run(call, std::move(value)); }, operation);
    co_return co_await std::move(step);
}

}  // namespace

asio::awaitable<Bytes> dispatchRealmRequest(std::shared_ptr<RealmRuntime> runtime,
                                            std::shared_ptr<const RealmDispatchServices> services,
                                            ipc::MacCoreClientRole role, Bytes request) {
    // Admission comes first, with the client's role, so a request it throws on never reaches the
    // runtime's actor.
    ipc::MacRealmRequest admitted = ipc::admitRealmRequest(role, request);
    // The runtime is copied, not moved, because the next line still calls onActor through it while
    // the call itself is moved into perform.
    Call call{runtime, std::move(services)};
    co_return co_await runtime->onActor(perform(std::move(call), std::move(admitted.operation)));
}

}  // namespace velthor::runtime
