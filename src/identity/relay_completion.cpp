/*
 * An approver's word that a request is finished is built here in two layers and opened again on
 * the receiving side. The inner layer is a cancellation minted on the device credential and sealed
 * to the realm's request key; the outer layer is a completion or a decision minted on the routing
 * credential around that packet. The reader unseals the packet, verifies the credential, then
 * rebuilds the facts it expects and compares them, so the fact builders and the reader have to
 * change together.
 */
#include "identity/relay_completion.hpp"

#include <utility>

#include "identity/approval_request.hpp"
#include "identity/credentials.hpp"
#include "identity/frame.hpp"
#include "identity/relay_publication.hpp"

namespace velthor::identity {
namespace {

using biscuit::Fact;

// The cancellation on the approver's device credential (read at `issuedAt`,
// approver right for the request, signer = device key), sealed to the realm's
// request key with the label "cancellation".
Bytes cancellationPacket(const VerifiedRealmRequest& request, ByteView credential, const ApproverSigningKey& signer,
                         const VelthorRootPublicKey& root, ByteView requestPublicKey, Seconds issuedAt) {
    const Bytes cancellation =
        mintRealmMessage(
            credential, RealmCredentialKind::device, signer, root.base58(), request.input.realm, issuedAt,
            realmCancellationFacts(request, issuedAt),
            [&](const RealmCredential& approver) {
                // The device credential carries rights, so this asks for permission on the
                // request's operation; mintOnRouting can ask only for the role.
                if (!VelthorIdentity::realmCredentialPermits(approver, request.operation(), RealmRole::approver)) {
                    throwInvalidToken();
                }
            })
            .token;
    // Realm and label both enter the encryption context. The reader passes root.base58() as realm,
    // so the packet opens only if request.input.realm is that same text.
    return sealRealmPacket(cancellation, requestPublicKey, request.input.realm, RealmPacketLabel::cancellation);
}

// A relay message on the routing credential (read at now) of an approver.
Bytes mintOnRouting(const VerifiedRealmRequest& request, ByteView routingCredential, const ApproverSigningKey& signer,
                    const VelthorRootPublicKey& root, Seconds now, std::vector<Fact> facts) {
    return mintRealmMessage(
               routingCredential, RealmCredentialKind::routing, signer, root.base58(), request.input.realm, now,
               std::move(facts),
               [](const RealmCredential& credential) { requireRealmRole(credential, RealmRole::approver); })
        .token;
}

}  // namespace

std::vector<Fact> realmCancellationFacts(const VerifiedRealmRequest& request, Seconds issuedAt) {
    std::vector<Fact> facts = realmTokenHeaderFacts("realm_cancellation", request, issuedAt);
    facts.push_back(realmFact("request_digest", ByteView(request.digest)));
    return facts;
}

std::vector<Fact> realmCompletionFacts(const VerifiedRealmRequest& request, Seconds issuedAt,
                                       ByteView publicationDigest, ByteView packet) {
    std::vector<Fact> facts = realmTokenHeaderFacts("realm_completion", request, issuedAt);
    facts.push_back(realmFact("publication_digest", publicationDigest));
    facts.push_back(realmFact("packet", packet));
    return facts;
}

RealmCancellation readRealmCancellation(ByteView packet, ByteView requestPrivateKey, const VelthorRootPublicKey& root,
                                        std::string_view origin, Seconds now) {
    const std::string& realm = root.base58();
    const base::SecretBytes plaintext =
        openRealmPacket(packet, requestPrivateKey, realm, RealmPacketLabel::cancellation);
    RealmCredentialToken read =
        readRealmCredential(plaintext.span(), realm, realm, now, RealmTokenShape::message, RealmCredentialKind::device);
    // This view does not own the facts, so `read` has to stay in place until the comparison below
    // is done.
    const std::span<const Fact> facts = read.messageFacts();
    Bytes requestID = realmBytesFact("request_id", facts);
    Bytes requestDigest = realmBytesFact("request_digest", facts);
    const Seconds issuedAt = realmIntFact("issued_at", facts);
    const Seconds expiresAt = realmIntFact("expires_at", facts);
    requireRealmRole(read.credential, RealmRole::approver);
    // The expected facts below are built from these same two values, so the comparison cannot
    // notice a wrong length; the sizes need a test of their own.
    if (requestID.size() != realmRequestIDBytes || requestDigest.size() != realmTokenDigestBytes) {
        throwInvalidToken();
    }
    // At now = 1000, times 1000 to 1300 pass. An issue time of 1061 is too far ahead, an expiry of
    // 1000 is already over, and 399 to 1300 spans 901 s, one more than allowed.
    if (issuedAt > now + realmClockSkew || now >= expiresAt || expiresAt - issuedAt > maximumRealmRequestLifetime)
        throwInvalidToken();
    // Id, digest and times come from the message itself, while token type, realm and origin come
    // from the caller's side. The comparison therefore pins the latter and refuses additional
    // facts; whether the cancellation fits a given request is left to RealmCancellation::matches.
    std::vector<Fact> expected = realmHeaderFacts("realm_cancellation", realm, origin, requestID, issuedAt, expiresAt);
    expected.push_back(realmFact("request_digest", ByteView(requestDigest)));
    requireRealmFactSet(facts, expected);
    return RealmCancellation(std::move(requestID), std::move(requestDigest), expiresAt, std::move(read.credential));
}

namespace VelthorIdentity {

Bytes createRealmCompletion(const VerifiedRealmRequest& request, ByteView publicationDigest, ByteView credential,
                            ByteView routingCredential, const ApproverSigningKey& signer,
                            const VelthorRootPublicKey& root, ByteView requestPublicKey, Seconds now) {
    // For a request issued at 1000 and now = 940, `issued` is 1000: both tokens carry 1000 and the
    // device credential is read at 1000, but the routing credential is read at 940.
    const Seconds issued = realmRelayIssueTime(request, publicationDigest, now);
    const Bytes packet = cancellationPacket(request, credential, signer, root, requestPublicKey, issued);
    Bytes completion = mintOnRouting(request, routingCredential, signer, root, now,
                                     realmCompletionFacts(request, issued, publicationDigest, packet));
    // The device credential travels inside the cancellation, the packet and then this token, so a
    // large but acceptable credential can exceed the bound. The size is known only once the token
    // is minted.
    if (completion.size() > maximumRealmCompletionTokenBytes) throwInvalidToken();
    return completion;
}

Bytes createRealmDecision(const VerifiedRealmRequest& request, ByteView publicationDigest, RealmOutcome outcome,
                          ByteView credential, ByteView routingCredential, const ApproverSigningKey& signer,
                          const VelthorRootPublicKey& root, ByteView requestPublicKey, Seconds now) {
    if (outcome == RealmOutcome::error) throwInvalidToken();
    // Decisions do not pass through realmRelayIssueTime, so the digest length is tested here. The
    // expiry itself is already too late.
    if (publicationDigest.size() != realmPublicationDigestBytes || now >= request.expiresAt()) throwInvalidToken();
    const Bytes packet = cancellationPacket(request, credential, signer, root, requestPublicKey, now);
    std::vector<Fact> facts = realmTokenHeaderFacts("realm_decision", request, now);
    facts.push_back(realmFact("publication_digest", publicationDigest));
    facts.push_back(realmFact("outcome", rawValue(outcome)));
    facts.push_back(realmFact("packet", ByteView(packet)));
    return mintOnRouting(request, routingCredential, signer, root, now, std::move(facts));
}

RealmCancellation openRealmCancellation(ByteView packet, ByteView requestPrivateKey, const VelthorRootPublicKey& root,
                                        std::string_view origin, Seconds now) {
    return readRealmCancellation(packet, requestPrivateKey, root, origin, now);
}

}  // namespace VelthorIdentity

}  // namespace velthor::identity
