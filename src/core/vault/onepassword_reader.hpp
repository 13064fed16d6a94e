#pragma once
// OnePasswordReader: the core's handle on 1Password for one service-account
// token. It holds at most one sign-in attempt and its session, signs in only
// when an operation first needs the server, lets every caller arriving
// meanwhile join that one attempt, and drops the session when the server
// rejects it so that the next operation signs in afresh.
//
// The reader is an actor (reentrant at every await). Its state: `connection`
// (the current attempt: a fresh id and the handle of its sign-in task) and
// `refreshing`. The sign-in task is detached from every caller: it holds the
// three functions, not the reader; it calls loadToken, opens the session
// (openSession) and drops the token bytes. Only close() cancels it.
//
// withSession(operation), the one shape of every server operation; "current"
// means that `connection` still holds the attempt this call took:
//  1. A cancelled caller fails with TaskCancelled; no sign-in starts.
//  2. Take the connection, or store a new attempt before the first suspension.
//  3. Wait for the sign-in to end, also when the caller is cancelled meanwhile.
//  4. A failed sign-in clears the connection when it is still current, and its
//     error passes unchanged to every waiter.
//  5. A caller cancelled meanwhile fails with TaskCancelled (the session stays).
//  6. An attempt no longer current (closed or replaced) is TaskCancelled.
//  7. Run the operation on the session.
//  8. Success: TaskCancelled when the caller was cancelled or the attempt is no
//     longer current (the result is dropped); else the result.
//  9. sessionRejected while current: close() first, then sessionRejected; when
//     no longer current, sessionRejected at once. Other errors pass unchanged
//     and the session stays. Nothing is retried.
//
// close(): takes and clears the connection, cancels its sign-in task, waits for
// it, and closes the session it produced. Never fails; a caller's own
// cancellation does not stop it.
//
// refresh(storage): returns at once, successfully, while another refresh of
// this reader runs; otherwise runs synchronize(session, storage) through
// withSession.
//
// resolve: two identifiers are lower-cased without any sign-in or request;
// otherwise the session resolves. readField: vault and item must be
// identifiers (invalidResponse before any sign-in); the session's itemDetails,
// then itemFieldValue. readSSHKey: the field must be exactly "private_key"
// (invalidResponse before any sign-in); itemDetails, then readSSHMaterial.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/vault/item_fields.hpp"
#include "core/vault/native_session.hpp"
#include "core/vault/vault_sync.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/task.hpp"
#include "schema/scope.hpp"

namespace velthor::core::vault {

class OnePasswordReader : public platform::async::Actor, public std::enable_shared_from_this<OnePasswordReader> {
public:
    // Yields the token text as bytes; called once at the start of every sign-in.
    using TokenLoader = std::function<asio::awaitable<SecretBytes>()>;
    using SessionOperation = std::function<asio::awaitable<void>(std::shared_ptr<NativeSession>)>;

    struct Dependencies {
        TokenLoader loadToken;
        SRPFunction srp;
        NativeTransport transport;
        // The sign-in addresses a token may name.
        SignInAddresses signInAddresses = SignInAddresses::service;
    };

    static std::shared_ptr<OnePasswordReader> create(const asio::any_io_executor& executor,
                                                     Dependencies dependencies);

    asio::awaitable<void> refresh(std::shared_ptr<OnePasswordReplicaStorage> storage);
    asio::awaitable<void> close();
    asio::awaitable<schema::RealmScope> resolve(schema::RealmScope scope);
    asio::awaitable<SecretBytes> readField(schema::RealmScope scope);
    asio::awaitable<OnePasswordSSHMaterial> readSSHKey(schema::RealmScope scope);

    // The shape above; `operation` hands its result out through its captures
    // and is never retried.
    asio::awaitable<void> withSession(SessionOperation operation);

    OnePasswordReader(const asio::any_io_executor& executor, Dependencies dependencies);

private:
    using SignIn = platform::async::Task<std::shared_ptr<NativeSession>>;
    struct Connection {
        std::uint64_t id = 0;
        SignIn task;
    };

    // itemDetails of the scope's vault and item, handed to `use` on the session.
    using DetailsReader = std::function<void(const NativeValue&)>;
    asio::awaitable<void> readDetails(schema::RealmScope scope, DetailsReader use);
    asio::awaitable<void> runWithSession(SessionOperation operation);
    asio::awaitable<void> runClose();
    asio::awaitable<void> runRefresh(std::shared_ptr<OnePasswordReplicaStorage> storage);
    bool isCurrent(const Connection& attempt) const noexcept;

    asio::any_io_executor executor_;
    Dependencies dependencies_;
    std::optional<Connection> connection_;
    std::uint64_t attempts_ = 0;
    bool refreshing_ = false;
};

}  // namespace velthor::core::vault
