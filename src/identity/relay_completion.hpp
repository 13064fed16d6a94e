#pragma once
// Completions, decisions and cancellations: how an approver tells the broker
// and the realm's other devices that it finished a request.
//
// The approver mints a realm_cancellation on its device credential (which
// carries its rights): the relay header with "realm_cancellation" and then
// request_digest. It seals it into a broker packet with the label
// "cancellation" and wraps the packet in a realm_completion (relay header,
// publication_digest, packet) or a realm_decision (relay header,
// publication_digest, outcome, packet) on its routing credential. Devices that
// hold the realm's request private key open the packet and test the
// cancellation against the request they hold (RealmCancellation::matches).

#include <cstddef>
#include <string_view>
#include <vector>

#include "biscuit/term.hpp"
#include "identity/keys.hpp"
#include "identity/protocol_values.hpp"

namespace velthor::identity {

// A completion token is small enough to ride inside a response as its cleanup proof.
inline constexpr std::size_t maximumRealmCompletionTokenBytes = 16'384;

// The seven facts of a cancellation for `request`, issued at `issuedAt`.
std::vector<biscuit::Fact> realmCancellationFacts(const VerifiedRealmRequest& request, Seconds issuedAt);

// The facts of a completion: the relay header ("realm_completion", issuedAt),
// publication_digest and packet.
std::vector<biscuit::Fact> realmCompletionFacts(const VerifiedRealmRequest& request, Seconds issuedAt,
                                                ByteView publicationDigest, ByteView packet);

// The body of openRealmCancellation, shared with the enrolled identity's
// cancellation opener: opens the packet (label "cancellation", realm = the root
// key's text), reads the cancellation on a device credential with the role
// approver, checks its times against `now` and its exact facts for `origin`.
RealmCancellation readRealmCancellation(ByteView packet, ByteView requestPrivateKey, const VelthorRootPublicKey& root,
                                        std::string_view origin, Seconds now);

namespace VelthorIdentity {

// Mints the cancellation (device credential, approver right for the request,
// issued at max(now, request.issuedAt)), seals it to the request key and wraps
// it in a completion on the routing credential (role approver, read at now).
// A completion over 16384 bytes is refused. Nothing is returned on failure.
Bytes createRealmCompletion(const VerifiedRealmRequest& request, ByteView publicationDigest, ByteView credential,
                            ByteView routingCredential, const ApproverSigningKey& signer,
                            const VelthorRootPublicKey& root, ByteView requestPublicKey, Seconds now);

// The same wrapping with the outcome ("approved" or "denied"; error is refused)
// and the cancellation issued at now; only now < request.expiresAt is required
// of the clock.
Bytes createRealmDecision(const VerifiedRealmRequest& request, ByteView publicationDigest, RealmOutcome outcome,
                          ByteView credential, ByteView routingCredential, const ApproverSigningKey& signer,
                          const VelthorRootPublicKey& root, ByteView requestPublicKey, Seconds now);

// readRealmCancellation.
RealmCancellation openRealmCancellation(ByteView packet, ByteView requestPrivateKey, const VelthorRootPublicKey& root,
                                        std::string_view origin, Seconds now);

}  // namespace VelthorIdentity

}  // namespace velthor::identity
