// The push connection and the token changes: connectPush hands the push
// reconciler this approver's registration key and upload effect;
// invalidateSSHLeases forgets the key leases and the session's vault
// connection; the two token changes run one change of the stored
// service-account token under the token guard.
#include "VelthorRuntime/realm_runtime.hpp"

#include <algorithm>

#include "identity/credentials.hpp"
#include "identity/errors.hpp"
#include "platform/async/errors.hpp"
#include "schema/failures.hpp"

namespace velthor::runtime {

using platform::async::TaskCancelled;
using schema::RealmRequestError;

// Gives back the key once the reconciler is connected, and nothing when there is no identity or
// the credential lacks the approver role. Callers must tell that empty result from an exception,
// which means the attempt itself failed.
asio::awaitable<std::optional<JournalKey>> RealmRuntime::connectPush() {
    return onActor([this]() -> asio::awaitable<std::optional<JournalKey>> {
        // 1 to 4.
        if (configurationChanging_) {
            throw RealmRequestError::unavailable();
        }
        const auto version = configurationVersion_;
        auto material = co_await dependencies_.identity.load();
        // Loading suspends, so a configuration change may have begun or finished meanwhile. The
        // loaded material could then belong to the former enrollment and must not reach the
        // reconciler.
        if (stale(version) || configurationChanging_) {
            throw TaskCancelled();
        }
        if (!material) {
            co_return std::nullopt;
        }
        // 5 to 7.
        const auto credential = identity::VelthorIdentity::verifyRealmCredential(
            material->credential, material->root, material->document.realm, dependencies_.now());
        if (std::find(credential.roles.begin(), credential.roles.end(), identity::RealmRole::approver) ==
            credential.roles.end()) {
            co_return std::nullopt;
        }
        // Copied out because the material is moved away below while the origin is still needed for
        // the upload.
        const std::string origin = material->document.origin;
        if (!isURLText(origin)) {
            identity::throwInvalidToken();
        }
        // 8 and 9.
        JournalKey key{material->document.realm, origin, credential.devicePublicKey};
        // The key has taken its realm from the material before this move. Shared ownership lets
        // the upload effect keep the material after this coroutine has ended.
        auto shared = std::make_shared<const identity::RealmIdentityMaterial>(std::move(*material));
        auto upload = uploadSubscription(std::move(shared), origin, dependencies_.registerSubscription);
        co_await dependencies_.push->connect(key, version, std::move(upload));
        co_return key;
    });
}

asio::awaitable<void> RealmRuntime::invalidateSSHLeases() {
    return onActor([this]() -> asio::awaitable<void> {
        if (dependencies_.invalidateKeyLeases) {
            co_await dependencies_.invalidateKeyLeases();
        }
        // Only a session that is already built or being built is looked at; this method doesn't
        // start one just to invalidate it.
        if (!clients_) {
            co_return;
        }
        // A copy of the handle, since clients_ may be replaced while the job is awaited.
        const auto job = *clients_;
        std::optional<RealmSession> current;
        try {
            current = co_await job.value();
        } catch (...) {  // a session that failed to build has no vault connection to retire
            co_return;
        }
        if (current->vault) {
            co_await current->vault->invalidate();
        }
    });
}

asio::awaitable<void> RealmRuntime::changeTokenRemovingPush(std::function<asio::awaitable<void>()> change,
                                                            std::optional<std::string> environment) {
    auto body = [this, change = std::move(change),
                 environment = std::move(environment)]() mutable -> asio::awaitable<void> {
        // 1 and 2.
        if (busy()) {
            throw RealmRequestError::unavailable();
        }
        // Set before the first suspension, so a receive that comes back during the change sees it
        // and drops its receipt. The snapshot pages kept from before go at the same time.
        tokenMutationInProgress_ = true;
        snapshotDownload_ = {};
        co_await invalidateSSHLeases();
        // 3.
        std::exception_ptr result;
        try {
            // If this throws, the change is not run at all. An empty key means there is no push
            // registration to remove, and the change runs by itself.
            const auto key = co_await connectPush();
            if (key) {
                co_await dependencies_.push->beginRemoval(std::move(environment), key);
            }
            std::exception_ptr changed;
            try {
                co_await change();
            } catch (...) {
                // Kept, not thrown, because the removal that was begun must still be finished and
                // told whether the change succeeded.
                changed = std::current_exception();
            }
            std::exception_ptr finished;
            if (key) {
                try {
                    co_await dependencies_.push->finishRemoval(!changed);
                } catch (...) {
                    finished = std::current_exception();
                }
            }
            // The change's own error comes first: if the change fails with A and finishRemoval
            // with B, the caller gets A. B is seen only when the change succeeded.
            result = changed ? changed : finished;
        } catch (...) {
            // The error is carried past the handler because co_await is not allowed inside a catch
            // block, and the leases still have to be invalidated before it is rethrown.
            result = std::current_exception();
        }
        // 4 and 5.
        co_await invalidateSSHLeases();
        tokenMutationInProgress_ = false;
        if (result) {
            std::rethrow_exception(result);
        }
    };
    return onActor(std::move(body));
}

asio::awaitable<void> RealmRuntime::changeTokenRefreshingPush(std::function<asio::awaitable<void>(SecretBytes)> change,
                                                              SecretBytes token) {
    auto body = [this, change = std::move(change), token = std::move(token)]() mutable -> asio::awaitable<void> {
        // 1 and 2.
        if (busy()) {
            throw RealmRequestError::unavailable();
        }
        tokenMutationInProgress_ = true;
        snapshotDownload_ = {};
        co_await invalidateSSHLeases();
        // 3 and 4.
        std::exception_ptr failure;
        try {
            co_await change(std::move(token));
        } catch (...) {
            failure = std::current_exception();
        }
        // A second time, since leases may have been taken with the former token while the change
        // was running. It runs after a failed change as well.
        co_await invalidateSSHLeases();
        tokenMutationInProgress_ = false;
        // 5 to 7.
        if (failure) {
            std::rethrow_exception(failure);
        }
        // The token is already changed here, so a configuration change under way only skips the
        // push steps and the call still succeeds.
        if (configurationChanging_) {
            co_return;
        }
        co_await dependencies_.push->refresh();
        try {
            co_await connectPush();
        } catch (...) {  // the push connection's outcome does not change the token change's
        }
    };
    return onActor(std::move(body));
}

}  // namespace velthor::runtime
