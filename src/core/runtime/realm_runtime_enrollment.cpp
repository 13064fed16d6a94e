// configure, the enrollment import and the configuration reset.
#include "core/runtime/realm_runtime.hpp"
#include "core/runtime/realm_runtime_log.hpp"

#include <limits>

#include "core/approval/push_reconciler.hpp"
#include "protocol/mac_core_identity.hpp"
#include "identity/approver_key_storage.hpp"
#include "identity/errors.hpp"
#include "platform/failure.hpp"
#include "realm_presentation/realm_log.hpp"
#include "schema/failures.hpp"

namespace velthor::core::runtime {

// A stored identity that fails with one of these counts as no enrollment.
bool isUnreadableIdentity(const std::exception_ptr& error) {
    // Of ApproverIdentityClientError only this one code counts; with another, such as
    // credentialAccessUnavailable, the result is false and runConfigure rethrows the error before
    // anything is imported.
    return platform::failureIs<identity::RealmProtocolError, schema::JsonDecodingError,
                               schema::RealmEnrollmentFailureError>(error) ||
           platform::codeOf<identity::ApproverIdentityClientError>(error) ==
               identity::ApproverIdentityClientErrorCode::savedIdentityUnavailable;
}

namespace {


}  // namespace

asio::awaitable<void> RealmRuntime::configure(base::Bytes document, std::optional<protocol::MacRealmRootItem> rootItem) {
    return onActor(runConfigure(std::move(document), std::move(rootItem)));
}

asio::awaitable<void> RealmRuntime::runConfigure(base::Bytes document, std::optional<protocol::MacRealmRootItem> rootItem) {
    // 1 and 2: tested and set without a suspension between.
    if (busy()) {
        // Thrown before the flag is touched, so a refused call cannot clear the guard that a
        // running import still holds.
        protocol::throwMacCoreIPCError(protocol::MacCoreIPCErrorCode::unavailable);
    }
    configurationChanging_ = true;
    // Cleared by a destructor so that an exception from a later step also lifts the guard; left
    // set, it would make session() and further imports refuse from then on.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{configurationChanging_};
    // 3.
    std::optional<std::string> previousRealm;
    std::exception_ptr failure;
    try {
        // Read before the import, because afterwards the store holds the new identity and the
        // realms could no longer be compared.
        const auto previous = co_await dependencies_.identity.load();
        if (previous) {
            previousRealm = previous->document.realm;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !isUnreadableIdentity(failure)) {
        std::rethrow_exception(failure);
    }
    // 4.
    const auto imported = co_await runImportEnrollment(std::move(document));
    // 5.
    if (rootItem) {
        // Reached only when the import succeeded, so a failed one leaves the stored item as it
        // was. Without a given item, realm A imported over A keeps it, while B over A, or A over
        // no readable identity, removes it.
        RealmRootItem{rootItem->itemTitle, imported.realm, rootItem->vaultID}.save(*dependencies_.defaults);
    } else if (!previousRealm || *previousRealm != imported.realm) {
        RealmRootItem::remove(*dependencies_.defaults);
    }
}

asio::awaitable<identity::RealmEnrollmentDocument> RealmRuntime::importEnrollment(base::Bytes document) {
    return onActor(runImportEnrollment(std::move(document)));
}

asio::awaitable<identity::RealmEnrollmentDocument> RealmRuntime::runImportEnrollment(base::Bytes document) {
    // 1.
    // Any failure counts as no identity (logged); a cancellation ends the import.
    auto loading = platform::recoverFromAsync<RuntimeStepErrors>(
        stepLog(), "enrollment import: previous identity", std::optional<identity::RealmIdentityMaterial>(),
        dependencies_.identity.load());
    const std::optional<identity::RealmIdentityMaterial> previous = co_await std::move(loading);
    std::optional<std::string> previousRealm;
    if (previous) {
        previousRealm = previous->document.realm;
    }
    // 2 to 4.
    co_await dependencies_.tokens.migrateLegacy(previousRealm);
    auto prepared = co_await dependencies_.identity.prepareImport(std::move(document), false);
    // Refused while nothing has been reset: the version, the session and the push connection are
    // still those of the previous enrollment.
    if (prepared.vaultAccess) {
        throw schema::RealmEnrollmentFailureError(schema::RealmEnrollmentFailure::macRequiresSeparateToken);
    }
    // Copied because `prepared` is moved into commitImport, while the document is still needed for
    // the token cleanup and the result.
    const identity::RealmEnrollmentDocument imported = prepared.document;
    // 5 and 6.
    co_await runResetConfiguration();
    // Staged ahead of the commit, which replaces the identity that the old registration belongs
    // to.
    const auto staged = co_await stageRetirement(previous, imported);
    // 7.
    std::exception_ptr committed;
    // The error is carried out of the handler because co_await is not allowed inside a catch block
    // and discarding the staged record has to be awaited.
    try {
        co_await dependencies_.identity.commitImport(std::move(prepared));
    } catch (...) {
        committed = std::current_exception();
    }
    if (committed) {
        co_await discardRetirement(staged);
        std::rethrow_exception(committed);
    }
    // 8 to 11.
    enrollmentPresent_ = true;
    // The new identity is committed by now, so a failure from here on goes to recoverAtStage
    // instead of undoing the import.
    try {
        co_await dependencies_.tokens.retainOnly(imported.realm);
    } catch (...) {
        recoverAtStage("retired-token-delete");
    }
    if (staged) {
        try {
            co_await dependencies_.push->retirementFinished(staged->key, staged->issuedAt, false);
        } catch (...) {
            recoverAtStage("retirement-journal");
        }
    }
    // Queued, not awaited, since delivery may sleep between attempts. It is queued even when
    // nothing was staged, so records left by earlier imports get their turn.
    queueRetirementPass();
    co_return imported;
}

asio::awaitable<void> RealmRuntime::resetConfiguration() { return onActor(runResetConfiguration()); }

asio::awaitable<void> RealmRuntime::runResetConfiguration() {
    // 1 to 4.
    bumpVersion();
    std::optional<platform::async::Task<void>> recovery = std::exchange(replyRecoveryTask_, std::nullopt);
    if (recovery) {
        recovery->cancel();
    }
    snapshotDownload_ = {};
    if (dependencies_.invalidateKeyLeases) {
        co_await dependencies_.invalidateKeyLeases();
    }
    // 5.
    std::optional<RealmSession> old;
    // Taken out of the field before the first wait on it, so no caller can join the old job while
    // this coroutine is suspended.
    if (auto job = std::exchange(clients_, std::nullopt)) {
        job->cancel();
        // Waited for whatever happens to the caller meanwhile: a build that
        // still delivers its session is halted and closed below, never left
        // serving beside the next one.
        co_await job->finished();
        std::exception_ptr unbuilt;
        try {
            old = job->result();
        } catch (...) {  // kept only to be dropped: a session that did not come about has nothing to close
            unbuilt = std::current_exception();
        }
    }
    // 6 to 9.
    if (old && old->operations.halt) {
        // Halted before anything is awaited on the old session; closing it may suspend.
        old->operations.halt();
    }
    // Runs beside the close rather than after it, and receives the version already raised by
    // bumpVersion.
    auto shutdown = platform::async::spawn(executor_, dependencies_.push->shutdown(configurationVersion_));
    if (old && old->operations.close) {
        co_await old->operations.close();
    }
    co_await shutdown.finished();
    if (recovery) {
        // The pass cancelled at the start has ended before the reset returns, so an import does
        // not stage or commit beside it.
        co_await recovery->finished();
    }
}

}  // namespace velthor::core::runtime
