#pragma once
// What every relay message to the broker shares, the publication and the
// receipt.
//
// A relay message is a message token on the device's routing credential. Its
// block starts with the relay header: token_type, realm, origin, request_id,
// issued_at and expires_at of one request. A publication adds the broker packet
// holding the request token; a receipt adds the digest of the publication it
// acknowledges.
//
// A broker packet is HPKE (RFC 9180 base mode, DHKEM(P-256, HKDF-SHA256),
// HKDF-SHA256, AES-256-GCM) to the realm's request key with empty associated
// data and the info "velthor/v3/<label>/<realm>", so a packet opens only for the
// label and realm it was sealed for. Layout: the 65-byte encapsulated key, then
// the ciphertext and its tag.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "biscuit/term.hpp"
#include "identity/keys.hpp"
#include "identity/protocol_values.hpp"
#include "base/secret_bytes.hpp"

namespace velthor::identity {

// A packet that is opened has 82 (65 + 16 + one byte of plaintext) to 16384 bytes.
inline constexpr std::size_t minimumRealmPacketBytes = 82;
inline constexpr std::size_t maximumRealmPacketBytes = 16'384;
// Publications and other relay messages are named by a 32-byte digest.
inline constexpr std::size_t realmPublicationDigestBytes = 32;

// The two packet labels: "request" for a publication's packet, "cancellation"
// for the packets of completions and decisions.
enum class RealmPacketLabel { request, cancellation };

std::string_view realmPacketLabelText(RealmPacketLabel label) noexcept;

// The relay header: token_type, realm, origin, request_id, issued_at and
// expires_at, in this order.
std::vector<biscuit::Fact> realmHeaderFacts(std::string_view tokenType, std::string_view realm, std::string_view origin,
                                            ByteView requestID, Seconds issuedAt, Seconds expiresAt);

// The relay header of a request: its realm, origin, id and expiry, issued at
// the time given.
std::vector<biscuit::Fact> realmTokenHeaderFacts(std::string_view tokenType, const VerifiedRealmRequest& request,
                                                 Seconds issuedAt);

// "velthor/v3/" + label + "/" + realm, as UTF-8 bytes.
Bytes realmPacketInfo(std::string_view realm, RealmPacketLabel label);

// Seals `token` to the 65-byte X9.63 request public key (the crypto layer's
// error for a malformed key).
Bytes sealRealmPacket(ByteView token, ByteView recipientPublicKey, std::string_view realm, RealmPacketLabel label);

// Opens a packet with the 32-byte request private key: 82 to 16384 bytes
// (invalidToken otherwise, before any key is touched); a wrong key, label, realm
// or altered bytes fail with the crypto layer's error.
base::SecretBytes openRealmPacket(ByteView packet, ByteView privateKey, std::string_view realm,
                                      RealmPacketLabel label);

// The credential must hold the role; invalidToken otherwise. Relay messages
// and cleanup proofs need a role on a routing credential, which has no rights.
void requireRealmRole(const RealmCredential& credential, RealmRole role);

// Time rules that receipts and completions share, for an issue time
// max(now, request.issuedAt): the digest has 32 bytes, 0 <= now < 2^53, the
// request is not issued more than 60 s after now, issued < expiresAt and
// expiresAt - issued <= 900. Returns the issue time; invalidToken otherwise.
Seconds realmRelayIssueTime(const VerifiedRealmRequest& request, ByteView publicationDigest, Seconds now);

namespace VelthorIdentity {

// Seals the request token (label "request"), then mints the publication on the
// routing credential, read at request.issuedAt; the credential must hold the
// role requester and the signer must be its device key.
Bytes createRealmPublication(const VerifiedRealmRequest& request, ByteView routingCredential,
                             const ApproverSigningKey& signer, const VelthorRootPublicKey& root,
                             ByteView requestPublicKey);

// Opens a publication's packet with the realm's request private key and checks
// the request inside with verifyRealmRequest (realm = the root key's text).
VerifiedRealmRequest openRealmPublication(ByteView packet, ByteView requestPrivateKey, const VelthorRootPublicKey& root,
                                          std::string_view origin, Seconds now);

// Mints a receipt for the publication named by `publicationDigest`, issued at
// max(now, request.issuedAt), on a routing credential with the role approver.
Bytes createRealmReceipt(const VerifiedRealmRequest& request, ByteView publicationDigest, ByteView routingCredential,
                         const ApproverSigningKey& signer, const VelthorRootPublicKey& root, Seconds now);

}  // namespace VelthorIdentity

}  // namespace velthor::identity
