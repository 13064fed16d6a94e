#pragma once
// Realm keys in their byte and text forms, the protocol constants and the strict
// base64url reader. Every realm key is a P-256 key:
//   raw private scalar      32 bytes            base58 text
//   compressed public point 33 bytes, 02/03     base58 text
//   X9.63 public point      65 bytes, 04        base64url text where carried as text
// Base58 texts are accepted only in their canonical form.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/p256.hpp"
#include "identity/errors.hpp"

namespace velthor::identity {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

namespace VelthorProtocol {
// The signing team identifier, a dot and the app's bundle identifier.
inline constexpr std::string_view appID = "K7PW3QZM8T.me.qlx.velthor";
inline constexpr int version = 1;
}  // namespace VelthorProtocol

// Canonical base58 of exactly 33 bytes, else invalidRootPublicKey; 33 bytes that
// are no compressed point fail with the cryptography layer's error.
crypto::P256PublicKey signingPublicKeyFromBase58(std::string_view text);

// Canonical base58 of exactly 32 bytes, else invalidApproverPrivateKey; a scalar
// out of range fails with the cryptography layer's error.
crypto::P256PrivateKey signingPrivateKeyFromBase58(std::string_view text);

// Strict reader of token, key and signature texts: non-empty, no "=", only
// "A"-"Z", "a"-"z", "0"-"9", "-" and "_", and a length that base64 can hold.
// Every failure is invalidBiscuitEncoding. No canonical-form check, no limit.
Bytes decodeBase64URL(std::string_view text);

// The realm's root public key; the realm identifier is exactly its base58 text.
class VelthorRootPublicKey {
public:
    // Any failure of signingPublicKeyFromBase58 becomes invalidRootPublicKey. The
    // text is kept unchanged.
    explicit VelthorRootPublicKey(std::string base58);

    const std::string& base58() const noexcept { return base58_; }
    const crypto::P256PublicKey& signingKey() const noexcept { return key_; }

    bool operator==(const VelthorRootPublicKey& other) const noexcept { return base58_ == other.base58_; }

private:
    std::string base58_;
    crypto::P256PublicKey key_;
};

// The public half of a device's P-256 signer.
class ApproverIdentity {
public:
    // 65 bytes of X9.63 form that parse as a point and print back unchanged; every
    // failure is invalidApproverPublicKey.
    explicit ApproverIdentity(ByteView publicKeyX963);

    // "approver_" and base64url(SHA-256(publicKeyX963)): 52 characters.
    const std::string& id() const noexcept { return id_; }
    // base58 of the 33-byte compressed point.
    const std::string& publicKeyBase58() const noexcept { return publicKeyBase58_; }
    const Bytes& publicKeyX963() const noexcept { return publicKeyX963_; }

    bool operator==(const ApproverIdentity& other) const = default;

private:
    std::string id_;
    std::string publicKeyBase58_;
    Bytes publicKeyX963_;
};

// The device's P-256 signer: its identity and its private key.
class ApproverSigningKey {
public:
    // signingPrivateKeyFromBase58, then the identity of its public key; every
    // failure is invalidApproverPrivateKey.
    static ApproverSigningKey fromPrivateKeyBase58(std::string_view privateKeyBase58);
    // A key already held (generated, or read from storage).
    explicit ApproverSigningKey(crypto::P256PrivateKey privateKey);

    const ApproverIdentity& identity() const noexcept { return identity_; }
    const crypto::P256PrivateKey& privateKey() const noexcept { return privateKey_; }

private:
    ApproverSigningKey(ApproverIdentity identity, crypto::P256PrivateKey privateKey);

    ApproverIdentity identity_;
    crypto::P256PrivateKey privateKey_;
};

}  // namespace velthor::identity
