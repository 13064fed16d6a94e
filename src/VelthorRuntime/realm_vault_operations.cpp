// The source operations of RealmVaultAccess: plain, retrying, quiet and mapped
// (realm_vault_access.hpp).

#include "VelthorOnePassword/errors.hpp"
#include "VelthorRuntime/realm_vault_access.hpp"
#include "platform/async/errors.hpp"

namespace velthor::runtime {

namespace async = platform::async;
using schema::VaultSyncFailure;
using schema::VaultSyncResult;

namespace {

// Rethrows the stored exception to learn its type and code. The pointer must not be null, so
// callers test it first.
bool isNotFound(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const onepassword::OnePasswordError& failure) {
        return failure.code() == onepassword::OnePasswordErrorCode::notFound;
    } catch (...) {  // a test of the type only
        return false;
    }
}

}  // namespace

// Runs one step and accepts its outcome only if the task wasn't cancelled and the connection is
// still the current one afterwards. An exception from the step itself passes through before either
// check.
asio::awaitable<void> RealmVaultAccess::runChecked(Connection connection, Step step) {
    co_await step(*connection.source);
    const bool cancelled = co_await async::isCancelled();
    if (cancelled || !isCurrent(connection)) {
        throw async::TaskCancelled();
    }
}

asio::awaitable<void> RealmVaultAccess::runPlain(Step step) {
    Connection connection = co_await runConnect();
    co_await runChecked(std::move(connection), std::move(step));
}

