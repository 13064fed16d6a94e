/*
 * The common parts of relay messages are here: the header facts, the sealed packet and the rule
 * for the issue time. A publication seals the request token to the realm's request key and wraps
 * it in a message on the requester's routing credential; opening it reverses the sealing and
 * verifies the request inside. A receipt carries just the digest of the publication it answers, so
 * it needs no request key. Sealing and opening must be given the same realm text and label, since
 * both feed the HPKE info.
 */
#include "identity/relay_publication.hpp"

#include <algorithm>
#include <utility>

#include "crypto/hpke.hpp"
#include "crypto/p256.hpp"
#include "identity/approval_request.hpp"
#include "identity/credentials.hpp"
#include "identity/frame.hpp"

namespace velthor::identity {
namespace {

using biscuit::Fact;

}  // namespace

void requireRealmRole(const RealmCredential& credential, RealmRole role) {
    // A credential with no roles fails too, because the search then ends at once.
    if (std::find(credential.roles.begin(), credential.roles.end(), role) == credential.roles.end()) {
        throwInvalidToken();
    }
}

std::string_view realmPacketLabelText(RealmPacketLabel label) noexcept {
    // Any value other than request gives "cancellation", so a further label needs its own branch
    // here or its packets would share that info.
    return label == RealmPacketLabel::request ? "request" : "cancellation";
}

std::vector<Fact> realmHeaderFacts(std::string_view tokenType, std::string_view realm, std::string_view origin,
                                   ByteView requestID, Seconds issuedAt, Seconds expiresAt) {
    // readRealmCancellation builds its expected facts through this function as well, so a changed
    // name or order reaches writer and reader together.
    std::vector<Fact> facts;
    facts.push_back(realmFact("token_type", tokenType));
    facts.push_back(realmFact("realm", realm));
    facts.push_back(realmFact("origin", origin));
    facts.push_back(realmFact("request_id", requestID));
    facts.push_back(realmIntegerFact("issued_at", issuedAt));
    facts.push_back(realmIntegerFact("expires_at", expiresAt));
    return facts;
}

std::vector<Fact> realmTokenHeaderFacts(std::string_view tokenType, const VerifiedRealmRequest& request,
                                        Seconds issuedAt) {
    // The expiry is copied from the request, so a relay message cannot claim to outlive the
    // request it speaks of.
    return realmHeaderFacts(tokenType, request.input.realm, request.input.origin, request.input.requestID, issuedAt,
                            request.input.expiresAt);
}

Bytes realmPacketInfo(std::string_view realm, RealmPacketLabel label) {
    // For the realm "abc" and the label request this gives "velthor/v3/request/abc". A changed
    // character here makes packets sealed earlier impossible to open.
    const std::string info = "velthor/v3/" + std::string(realmPacketLabelText(label)) + "/" + std::string(realm);
    return Bytes(info.begin(), info.end());
}

Bytes sealRealmPacket(ByteView token, ByteView recipientPublicKey, std::string_view realm, RealmPacketLabel label) {
    const auto recipient = crypto::P256PublicKey::fromX963(recipientPublicKey);
    crypto::hpke::Sealed sealed = crypto::hpke::seal(recipient, realmPacketInfo(realm, label), {}, token);
    // The key goes first and the ciphertext after it, because openRealmPacket splits the packet at
    // the fixed key size.
    Bytes packet = std::move(sealed.encapsulatedKey);
    packet.insert(packet.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    return packet;
}

base::SecretBytes openRealmPacket(ByteView packet, ByteView privateKey, std::string_view realm,
                                      RealmPacketLabel label) {
    // The split below relies on this test: a packet shorter than the key could not be divided. The
    // minimum of 82 leaves 17 bytes after the key, a 16-byte tag and one byte of content.
    if (packet.size() < minimumRealmPacketBytes || packet.size() > maximumRealmPacketBytes) throwInvalidToken();
    const auto recipient = crypto::P256PrivateKey::fromRaw(privateKey);
    const ByteView encapsulatedKey = packet.first(crypto::hpke::kEncapsulatedKeySize);
    const ByteView ciphertext = packet.subspan(crypto::hpke::kEncapsulatedKeySize);
    return crypto::hpke::open(recipient, encapsulatedKey, realmPacketInfo(realm, label), {}, ciphertext);
}

Seconds realmRelayIssueTime(const VerifiedRealmRequest& request, ByteView publicationDigest, Seconds now) {
    if (publicationDigest.size() != realmPublicationDigestBytes) throwInvalidToken();
    // Bounding now first keeps the addition of the clock skew below from overflowing.
    if (!isRealmInteger(now)) throwInvalidToken();
    // For a request valid from 1000 to 1300, now = 940 returns 1000 and now = 1100 returns 1100,
    // while 939 and 1300 are refused.
    const Seconds issued = std::max(now, request.issuedAt());
    if (request.issuedAt() > now + realmClockSkew) throwInvalidToken();
    // The lifetime is measured from the returned time, and the first test ensures that the
    // difference is positive.
    if (issued >= request.expiresAt() || request.expiresAt() - issued > maximumRealmRequestLifetime) {
        throwInvalidToken();
    }
    return issued;
}

namespace VelthorIdentity {

Bytes createRealmPublication(const VerifiedRealmRequest& request, ByteView routingCredential,
                             const ApproverSigningKey& signer, const VelthorRootPublicKey& root,
                             ByteView requestPublicKey) {
    const Bytes packet =
        sealRealmPacket(request.token, requestPublicKey, request.input.realm, RealmPacketLabel::request);
    // No clock is passed in: the publication takes the issue time of the request, so both carry
    // the same times.
    std::vector<Fact> facts = realmTokenHeaderFacts("realm_publication", request, request.issuedAt());
    facts.push_back(realmFact("packet", ByteView(packet)));
    // The credential is checked at the request's issue time, not the clock's.
    return mintRealmMessage(
               routingCredential, RealmCredentialKind::routing, signer, root.base58(), request.input.realm,
               request.issuedAt(), std::move(facts),
               [](const RealmCredential& credential) { requireRealmRole(credential, RealmRole::requester); })
        .token;
}

VerifiedRealmRequest openRealmPublication(ByteView packet, ByteView requestPrivateKey, const VelthorRootPublicKey& root,
                                          std::string_view origin, Seconds now) {
    // The realm comes from the root key and not from the packet, so a packet sealed for another
    // realm fails to decrypt before its request is looked at.
    const base::SecretBytes token =
        openRealmPacket(packet, requestPrivateKey, root.base58(), RealmPacketLabel::request);
    return verifyRealmRequest(token.span(), root, root.base58(), origin, now);
}

Bytes createRealmReceipt(const VerifiedRealmRequest& request, ByteView publicationDigest, ByteView routingCredential,
                         const ApproverSigningKey& signer, const VelthorRootPublicKey& root, Seconds now) {
    // The result can lie after now when this clock is behind; the credential is still read at now.
    const Seconds issued = realmRelayIssueTime(request, publicationDigest, now);
    std::vector<Fact> facts = realmTokenHeaderFacts("realm_receipt", request, issued);
    facts.push_back(realmFact("publication_digest", publicationDigest));
    return mintRealmMessage(
               routingCredential, RealmCredentialKind::routing, signer, root.base58(), request.input.realm, now,
               std::move(facts),
               [](const RealmCredential& credential) { requireRealmRole(credential, RealmRole::approver); })
        .token;
}

}  // namespace VelthorIdentity

}  // namespace velthor::identity
