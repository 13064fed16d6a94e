/*
 * Implements the connection side of the vault access: connecting, the shared refresh, retirement
 * and close, beside the error mapping and the source made from a reader and a replica. Public
 * calls move to the actor's strand, through onActor for bodies that suspend and isolated for
 * single steps. Since state can change across a suspension, runConnect compares generation_ after
 * its token load and finishRefresh compares connection ids. A refresh caller is parked in waiters_
 * until resumeWaiters, cancelWaiter or retireCurrent takes it out and resumes it.
 */
#include "core/runtime/realm_vault_access.hpp"

#include "core/vault/errors.hpp"
#include "core/vault/onepassword_reader.hpp"
#include "core/runtime/service_account_token.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"
#include "http/types.hpp"
#include "schema/json_fwd.hpp"

namespace velthor::core::runtime {

namespace async = platform::async;
using schema::VaultSyncFailure;

namespace {

VaultSyncFailure onePasswordFailure(protocol::OnePasswordErrorCode code) noexcept {
    using Code = protocol::OnePasswordErrorCode;
    // No default label, so a compiler can warn when a new code lacks a case; a value outside the
    // listed ones falls through to other.
    switch (code) {
    case Code::invalidToken:
        return VaultSyncFailure::invalidToken;
    case Code::authenticationFailed:
    case Code::sessionRejected:
        return VaultSyncFailure::authenticationRejected;
    case Code::locked:
        return VaultSyncFailure::accessUnavailable;
    case Code::invalidResponse:
    case Code::notFound:
    case Code::ambiguousReference:
        return VaultSyncFailure::incompatibleData;
    }
    return VaultSyncFailure::other;
}

VaultSyncFailure tokenFailure(protocol::ServiceAccountTokenErrorCode code) noexcept {
    switch (code) {
    case protocol::ServiceAccountTokenErrorCode::invalidToken:
        return VaultSyncFailure::invalidToken;
    case protocol::ServiceAccountTokenErrorCode::missingToken:
        return VaultSyncFailure::missingToken;
    case protocol::ServiceAccountTokenErrorCode::storageUnavailable:
        return VaultSyncFailure::tokenStorageUnavailable;
    }
    return VaultSyncFailure::other;
}

}  // namespace

// The order of the tests matters: cancellation comes first, so an error that counts as both a
// cancellation and something else is reported as interrupted.
VaultSyncFailure vaultSyncFailure(const std::exception_ptr& error) noexcept {
    if (async::isCancellation(error)) {
        return VaultSyncFailure::interrupted;
    }
    if (platform::failureIs<http::HTTPError>(error)) {
        return VaultSyncFailure::networkUnavailable;
    }
    if (platform::failureIs<core::vault::NativeJSONError, schema::JsonDecodingError>(error)) {
        return VaultSyncFailure::incompatibleData;
    }
    if (const auto code = platform::codeOf<protocol::ServiceAccountTokenError>(error)) {
        return tokenFailure(*code);
    }
    if (const auto code = platform::codeOf<protocol::OnePasswordError>(error)) {
        return onePasswordFailure(*code);
    }
    return VaultSyncFailure::other;  // every other failure
}

VaultSource makeReplicaSource(std::shared_ptr<core::vault::OnePasswordReader> reader,
                              std::shared_ptr<RealmVaultReplica> replica) {
    VaultSource source;
    // This lambda and those below are not coroutines: they hand back the callee's awaitable while
    // the shared pointers stay in the closure. A caller therefore keeps the source while it
    // awaits, as the refresh task does by capturing its connection.
    source.refresh = [reader, replica] { return reader->refresh(replica); };
    source.resolve = [replica](schema::RealmScope scope) { return replica->resolve(std::move(scope)); };
    source.readItem = [replica](std::string vault, std::string item) {
        return replica->readItem(std::move(vault), std::move(item));
    };
    source.readSSH = [replica](schema::RealmScope scope) { return replica->readSSH(std::move(scope)); };
    source.sshKeys = [replica] { return replica->sshKeys(); };
    source.candidates = [replica] { return replica->candidates(); };
    source.displayScope = [replica](schema::RealmScope scope) { return replica->displayScope(std::move(scope)); };
    source.syncSnapshot = [replica] { return replica->syncSnapshot(); };
    source.close = [reader] { return reader->close(); };
    return source;
}

// The access has to be owned by a shared_ptr, because connect, refresh, close and retireCurrent
// call shared_from_this.
std::shared_ptr<RealmVaultAccess> RealmVaultAccess::make(const asio::any_io_executor& executor,
                                                         Dependencies dependencies) {
    return std::make_shared<RealmVaultAccess>(executor, std::move(dependencies));
}

RealmVaultAccess::RealmVaultAccess(const asio::any_io_executor& executor, Dependencies dependencies)
    : Actor(executor), executor_(executor), dependencies_(std::move(dependencies)) {}

// Compares ids, which come from a rising counter, and not tokens: after invalidate, a new
// connection with the same token still differs from the old one.
bool RealmVaultAccess::isCurrent(const Connection& connection) const noexcept {
    return current_ && current_->id == connection.id;
}

// ---- connection and refresh ----

asio::awaitable<RealmVaultAccess::Connection> RealmVaultAccess::connect() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<Connection> { co_return co_await self->runConnect(); };
    co_return co_await onActor(std::move(body));
}

