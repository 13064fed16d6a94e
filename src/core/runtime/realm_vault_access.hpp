#pragma once
// RealmVaultAccess: a realm session's one link to the user's 1Password data.
// It holds at most one Connection (a Source: a signed-in reader and the open
// replica, both for one service-account token), shares one refresh of it among
// every caller that waits, and retires connections it drops (their reader is
// closed by a retirement task). It knows neither the token store nor the
// reader nor the replica: the session hands it loadToken, makeSource and
// didRefresh.
//
// It is an actor: state is touched on its strand only, and it is reentrant at
// each suspension (the token load, a refresh wait, close's wait, and the
// Source calls of the operations below). Hence `generation` (raised by close,
// shutdown and invalidate) and the current-connection check: a result read on
// a connection that was dropped meanwhile is never returned.
//
// connect(): 1. closed: TaskCancelled. 2. note generation. 3. loadToken (its
//  failure passes unchanged). 4. generation moved: TaskCancelled. 5. the
//  current connection when its token is byte-for-byte the loaded one.
//  6. otherwise retire the current one, 7. makeSource (its failure passes and
//  leaves no connection), 8. store and return a new connection.
// refresh(c): c no longer current: TaskCancelled at once. Otherwise the caller
//  waits for the one refresh of c (started by the first waiter, in the same
//  step that registers it). The refresh task runs off the actor and holds the
//  access weakly; when it ends while c is still current, didRefresh is called
//  (after a failure too) and every waiter is resumed with the outcome. A
//  cancelled waiter leaves at once with TaskCancelled; the others go on.
// Retiring the current connection cancels its refresh, fails every waiter
//  with TaskCancelled and starts a retirement task (on the actor) that closes
//  the source, then waits for the cancelled refresh; until then its id stays
//  among the retired connections.
// close(): closed, generation + 1, retire, then wait for every retirement
//  task present at that moment. Never fails. shutdown(): the same without the
//  wait. invalidate(): generation + 1 and retire; the next connect loads the
//  token afresh.
//
// The source operations (they never call the source's close; refresh only
// through refresh(c)):
// - plain (readItemOnce, candidates, sshKeys): connect, the Source call,
//   TaskCancelled when the caller was cancelled or the connection is no longer
//   current; snapshot(c) the same on c without connect.
// - retrying (readItem, resolve, readSSH): as plain, but a notFound is
//   followed by one refresh of the connection and one more call; a second
//   notFound gives the refresh's error when it failed, else notFound. Other
//   failures pass unchanged. Cancellation and currency are checked after the
//   refresh and after each successful call.
// - quiet: displayItem (readItemOnce; any failure: none) and displayScope
//   (connect and the call; any failure or a stale result: none; no
//   cancellation check).
// - sync(): connect, refresh, snapshot; failures of the first two mapped by
//   vaultSyncFailure, of the snapshot to interrupted (cancellation) or
//   replicaUnavailable.
// Source calls run in the calling operation's coroutine; the source must be
// safe to use from any strand. The quiet operations leave one debug line
// naming the failure they answer none for (by type and code, a cancellation of
// the access's own included); nothing else here logs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/vault_replica.hpp"
#include "base/secret_bytes.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/task.hpp"
#include "schema/vault_sync.hpp"

namespace velthor::core::vault {
class OnePasswordReader;
}

namespace velthor::core::runtime {

// The reader and replica of one token, as closures safe to call from any task.
struct VaultSource {
    std::function<asio::awaitable<void>()> refresh;
    std::function<asio::awaitable<schema::RealmScope>(schema::RealmScope)> resolve;
    std::function<asio::awaitable<ReplicaItemRead>(std::string vault, std::string item)> readItem;
    std::function<asio::awaitable<core::vault::OnePasswordSSHMaterial>(schema::RealmScope)> readSSH;
    std::function<asio::awaitable<std::vector<ReplicaSSHKey>>()> sshKeys;
    std::function<asio::awaitable<std::vector<schema::RealmItemCandidate>>()> candidates;
    std::function<asio::awaitable<schema::RealmScope>(schema::RealmScope)> displayScope;
    std::function<asio::awaitable<schema::VaultSyncSnapshot>()> syncSnapshot;
    std::function<asio::awaitable<void>()> close;  // never fails
};

// The source of one token: refresh is the reader's refresh into the replica,
// close the reader's close; the seven reads go to the replica alone.
VaultSource makeReplicaSource(std::shared_ptr<core::vault::OnePasswordReader> reader,
                              std::shared_ptr<RealmVaultReplica> replica);

// The sync failure that an error of a vault operation stands for (first
// matching row): cancellation interrupted; an HTTP failure networkUnavailable;
// a JSON reading failure incompatibleData; the token errors their own cases
// (storageUnavailable: tokenStorageUnavailable); OnePasswordError invalidToken
// invalidToken, invalidResponse / notFound / ambiguousReference
// incompatibleData, authenticationFailed / sessionRejected
// authenticationRejected, locked accessUnavailable; anything else other.
schema::VaultSyncFailure vaultSyncFailure(const std::exception_ptr& error) noexcept;

class RealmVaultAccess : public platform::async::Actor, public std::enable_shared_from_this<RealmVaultAccess> {
public:
    using Source = VaultSource;

