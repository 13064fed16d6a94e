// The signing path of the realm side: a lease, or an SSH-sign realm request
// whose exported key signs locally and becomes a lease (realm_ssh.hpp).
#include <chrono>
#include <utility>

#include "core/ssh/realm_ssh.hpp"
#include "identity/errors.hpp"
#include "platform/async/errors.hpp"
#include "schema/failures.hpp"

namespace velthor::core::ssh {

using platform::async::TaskCancelled;

namespace {

// The whole value is compared, not single bits, so a combination such as 2 | 4 = 6 is refused like
// any unknown flag.
bool isAllowedFlags(std::uint32_t flags) noexcept { return flags == 0 || flags == 2 || flags == 4; }

}  // namespace

// Runs without suspending, which lets a caller pass a view into the lease table: nothing on the
// strand can remove the lease before the call returns. The signature arrives as SecretBytes and is
// copied into plain Bytes, because it goes back to the client.
Bytes RealmSSHRuntime::nativeSign(base::ByteView privateKey, const Bytes& publicKey, const Bytes& payload,
                                  std::uint32_t flags) const {
    const NativeSSHCall call{.op = NativeSSHOperation::sign,
                             .privateKey = privateKey,
                             .publicKey = publicKey,
                             .payload = payload,
                             .flags = flags,
                             .signature = std::nullopt};
    const SecretBytes signature = dependencies_.native->callSSH(call);
    return Bytes(signature.begin(), signature.end());
}

// Takes over the private key and stores it together with a task that ends the lease at the
// deadline. Must run on the strand, in the same step as the caller's last version check.
void RealmSSHRuntime::grantSSHLease(base::SecretBytes privateKey, LeaseKey key,
                                    MacRealmSSHLeases::TimePoint deadline) {
    // Two requests for the same key can wait for approval at once, so the other one may have
    // stored a lease here already; the later grant replaces it.
    leases_.remove(key);
    platform::async::Clock* clock = &dependencies_.monotonicClock;
    // Runs on the actor's strand; holds the runtime weakly.
    auto expiry = [clock, key, deadline](std::weak_ptr<RealmSSHRuntime> weak) -> asio::awaitable<void> {
        try {
            co_await clock->sleepUntil(deadline);
        } catch (const TaskCancelled&) {
            co_return;  // the lease left the table some other way
        }
        // The runtime may have been destroyed during the sleep, in which case there is no table
        // left to clean.
        if (const auto self = weak.lock()) {
            self->leases_.expire(key, deadline);
        }
    };
    // The closure took its own copy of key above, so key can still be moved into the table below.
    platform::async::Task<void> task = platform::async::spawnWeak(strand(), weak_from_this(), std::move(expiry));
    leases_.store(std::move(key), std::move(privateKey), deadline, std::move(task));
}

// The closure refers to the parameters of this coroutine, whose frame keeps them alive until the
// awaited work on the actor ends.
asio::awaitable<Bytes> RealmSSHRuntime::signSSH(Bytes publicKey, Bytes payload, std::uint32_t flags,
                                                std::optional<RealmSSHBinding> binding) {
    co_return co_await onActor(
        [&]() -> asio::awaitable<Bytes> { co_return co_await signOnActor(publicKey, payload, flags, binding); });
}

// Other work on the actor can run at each co_await here, so whatever was checked before one has to
// be checked again after it. The version taken at the start is what the later checks compare
// against.
asio::awaitable<Bytes> RealmSSHRuntime::signOnActor(Bytes& publicKey, Bytes& payload, std::uint32_t flags,
                                                    std::optional<RealmSSHBinding>& binding) {
    // 1-2. The generation of this request, then the limits, before anything else.
    const std::int64_t version = leases_.version();
    if (payload.size() > maximumSSHSignPayload || !isAllowedFlags(flags)) {
        identity::throwInvalidToken();
    }
    const std::shared_ptr<RealmSSHSession> session = co_await dependencies_.session();

    // 4. The key item and the frame of the request.
    schema::RealmScope scope;
    identity::RealmContext context;
    std::optional<identity::RealmScope> expectedScope;
    // The version is part of the key, so a lease from before an invalidation cannot match. Without
    // a binding, bindingID and source stay empty, which keeps such a lease apart from those of
    // every binding.
    LeaseKey key{.publicKey = publicKey, .bindingID = std::nullopt, .source = std::nullopt, .generation = version};
    if (binding) {
        // Checked even when a lease exists: a key item that has gone or changed must not go on
        // signing from memory.
        co_await verifyOnActor(*session, binding->source);
        scope = binding->source.scope;
        context = binding->context;
        expectedScope = scope;
        key.bindingID = binding->id;
        key.source = RealmItemSource{.vault = scope.vault, .item = scope.item};
    } else {
        const std::vector<ReplicaSSHKey> keys = co_await session->sshKeys();
        const ReplicaSSHKey* match = nullptr;
        // The first entry with the same blob wins, and entries whose text gives no identity are
        // passed over. match points into keys, so scope has to be filled inside this block.
        for (const ReplicaSSHKey& listed : keys) {
            const std::optional<SSHCoreIdentity> listedIdentity = sshIdentityFromPublicKeyText(listed.publicKey, {});
            if (listedIdentity && listedIdentity->blob == publicKey) {
                match = &listed;
                break;
            }
        }
        if (match == nullptr) {
            identity::throwInvalidToken();
        }
        scope = schema::RealmScope{.vault = match->vault, .item = match->item, .field = std::string(sshPrivateKeyField)};
    }
    // The awaits above may have let an invalidation in; a stale request must stop before it looks
    // for a lease.
    co_await throwIfStale(version);

    // 6. A usable lease signs at once; a missing or spent one leaves the table.
    if (const MacRealmSSHLeases::Lease* lease = leases_.usable(key, dependencies_.monotonicClock.now())) {
        co_return nativeSign(lease->privateKey.span(), publicKey, payload, flags);
    }
    leases_.remove(key);

    // 7-10. Ask an approver; keep nothing if the table moved meanwhile.
    identity::RealmOperation operation =
        identity::RealmOperation::sshSign(scope, publicKey, payload, static_cast<std::int64_t>(flags), true);
    identity::VerifiedRealmResponse response =
        co_await session->request(std::move(operation), std::move(context), std::move(expectedScope));
    // A denial and an error look the same to the caller.
    if (response.outcome != identity::RealmOutcome::approved) {
        throw schema::RealmRequestError::unavailable();
    }
    // The approval can take long, and the item may have changed meanwhile. The version check comes
    // after this last lookup, and nothing from there to the grant suspends, so no invalidation can
    // slip in between.
    if (binding) {
        co_await verifyOnActor(*session, binding->source);
    }
    co_await throwIfStale(version);

    // 11. The approver's signature as it is, or a local signature with the
    // exported key, which then becomes a lease.
    if (response.resultKind == identity::RealmResultKind::sshSignature) {
        co_return Bytes(response.result.begin(), response.result.end());
    }
    if (response.resultKind != identity::RealmResultKind::sshKey || !response.reuseUntil) {
        identity::throwInvalidToken();
    }
    // reuseUntil is wall time in whole seconds, while the lease runs on the monotonic clock. With
    // a wall time of 1700000000.25 and reuseUntil 1700000060, 59.75 s remain, and later changes of
    // the wall clock do not move the deadline.
    const double remaining = static_cast<double>(*response.reuseUntil) - dependencies_.wallSeconds();
    // Written as a negation so that NaN is refused along with zero and negative values.
    if (!(remaining > 0)) {
        throw schema::RealmRequestError::expired();
    }
    const auto deadline =
        dependencies_.monotonicClock.now() +
        std::chrono::duration_cast<platform::async::Clock::Duration>(std::chrono::duration<double>(remaining));
    // Signs before the grant, because the grant moves the key out of response. If signing throws,
    // no lease is stored.
    Bytes signature = nativeSign(response.result.span(), publicKey, payload, flags);
    grantSSHLease(std::move(response.result), std::move(key), deadline);
    co_return signature;
}

}  // namespace velthor::core::ssh
