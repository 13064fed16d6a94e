// The runtime's request operations: snapshot with its download in pages
// (the snapshot's JSON kept under a random id, protocol::MacRealmSnapshotDownload),
// receive, notification reconciliation and presentation receipts.
#include "core/runtime/realm_runtime.hpp"

#include "core/runtime/realm_snapshot_json.hpp"
#include "identity/errors.hpp"
#include "platform/async/errors.hpp"
#include "realm_presentation/realm_log.hpp"

namespace velthor::core::runtime {

using platform::async::TaskCancelled;

namespace {

schema::RealmSnapshot disabledSnapshot() {
    schema::RealmSnapshot snapshot;
    snapshot.enabled = false;
    snapshot.canApprove = false;
    snapshot.canRequest = false;
    return snapshot;
}

}  // namespace

asio::awaitable<schema::RealmSnapshot> RealmRuntime::snapshot() { return onActor(runSnapshot()); }

asio::awaitable<schema::RealmSnapshot> RealmRuntime::runSnapshot() {
    // 1.
    if (!co_await runIsEnrolled()) {
        co_return disabledSnapshot();
    }
    // 2 and 3; an enrollment that cannot be verified reads as none.
    const auto version = configurationVersion_;
    std::optional<RealmSession> current;
    std::optional<identity::RealmCredential> credential;
    std::exception_ptr failure;
    try {
        current = co_await runSession();
        credential = verifiedSessionCredential(*current, dependencies_.now());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isUnreadableIdentity(failure)) {
            realm_presentation::realmLog().error("VelthorRealmEnrollment unverifiable");
            co_return disabledSnapshot();
        }
        std::rethrow_exception(failure);
    }
    // 4 to 6.
    const bool hasToken = hasApproverRole(*credential) && co_await tokenPresent(*current);
    auto snapshot = co_await current->operations.snapshot(credential->roles, hasToken);
    if (stale(version) || busy()) {
        throw TaskCancelled();
    }
    co_return snapshot;
}

asio::awaitable<protocol::MacRealmSnapshotPage> RealmRuntime::snapshotFirstPage() { return onActor(runSnapshotFirstPage()); }

asio::awaitable<protocol::MacRealmSnapshotPage> RealmRuntime::runSnapshotFirstPage() {
    const auto version = configurationVersion_;
    const auto value = co_await runSnapshot();
    base::Bytes json = encodeRealmSnapshot(value);
    if (stale(version) || busy()) {
        throw TaskCancelled();
    }
    co_return snapshotDownload_.start(schema::Uuid::random(), std::move(json));
}

asio::awaitable<protocol::MacRealmSnapshotPage> RealmRuntime::snapshotPage(protocol::MacRealmSnapshotPage::Cursor cursor) {
    return onActor(runSnapshotPage(std::move(cursor)));
}

asio::awaitable<protocol::MacRealmSnapshotPage> RealmRuntime::runSnapshotPage(protocol::MacRealmSnapshotPage::Cursor cursor) {
    co_return snapshotDownload_.page(cursor);
}

asio::awaitable<RealmRuntime::Receipt> RealmRuntime::receive(std::optional<base::Bytes> packet,
                                                             std::optional<base::Bytes> requestID) {
    return onActor(runReceive(std::move(packet), std::move(requestID)));
}

asio::awaitable<RealmRuntime::Receipt> RealmRuntime::runReceive(std::optional<base::Bytes> packet,
                                                                std::optional<base::Bytes> requestID) {
    const auto version = configurationVersion_;
    const RealmSession current = co_await runSession();
    if (!co_await tokenPresent(current)) {
        co_return Receipt::unavailable();
    }
    Receipt receipt = Receipt::unavailable();
    if (packet) {
        receipt = co_await current.operations.receive(std::move(*packet), std::move(requestID));
    } else if (requestID) {
        receipt = co_await current.operations.receiveByID(std::move(*requestID));
    }
    // An import alone does not cancel a receipt; a token change or a new version does.
    if (stale(version) || tokenMutationInProgress_) {
        throw TaskCancelled();
    }
    co_return receipt;
}

asio::awaitable<RealmRuntime::Completions> RealmRuntime::reconcileNotifications(
    std::set<std::string> requestIDs, std::map<std::string, std::vector<base::Bytes>> originals,
    std::optional<base::Bytes> cancellation) {
    return onActor(runReconcileNotifications(std::move(requestIDs), std::move(originals), std::move(cancellation)));
}

asio::awaitable<RealmRuntime::Completions> RealmRuntime::runReconcileNotifications(
    std::set<std::string> requestIDs, std::map<std::string, std::vector<base::Bytes>> originals,
    std::optional<base::Bytes> cancellation) {
    const auto version = configurationVersion_;
    const RealmSession current = co_await runSession();
    auto completions = co_await current.operations.reconcileNotifications(std::move(requestIDs), std::move(originals),
                                                                          std::move(cancellation));
    if (stale(version)) {
        throw TaskCancelled();
    }
    co_return completions;
}

asio::awaitable<void> RealmRuntime::reportPresentation(base::Bytes requestID, base::Bytes digest) {
    return onActor(runReportPresentation(std::move(requestID), std::move(digest)));
}

asio::awaitable<void> RealmRuntime::runReportPresentation(base::Bytes requestID, base::Bytes digest) {
    const RealmSession current = co_await runSession();
    if (!isURLText(current.configuration->origin)) {
        identity::throwInvalidToken();
    }
    co_await current.operations.postReceipt(std::move(requestID), std::move(digest), dependencies_.now());
}

}  // namespace velthor::core::runtime
