#pragma once
// The enrollment a device imports, in three layers:
//   document  RealmEnrollmentDocument as JSON text D (realm, origin, root key,
//             credentials, request key pair, optional SSH keys and token);
//   signed    {"document": base64url(D), "signature": base64url(ECDSA P-256
//             SHA-256 over D by the realm root key, 64 raw bytes)};
//   envelope  {"version": 3, "enc", "ciphertext"}: HPKE (RFC 9180, base mode,
//             DHKEM(P-256, HKDF-SHA256), HKDF-SHA256, AES-256-GCM, info
//             "velthor/v3/enrollment", empty aad) of the signed JSON, sealed to
//             the device's own key pair (its signing scalar used for key
//             agreement).
// All base64url texts are unpadded. The signature covers the bytes D as sent; a
// reader verifies over the decoded bytes and never re-encodes the document.
//
// Every buffer that holds a document or a signed document (they may carry the
// realm's request private key and a service-account token) is wiping storage.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/p256.hpp"
#include "identity/keys.hpp"
#include "base/secret_bytes.hpp"
#include "schema/json_fwd.hpp"
#include "schema/presentation.hpp"

namespace velthor::identity {

// An enrollment envelope (and the keychain item that keeps it) has at most
// this many bytes.
inline constexpr std::size_t maximumRealmEnrollmentEnvelopeBytes = 32'768;
inline constexpr int realmEnrollmentEnvelopeVersion = 3;
inline constexpr std::string_view realmEnrollmentInfo = "velthor/v3/enrollment";

// The enrollment document. Optional keys are left out when absent and read
// from a missing key or null; unknown keys are ignored. The request private key
// and the service-account token are wiped when a value is destroyed or
// overwritten.
struct RealmEnrollmentDocument {
    std::string realm;              // the root public key's base58 text
    std::string origin;             // the relay broker's base URL
    std::string rootPublicKey;      // base58 of the 33-byte compressed root key
    std::string credential;         // device credential token, base64url
    std::string requestPublicKey;   // base64url of the 65-byte X9.63 request key
    std::string routingCredential;  // routing credential token, base64url
    std::optional<std::string> requestPrivateKey;  // base64url of the 32-byte scalar; approvers only
    std::optional<std::vector<schema::RealmSSHBookmark>> sshKeys;
    std::optional<std::string> serviceAccountToken;

    RealmEnrollmentDocument() = default;
    RealmEnrollmentDocument(const RealmEnrollmentDocument&) = default;
    RealmEnrollmentDocument(RealmEnrollmentDocument&&) noexcept = default;
    RealmEnrollmentDocument& operator=(const RealmEnrollmentDocument& other);
    RealmEnrollmentDocument& operator=(RealmEnrollmentDocument&& other) noexcept;
    ~RealmEnrollmentDocument();

    // Removes the service-account token, wiping its text.
    void dropServiceAccountToken() noexcept;

    bool operator==(const RealmEnrollmentDocument&) const = default;
};

void toJson(schema::Json& out, const RealmEnrollmentDocument& value);
void fromJson(const schema::JsonReader& in, RealmEnrollmentDocument& out);

// What the first step of an import hands to the second: the document as
// opened but without its service-account token, the token's bytes, and the
// sealed enrollment exactly as received (what the store keeps).
struct PreparedRealmEnrollment {
    RealmEnrollmentDocument document;
    std::optional<base::SecretBytes> vaultAccess;
    Bytes envelope;
};

// A general HPKE envelope of the identity module: base64url ciphertext and
// encapsulated key. JSON keys "ciphertext" and "enc".
struct RelayEnvelope {
    std::string ciphertext;
    std::string enc;

    bool operator==(const RelayEnvelope&) const = default;
};

void toJson(schema::Json& out, const RelayEnvelope& value);
void fromJson(const schema::JsonReader& in, RelayEnvelope& out);

// Opens and verifies an enrollment sealed to this device. Fails with
// RealmEnrollmentFailure::unreadable (over 32768 bytes, not the envelope JSON,
// version not 3, enc or ciphertext not base64url), the crypto layer's error
// (enc no point), RealmEnrollmentFailure::forAnotherDevice (HPKE open fails),
// the JSON decoder's error, invalidBiscuitEncoding, invalidRootPublicKey or the
// crypto layer's error (malformed inner layers), and invalidToken (signature
// does not verify over D with the document's own root key). The document comes
// back unchanged, its service-account token included; whether it fits this
// device and its realm is the identity store's check.
RealmEnrollmentDocument openRealmEnrollmentEnvelope(ByteView envelope, const ApproverSigningKey& signer);

// The sealing layers, in the order the issuer builds them.
//   D: the document's JSON text.
base::SecretBytes encodeRealmEnrollmentDocument(const RealmEnrollmentDocument& document);
//   P: the signed document's JSON text of D and its 64-byte raw signature.
base::SecretBytes encodeSignedRealmEnrollment(ByteView document, ByteView signature);
//   The envelope JSON of P sealed to the device's public key.
std::string sealRealmEnrollmentEnvelope(ByteView signedDocument, const crypto::P256PublicKey& device);
// All three: D, signed with the root key, sealed to the device. D and P are
// wiped before this returns, whatever the outcome.
std::string sealRealmEnrollment(const RealmEnrollmentDocument& document, const crypto::P256PrivateKey& root,
                                const crypto::P256PublicKey& device);

// Decodes a base64url text that holds key material by the rules of
// decodeBase64URL (invalidBiscuitEncoding), keeping every intermediate copy
// in wiping storage.
base::SecretBytes decodeSecretBase64URL(std::string_view text);

namespace VelthorIdentity {

// Seals `token` (1 to 16384 bytes) to a 65-byte X9.63 P-256 public key with the
// caller's info and aad. Every failure, a library error included, is
// invalidGrantDecision.
RelayEnvelope sealRelayEnvelope(ByteView token, ByteView recipientPublicKey, ByteView info, ByteView aad);

}  // namespace VelthorIdentity

}  // namespace velthor::identity
