/*
 * Copies changed items from a source into a storage with one task per vault, then records which
 * vaults exist and throws at most one error. A task returns its summary and its error as a value,
 * so a failing vault leaves its siblings running. Within a vault the pages go strictly in turn:
 * the version one page reached is both where the next request starts and the checkpoint the next
 * apply expects to find. The vault list is recorded after the tasks have ended, because it needs
 * their summaries.
 */
#include "core/vault/vault_sync.hpp"

#include <boost/asio/this_coro.hpp>

#include <set>

#include "core/vault/errors.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task_group.hpp"
#include "platform/failure.hpp"

namespace velthor::core::vault {

namespace async = platform::async;

// synchronize also asks this about a null `kept` when no vault failed, so null must answer false.
bool isSessionRejected(const std::exception_ptr& error) noexcept {
    return platform::codeOf<protocol::OnePasswordError>(error) == protocol::OnePasswordErrorCode::sessionRejected;
}

void checkDeltaForApply(const VaultDelta& delta, std::int64_t expectedCheckpoint) {
    // With 3 expected, version 2 is refused, 3 passes as a complete page and 4 passes either way.
    // An incomplete page at 3 would be requested again without end.
    if (delta.contentVersion < expectedCheckpoint ||
        (!delta.batchComplete && delta.contentVersion <= expectedCheckpoint)) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    std::set<std::string_view> items;
    for (const auto& item : delta.items) {
        if (!items.insert(item.id).second) {
            fail(protocol::OnePasswordErrorCode::invalidResponse);
        }
    }
    std::set<std::string_view> deleted;
    for (const auto& id : delta.deletedIDs) {
        // `items` is already filled here, so an id on both sides is caught wherever it stands.
        if (!deleted.insert(id).second || items.contains(id)) {
            fail(protocol::OnePasswordErrorCode::invalidResponse);
        }
    }
}

namespace {

// One vault, from its summary to its last page. Never throws: the outcome
// carries the error.
asio::awaitable<VaultSyncResult> syncVault(std::shared_ptr<OnePasswordVaultSyncSource> source,
                                           std::shared_ptr<OnePasswordReplicaStorage> storage, ReadableVault access) {
    VaultSyncResult outcome;
    try {
        co_await async::throwIfCancelled();
        outcome.vault = co_await source->vaultSummary(std::move(access));
    } catch (...) {
        // The vault stays empty, which leaves fewer summaries than accesses and so blocks
        // replaceVaults.
        outcome.failure = std::current_exception();
        co_return outcome;
    }
    try {
        const schema::VaultSummary& summary = *outcome.vault;
        std::int64_t since = co_await storage->checkpoint(summary.id);
        for (;;) {
            co_await async::throwIfCancelled();
            VaultDelta delta = co_await source->vaultDelta(summary.id, since);
            co_await async::throwIfCancelled();  // a cancelled vault drops the page unapplied
            // Both values are read before the delta is moved into apply.
            const bool complete = delta.batchComplete;
            const std::int64_t reached = delta.contentVersion;
            co_await storage->apply(std::move(delta), summary, since);
            if (complete) {
                break;
            }
            co_await async::throwIfCancelled();
            since = reached;
        }
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

}  // namespace

asio::awaitable<void> synchronize(std::shared_ptr<OnePasswordVaultSyncSource> source,
                                  std::shared_ptr<OnePasswordReplicaStorage> storage) {
    // 1.
    std::vector<ReadableVault> accesses = co_await source->vaultAccesses();
    co_await async::throwIfCancelled();

    // 2.
    async::TaskGroup<VaultSyncResult> group(co_await asio::this_coro::executor);
    for (auto& access : accesses) {
        // syncVault takes its arguments by value, so the running task does not depend on this
        // lambda staying alive.
        auto child = [source, storage, access = std::move(access)]() mutable {
            return syncVault(source, storage, std::move(access));
        };
        group.spawn(std::move(child));
    }

    // 3. The children catch their own errors; only the collector's own
    // cancellation ends the loop early, and then every child is waited for.
    std::vector<schema::VaultSummary> summaries;
    std::exception_ptr kept;
    bool interrupted = false;
    try {
        while (auto outcome = co_await group.next()) {
            if (outcome->vault) {
                summaries.push_back(std::move(*outcome->vault));
            }
            if (outcome->failure && (!kept || (isSessionRejected(outcome->failure) && !isSessionRejected(kept)))) {
                kept = outcome->failure;
            }
        }
    } catch (const async::TaskCancelled&) {
        // A catch handler cannot co_await, so the wait for the children happens after it.
        interrupted = true;
    }
    if (interrupted) {
        co_await group.waitAll();
        throw async::TaskCancelled();
    }

    // 4.
    co_await async::throwIfCancelled();

    // 5.
    if (summaries.size() == accesses.size()) {
        // The accesses were moved from, but the vector keeps its size. With no accesses 0 equals
        // 0, and the empty list is recorded.
        std::exception_ptr storageFailure;
        try {
            co_await storage->replaceVaults(std::move(summaries));
        } catch (...) {
            storageFailure = std::current_exception();
        }
        if (storageFailure) {
            std::rethrow_exception(isSessionRejected(kept) ? kept : storageFailure);
        }
    }

    // 6.
    if (kept) {
        std::rethrow_exception(kept);
    }
}

}  // namespace velthor::core::vault