// Overlapping connects each load the token. The first to return stores a connection; the second
// finds an equal token and returns the same one. Nothing suspends between the comparison and the
// store, so they cannot both make a source.
asio::awaitable<RealmVaultAccess::Connection> RealmVaultAccess::runConnect() {
    // 1 and 2.
    if (closed_) {
        throw async::TaskCancelled();
    }
    const std::int64_t generation = generation_;
    // 3 and 4.
    SecretBytes token = co_await dependencies_.loadToken();
    if (generation_ != generation) {
        throw async::TaskCancelled();
    }
    // 5.
    if (current_ && *current_->token == token) {
        co_return *current_;
    }
    // 6 to 8.
    retireCurrent();
    // makeSource reads the token before the next line moves it away. If it throws, current_ is
    // already empty, so no half-made connection stays behind.
    auto source = std::make_shared<const Source>(dependencies_.makeSource(token));
    current_ = Connection{++connections_, std::make_shared<const SecretBytes>(std::move(token)), std::move(source)};
    co_return *current_;
}

asio::awaitable<void> RealmVaultAccess::refresh(Connection connection) {
    auto self = shared_from_this();
    auto body = [self, connection = std::move(connection)]() -> asio::awaitable<void> {
        co_await self->runRefresh(connection);
    };
    co_await onActor(std::move(body));
}

asio::awaitable<void> RealmVaultAccess::runRefresh(Connection connection) {
    if (!isCurrent(connection)) {
        throw async::TaskCancelled();
    }
    // Identifies this caller's entry, so that its cancellation removes that entry and no other.
    const std::uint64_t waiter = ++waiterIDs_;
    // The body runs on the actor before the caller suspends; a cancelled
    // caller leaves at once and its entry is dropped.
    auto enqueue = [this, waiter, &connection](async::Continuation<void> resume) {
        enqueueWaiter(std::move(resume), waiter, connection);
    };
    std::function<void()> leave = [this, waiter] { cancelWaiter(waiter); };
    co_await async::withCancellableContinuation<void>(enqueue, std::move(leave));
}

// Registers the waiter before looking for a running refresh, so the first one starts the task and
// later ones join it. A running task belongs to the current connection, because retireCurrent
// clears refreshTask_.
void RealmVaultAccess::enqueueWaiter(async::Continuation<void> waiter, std::uint64_t id,
                                     const Connection& connection) {
    waiters_.emplace(id, std::move(waiter));
    if (refreshTask_) {
        return;
    }
    std::weak_ptr<RealmVaultAccess> weak = weak_from_this();
    auto body = [weak, connection]() -> asio::awaitable<void> {
        std::exception_ptr outcome;
        try {
            co_await connection.source->refresh();
        } catch (...) {
            outcome = std::current_exception();
        }
        // Asked after the catch block, so a refresh that ended normally or with another error is
        // still dropped when its task was cancelled.
        const bool cancelled = co_await async::isCancelled();
        auto self = weak.lock();
        if (!self || cancelled) {
            co_return;  // dropped with its connection; retireCurrent has failed the waiters
        }
        auto finish = [self, outcome, connection] { self->finishRefresh(outcome, connection); };
        co_await self->isolated(std::move(finish));
    };
    // Runs on the plain executor, so the refresh does not occupy the strand; its result returns
    // there through isolated.
    refreshTask_ = async::spawn(executor_, std::move(body));
}