// Tries a step once and, only when the item wasn't found, refreshes the replica and tries once
// more on the same connection. There is no third attempt.
asio::awaitable<void> RealmVaultAccess::runRetrying(Step step) {
    // 1 and 2.
    const Connection connection = co_await runConnect();
    std::exception_ptr failure;
    try {
        co_await step(*connection.source);
    } catch (...) {
        // Held in a variable because the refresh and the second attempt need co_await, which a
        // catch block doesn't allow.
        failure = std::current_exception();
    }
    // 3 and 4.
    if (!failure) {
        const bool cancelled = co_await async::isCancelled();
    if (cancelled || !isCurrent(connection)) {
            throw async::TaskCancelled();
        }
        co_return;
    }
    // Other errors are passed on at once; a refresh is tried only for an item the replica may not
    // have received yet.
    if (!isNotFound(failure)) {
        std::rethrow_exception(failure);
    }
    // 5.1 and 5.2.
    co_await async::throwIfCancelled();
    std::exception_ptr refreshFailure;
    try {
        co_await runRefresh(connection);
    } catch (...) {
        // A failed refresh doesn't end the operation, since the second attempt may still find the
        // item. The error is kept for the choice at the end.
        refreshFailure = std::current_exception();
    }
    // 5.3 and 5.4.
    co_await async::throwIfCancelled();
    // The refresh may take long enough for the connection to be replaced, and a repeat on the old
    // one would be thrown away by runChecked anyway.
    if (!isCurrent(connection)) {
        throw async::TaskCancelled();
    }
    // 5.5 to 5.8.
    failure = nullptr;
    try {
        // The step runs a second time here, so it must not use up what it captured; the steps
        // below pass their vault, item or scope on without moving them.
        co_await runChecked(connection, step);
    } catch (...) {
        failure = std::current_exception();
    }
    // If the item is still missing and the refresh had failed, the refresh error is the more
    // telling one. Not found, refresh error R, not found again gives R; with a successful refresh
    // the caller gets not found.
    if (failure && isNotFound(failure) && refreshFailure) {
        std::rethrow_exception(refreshFailure);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> RealmVaultAccess::plain(Step step) {
    // The body owns a shared pointer, so the object stays alive while the work waits for its turn
    // or is suspended.
    auto self = shared_from_this();
    auto body = [self, step = std::move(step)]() -> asio::awaitable<void> { co_await self->runPlain(step); };
    co_await onActor(std::move(body));
}

asio::awaitable<void> RealmVaultAccess::retrying(Step step) {
    auto self = shared_from_this();
    auto body = [self, step = std::move(step)]() -> asio::awaitable<void> { co_await self->runRetrying(step); };
    co_await onActor(std::move(body));
}

asio::awaitable<ReplicaItemRead> RealmVaultAccess::readItem(std::string vault, std::string item) {
    // A step returns nothing, so its value comes back through this slot, which the step and this
    // coroutine own together. The optional lets it stay empty until a read succeeds.
    auto result = std::make_shared<std::optional<ReplicaItemRead>>();
    Step step = [result, vault = std::move(vault), item = std::move(item)](const Source& source) -> asio::awaitable<void> {
        result->emplace(co_await source.readItem(vault, item));
    };
    co_await retrying(std::move(step));
    // The slot is filled here, because retrying returns normally only after a step has run to its
    // end.
    co_return std::move(**result);
}

asio::awaitable<schema::RealmScope> RealmVaultAccess::resolve(schema::RealmScope scope) {
    auto result = std::make_shared<schema::RealmScope>();
    Step step = [result, scope = std::move(scope)](const Source& source) -> asio::awaitable<void> {
        *result = co_await source.resolve(scope);
    };
    co_await retrying(std::move(step));
    co_return std::move(*result);
}

asio::awaitable<onepassword::OnePasswordSSHMaterial> RealmVaultAccess::readSSH(schema::RealmScope scope) {
    auto result = std::make_shared<onepassword::OnePasswordSSHMaterial>();
    Step step = [result, scope = std::move(scope)](const Source& source) -> asio::awaitable<void> {
        *result = co_await source.readSSH(scope);
    };
    co_await retrying(std::move(step));
    co_return std::move(*result);
}

// Differs from readItem in that a missing item is reported at once, with no refresh; displayItem
// uses it for that quick answer.
asio::awaitable<ReplicaItemRead> RealmVaultAccess::readItemOnce(std::string vault, std::string item) {
    auto result = std::make_shared<std::optional<ReplicaItemRead>>();
    Step step = [result, vault = std::move(vault), item = std::move(item)](const Source& source) -> asio::awaitable<void> {
        result->emplace(co_await source.readItem(vault, item));
    };
    co_await plain(std::move(step));
    co_return std::move(**result);
}

asio::awaitable<std::vector<schema::RealmItemCandidate>> RealmVaultAccess::candidates() {
    auto result = std::make_shared<std::vector<schema::RealmItemCandidate>>();
    Step step = [result](const Source& source) -> asio::awaitable<void> { *result = co_await source.candidates(); };
    co_await plain(std::move(step));
    co_return std::move(*result);
}

asio::awaitable<std::vector<ReplicaSSHKey>> RealmVaultAccess::sshKeys() {
    auto result = std::make_shared<std::vector<ReplicaSSHKey>>();
    Step step = [result](const Source& source) -> asio::awaitable<void> { *result = co_await source.sshKeys(); };
    co_await plain(std::move(step));
    co_return std::move(*result);
}

// Takes the caller's connection and opens none, so sync reads from the very connection it has just
// refreshed. If that one has been replaced, runChecked ends the read as cancelled.
asio::awaitable<schema::VaultSyncSnapshot> RealmVaultAccess::snapshot(Connection connection) {
    auto result = std::make_shared<schema::VaultSyncSnapshot>();
    Step step = [result](const Source& source) -> asio::awaitable<void> { *result = co_await source.syncSnapshot(); };
    auto self = shared_from_this();
    auto body = [self, connection = std::move(connection), step = std::move(step)]() -> asio::awaitable<void> {
        co_await self->runChecked(connection, step);
    };
    co_await onActor(std::move(body));
    co_return std::move(*result);
}

asio::awaitable<std::optional<RealmVaultAccess::DisplayItem>> RealmVaultAccess::displayItem(std::string vault,
                                                                                            std::string item) {
    std::optional<ReplicaItemRead> read;
    try {
        read.emplace(co_await readItemOnce(std::move(vault), std::move(item)));
    } catch (...) {  // documented: a display falls back to the references on any failure
        co_return std::nullopt;
    }
    const auto& found = read->item;
    // The first name is shown, and the ID stands in for an item without names: names "a" and "b"
    // give "a", an empty list gives the ID.
    co_return DisplayItem{.vault = read->vault.name,
                          .item = found.names.empty() ? found.id : found.names.front(),
                          .vaultID = read->vault.id,
                          .itemID = found.id,
                          .accountID = read->vault.accountID};
}

asio::awaitable<std::optional<schema::RealmScope>> RealmVaultAccess::displayScope(schema::RealmScope scope) {
    auto self = shared_from_this();
    auto body = [self, scope = std::move(scope)]() -> asio::awaitable<std::optional<schema::RealmScope>> {
        std::optional<schema::RealmScope> shown;
        try {
            const Connection connection = co_await self->runConnect();
            shown = co_await connection.source->displayScope(scope);
            // A scope read over a replaced connection is dropped, as in runChecked, but the caller
            // gets an empty result here where the other operations throw.
            if (!self->isCurrent(connection)) {
                shown.reset();
            }
        } catch (...) {  // documented: a display falls back to the references on any failure
            shown.reset();
        }
        co_return shown;
    };
    co_return co_await onActor(std::move(body));
}

// Connects, refreshes and then reads the snapshot, turning a failure of these steps into a failed
// result, so the caller need not catch it.
asio::awaitable<VaultSyncResult> RealmVaultAccess::sync() {
    std::optional<Connection> connection;
    std::exception_ptr failure;
    try {
        connection = co_await connect();
        co_await refresh(*connection);
    } catch (...) {
        failure = std::current_exception();
    }
    // Connecting and refreshing share one mapping of errors. The return here also ensures that the
    // connection is set when it is used below.
    if (failure) {
        co_return VaultSyncResult::failed(vaultSyncFailure(failure));
    }
    std::optional<schema::VaultSyncSnapshot> snapshotRead;
    try {
        snapshotRead = co_await snapshot(*connection);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancelled read counts as interrupted, which includes a connection replaced during the
        // read; other errors mean that the replica couldn't be read.
        co_return VaultSyncResult::failed(async::isCancellation(failure) ? VaultSyncFailure::interrupted
                                                                         : VaultSyncFailure::replicaUnavailable);
    }
    co_return VaultSyncResult::completed(std::move(*snapshotRead));
}

}  // namespace velthor::runtime
