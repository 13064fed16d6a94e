/*
 * Runs operations on a 1Password session that all callers of one reader share. The first operation
 * starts the sign-in as a task stored in connection_; later ones wait for that same task and use
 * its session. Public calls move onto the actor, and since connection_ can be closed or replaced
 * during any suspension, each operation compares its attempt number again after waiting. A
 * rejected session is closed, so the next call signs in anew. Resolving names and reading details,
 * fields and SSH keys are all built on withSession(), while refresh() enters the same path from
 * its own actor body.
 */
#include "core/vault/onepassword_reader.hpp"

#include "core/vault/errors.hpp"
#include "base/ascii.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/errors.hpp"

namespace velthor::core::vault {

namespace async = platform::async;

namespace {

// One sign-in attempt, detached from every caller: it owns copies of the
// functions and holds the token bytes only until the session is open.
asio::awaitable<std::shared_ptr<NativeSession>> signInAttempt(asio::any_io_executor executor,
                                                              OnePasswordReader::TokenLoader loadToken,
                                                              SRPFunction srp, NativeTransport transport,
                                                              SignInAddresses accepted) {
    SecretBytes token = co_await loadToken();
    co_return co_await openSession(std::move(executor), std::move(token), std::move(srp), std::move(transport),
                                   accepted);
}

asio::awaitable<void> closeSession(std::shared_ptr<NativeSession> session) {
    co_await session->close();
}

}  // namespace

OnePasswordReader::OnePasswordReader(const asio::any_io_executor& executor, Dependencies dependencies)
    : Actor(executor), executor_(executor), dependencies_(std::move(dependencies)) {}

// The reader has to be owned by a shared_ptr, because its methods call shared_from_this(); create
// it here and not on the stack.
std::shared_ptr<OnePasswordReader> OnePasswordReader::create(const asio::any_io_executor& executor,
                                                             Dependencies dependencies) {
    return std::make_shared<OnePasswordReader>(executor, std::move(dependencies));
}

// Compares attempt numbers, not mere presence: if attempt 1 is closed and another caller starts
// attempt 2, a late result of attempt 1 must not touch the new connection.
bool OnePasswordReader::isCurrent(const Connection& attempt) const noexcept {
    return connection_ && connection_->id == attempt.id;
}

asio::awaitable<void> OnePasswordReader::withSession(SessionOperation operation) {
    auto self = shared_from_this();
    // The captured `self` keeps the reader alive until the body has run, even if the caller drops
    // its own reference meanwhile.
    auto body = [self, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
        co_await self->runWithSession(std::move(operation));
    };
    co_await onActor(std::move(body));
}

asio::awaitable<void> OnePasswordReader::runWithSession(SessionOperation operation) {
    // 1.
    co_await async::throwIfCancelled();
    // 2. Stored before the first suspension, so later callers join it.
    if (!connection_) {
        connection_ = Connection{++attempts_, async::spawn(executor_, signInAttempt(executor_, dependencies_.loadToken,
                                                                                     dependencies_.srp,
                                                                                     dependencies_.transport,
                                                                                     dependencies_.signInAddresses))};
    }
    // A copy, because connection_ may be reset or replaced while this coroutine waits; the copy
    // still names the attempt that was joined.
    const Connection current = *connection_;
    // 3.
    co_await current.task.finished();
    // 4.
    std::shared_ptr<NativeSession> session;
    std::exception_ptr signInFailure;
    try {
        session = current.task.result();
    } catch (...) {
        signInFailure = std::current_exception();
    }
    if (signInFailure) {
        // Several callers may wait for the same failed sign-in. The first to resume clears it so
        // that a later call can try again; the others find it gone or replaced and leave
        // connection_ alone.
        if (isCurrent(current)) {
            connection_.reset();
        }
        std::rethrow_exception(signInFailure);
    }
    // 5 and 6.
    co_await async::throwIfCancelled();
    // The sign-in may have succeeded although close() ran during the wait. Its session is then
    // being shut down, so the operation does not start and the caller sees a cancellation.
    if (!isCurrent(current)) {
        throw async::TaskCancelled();
    }
    // 7.
    std::exception_ptr failure;
    // The exception is stored because C++ forbids co_await inside a handler, and step 9 has to
    // await close(). `operation` is a parameter of this coroutine, so the captures of a lambda
    // passed in stay alive until the awaited call ends.
    try {
        co_await operation(session);
    } catch (...) {
        failure = std::current_exception();
    }
    // 8.
    if (!failure) {
        // Even a successful operation counts as cancelled if the caller was cancelled or the
        // connection was closed or replaced while it ran.
        if (co_await async::isCancelled() || !isCurrent(current)) {
            throw async::TaskCancelled();
        }
        co_return;
    }
    // 9.
    if (isSessionRejected(failure) && isCurrent(current)) {
        co_await close();
    }
    std::rethrow_exception(failure);
}

asio::awaitable<void> OnePasswordReader::close() {
    // Its own task on the reader's strand: the caller's cancellation cannot
    // stop it half-way, and the caller waits for its end whatever happens.
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<void> { co_await self->runClose(); };
    const auto closing = async::spawn(strand(), std::move(body));
    co_await closing.finished();
}

asio::awaitable<void> OnePasswordReader::runClose() {
    // 1.
    if (!connection_) {
        co_return;
    }
    const Connection old = *connection_;
    // Cleared before the waits below, so a call arriving meanwhile starts a new sign-in instead of
    // joining the one being cancelled.
    connection_.reset();
    // 2 and 3.
    old.task.cancel();
    co_await old.task.finished();
    std::shared_ptr<NativeSession> session;
    try {
        // The sign-in may have finished before the cancellation reached it; then there is a
        // session, and it has to be closed.
        session = old.task.result();
    } catch (...) {
        co_return;  // a failed or cancelled sign-in leaves nothing to close
    }
    const auto closing = async::spawn(executor_, closeSession(std::move(session)));
    co_await closing.finished();
}

asio::awaitable<void> OnePasswordReader::refresh(std::shared_ptr<OnePasswordReplicaStorage> storage) {
    auto self = shared_from_this();
    auto body = [self, storage = std::move(storage)]() mutable -> asio::awaitable<void> {
        co_await self->runRefresh(std::move(storage));
    };
    co_await onActor(std::move(body));
}

asio::awaitable<void> OnePasswordReader::runRefresh(std::shared_ptr<OnePasswordReplicaStorage> storage) {
    // 1 and 2: tested and set without a suspension between.
    if (refreshing_) {
        co_return;
    }
    refreshing_ = true;
    // 3.
    SessionOperation sync = [storage = std::move(storage)](std::shared_ptr<NativeSession> session) {
        return synchronize(std::move(session), storage);
    };
    std::exception_ptr failure;
    try {
        // Already on the actor, so this calls runWithSession() directly. A failure is held back
        // until refreshing_ is false again; otherwise one failed refresh would turn all later ones
        // into no-ops.
        co_await runWithSession(std::move(sync));
    } catch (...) {
        failure = std::current_exception();
    }
    // 4.
    refreshing_ = false;
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<schema::RealmScope> OnePasswordReader::resolve(schema::RealmScope scope) {
    // 1. No sign-in, no request, no cancellation check.
    if (isOnePasswordIdentifier(scope.vault) && isOnePasswordIdentifier(scope.item)) {
        co_return schema::RealmScope{base::asciiLowercased(scope.vault), base::asciiLowercased(scope.item),
                                     std::move(scope.field)};
    }
    // 2.
    auto result = std::make_shared<schema::RealmScope>();
    SessionOperation operation = [result, scope](std::shared_ptr<NativeSession> session) -> asio::awaitable<void> {
        *result = co_await session->resolve(scope);
    };
    co_await withSession(std::move(operation));
    co_return std::move(*result);
}

// `use` receives a reference that is valid only during the call: the details are wiped when the
// operation ends, also if `use` throws. Whatever is needed later must be copied out.
asio::awaitable<void> OnePasswordReader::readDetails(schema::RealmScope scope, DetailsReader use) {
    SessionOperation operation = [scope = std::move(scope),
                                  use = std::move(use)](std::shared_ptr<NativeSession> session) -> asio::awaitable<void> {
        NativeValue read = co_await session->itemDetails(scope.vault, scope.item);
        const WipedNativeValue details(std::move(read));
        use(details.value);
    };
    co_await withSession(std::move(operation));
}

asio::awaitable<SecretBytes> OnePasswordReader::readField(schema::RealmScope scope) {
    // Names are refused here before any sign-in; they have to go through resolve() first.
    if (!isOnePasswordIdentifier(scope.vault) || !isOnePasswordIdentifier(scope.item)) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    auto result = std::make_shared<SecretBytes>();
    // The field is copied into the callback before `scope` is moved away below. The result is
    // shared between callback and coroutine, so it outlasts the wiped details.
    DetailsReader use = [result, field = scope.field](const NativeValue& details) {
        *result = itemFieldValue(field, details);
    };
    co_await readDetails(std::move(scope), std::move(use));
    co_return std::move(*result);
}

asio::awaitable<OnePasswordSSHMaterial> OnePasswordReader::readSSHKey(schema::RealmScope scope) {
    // Any other field name is refused before a session is requested.
    if (scope.field != "private_key") {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    auto result = std::make_shared<OnePasswordSSHMaterial>();
    DetailsReader use = [result](const NativeValue& details) { *result = readSSHMaterial(details); };
    co_await readDetails(std::move(scope), std::move(use));
    co_return std::move(*result);
}

}  // namespace velthor::core::vault