void RealmVaultAccess::finishRefresh(const std::exception_ptr& outcome, const Connection& connection) {
    // The connection can be retired between the task's cancellation check and this step; its
    // waiters were then failed already.
    if (!isCurrent(connection)) {
        return;
    }
    dependencies_.didRefresh();
    resumeWaiters(outcome);
}

void RealmVaultAccess::resumeWaiters(const std::exception_ptr& outcome) {
    // Task and waiters are cleared before anyone is resumed, so a resumed caller that asks for
    // another refresh starts a new one and does not join the finished one.
    refreshTask_.reset();
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& entry : waiters) {
        if (outcome) {
            entry.second.resumeThrowing(outcome);
        } else {
            entry.second.resume();
        }
    }
}

// A missing entry means the waiter was already resumed. The shared refresh goes on even when its
// last waiter leaves.
void RealmVaultAccess::cancelWaiter(std::uint64_t id) {
    const auto found = waiters_.find(id);
    if (found == waiters_.end()) {
        return;
    }
    const auto waiter = std::move(found->second);
    waiters_.erase(found);
    waiter.resumeThrowing(std::make_exception_ptr(async::TaskCancelled()));
}

void RealmVaultAccess::retireCurrent() {
    // 1 and 2.
    std::optional<async::Task<void>> cancelled;
    if (refreshTask_) {
        refreshTask_->cancel();
        // Kept for the retirement task to wait on. A moved-from optional still has a value, so
        // without the reset enqueueWaiter would take a refresh to be running.
        cancelled = std::move(refreshTask_);
        refreshTask_.reset();
    }
    // 3.
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& entry : waiters) {
        entry.second.resumeThrowing(std::make_exception_ptr(async::TaskCancelled()));
    }
    // 4 and 5.
    if (!current_) {
        return;
    }
    const Connection old = std::move(*current_);
    current_.reset();
    auto self = shared_from_this();
    auto body = [self, old, cancelled]() -> asio::awaitable<void> {
        co_await old.source->close();
        if (cancelled) {
            co_await cancelled->finished();
        }
        self->retired_.erase(old.id);
    };
    // Spawned on the strand because the body's last step erases its own entry from retired_.
    retired_.emplace(old.id, async::spawn(strand(), std::move(body)));
}

asio::awaitable<void> RealmVaultAccess::close() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<void> { co_await self->runClose(); };
    co_await onActor(std::move(body));
}

asio::awaitable<void> RealmVaultAccess::runClose() {
    closed_ = true;
    // Raised so that a connect still loading its token, already past the closed_ check, fails when
    // it returns.
    ++generation_;
    retireCurrent();
    std::vector<async::Task<void>> retiring;
    // The tasks are copied out first, since each one erases itself from retired_ while this
    // coroutine waits.
    for (const auto& entry : retired_) {
        retiring.push_back(entry.second);
    }
    for (const auto& task : retiring) {
        co_await task.finished();
    }
}

asio::awaitable<void> RealmVaultAccess::shutdown() { return dropCurrent(true); }

asio::awaitable<void> RealmVaultAccess::invalidate() { return dropCurrent(false); }

asio::awaitable<void> RealmVaultAccess::dropCurrent(bool closing) {
    auto drop = [this, closing] {
        // An access once closed stays closed: a later invalidate passes false and leaves the flag
        // set.
        closed_ = closed_ || closing;
        ++generation_;
        retireCurrent();
    };
    co_await isolated(std::move(drop));
}

asio::awaitable<std::size_t> RealmVaultAccess::retiredCount() {
    co_return co_await isolated([this] { return retired_.size(); });
}

}  // namespace velthor::core::runtime
