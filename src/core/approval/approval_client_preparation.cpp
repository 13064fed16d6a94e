// The work of the transition's `prepare` command: check this device's right to
// approve, resolve and read the items (or the SSH key) within the request's
// expiry, build the approval_response and seal it to the requester's reply key.
// Nothing is stored here; the decision task stores the result before any send.

#include <utility>

#include "core/approval/approval_deadline.hpp"
#include "realm_presentation/core_log.hpp"
#include "core/approval/realm_approval_client.hpp"
#include "identity/approval_response.hpp"
#include "identity/credentials.hpp"
#include "identity/errors.hpp"
#include "identity/reply_envelope.hpp"
#include "platform/async/continuation.hpp"

namespace velthor::core::approval {

using identity::RealmOperation;
using identity::RealmOutcome;
using identity::RealmResultKind;
using identity::VerifiedRealmRequest;
using schema::RealmRequestError;

// Turns a choice into a prepared decision that holds a sealed reply. An approval goes through two
// rights checks: one on the operation as asked, before resolve_ runs, and one on the operation
// rebuilt from the concrete items, before execute_ may read them. A denial skips both closures and
// describes the items in the request's own words. Both paths then ask for a completion proof and
// seal the reply with the same time value. The clock is read again after each closure, because the
// request may have expired in the meantime.
RealmResolution requestedResolution(const RealmOperation& operation) {
    if (const auto* access = operation.asAccess()) {
        std::vector<schema::RealmResolvedAccess> resolved;
        for (const schema::RealmAccess& item : access->accesses) {
            resolved.push_back(
                schema::RealmResolvedAccess{item.item, item.permission, item.item, item.vault, item.vault});
        }
        return RealmResolution::access(std::move(resolved));
    }
    return RealmResolution::ssh(operation.asSSHSign()->scope);
}

// Rebuilds the operation with what the resolution found, for the second rights check. Item "a" in
// vault "v", resolved to "id-1" in "vault-1", becomes an access to "id-1" in "vault-1". For SSH
// only the scope changes; key, input, flags and export permission stay as requested. A resolution
// of the other kind matches neither branch and ends as an invalid token.
RealmOperation resolvedOperation(const RealmOperation& operation, const RealmResolution& resolution) {
    if (operation.asAccess() != nullptr && resolution.asAccess() != nullptr) {
        std::vector<schema::RealmAccess> accesses;
        for (const schema::RealmResolvedAccess& item : resolution.asAccess()->accesses) {
            accesses.push_back(schema::RealmAccess{item.item, item.permission, item.vault});
        }
        return RealmOperation::access(std::move(accesses));
    }
    if (const auto* ssh = operation.asSSHSign(); ssh != nullptr && resolution.asSSH() != nullptr) {
        return RealmOperation::sshSign(resolution.asSSH()->scope, ssh->publicKey, ssh->input, ssh->flags,
                                       ssh->allowExport);
    }
    identity::throwInvalidToken();
}

// A proof is optional for the callers: when the check fails, the failure is logged, the optional
// stays empty, and the decision goes on.
std::optional<Bytes> RealmApprovalClient::completionProof(const VerifiedRealmRequest& request,
                                                          const Bytes& publicationDigest, Seconds now) const {
    // Assigned inside the body rather than returned through recoverFrom: moving
    // an empty optional<Bytes> fallback out draws a false -Wmaybe-uninitialized
    // from GCC 12 at -O3.
    std::optional<Bytes> proof;
    platform::recoverFrom<realm_presentation::RealmCheckErrors>(realm_presentation::coreLog(), "completion proof",
                                            [&] { proof = prepareCompletion_(request, publicationDigest, now); });
    return proof;
}

Bytes RealmApprovalClient::sealReply(const VerifiedRealmRequest& request, Seconds decidedAt, RealmOutcome outcome,
                                     const RealmResolution& resolution, RealmResultKind resultKind,
                                     const base::SecretBytes& result, std::optional<Seconds> reuseUntil,
                                     const std::optional<Bytes>& proof) const {
    // Each attempt builds its input from scratch, with either the resolved items or the scope set,
    // so the second one does not depend on what the first has moved away.
    const auto attempt = [&](std::optional<Bytes> cleanupProof) {
        std::optional<std::vector<schema::RealmResolvedAccess>> resolved;
        std::optional<schema::RealmScope> resolvedScope;
        if (const auto* access = resolution.asAccess()) {
            resolved = access->accesses;
        } else {
            resolvedScope = resolution.asSSH()->scope;
        }
        // The result is cloned because a second attempt without the proof needs it again.
        const identity::RealmResponseInput input(request, decidedAt, outcome, std::move(resolved),
                                                 std::move(resolvedScope), resultKind, result.clone(), reuseUntil,
                                                 std::move(cleanupProof));
        const base::SecretBytes token = identity::VelthorIdentity::createRealmResponse(
            configuration_.credential, configuration_.signer, configuration_.rootPublicKey, input);
        return identity::VelthorIdentity::sealRealmReply(request, token);
    };
    if (proof) {
        // The reply goes without the proof when sealing it fails; the prepared decision keeps it.
        std::optional<Bytes> sealed = platform::recoverFrom<realm_presentation::RealmCheckErrors>(
            realm_presentation::coreLog(), "reply with proof", std::optional<Bytes>(), [&] { return attempt(proof); });
        if (sealed) {
            return std::move(*sealed);
        }
    }
    // The last attempt is not guarded: if sealing fails even without a proof, the decision fails.
    return attempt(std::nullopt);
}

asio::awaitable<schema::RealmPreparedDecision> RealmApprovalClient::prepareDecision(VerifiedRealmRequest request,
                                                                                    Bytes publicationDigest,
                                                                                    ApprovalTransition::Choice choice) {
    const Seconds expiresAt = request.expiresAt();
    const RealmOperation& operation = request.operation();
    const RealmResolution requested = requestedResolution(operation);

    schema::RealmPreparedDecision prepared;
    prepared.decision = choice.decision;
    prepared.reuseSeconds = choice.reuseSeconds;
    prepared.selections = choice.selections;

    if (choice.decision == schema::RealmDecision::deny) {
        const Seconds t = now_();
        // The expiry second itself is too late. With a lifetime of 300 seconds, a denial at second
        // 299 is sealed and one at 300 is refused.
        if (t >= expiresAt) {
            throw RealmRequestError::expired();
        }
        prepared.cleanupProof = completionProof(request, publicationDigest, t);
        prepared.reply = sealReply(request, t, RealmOutcome::denied, requested, RealmResultKind::none,
                                   base::SecretBytes(), std::nullopt, prepared.cleanupProof);
        co_return prepared;
    }

    const identity::RealmCredential credential = identity::VelthorIdentity::verifyRealmCredential(
        configuration_.credential, configuration_.rootPublicKey, configuration_.realm, now_());
    // Checked before resolving, so a device without the right does not even look the items up.
    if (!identity::VelthorIdentity::realmCredentialPermits(credential, operation, identity::RealmRole::approver)) {
        identity::throwInvalidToken();
    }
    // The closures run in the race's child tasks, off the client's strand; each
    // owns copies of what it uses.
    auto resolveOperation = [resolve = resolve_, operation, selections = choice.selections]() {
        return resolve(operation, selections);
    };
    const RealmResolution resolution =
        co_await raceDeadline(sharedExecutor(), clock_, now_, expiresAt, std::move(resolveOperation));
    const RealmOperation resolvedOp = resolvedOperation(operation, resolution);
    // The names asked for may lead elsewhere: a request for "Staging" can resolve to an item in
    // vault "Elsewhere", which the first check could not see.
    if (!identity::VelthorIdentity::realmCredentialPermits(credential, resolvedOp, identity::RealmRole::approver)) {
        identity::throwInvalidToken();
    }
    // A cancellation or the expiry may have arrived while the resolution ran; both are checked
    // again before the protected content is read.
    co_await platform::async::throwIfCancelled();
    if (now_() >= expiresAt) {
        throw RealmRequestError::expired();
    }
    auto executeOperation = [execute = execute_, operation, resolution, reuse = choice.reuseSeconds]() {
        return execute(operation, resolution, reuse);
    };
    const RealmProtectedResult result =
        co_await raceDeadline(sharedExecutor(), clock_, now_, expiresAt, std::move(executeOperation));
    const Seconds t = now_();
    if (t >= expiresAt) {
        throw RealmRequestError::expired();
    }
    prepared.cleanupProof = completionProof(request, publicationDigest, t);
    std::optional<Seconds> reuseUntil;
    // Reuse counts from the moment of the decision, so a choice of 300 gives t + 300. A signature
    // result gets no reuse time, even if one was chosen.
    if (result.kind == RealmResultKind::sshKey && choice.reuseSeconds) {
        reuseUntil = t + *choice.reuseSeconds;
    }
    prepared.reply = sealReply(request, t, RealmOutcome::approved, resolution, result.kind, result.bytes, reuseUntil,
                               prepared.cleanupProof);
    if (const auto* access = resolution.asAccess()) {
        // Kept in the clear beside the reply, which is sealed to the requester. An SSH approval
        // leaves it unset.
        prepared.resolvedAccess = access->accesses;
    }
    co_return prepared;
}

}  // namespace velthor::core::approval
