// The runtime's request operations: snapshot with its download in pages
// (the snapshot's JSON kept under a random id, protocol::MacRealmSnapshotDownload),
// receive, notification reconciliation and presentation receipts.
#include "core/runtime/realm_runtime.hpp"

#include "core/approval/requester.hpp"
#include "core/runtime/realm_snapshot_json.hpp"
#include "database/database_error.hpp"
#include "identity/errors.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"
#include "protocol/service_account_token_error.hpp"
#include "schema/failures.hpp"
#include "realm_presentation/realm_log.hpp"

namespace velthor::core::runtime {

using platform::async::TaskCancelled;

namespace {

// Answers the requests that callers make of the runtime, each by getting a session from runSession
// and calling one of its operations. Most of them note the configuration version first and compare
// it after the last await; if it moved, the caller gets TaskCancelled instead of a result that
// belongs to an earlier enrollment. Snapshot also needs a verified credential, whose roles decide
// whether the token is looked for. The paged form encodes one snapshot and hands it to
// snapshotDownload_, from which later pages are read.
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
        // With no enrollment the answer is a disabled snapshot rather than an error, and no
        // session is built.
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
        // Only an unreadable identity becomes a disabled snapshot. Other failures, cancellation
        // among them, go to the caller unchanged.
        if (isUnreadableIdentity(failure)) {
            realm_presentation::realmLog().error("VelthorRealmEnrollment unverifiable");
            co_return disabledSnapshot();
        }
        std::rethrow_exception(failure);
    }
    // 4 to 6.
    const bool hasToken = hasApproverRole(*credential) && co_await tokenPresent(*current);
    auto snapshot = co_await current->operations.snapshot(credential->roles, hasToken);
    // A change may have started during the awaits above. The finished snapshot is then dropped,
    // even if the version has not moved yet but the runtime is busy.
    if (stale(version) || busy()) {
        throw TaskCancelled();
    }
    co_return snapshot;
}

asio::awaitable<protocol::MacRealmSnapshotPage> RealmRuntime::snapshotFirstPage() { return onActor(runSnapshotFirstPage()); }

asio::awaitable<protocol::MacRealmSnapshotPage> RealmRuntime::runSnapshotFirstPage() {
    // Noted before the enrollment check inside runSnapshot, whose own version is taken only after
    // it. This also covers the disabled snapshots, which runSnapshot returns without a version
    // check.
    const auto version = configurationVersion_;
    const auto value = co_await runSnapshot();
    base::Bytes json = encodeRealmSnapshot(value);
    if (stale(version) || busy()) {
        throw TaskCancelled();
    }
    // Each first page starts a download under a new random id, and the encoded JSON is moved into
    // it.
    co_return snapshotDownload_.start(schema::Uuid::random(), std::move(json));
}

asio::awaitable<protocol::MacRealmSnapshotPage> RealmRuntime::snapshotPage(protocol::MacRealmSnapshotPage::Cursor cursor) {
    return onActor(runSnapshotPage(std::move(cursor)));
}

asio::awaitable<protocol::MacRealmSnapshotPage> RealmRuntime::runSnapshotPage(protocol::MacRealmSnapshotPage::Cursor cursor) {
    // Pages come from the JSON kept by runSnapshotFirstPage. No session is built and no new
    // snapshot taken, so pages do not mix two states of the realm.
    co_return snapshotDownload_.page(cursor);
}

asio::awaitable<RealmRuntime::Receipt> RealmRuntime::receive(std::optional<base::Bytes> packet,
                                                             std::optional<base::Bytes> requestID) {
    // The arguments are moved into the inner coroutine's own parameters, so they do not depend on
    // the caller's storage while it is suspended.
    return onActor(runReceive(std::move(packet), std::move(requestID)));
}

asio::awaitable<RealmRuntime::Receipt> RealmRuntime::runReceive(std::optional<base::Bytes> packet,
                                                                std::optional<base::Bytes> requestID) {
    const auto version = configurationVersion_;
    const RealmSession current = co_await runSession();
    // Without a token nothing is received: the answer is unavailable before any session operation
    // runs.
    if (!co_await tokenPresent(current)) {
        co_return Receipt::unavailable();
    }
    Receipt receipt = Receipt::unavailable();
    // Copied now because both branches below move requestID away, and the failure path still needs
    // the id.
    const std::optional<base::Bytes> announcedID = requestID;
    std::exception_ptr failure;
    try {
        // A packet takes precedence, with the id passed along if there is one. An id alone is
        // received by id, and with neither the receipt stays unavailable.
        if (packet) {
            receipt = co_await current.operations.receive(std::move(*packet), std::move(requestID));
        } else if (requestID) {
            receipt = co_await current.operations.receiveByID(std::move(*requestID));
        }
    } catch (...) {  // rethrown below, once this device's own requester has its answer
        failure = std::current_exception();
    }
    if (failure) {
        // Awaited here because co_await is not allowed inside the catch handler above.
        co_await requestNotStored(current, announcedID, failure);
        std::rethrow_exception(failure);
    }
    // An import alone does not cancel a receipt; a token change or a new version does.
    if (stale(version) || tokenMutationInProgress_) {
        throw TaskCancelled();
    }
    co_return receipt;
}

// A request this device could not store (its disk full, its store read-only)
// cannot be presented or decided here: the line names why, and when the
// request is this device's own, its requester is answered `unavailable` at
// once rather than waiting out the request's lifetime.
asio::awaitable<void> RealmRuntime::requestNotStored(const RealmSession& current,
                                                     const std::optional<base::Bytes>& requestID,
                                                     const std::exception_ptr& failure) {
    // Other kinds of failure are left alone here; runReceive rethrows them just the same.
    if (!platform::failureIs<database::DatabaseError, protocol::ServiceAccountTokenError>(failure)) co_return;
    realm_presentation::realmLog().error("receive: the request was not stored: " +
                                         platform::describeFailure(failure));
    // A packet that came without an id ends here: the failure is logged, but there is no id by
    // which to find a waiting requester.
    if (!requestID || !current.requester) co_return;
    co_await current.requester->failPending(*requestID,
                                            std::make_exception_ptr(schema::RealmRequestError::unavailable()));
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
    // Completions worked out for an earlier configuration are withheld. Unlike in runSnapshot,
    // being busy alone does not discard them.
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
    // Checked before posting, so an origin that is not URL text fails as an invalid token and no
    // receipt is sent.
    if (!isURLText(current.configuration->origin)) {
        identity::throwInvalidToken();
    }
    // The time is taken here, after the session is ready, so a wait for the session is not hidden
    // in the reported time.
    co_await current.operations.postReceipt(std::move(requestID), std::move(digest), dependencies_.now());
}

}  // namespace velthor::core::runtime
