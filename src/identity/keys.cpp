/*
 * Parses realm keys from text or bytes and derives an approver's public texts from its key. The
 * two base58 readers check form and length themselves but let a bad point or scalar escape as a
 * CryptoError; the classes built on them fold both kinds of failure into one identity error code.
 * An ApproverSigningKey obtains its identity by sending its own public key through the checked
 * ApproverIdentity constructor.
 */
#include "identity/keys.hpp"

#include <algorithm>
#include <utility>

#include "crypto/error.hpp"
#include "crypto/hash.hpp"
#include "identity/base58.hpp"
#include "base/base64.hpp"

namespace velthor::identity {
namespace {

ApproverIdentity identityOf(const crypto::P256PrivateKey& key) {
    const auto x963 = key.publicKey().x963();
    return ApproverIdentity(x963);
}

}  // namespace

crypto::P256PublicKey signingPublicKeyFromBase58(std::string_view text) {
    auto bytes = base58DecodeCanonical(text, 33);
    if (!bytes) throwIdentityError(VelthorIdentityErrorCode::invalidRootPublicKey);
    return crypto::P256PublicKey::fromCompressed(bytes->span());
}

crypto::P256PrivateKey signingPrivateKeyFromBase58(std::string_view text) {
    auto scalar = base58DecodeCanonical(text, 32);
    if (!scalar) throwIdentityError(VelthorIdentityErrorCode::invalidApproverPrivateKey);
    return crypto::P256PrivateKey::fromRaw(scalar->span());
}

Bytes decodeBase64URL(std::string_view text) {
    // The shared codec applies the rules (no "=", only the url-safe alphabet, a
    // decodable length); this reader also refuses the empty text and gives its
    // refusal the identity module's error.
    auto bytes = text.empty() ? std::nullopt : base::decodeBase64URL(text);
    if (!bytes) throwIdentityError(VelthorIdentityErrorCode::invalidBiscuitEncoding);
    return std::move(*bytes);
}

// The function try block is what lets the handler see errors thrown while key_ is initialized.
// base58_ is declared first, so it already holds the text that key_ is parsed from.
VelthorRootPublicKey::VelthorRootPublicKey(std::string base58) try
    : base58_(std::move(base58)), key_(signingPublicKeyFromBase58(base58_)) {
} catch (const crypto::CryptoError&) {
    throwIdentityError(VelthorIdentityErrorCode::invalidRootPublicKey);
}

ApproverIdentity::ApproverIdentity(ByteView publicKeyX963) {
    // The size test comes first, so the prefix of an empty view is not read.
    if (publicKeyX963.size() != 65 || publicKeyX963[0] != 4) {
        throwIdentityError(VelthorIdentityErrorCode::invalidApproverPublicKey);
    }
    std::optional<crypto::P256PublicKey> key;
    try {
        key = crypto::P256PublicKey::fromX963(publicKeyX963);
    } catch (const crypto::CryptoError&) {
        throwIdentityError(VelthorIdentityErrorCode::invalidApproverPublicKey);
    }
    // Printing the parsed point again and comparing admits one byte form only, the one the id
    // below is hashed from.
    const auto printed = key->x963();
    if (!std::equal(printed.begin(), printed.end(), publicKeyX963.begin(), publicKeyX963.end())) {
        throwIdentityError(VelthorIdentityErrorCode::invalidApproverPublicKey);
    }
    const auto digest = crypto::sha256(publicKeyX963);
    // The 32-byte digest takes 43 unpadded characters, which with the 9 of the prefix gives 52.
    id_ = "approver_" + base::encodeBase64URL(digest);
    const auto compressed = key->compressed();
    publicKeyBase58_ = base58Encode(compressed);
    publicKeyX963_.assign(publicKeyX963.begin(), publicKeyX963.end());
}

ApproverSigningKey ApproverSigningKey::fromPrivateKeyBase58(std::string_view privateKeyBase58) {
    try {
        auto key = signingPrivateKeyFromBase58(privateKeyBase58);
        auto identity = identityOf(key);
        return ApproverSigningKey(std::move(identity), std::move(key));
    } catch (const VelthorIdentityError&) {
        // This also recodes an invalidApproverPublicKey thrown by identityOf.
        throwIdentityError(VelthorIdentityErrorCode::invalidApproverPrivateKey);
    } catch (const crypto::CryptoError&) {
        throwIdentityError(VelthorIdentityErrorCode::invalidApproverPrivateKey);
    }
}

// identity_ is declared before privateKey_, so it is derived before the key is moved from;
// swapping the members would break that.
ApproverSigningKey::ApproverSigningKey(crypto::P256PrivateKey privateKey)
    : identity_(identityOf(privateKey)), privateKey_(std::move(privateKey)) {}

ApproverSigningKey::ApproverSigningKey(ApproverIdentity identity, crypto::P256PrivateKey privateKey)
    : identity_(std::move(identity)), privateKey_(std::move(privateKey)) {}

}  // namespace velthor::identity
