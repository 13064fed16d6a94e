/*
 * Lists a realm's SSH identities, resolves a vault item to a key source, re-checks such a source
 * later, and clears leases. resolveSSHKey stamps each source with the lease table's version.
 * verifyOnActor, reached through verifySSHSource or through sshIdentities with a source, reads the
 * item again and accepts it only if the version and the key blob still match. invalidateSSHLeases
 * therefore makes sources resolved earlier unusable as well. liveSSHCoreAPI offers these
 * operations as closures over one shared runtime.
 */
#include "core/ssh/realm_ssh.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "realm_presentation/core_log.hpp"
#include "core/vault/errors.hpp"
#include "identity/errors.hpp"
#include "platform/async/errors.hpp"
#include "schema/failures.hpp"

namespace velthor::core::ssh {

using platform::async::TaskCancelled;

namespace {

// The identity of a vault item: its public key text by the text rule, with the
// item's first name (or its id) as the comment; invalidToken otherwise.
SSHCoreIdentity sshIdentityOf(const RealmSSHItemRead& item) {
    if (!item.sshPublicKey) {
        identity::throwInvalidToken();
    }
    std::optional<SSHCoreIdentity> made =
        sshIdentityFromPublicKeyText(*item.sshPublicKey, item.names.empty() ? item.itemID : item.names.front());
    if (!made) {
        identity::throwInvalidToken();
    }
    return std::move(*made);
}

}  // namespace

// The checks run in a fixed order, so with both session and native empty the error names session.
// The clock is a reference and cannot be empty. The constructor is private, which rules out
// std::make_shared.
std::shared_ptr<RealmSSHRuntime> RealmSSHRuntime::make(const asio::any_io_executor& executor,
                                                       Dependencies dependencies) {
    if (!dependencies.wallSeconds) {
        throw std::invalid_argument("RealmSSHRuntime: wallSeconds is empty");
    }
    if (!dependencies.session) {
        throw std::invalid_argument("RealmSSHRuntime: session is empty");
    }
    if (!dependencies.isEnrolled) {
        throw std::invalid_argument("RealmSSHRuntime: isEnrolled is empty");
    }
    if (!dependencies.native) {
        throw std::invalid_argument("RealmSSHRuntime: native is empty");
    }
    return std::shared_ptr<RealmSSHRuntime>(new RealmSSHRuntime(executor, std::move(dependencies)));
}

RealmSSHRuntime::RealmSSHRuntime(const asio::any_io_executor& executor, Dependencies dependencies)
    : Actor(executor), dependencies_(std::move(dependencies)) {}

// The version is compared after the co_await, so an invalidation that runs during that suspension
// is caught too.
asio::awaitable<void> RealmSSHRuntime::throwIfStale(std::int64_t version) {
    const bool cancelled = co_await platform::async::isCancelled();
    if (cancelled || leases_.version() != version) {
        throw TaskCancelled();
    }
}

asio::awaitable<bool> RealmSSHRuntime::isEnrolled() { return dependencies_.isEnrolled(); }

// Runs on the actor and either returns the item's present identity or throws. Leases of the source
// are revoked only on proof that the key is gone or changed; other read failures pass up and leave
// them in place.
asio::awaitable<SSHCoreIdentity> RealmSSHRuntime::verifyOnActor(RealmSSHSession& session,
                                                                const RealmSSHSource& source) {
    // Copies, because the read consumes its arguments while `source` is still needed for the
    // comparison and for revoke.
    std::string vault = source.scope.vault;
    std::string item = source.scope.item;
    std::optional<RealmSSHItemRead> read;
    try {
        read = co_await session.readItemOnce(std::move(vault), std::move(item));
    } catch (const protocol::OnePasswordError& error) {
        // Only notFound is turned into an empty `read`; a failed connection, for example, says
        // nothing about whether the key still exists.
        if (error.code() != protocol::OnePasswordErrorCode::notFound) {
            throw;
        }
    }
    if (!read) {
        leases_.revoke(source);  // the key item is gone
        protocol::fail(protocol::OnePasswordErrorCode::notFound);
    }
    // Checked after the read, so an invalidation during it counts. A stale source ends as a
    // cancellation and revokes nothing, but a missing item has already been reported as notFound
    // above.
    if (source.generation != leases_.version()) {
        throw TaskCancelled();
    }
    // The ids and the key blob must match, the name need not. An item renamed from "a" to "b" with
    // the same key passes, and the returned identity carries "b".
    if (read->vaultID == source.scope.vault && read->itemID == source.scope.item && read->sshPublicKey) {
        if (std::optional<SSHCoreIdentity> current = sshIdentityFromPublicKeyText(
                *read->sshPublicKey, read->names.empty() ? read->itemID : read->names.front());
            current && current->blob == source.identity.blob) {
            co_return std::move(*current);
        }
    }
    leases_.revoke(source);  // the item no longer holds this key
    identity::throwInvalidToken();
}

// `source` is taken by value so that it lives in this coroutine's frame. The lambda may capture it
// by reference because this coroutine waits for the lambda to finish.
asio::awaitable<SSHCoreIdentity> RealmSSHRuntime::verifySSHSource(RealmSSHSource source) {
    co_return co_await onActor([&]() -> asio::awaitable<SSHCoreIdentity> {
        const std::shared_ptr<RealmSSHSession> session = co_await dependencies_.session();
        co_return co_await verifyOnActor(*session, source);
    });
}

asio::awaitable<std::vector<SSHCoreIdentity>> RealmSSHRuntime::sshIdentities(std::optional<RealmSSHSource> source) {
    // co_await is not allowed inside a catch handler, so the failure is stored there and judged
    // after it.
    std::exception_ptr failure;
    try {
        co_return co_await onActor([&]() -> asio::awaitable<std::vector<SSHCoreIdentity>> {
            const std::shared_ptr<RealmSSHSession> session = co_await dependencies_.session();
            std::vector<SSHCoreIdentity> identities;
            if (source) {
                identities.push_back(co_await verifyOnActor(*session, *source));
                co_return identities;
            }
            for (const ReplicaSSHKey& key : co_await session->sshKeys()) {
                // A listed key whose text does not parse is skipped, and the other keys are still
                // offered.
                if (std::optional<SSHCoreIdentity> listed = sshIdentityFromPublicKeyText(key.publicKey, key.title)) {
                    identities.push_back(std::move(*listed));
                }
            }
            co_return identities;
        });
    } catch (...) {
        failure = std::current_exception();
    }
    // A stale source also throws TaskCancelled, so the exception type cannot show who was
    // cancelled. Asking the task itself can: if the caller was cancelled, the stored failure is
    // rethrown, whatever its type; otherwise the list is empty.
    const bool cancelled = co_await platform::async::isCancelled();
    if (cancelled) {
        std::rethrow_exception(failure);  // the caller's own cancellation passes through
    }
    // Never an error: a stale source (cancellation) and the documented failures
    // of the session and the vault are no answer; anything else is logged by type.
    if (!platform::isCancellation(failure) &&
        !platform::failureIs<schema::RealmRequestError, protocol::OnePasswordError,
                                 identity::RealmProtocolError>(failure)) {
        platform::logUnexpected(realm_presentation::coreLog(), "ssh identities", failure);
    }
    co_return std::vector<SSHCoreIdentity>{};
}

asio::awaitable<RealmSSHSource> RealmSSHRuntime::resolveSSHKey(std::string vault, std::string item) {
    co_return co_await onActor([&]() -> asio::awaitable<RealmSSHSource> {
        // Noted before the first suspension. If it is 4 here and an invalidation runs during the
        // read, throwIfStale fails and no source with generation 4 gets out.
        const std::int64_t version = leases_.version();
        const std::shared_ptr<RealmSSHSession> session = co_await dependencies_.session();
        const RealmSSHItemRead read = co_await session->readItem(std::move(vault), std::move(item));
        co_await throwIfStale(version);
        SSHCoreIdentity resolved = sshIdentityOf(read);
        // The scope takes the ids the read reported, not the caller's arguments, because
        // verifyOnActor later compares them with the ids of a new read.
        co_return RealmSSHSource{
            .scope = schema::RealmScope{.vault = read.vaultID, .item = read.itemID, .field = std::string(sshPrivateKeyField)},
            .identity = std::move(resolved),
            .generation = version};
    });
}

// Once this has run, an operation that noted the earlier version fails at its next version check.
asio::awaitable<void> RealmSSHRuntime::invalidateSSHLeases() {
    co_await isolated([this] { leases_.invalidateAll(); });
}

asio::awaitable<void> RealmSSHRuntime::retireSSHLeases(std::string bindingID) {
    co_await isolated([&] { leases_.retire(bindingID); });
}

// A snapshot: the version may have moved on by the time the caller resumes.
asio::awaitable<std::int64_t> RealmSSHRuntime::leaseVersion() {
    co_return co_await isolated([this] { return leases_.version(); });
}

asio::awaitable<std::size_t> RealmSSHRuntime::leaseCount() {
    co_return co_await isolated([this] { return leases_.size(); });
}

// `runtime` must not be null, as the closures use it unchecked. The shared_ptr lives in the
// closures and is not passed on to the awaitables they return, so the API object should be kept
// until those have finished.
RealmSSHCoreAPI liveSSHCoreAPI(std::shared_ptr<RealmSSHRuntime> runtime) {
    return RealmSSHCoreAPI{
        .isEnrolled = [runtime]() { return runtime->isEnrolled(); },
        .identities = [runtime](std::optional<RealmSSHSource> source) { return runtime->sshIdentities(std::move(source)); },
        .sign =
            [runtime](Bytes publicKey, Bytes payload, std::uint32_t flags, std::optional<RealmSSHBinding> binding) {
                return runtime->signSSH(std::move(publicKey), std::move(payload), flags, std::move(binding));
            },
        .resolveKey = [runtime](std::string vault, std::string item) {
            return runtime->resolveSSHKey(std::move(vault), std::move(item));
        },
        .invalidate = [runtime]() { return runtime->invalidateSSHLeases(); },
        .retireBinding = [runtime](std::string bindingID) { return runtime->retireSSHLeases(std::move(bindingID)); },
    };
}

}  // namespace velthor::core::ssh
