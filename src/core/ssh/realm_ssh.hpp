#pragma once
// The realm side of the SSH core: the identities a realm offers, key resolution
// for a setup, the re-check of a bound key, and signing, either at once from a
// key lease or through an SSH-sign realm request and an approver's decision.
// An approver that allows reuse returns the private key with a reuse deadline:
// this device then signs locally and keeps the key as a lease until then.
//
// RealmSSHRuntime is the SSH part of the realm runtime: an actor owning the
// lease table (ssh_leases.hpp). It reaches the realm through two narrow
// dependencies: the current realm session (RealmSSHSession: the vault access's
// reads and the session's requester) and the realm runtime's enrollment answer,
// whose cache the enrollment import and the configuration reset keep current.
// The realm runtime empties the lease table around every token change and at
// every configuration reset (its invalidateKeyLeases hook).
//
// Version counters instead of locks across suspensions: an operation notes the
// lease table's version before its first suspension and, after each, fails with
// TaskCancelled (storing nothing) when invalidateAll ran meanwhile. Every lease
// key carries the version its request began under, and so does every resolved
// source, so nothing computed before an invalidation is used after it.
//
// Errors: RealmProtocolError(invalidToken) for refused input, keys not found or
// changed and unusable replies; RealmRequestError unavailable (not approved,
// native failure) and expired (an exported key whose reuse deadline passed);
// OnePasswordError(notFound) for a bound key item that is gone; TaskCancelled;
// the session's and the requester's failures unchanged.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ssh/native_ssh.hpp"
#include "core/ssh/realm_ssh_core_api.hpp"
#include "core/ssh/ssh_core_values.hpp"
#include "core/ssh/ssh_leases.hpp"
#include "identity/protocol_values.hpp"
#include "core/store/replica_values.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/clock.hpp"

namespace velthor::core::ssh {

// The field name of every scope that key resolution makes.
inline constexpr std::string_view sshPrivateKeyField = "private_key";
// The largest payload a signature is made over, in bytes.
inline constexpr std::size_t maximumSSHSignPayload = 262'144;

// One item as a vault read reports it, reduced to what the SSH side reads.
struct RealmSSHItemRead {
    std::string vaultID;                      // the vault summary's id
    std::string itemID;                       // the item's id
    std::vector<std::string> names;           // the item's names, title first
    std::optional<std::string> sshPublicKey;  // the public key text of an SSH key item
};

// An SSH key item as the replica lists it (item id, OpenSSH public key text,
// title, vault id): the replica's own value, shared with the vault access.
using ReplicaSSHKey = core::store::ReplicaSSHKey;

// What the SSH side uses of one realm session: three reads of its vault access
// and its requester.
class RealmSSHSession {
public:
    virtual ~RealmSSHSession() = default;
    // One read of the replica, no refresh; OnePasswordError(notFound) when the
    // vault or item is not there.
    virtual asio::awaitable<RealmSSHItemRead> readItemOnce(std::string vault, std::string item) = 0;
    // A read that refreshes the connection and retries once when not found.
    virtual asio::awaitable<RealmSSHItemRead> readItem(std::string vault, std::string item) = 0;
    virtual asio::awaitable<std::vector<ReplicaSSHKey>> sshKeys() = 0;
    // The session requester's request: the verified response, already through
    // the session's response validation.
    virtual asio::awaitable<identity::VerifiedRealmResponse> request(
        identity::RealmOperation operation, identity::RealmContext context,
        std::optional<identity::RealmScope> expectedResolvedScope) = 0;
};

class RealmSSHRuntime : public platform::async::Actor, public std::enable_shared_from_this<RealmSSHRuntime> {
public:
    struct Dependencies {
        // The continuous clock: lease deadlines and their expiry sleeps.
        platform::async::Clock& monotonicClock;
        // Seconds since 1970 with fraction, on this device's wall clock.
        std::function<double()> wallSeconds;
        // The current realm session (built on first use, shared); its failure
        // passes up.
        std::function<asio::awaitable<std::shared_ptr<RealmSSHSession>>()> session;
        // The realm runtime's enrollment answer; may fail.
        std::function<asio::awaitable<bool>()> isEnrolled;
        // The native functions (shared with the rest of the realm side).
        std::shared_ptr<RealmNativeCryptoProvider> native;
    };

    // Throws std::invalid_argument naming the first empty member.
    static std::shared_ptr<RealmSSHRuntime> make(const asio::any_io_executor& executor, Dependencies dependencies);

    RealmSSHRuntime(const RealmSSHRuntime&) = delete;
    RealmSSHRuntime& operator=(const RealmSSHRuntime&) = delete;

    // The realm runtime's enrollment answer, asked each time (no cache here).
    asio::awaitable<bool> isEnrolled();
    // Every failure gives an empty list.
    asio::awaitable<std::vector<SSHCoreIdentity>> sshIdentities(std::optional<RealmSSHSource> source);
    // The bound key's current identity; see the header comment for its errors.
    asio::awaitable<SSHCoreIdentity> verifySSHSource(RealmSSHSource source);
    asio::awaitable<RealmSSHSource> resolveSSHKey(std::string vault, std::string item);
    asio::awaitable<Bytes> signSSH(Bytes publicKey, Bytes payload, std::uint32_t flags,
                                   std::optional<RealmSSHBinding> binding);

    // The lease table's invalidateAll (a token change, a configuration reset,
    // switching the SSH core).
    asio::awaitable<void> invalidateSSHLeases();
    asio::awaitable<void> retireSSHLeases(std::string bindingID);

    // For tests and diagnostics: the table's version and number of leases.
    asio::awaitable<std::int64_t> leaseVersion();
    asio::awaitable<std::size_t> leaseCount();

private:
    RealmSSHRuntime(const asio::any_io_executor& executor, Dependencies dependencies);

    // On the actor, without suspending.
    void grantSSHLease(base::SecretBytes privateKey, LeaseKey key, MacRealmSSHLeases::TimePoint deadline);
    Bytes nativeSign(base::ByteView privateKey, const Bytes& publicKey, const Bytes& payload, std::uint32_t flags) const;
    // Throws TaskCancelled when the calling task was cancelled or the table's
    // version is no longer `version`.
    asio::awaitable<void> throwIfStale(std::int64_t version);

    asio::awaitable<SSHCoreIdentity> verifyOnActor(RealmSSHSession& session, const RealmSSHSource& source);
    asio::awaitable<Bytes> signOnActor(Bytes& publicKey, Bytes& payload, std::uint32_t flags,
                                       std::optional<RealmSSHBinding>& binding);

    Dependencies dependencies_;
    MacRealmSSHLeases leases_;
};

// The controller's closures over one realm-side runtime. Each holds the runtime
// and runs its work on that actor.
RealmSSHCoreAPI liveSSHCoreAPI(std::shared_ptr<RealmSSHRuntime> runtime);

}  // namespace velthor::core::ssh