    struct Connection {
        std::uint64_t id = 0;  // unique within this access
        std::shared_ptr<const SecretBytes> token;
        std::shared_ptr<const Source> source;
    };

    struct Dependencies {
        std::function<asio::awaitable<SecretBytes>()> loadToken;
        std::function<Source(const SecretBytes& token)> makeSource;  // synchronous, may throw
        std::function<void()> didRefresh;                           // synchronous, returns at once
    };

    // How a requested item is shown beside a pending request.
    struct DisplayItem {
        std::string vault;  // the vault's name
        std::string item;   // the item's first name, or its id
        std::string vaultID;
        std::string itemID;
        std::optional<std::string> accountID;

        bool operator==(const DisplayItem&) const = default;
    };

    static std::shared_ptr<RealmVaultAccess> make(const asio::any_io_executor& executor, Dependencies dependencies);
    RealmVaultAccess(const asio::any_io_executor& executor, Dependencies dependencies);

    asio::awaitable<Connection> connect();
    asio::awaitable<void> refresh(Connection connection);
    asio::awaitable<void> close();
    asio::awaitable<void> shutdown();
    asio::awaitable<void> invalidate();

    asio::awaitable<ReplicaItemRead> readItem(std::string vault, std::string item);
    asio::awaitable<schema::RealmScope> resolve(schema::RealmScope scope);
    asio::awaitable<core::vault::OnePasswordSSHMaterial> readSSH(schema::RealmScope scope);
    asio::awaitable<ReplicaItemRead> readItemOnce(std::string vault, std::string item);
    asio::awaitable<std::vector<schema::RealmItemCandidate>> candidates();
    asio::awaitable<std::vector<ReplicaSSHKey>> sshKeys();
    asio::awaitable<schema::VaultSyncSnapshot> snapshot(Connection connection);
    asio::awaitable<std::optional<DisplayItem>> displayItem(std::string vault, std::string item);
    asio::awaitable<std::optional<schema::RealmScope>> displayScope(schema::RealmScope scope);
    asio::awaitable<schema::VaultSyncResult> sync();

    // For tests: how many dropped connections are still being retired.
    asio::awaitable<std::size_t> retiredCount();

private:
    // One Source call; hands its result out through its captures.
    using Step = std::function<asio::awaitable<void>(const Source&)>;

    asio::awaitable<Connection> runConnect();
    asio::awaitable<void> runRefresh(Connection connection);
    asio::awaitable<void> runClose();
    // shutdown (closing) and invalidate: generation + 1 and retire, on the actor.
    asio::awaitable<void> dropCurrent(bool closing);
    asio::awaitable<void> runChecked(Connection connection, Step step);
    asio::awaitable<void> runPlain(Step step);
    asio::awaitable<void> runRetrying(Step step);
    // runRetrying (retryOnNotFound) or runPlain, on the actor.
    asio::awaitable<void> onActorRun(Step step, bool retryOnNotFound);

    bool isCurrent(const Connection& connection) const noexcept;
    void retireCurrent();
    void enqueueWaiter(platform::async::Continuation<void> waiter, std::uint64_t id, const Connection& connection);
    void finishRefresh(const std::exception_ptr& outcome, const Connection& connection);
    void resumeWaiters(const std::exception_ptr& outcome);
    void cancelWaiter(std::uint64_t id);

    asio::any_io_executor executor_;
    Dependencies dependencies_;
    std::optional<Connection> current_;
    std::optional<platform::async::Task<void>> refreshTask_;
    std::map<std::uint64_t, platform::async::Task<void>> retired_;
    std::map<std::uint64_t, platform::async::Continuation<void>> waiters_;
    std::int64_t generation_ = 0;
    bool closed_ = false;
    std::uint64_t connections_ = 0;
    std::uint64_t waiterIDs_ = 0;
};

}  // namespace velthor::core::runtime
