#pragma once
// The approval response token: the approver's signed answer to one verified
// request. It is the approver's device credential with one appended block,
// externally signed by the device key and sealed; the block holds, in this
// order: token_type "approval_response", realm, request_digest, decided_at,
// expires_at (the request's), outcome, one resolved fact per resolved access,
// vault/item/field of a resolved SSH scope, result_kind, result, and
// reuse_until and cleanup_proof when present. The verifier rebuilds every fact
// from the request it holds, so a response for another request fails.
//
// A cleanup proof is the approver's own realm_completion for the same request.
// A bad proof refuses minting but never verification: there it only drops the
// proof.
//
// The result may hold item values or an SSH private key: it stays in wiping
// storage, and so does the serialized response that carries it.

#include <cstddef>
#include <vector>

#include "biscuit/term.hpp"
#include "identity/keys.hpp"
#include "identity/protocol_values.hpp"
#include "base/secret_bytes.hpp"

namespace velthor::identity {

inline constexpr std::size_t maximumRealmResultBytes = 2'080'768;
// An exported SSH key may be reused at most this long after the decision.
inline constexpr Seconds maximumRealmKeyReuse = 43'200;

// The block of a response, in its written order, with expires_at = `expiresAt`.
// The facts hold a copy of the result: wipe them with wipeRealmFacts after use.
std::vector<biscuit::Fact> approvalResponseFacts(const RealmResponseInput& input, Seconds expiresAt);

// Overwrites the text and byte terms of facts that held secrets.
void wipeRealmFacts(std::vector<biscuit::Fact>& facts) noexcept;

// The response rules, against the approver's device credential: decision time,
// result size, approver rights for the request and for what it was resolved to,
// and the result kind, result and reuse allowed for the outcome. invalidToken
// otherwise.
void validateRealmResponseInput(const RealmResponseInput& input, const RealmCredential& approver);

// The cleanup proof rules: 1 to 16384 bytes; a sealed message on a routing
// credential with the role approver and the device key `approverDeviceKey`;
// issued_at, publication_digest (32 bytes) and packet (82 to 16384 bytes) within
// the request's lifetime and the clock; exactly the facts of a completion of
// this request. invalidToken, or the frame reader's own errors.
void verifyCleanupProof(ByteView proof, const VerifiedRealmRequest& request, ByteView approverDeviceKey,
                        const VelthorRootPublicKey& root, Seconds now);

namespace VelthorIdentity {

// Mints the response on the approver's device credential (read at decidedAt).
// A cleanup proof must pass its rules (at decidedAt) and cannot go with an
// error outcome. The serialized token carries the result.
base::SecretBytes createRealmResponse(ByteView credential, const ApproverSigningKey& signer,
                                          const VelthorRootPublicKey& rootPublicKey, const RealmResponseInput& input);

// Checks a response token against the request it answers and the clock.
VerifiedRealmResponse verifyRealmResponse(ByteView token, const VerifiedRealmRequest& request,
                                          const VelthorRootPublicKey& rootPublicKey, Seconds now);

}  // namespace VelthorIdentity

}  // namespace velthor::identity
