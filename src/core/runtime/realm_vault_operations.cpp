// The source operations of RealmVaultAccess: plain, retrying, quiet and mapped
// (realm_vault_access.hpp).

#include "core/vault/errors.hpp"
#include "core/runtime/realm_vault_access.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"
#include "realm_presentation/realm_log.hpp"

namespace velthor::core::runtime {

namespace async = platform::async;
using schema::VaultSyncFailure;
using schema::VaultSyncResult;

namespace {

// Picks the one failure that runRetrying answers with a refresh: a OnePasswordError whose code is
// notFound.
bool isNotFound(const std::exception_ptr& error) noexcept {
    return platform::codeOf<protocol::OnePasswordError>(error) == protocol::OnePasswordErrorCode::notFound;
}

}  // namespace

// Runs the step, then accepts its success only if the task isn't cancelled and the connection is
// still current. An exception from the step leaves before that check, so the caller sees the
// step's own error.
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

// Runs the step at most twice. Reads come from the replica, which can lag behind the vault, so a
// first notFound leads to one refresh and one more run on the same connection.
asio::awaitable<void> RealmVaultAccess::runRetrying(Step step) {
    // 1 and 2.
    const Connection connection = co_await runConnect();
    // Kept for use after the handler, because co_await isn't allowed inside a catch block.
    std::exception_ptr failure;
    try {
        co_await step(*connection.source);
    } catch (...) {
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
    if (!isNotFound(failure)) {
        std::rethrow_exception(failure);
    }
    // 5.1 and 5.2.
    co_await async::throwIfCancelled();
    // A failed refresh doesn't end the operation yet: the second run may still find the item, and
    // then this error is dropped.
    std::exception_ptr refreshFailure;
    try {
        co_await runRefresh(connection);
    } catch (...) {
        refreshFailure = std::current_exception();
    }
    // 5.3 and 5.4.
    co_await async::throwIfCancelled();
    // The refresh suspended this coroutine, so the connection may have been replaced meanwhile;
    // the second run would then ask an outdated source.
    if (!isCurrent(connection)) {
        throw async::TaskCancelled();
    }
    // 5.5 to 5.8.
    failure = nullptr;
    try {
        co_await runChecked(connection, step);
    } catch (...) {
        failure = std::current_exception();
    }
    // Chooses the error to report. Refresh failed and still notFound: the refresh error, since a
    // replica that wasn't brought up to date proves little by its notFound. Refresh succeeded and
    // still notFound: the notFound. Second run failed in another way, such as TaskCancelled: that
    // error, whatever the refresh did.
    if (failure && isNotFound(failure) && refreshFailure) {
        std::rethrow_exception(refreshFailure);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> RealmVaultAccess::onActorRun(Step step, bool retryOnNotFound) {
    auto self = shared_from_this();
    // Holding `self` keeps this object alive until the body is done. The captures of a lambda
    // coroutine live in the closure and not in the coroutine frame, so the closure has to outlive
    // the run.
    auto body = [self, step = std::move(step), retryOnNotFound]() -> asio::awaitable<void> {
        if (retryOnNotFound) {
            co_await self->runRetrying(step);
        } else {
            co_await self->runPlain(step);
        }
    };
    co_await onActor(std::move(body));
}

namespace {

// The one Source call of an operation: what to ask, and the answer, in the
// member of its kind. One coroutine (perform) serves every operation.
struct SourceCall {
    enum class Kind { readItem, resolve, readSSH, candidates, sshKeys, syncSnapshot };
    explicit SourceCall(Kind kind) : kind(kind) {}

    Kind kind;
    std::string vault;
    std::string item;
    schema::RealmScope scope;  // the request; the answer of resolve
    // The optionals stay empty until perform fills them, so dereference them only after a run that
    // ended without an exception. For the vectors, empty is an ordinary answer.
    std::optional<ReplicaItemRead> read;
    std::optional<core::vault::OnePasswordSSHMaterial> ssh;
    std::vector<schema::RealmItemCandidate> candidates;
    std::vector<ReplicaSSHKey> keys;
    std::optional<schema::VaultSyncSnapshot> snapshot;
};

// Both references must stay valid until the coroutine ends; the shared pointer in stepOf holds the
// call. An answer is stored only after its await has finished, so a call that throws stores
// nothing and can be made again.
asio::awaitable<void> perform(const VaultSource& source, SourceCall& call) {
    switch (call.kind) {
    case SourceCall::Kind::readItem:
        call.read.emplace(co_await source.readItem(call.vault, call.item));
        break;
    case SourceCall::Kind::resolve:
        // The answer replaces the request. A retry follows only a throw, which skips this
        // assignment, so the second run still asks for the original scope.
        call.scope = co_await source.resolve(call.scope);
        break;
    case SourceCall::Kind::readSSH:
        call.ssh.emplace(co_await source.readSSH(call.scope));
        break;
    case SourceCall::Kind::candidates:
        call.candidates = co_await source.candidates();
        break;
    case SourceCall::Kind::sshKeys:
        call.keys = co_await source.sshKeys();
        break;
    case SourceCall::Kind::syncSnapshot:
        call.snapshot.emplace(co_await source.syncSnapshot());
        break;
    }
}

// The step that makes the call (again, when retried); the call outlives it.
std::function<asio::awaitable<void>(const VaultSource&)> stepOf(const std::shared_ptr<SourceCall>& call) {
    return [call](const VaultSource& source) { return perform(source, *call); };
}

std::shared_ptr<SourceCall> itemCall(std::string vault, std::string item) {
    auto call = std::make_shared<SourceCall>(SourceCall::Kind::readItem);
    call->vault = std::move(vault);
    call->item = std::move(item);
    return call;
}

std::shared_ptr<SourceCall> scopeCall(SourceCall::Kind kind, schema::RealmScope scope) {
    auto call = std::make_shared<SourceCall>(kind);
    call->scope = std::move(scope);
    return call;
}

}  // namespace

// Refreshes and reads again on notFound. Dereferencing `read` at the end is valid because a run
// that ends normally has passed the emplace in perform.
asio::awaitable<ReplicaItemRead> RealmVaultAccess::readItem(std::string vault, std::string item) {
    const auto call = itemCall(std::move(vault), std::move(item));
    co_await onActorRun(stepOf(call), true);
    co_return std::move(*call->read);
}

asio::awaitable<schema::RealmScope> RealmVaultAccess::resolve(schema::RealmScope scope) {
    const auto call = scopeCall(SourceCall::Kind::resolve, std::move(scope));
    co_await onActorRun(stepOf(call), true);
    co_return std::move(call->scope);
}

asio::awaitable<core::vault::OnePasswordSSHMaterial> RealmVaultAccess::readSSH(schema::RealmScope scope) {
    const auto call = scopeCall(SourceCall::Kind::readSSH, std::move(scope));
    co_await onActorRun(stepOf(call), true);
    co_return std::move(*call->ssh);
}

// Asks the same as readItem but without the refresh, so displayItem can fall back at once when the
// item is missing.
asio::awaitable<ReplicaItemRead> RealmVaultAccess::readItemOnce(std::string vault, std::string item) {
    const auto call = itemCall(std::move(vault), std::move(item));
    co_await onActorRun(stepOf(call), false);
    co_return std::move(*call->read);
}

asio::awaitable<std::vector<schema::RealmItemCandidate>> RealmVaultAccess::candidates() {
    const auto call = std::make_shared<SourceCall>(SourceCall::Kind::candidates);
    co_await onActorRun(stepOf(call), false);
    co_return std::move(call->candidates);
}

asio::awaitable<std::vector<ReplicaSSHKey>> RealmVaultAccess::sshKeys() {
    const auto call = std::make_shared<SourceCall>(SourceCall::Kind::sshKeys);
    co_await onActorRun(stepOf(call), false);
    co_return std::move(call->keys);
}

// Reads on the connection it is given and makes none itself, so sync gets its snapshot from the
// connection it has just refreshed. If that one was replaced in between, runChecked throws
// TaskCancelled.
asio::awaitable<schema::VaultSyncSnapshot> RealmVaultAccess::snapshot(Connection connection) {
    const auto call = std::make_shared<SourceCall>(SourceCall::Kind::syncSnapshot);
    auto self = shared_from_this();
    auto body = [self, connection = std::move(connection), step = stepOf(call)]() -> asio::awaitable<void> {
        co_await self->runChecked(connection, step);
    };
    co_await onActor(std::move(body));
    co_return std::move(*call->snapshot);
}

// The shown name is the first of the item's names, or its id when it has none: names "Mail" and
// "Post" show "Mail"; no names and id "k7" show "k7".
asio::awaitable<std::optional<RealmVaultAccess::DisplayItem>> RealmVaultAccess::displayItem(std::string vault,
                                                                                            std::string item) {
    // A display falls back to the references on any failure.
    std::optional<ReplicaItemRead> unread;
    auto reading = platform::recoverFromAsync<std::exception>(realm_presentation::realmLog(), "display item",
                                                              std::move(unread),
                                                              readItemOnce(std::move(vault), std::move(item)));
    const std::optional<ReplicaItemRead> read = co_await std::move(reading);
    if (!read) {
        co_return std::nullopt;
    }
    const auto& found = read->item;
    co_return DisplayItem{.vault = read->vault.name,
                          .item = found.names.empty() ? found.id : found.names.front(),
                          .vaultID = read->vault.id,
                          .itemID = found.id,
                          .accountID = read->vault.accountID};
}

// Answers nullopt in three cases the caller can't tell apart: the source has nothing to show, the
// connection is no longer current, or a std::exception was thrown on the way.
asio::awaitable<std::optional<schema::RealmScope>> RealmVaultAccess::displayScope(schema::RealmScope scope) {
    auto self = shared_from_this();
    auto body = [self, scope = std::move(scope)]() -> asio::awaitable<std::optional<schema::RealmScope>> {
        auto show = [&]() -> asio::awaitable<std::optional<schema::RealmScope>> {
            const Connection connection = co_await self->runConnect();
            std::optional<schema::RealmScope> shown = co_await connection.source->displayScope(scope);
            if (!self->isCurrent(connection)) {
                shown.reset();
            }
            co_return shown;
        };
        // A display falls back to the references on any failure.
        std::optional<schema::RealmScope> unshown;
        co_return co_await platform::recoverFromAsync<std::exception>(realm_presentation::realmLog(), "display scope",
                                                                      std::move(unshown), show());
    };
    co_return co_await onActor(std::move(body));
}

// Turns an exception from connect, refresh or snapshot into a failed result. The order matters:
// the snapshot is read from the replica after the refresh has updated it.
asio::awaitable<VaultSyncResult> RealmVaultAccess::sync() {
    std::optional<Connection> connection;
    std::exception_ptr failure;
    try {
        connection = co_await connect();
        co_await refresh(*connection);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_return VaultSyncResult::failed(vaultSyncFailure(failure));
    }
    std::optional<schema::VaultSyncSnapshot> snapshotRead;
    try {
        snapshotRead = co_await snapshot(*connection);
    } catch (...) {
        failure = std::current_exception();
    }
    // The refresh has succeeded by now, so an error here is put down to the replica, except a
    // cancellation, which is reported as interrupted.
    if (failure) {
        co_return VaultSyncResult::failed(async::isCancellation(failure) ? VaultSyncFailure::interrupted
                                                                         : VaultSyncFailure::replicaUnavailable);
    }
    co_return VaultSyncResult::completed(std::move(*snapshotRead));
}

}  // namespace velthor::core::runtime
