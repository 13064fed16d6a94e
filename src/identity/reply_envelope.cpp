/*
 * Seals an approval response to the reply key named in a request, and opens it again. Sealing
 * writes version, request id, encapsulated key and ciphertext into one buffer; both ways of
 * opening share a step that compares the id and then decrypts. They differ in who checks the
 * framing first: openRealmReply does it itself, while RealmReplyKey::open relies on the envelope
 * type.
 */
#include "identity/reply_envelope.hpp"

#include <algorithm>

#include "crypto/hpke.hpp"
#include "identity/approval_request.hpp"

namespace velthor::identity {
namespace {

constexpr std::size_t requestIDOffset = 1;
constexpr std::size_t encapsulatedKeyOffset = requestIDOffset + realmRequestIDBytes;
// Each offset adds the size of the field before it (1 + 32 = 33, 33 + 65 = 98), so sealRealmReply
// must append the fields in this same order.
constexpr std::size_t ciphertextOffset = encapsulatedKeyOffset + crypto::hpke::kEncapsulatedKeySize;

ByteView replyInfo() {
    return ByteView(reinterpret_cast<const std::uint8_t*>(realmReplyInfo.data()), realmReplyInfo.size());
}

// Size and first byte; invalidToken otherwise. Nothing is decrypted before this.
void requireEnvelopeFraming(ByteView envelope) {
    // The size is tested first, so the first byte of an empty envelope is never read. The minimum
    // also keeps the later subspans in range.
    if (envelope.size() < RealmReplyEnvelope::minimumBytes || envelope.size() > RealmReplyEnvelope::maximumBytes ||
        envelope[0] != realmReplyEnvelopeVersion) {
        throwInvalidToken();
    }
}

// Opening, once the framing holds: the id must be the request's, then HPKE
// with the request's digest as associated data.
base::SecretBytes openFramedEnvelope(ByteView envelope, const VerifiedRealmRequest& request,
                                         const crypto::P256PrivateKey& recipientKey) {
    const ByteView requestID = envelope.subspan(requestIDOffset, realmRequestIDBytes);
    // The four-iterator form returns false when the lengths differ, so a request id of another
    // size is refused and not read past its end.
    if (!std::equal(requestID.begin(), requestID.end(), request.input.requestID.begin(),
                    request.input.requestID.end())) {
        throwInvalidToken();
    }
    return crypto::hpke::open(recipientKey, envelope.subspan(encapsulatedKeyOffset, crypto::hpke::kEncapsulatedKeySize),
                              replyInfo(), request.digest, envelope.subspan(ciphertextOffset));
}

}  // namespace

base::SecretBytes RealmReplyKey::open(const RealmReplyEnvelope& envelope,
                                          const VerifiedRealmRequest& request) const {
    // The envelope's constructor checked the framing.
    return openFramedEnvelope(envelope.bytes(), request, key_);
}

namespace VelthorIdentity {

Bytes sealRealmReply(const VerifiedRealmRequest& request, ByteView response) {
    if (response.empty() || response.size() > maximumRealmReplyResponseBytes) throwInvalidToken();
    // The id field has a fixed width; any other length would shift the key and ciphertext away
    // from the offsets that opening uses.
    if (request.input.requestID.size() != realmRequestIDBytes) throwInvalidToken();
    const auto recipient = crypto::P256PublicKey::fromX963(request.input.replyPublicKey);
    const crypto::hpke::Sealed sealed = crypto::hpke::seal(recipient, replyInfo(), request.digest, response);
    Bytes envelope;
    envelope.reserve(ciphertextOffset + sealed.ciphertext.size());
    envelope.push_back(realmReplyEnvelopeVersion);
    envelope.insert(envelope.end(), request.input.requestID.begin(), request.input.requestID.end());
    envelope.insert(envelope.end(), sealed.encapsulatedKey.begin(), sealed.encapsulatedKey.end());
    envelope.insert(envelope.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    return envelope;
}

Bytes realmReplyRequestID(ByteView envelope) {
    requireEnvelopeFraming(envelope);
    const ByteView requestID = envelope.subspan(requestIDOffset, realmRequestIDBytes);
    return Bytes(requestID.begin(), requestID.end());
}

base::SecretBytes openRealmReply(const VerifiedRealmRequest& request, ByteView envelope,
                                     const crypto::P256PrivateKey& recipientKey) {
    requireEnvelopeFraming(envelope);
    return openFramedEnvelope(envelope, request, recipientKey);
}

}  // namespace VelthorIdentity

}  // namespace velthor::identity
