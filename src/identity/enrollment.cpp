/*
 * Builds and opens the sealed envelope that carries an enrollment document to a device, and seals
 * tokens for relay. On the way out, a document is encoded to JSON, signed by the root key, wrapped
 * with its signature in a second JSON and sealed with HPKE to the device's key. Opening undoes
 * these layers in reverse and ends by checking the signature over the very bytes that were
 * decoded. Plaintext stays in wiping buffers, and the document type wipes its secret texts when
 * they are replaced or destroyed. Both directions must use the same info text and empty associated
 * data.
 */
#include "identity/enrollment.hpp"

#include <cstdint>

#include "crypto/error.hpp"
#include "crypto/hpke.hpp"
#include "identity/secret_json.hpp"
#include "base/base64.hpp"
#include "schema/failures.hpp"
#include "schema/json_codec.hpp"

namespace velthor::identity {

using schema::Json;
using schema::JsonReader;
using schema::writeField;

namespace {

// The raw form of a P-256 ECDSA signature: two 32-byte numbers side by side, with no DER framing.
constexpr std::size_t rawSignatureBytes = 64;
constexpr std::size_t maximumRelayEnvelopeTokenBytes = 16'384;

// Gives a view of the text's bytes, not a copy, so the text must outlive the result.
ByteView infoBytes(std::string_view info) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
}

// An oversized envelope, bad JSON, a wrong version and bad base64url in the outer fields all end
// here, so the user gets one answer for a text that cannot be read.
[[noreturn]] void throwUnreadable() {
    throw schema::RealmEnrollmentFailureError(schema::RealmEnrollmentFailure::unreadable);
}

// {"version": 3, "enc": ..., "ciphertext": ...}: the text the user pastes.
struct EnvelopeJson {
    std::int64_t version = 0;
    std::string enc;
    std::string ciphertext;
};

void toJson(Json& out, const EnvelopeJson& value) {
    out = Json::object();
    writeField(out, "version", value.version);
    writeField(out, "enc", value.enc);
    writeField(out, "ciphertext", value.ciphertext);
}

void fromJson(const JsonReader& in, EnvelopeJson& out) {
    out.version = in.read<std::int64_t>("version");
    out.enc = in.read<std::string>("enc");
    out.ciphertext = in.read<std::string>("ciphertext");
}

// {"document": base64url(D), "signature": base64url(signature)}. The document
// text carries D, so it is wiped with the value.
struct SignedDocumentJson {
    std::string document;
    std::string signature;

