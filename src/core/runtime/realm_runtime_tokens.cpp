// The push connection and the token changes: connectPush hands the push
// reconciler this approver's registration key and upload effect;
// invalidateSSHLeases forgets the key leases and the session's vault
// connection; the two token changes run one change of the stored
// service-account token under the token guard.
#include "core/runtime/realm_runtime.hpp"
#include "core/runtime/realm_runtime_log.hpp"

#include "core/approval/push_reconciler.hpp"
#include "core/runtime/realm_vault_access.hpp"
#include "identity/credentials.hpp"
#include "identity/errors.hpp"
#include "platform/async/errors.hpp"
#include "schema/failures.hpp"

namespace velthor::core::runtime {

using schema::RealmRequestError;

// Runs work on the stored realm identity and its service-account token, with each public entry
// passing its run coroutine through onActor while those coroutines call one another directly. Both
// token changes refuse when busy, raise tokenMutationInProgress_, and invalidate the key leases
// and vault connection before and after the change. A failure of the change is held as a value
// until the second invalidation is done and the flag is cleared. A removal also brackets the
// change between beginRemoval and finishRemoval, using the key that runConnectPush returns.
asio::awaitable<std::optional<JournalKey>> RealmRuntime::connectPush() { return onActor(runConnectPush()); }

asio::awaitable<std::optional<JournalKey>> RealmRuntime::runConnectPush() {
    // 1 to 4.
    if (configurationChanging_) {
        throw RealmRequestError::unavailable();
    }
    // Read before the load suspends, so that a configuration change during the wait shows up as a
    // stale version and cancels this run.
    const auto version = configurationVersion_;
    auto material = co_await dependencies_.identity.load();
    if (stale(version) || configurationChanging_) {
        throw platform::async::TaskCancelled();
    }
    if (!material) {
        co_return std::nullopt;
    }
    // 5 to 7.
    const auto credential = identity::VelthorIdentity::verifyRealmCredential(
        material->credential, material->root, material->document.realm, dependencies_.now());
    // Like a missing identity, a missing approver role gives an empty key, not an error; a token
    // removal then runs its change without touching push.
    if (!hasApproverRole(credential)) {
        co_return std::nullopt;
    }
    const std::string origin = material->document.origin;
    if (!isURLText(origin)) {
        identity::throwInvalidToken();
    }
    // 8 and 9.
    JournalKey key{material->document.realm, origin, credential.devicePublicKey};
    // Moves the identity out of material, so the key and the origin copy have to be made first.
    auto shared = std::make_shared<const identity::RealmIdentityMaterial>(std::move(*material));
    auto upload = uploadSubscription(std::move(shared), origin, dependencies_.registerSubscription);
    co_await dependencies_.push->connect(key, version, std::move(upload));
    co_return key;
}

asio::awaitable<void> RealmRuntime::invalidateSSHLeases() { return onActor(runInvalidateSSHLeases()); }

asio::awaitable<void> RealmRuntime::runInvalidateSSHLeases() {
    if (dependencies_.invalidateKeyLeases) {
        co_await dependencies_.invalidateKeyLeases();
    }
    if (!clients_) {
        co_return;
    }
    // Copied out of clients_ because the member may be replaced while this coroutine waits for the
    // session.
    const auto job = *clients_;
    std::optional<RealmSession> current;
    std::exception_ptr unbuilt;
    try {
        current = co_await job.value();
    } catch (...) {  // kept: a session that failed to build has no vault connection to retire
        unbuilt = std::current_exception();
    }
    // The failure is logged, not rethrown, so a broken session does not block the token change.
    if (unbuilt) {
        logSkippedStep("token change: session", unbuilt);
        co_return;
    }
    if (current->vault) {
        co_await current->vault->invalidate();
    }
}

asio::awaitable<void> RealmRuntime::changeTokenRemovingPush(std::function<asio::awaitable<void>()> change,
                                                            std::optional<std::string> environment) {
    return onActor(runChangeTokenRemovingPush(std::move(change), std::move(environment)));
}

asio::awaitable<void> RealmRuntime::runChangeTokenRemovingPush(std::function<asio::awaitable<void>()> change,
                                                               std::optional<std::string> environment) {
    // 1 and 2.
    if (busy()) {
        throw RealmRequestError::unavailable();
    }
    // Nothing suspends between the busy check and this flag.
    tokenMutationInProgress_ = true;
    snapshotDownload_ = {};
    co_await runInvalidateSSHLeases();
    // 3 to 5.
    const auto result = co_await changeInsideRemoval(std::move(change), std::move(environment));
    // Repeated because leases or a vault connection may have been made from the old token while
    // the change was suspended.
    co_await runInvalidateSSHLeases();
    tokenMutationInProgress_ = false;
    if (result) {
        std::rethrow_exception(result);
    }
}

// Returns the failure instead of throwing it, so the caller still reaches its second invalidation
// and clears the flag. If beginRemoval throws "disk full", change is never called and that error
// comes back.
asio::awaitable<std::exception_ptr> RealmRuntime::changeInsideRemoval(std::function<asio::awaitable<void>()> change,
                                                                      std::optional<std::string> environment) {
    // a and b: a removal that cannot begin leaves the token unchanged.
    std::optional<JournalKey> key;
    try {
        key = co_await runConnectPush();
        if (key) {
            co_await dependencies_.push->beginRemoval(std::move(environment), key);
        }
    } catch (...) {
        co_return std::current_exception();
    }
    // c to e.
    std::exception_ptr changed;
    try {
        co_await change();
    } catch (...) {
        changed = std::current_exception();
    }
    std::exception_ptr finished;
    if (key) {
        try {
            // Runs after a failed change too, since a begun removal must be completed or rolled
            // back. If change throws "keychain refused", this passes false and that error is
            // returned, even when finishRemoval fails as well.
            co_await dependencies_.push->finishRemoval(!changed);
        } catch (...) {
            finished = std::current_exception();
        }
    }
    co_return changed ? changed : finished;
}

asio::awaitable<void> RealmRuntime::changeTokenRefreshingPush(std::function<asio::awaitable<void>(SecretBytes)> change,
                                                              SecretBytes token) {
    return onActor(runChangeTokenRefreshingPush(std::move(change), std::move(token)));
}

asio::awaitable<void> RealmRuntime::runChangeTokenRefreshingPush(
    std::function<asio::awaitable<void>(SecretBytes)> change, SecretBytes token) {
    // 1 and 2.
    if (busy()) {
        throw RealmRequestError::unavailable();
    }
    tokenMutationInProgress_ = true;
    snapshotDownload_ = {};
    co_await runInvalidateSSHLeases();
    // 3 and 4.
    std::exception_ptr failure;
    try {
        co_await change(std::move(token));
    } catch (...) {
        // Stored because a handler cannot contain co_await, and the invalidation below must run
        // first.
        failure = std::current_exception();
    }
    co_await runInvalidateSSHLeases();
    tokenMutationInProgress_ = false;
    // 5 to 7.
    if (failure) {
        std::rethrow_exception(failure);
    }
    // The token is already written, so a configuration change begun meanwhile only skips the push
    // reconnection and the call still succeeds.
    if (configurationChanging_) {
        co_return;
    }
    co_await refreshAndConnectPush();
}

}  // namespace velthor::core::runtime