    SignedDocumentJson() = default;
    SignedDocumentJson(std::string document, std::string signature)
        : document(std::move(document)), signature(std::move(signature)) {}
    // Copying is deleted so that no second, unnoticed copy of the document text arises. Moving
    // construction stays possible for handing the value on; assignment is deleted because
    // replacing a text would need a wipe first.
    SignedDocumentJson(const SignedDocumentJson&) = delete;
    SignedDocumentJson(SignedDocumentJson&&) noexcept = default;
    SignedDocumentJson& operator=(const SignedDocumentJson&) = delete;
    SignedDocumentJson& operator=(SignedDocumentJson&&) = delete;
    ~SignedDocumentJson() { base::secureWipe(document); }
};

void toJson(Json& out, const SignedDocumentJson& value) {
    out = Json::object();
    writeField(out, "document", value.document);
    writeField(out, "signature", value.signature);
}

void fromJson(const JsonReader& in, SignedDocumentJson& out) {
    out.document = in.read<std::string>("document");
    out.signature = in.read<std::string>("signature");
}

// The url-safe alphabet without padding: "+", "/", "=" and white space are refused.
bool isBase64URLCharacter(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// ---- RealmEnrollmentDocument ----

RealmEnrollmentDocument& RealmEnrollmentDocument::operator=(const RealmEnrollmentDocument& other) {
    // The copy is made before anything here changes, so a failed allocation leaves this document
    // intact. The move assignment then wipes the old secret texts.
    if (this == &other) return *this;
    RealmEnrollmentDocument copy(other);
    return *this = std::move(copy);
}

RealmEnrollmentDocument& RealmEnrollmentDocument::operator=(RealmEnrollmentDocument&& other) noexcept {
    // Without this test a self-move would wipe the document's own secrets before moving them onto
    // themselves.
    if (this == &other) return *this;
    // The texts being replaced are wiped first: the moved-in strings take over
    // other's buffers, and ours would otherwise go back to the heap as they are.
    if (requestPrivateKey) base::secureWipe(*requestPrivateKey);
    dropServiceAccountToken();
    realm = std::move(other.realm);
    origin = std::move(other.origin);
    rootPublicKey = std::move(other.rootPublicKey);
    credential = std::move(other.credential);
    requestPublicKey = std::move(other.requestPublicKey);
    routingCredential = std::move(other.routingCredential);
    // Moving from an optional leaves it engaged with a moved-from string, which other's destructor
    // still wipes.
    requestPrivateKey = std::move(other.requestPrivateKey);
    sshKeys = std::move(other.sshKeys);
    serviceAccountToken = std::move(other.serviceAccountToken);
    return *this;
}

RealmEnrollmentDocument::~RealmEnrollmentDocument() {
    if (requestPrivateKey) base::secureWipe(*requestPrivateKey);
    dropServiceAccountToken();
}

// The wipe must come before the reset, which destroys the string and gives up its buffer. A second
// call finds no token and does nothing.
void RealmEnrollmentDocument::dropServiceAccountToken() noexcept {
    if (serviceAccountToken) base::secureWipe(*serviceAccountToken);
    serviceAccountToken.reset();
}

void toJson(Json& out, const RealmEnrollmentDocument& value) {
    out = Json::object();
    writeField(out, "realm", value.realm);
    writeField(out, "origin", value.origin);
    writeField(out, "rootPublicKey", value.rootPublicKey);
    writeField(out, "credential", value.credential);
    writeField(out, "requestPublicKey", value.requestPublicKey);
    writeField(out, "routingCredential", value.routingCredential);
    writeField(out, "requestPrivateKey", value.requestPrivateKey);
    writeField(out, "sshKeys", value.sshKeys);
    writeField(out, "serviceAccountToken", value.serviceAccountToken);
}

// The first six fields are read as required, the last three as optional. Moving a field from one
// group to the other changes which documents can be opened.
void fromJson(const JsonReader& in, RealmEnrollmentDocument& out) {
    out.realm = in.read<std::string>("realm");
    out.origin = in.read<std::string>("origin");
    out.rootPublicKey = in.read<std::string>("rootPublicKey");
    out.credential = in.read<std::string>("credential");
    out.requestPublicKey = in.read<std::string>("requestPublicKey");
    out.routingCredential = in.read<std::string>("routingCredential");
    out.requestPrivateKey = in.readOptional<std::string>("requestPrivateKey");
    out.sshKeys = in.readOptional<std::vector<schema::RealmSSHBookmark>>("sshKeys");
    out.serviceAccountToken = in.readOptional<std::string>("serviceAccountToken");
}

// ---- RelayEnvelope ----

void toJson(Json& out, const RelayEnvelope& value) {
    out = Json::object();
    writeField(out, "ciphertext", value.ciphertext);
    writeField(out, "enc", value.enc);
}

void fromJson(const JsonReader& in, RelayEnvelope& out) {
    out.ciphertext = in.read<std::string>("ciphertext");
    out.enc = in.read<std::string>("enc");
}

// ---- base64url of key material ----

base::SecretBytes decodeSecretBase64URL(std::string_view text) {
    // An empty text is an error here, not an empty result, so a decoded secret always comes from
    // at least one character.
    if (text.empty()) throwIdentityError(VelthorIdentityErrorCode::invalidBiscuitEncoding);
    // The standard form (url-safe characters mapped back, "=" padding added)
    // is a copy of the secret text, so it is built in wiping storage.
    base::SecretBytes standard;
    // Three extra places are the most the padding loop can fill: 5 characters grow to 8, while 6
    // need two "=" and 8 need none.
    standard.resize(text.size() + 3);
    std::size_t length = 0;
    for (const char c : text) {
        if (!isBase64URLCharacter(c)) throwIdentityError(VelthorIdentityErrorCode::invalidBiscuitEncoding);
        // For example "ab-_" becomes "ab+/". The character test above has already refused anything
        // else the standard alphabet would not know.
        standard[length++] = static_cast<std::uint8_t>(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    while (length % 4 != 0) standard[length++] = '=';
    // Just the filled part is decoded. For 6 characters the buffer holds 9 bytes but the padded
    // text is 8 long.
    auto bytes = base::decodeBase64(standard.view().substr(0, length));
    if (!bytes) throwIdentityError(VelthorIdentityErrorCode::invalidBiscuitEncoding);
    return base::SecretBytes::adopt(*bytes);
}

// ---- opening ----

RealmEnrollmentDocument openRealmEnrollmentEnvelope(ByteView envelope, const ApproverSigningKey& signer) {
    // 1-3. The envelope JSON, read only when it is small enough.
    if (envelope.size() > maximumRealmEnrollmentEnvelopeBytes) throwUnreadable();
    // Declared outside the try block because its fields are used after it. The size limit above
    // comes first, so the parser never sees an oversized text.
    EnvelopeJson outer;
    try {
        outer = schema::decodeJsonText<EnvelopeJson>(
            std::string_view(reinterpret_cast<const char*>(envelope.data()), envelope.size()));
    } catch (const schema::JsonDecodingError&) {
        throwUnreadable();
    }
    if (outer.version != realmEnrollmentEnvelopeVersion) throwUnreadable();
    // 4. enc, then ciphertext.
    Bytes enc;
    Bytes ciphertext;
    // The identity error of the base64url decoder is turned into the enrollment failure here. The
    // later decoding of the signature has no such handler, so its error reaches the caller
    // unchanged.
    try {
        enc = decodeBase64URL(outer.enc);
        ciphertext = decodeBase64URL(outer.ciphertext);
    } catch (const VelthorIdentityError&) {
        throwUnreadable();
    }
    // 5. The recipient set-up: the encapsulated key must be a point (the
    //    crypto layer's error otherwise).
    (void)crypto::P256PublicKey::fromX963(enc);
    // 6. Opening fails when the envelope was sealed to another key or altered.
    base::SecretBytes signedText;
    // The try block holds just the opening step. A CryptoError from the point check above
    // therefore keeps its own meaning and is not reported as an envelope for another device.
    try {
        signedText = crypto::hpke::open(signer.privateKey(), enc, infoBytes(realmEnrollmentInfo), {}, ciphertext);
    } catch (const crypto::CryptoError&) {
        throw schema::RealmEnrollmentFailureError(schema::RealmEnrollmentFailure::forAnotherDevice);
    }
    // 7-8. The signed document and the document bytes D it carries.
    const auto signedDocument = decodeSecretJson<SignedDocumentJson>(signedText.view());
    // These exact bytes are kept for the signature check at the end. Encoding the parsed document
    // again could give other bytes, and a valid signature would then fail.
    const base::SecretBytes documentText = decodeSecretBase64URL(signedDocument.document);
    // 9. The document itself.
    RealmEnrollmentDocument document = decodeSecretJson<RealmEnrollmentDocument>(documentText.view());
    // 10-12. The signature over D by the document's own root key.
    const crypto::P256PublicKey root = signingPublicKeyFromBase58(document.rootPublicKey);
    // The key that verifies this signature is named inside D, so the check ties the document to
    // the root key it states.
    const Bytes signature = decodeBase64URL(signedDocument.signature);
    // The length is tested first so that a malformed signature gives invalidSignature, while one
    // of the right length that does not verify gives the invalid-token error.
    if (signature.size() != rawSignatureBytes) {
        throw crypto::CryptoError(crypto::CryptoErrorCode::invalidSignature, "ECDSA signature must be 64 raw bytes");
    }
    if (!root.verify(documentText, signature)) throwInvalidToken();
    return document;
}

// ---- sealing ----

base::SecretBytes encodeRealmEnrollmentDocument(const RealmEnrollmentDocument& document) {
    return encodeSecretJson(document);
}

// Wraps the document bytes unchanged, as base64url, so the opener gets back exactly what was
// signed. It does not check that the signature fits the document.
base::SecretBytes encodeSignedRealmEnrollment(ByteView document, ByteView signature) {
    const SignedDocumentJson signedDocument(base::encodeBase64URL(document), base::encodeBase64URL(signature));
    return encodeSecretJson(signedDocument);
}

std::string sealRealmEnrollmentEnvelope(ByteView signedDocument, const crypto::P256PublicKey& device) {
    // The info text and the empty associated data must equal those passed to open; HPKE binds
    // both, and a difference makes opening fail.
    const crypto::hpke::Sealed sealed = crypto::hpke::seal(device, infoBytes(realmEnrollmentInfo), {}, signedDocument);
    return schema::encodeJsonText(EnvelopeJson{realmEnrollmentEnvelopeVersion,
                                               base::encodeBase64URL(sealed.encapsulatedKey),
                                               base::encodeBase64URL(sealed.ciphertext)});
}

std::string sealRealmEnrollment(const RealmEnrollmentDocument& document, const crypto::P256PrivateKey& root,
                                const crypto::P256PublicKey& device) {
    // Encoded once and used twice: the same buffer is signed and then wrapped. Encoding separately
    // for the two steps would risk signing other bytes than those sent.
    const base::SecretBytes documentText = encodeRealmEnrollmentDocument(document);
    const crypto::EcdsaRawSignature signature = root.sign(documentText);
    const base::SecretBytes signedText = encodeSignedRealmEnrollment(documentText, signature);
    return sealRealmEnrollmentEnvelope(signedText, device);
}

namespace VelthorIdentity {

RelayEnvelope sealRelayEnvelope(ByteView token, ByteView recipientPublicKey, ByteView info, ByteView aad) {
    // Accepts 1 to 16,384 bytes, both ends included. The test runs before any key is parsed.
    if (token.empty() || token.size() > maximumRelayEnvelopeTokenBytes) {
        throwIdentityError(VelthorIdentityErrorCode::invalidGrantDecision);
    }
    // A recipient key that is not a valid point and a failed sealing end in the same error as a
    // token of the wrong size, so callers handle one code.
    try {
        const auto recipient = crypto::P256PublicKey::fromX963(recipientPublicKey);
        const crypto::hpke::Sealed sealed = crypto::hpke::seal(recipient, info, aad, token);
        // The ciphertext comes first here, unlike in EnvelopeJson, where enc precedes it. Both are
        // strings, so swapping them would compile unnoticed.
        return RelayEnvelope{base::encodeBase64URL(sealed.ciphertext),
                             base::encodeBase64URL(sealed.encapsulatedKey)};
    } catch (const crypto::CryptoError&) {
        throwIdentityError(VelthorIdentityErrorCode::invalidGrantDecision);
    }
}

}  // namespace VelthorIdentity

}  // namespace velthor::identity
