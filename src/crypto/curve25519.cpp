#include "crypto/curve25519.hpp"

#include <sodium.h>

#include <atomic>

#include "crypto/nacl_box.hpp"
#include "crypto/openssl_util.hpp"

namespace velthor::crypto {

namespace {

constexpr std::size_t kCurveKeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;

std::atomic<std::size_t> publicKeysDerived{0};

}  // namespace

std::array<std::uint8_t, 32> ed25519PublicKey(ByteView seed32) {
    if (seed32.size() != kCurveKeySize) detail::fail(CryptoErrorCode::invalidKey, "Ed25519 seed must be 32 bytes");
    base::EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), seed32.size()));
    if (!key) detail::backendFailure("Ed25519 private key import failed");
    std::array<std::uint8_t, 32> out{};
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
        detail::backendFailure("Ed25519 public key export failed");
    }
    return out;
}

bool ed25519Verify(ByteView publicKey32, ByteView message, ByteView signature64) {
    if (publicKey32.size() != kCurveKeySize || signature64.size() != kEd25519SignatureSize) return false;
    base::EvpPkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey32.data(), publicKey32.size()));
    if (!key) {
        detail::clearErrors();
        return false;
    }
    base::EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context) detail::backendFailure("Ed25519 context allocation failed");
    // Ed25519 hashes internally: no digest is named.
    if (EVP_DigestVerifyInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1) {
        detail::backendFailure("Ed25519 verify init failed");
    }
    const bool valid = EVP_DigestVerify(context.get(), signature64.data(), signature64.size(), message.data(),
                                        message.size()) == 1;
    if (!valid) detail::clearErrors();
    return valid;
}

// The scalar multiplication of the base point (RFC 7748 section 6.1) by
// libsodium: the same value OpenSSL's key import derives, without building a
// provider key for it (whose set-up costs several times the multiplication).
std::array<std::uint8_t, 32> x25519PublicKey(ByteView privateKey32) {
    if (privateKey32.size() != kCurveKeySize) detail::fail(CryptoErrorCode::invalidKey, "X25519 private key must be 32 bytes");
    detail::ensureSodium();
    std::array<std::uint8_t, 32> publicKey{};
    publicKeysDerived.fetch_add(1, std::memory_order_relaxed);
    if (crypto_scalarmult_curve25519_base(publicKey.data(), privateKey32.data()) != 0) {
        detail::backendFailure("X25519 public key derivation failed");
    }
    return publicKey;
}

std::size_t x25519PublicKeysDerived() noexcept { return publicKeysDerived.load(std::memory_order_relaxed); }

// RFC 7748 X25519 by libsodium, which refuses an all-zero result (a peer key
// of small order), as OpenSSL's derivation does; the scan below keeps the rule
// independent of either. libsodium needs no provider key for either side.
SecretBytes x25519(ByteView privateKey32, ByteView publicKey32) {
    if (privateKey32.size() != kCurveKeySize) detail::fail(CryptoErrorCode::invalidKey, "X25519 private key must be 32 bytes");
    if (publicKey32.size() != kCurveKeySize) detail::fail(CryptoErrorCode::invalidKey, "X25519 public key must be 32 bytes");
    detail::ensureSodium();
    SecretBytes shared(kCurveKeySize);
    if (crypto_scalarmult_curve25519(shared.data(), privateKey32.data(), publicKey32.data()) != 0) {
        detail::fail(CryptoErrorCode::invalidKey, "X25519 shared secret is zero");
    }
    std::uint8_t accumulator = 0;
    for (std::uint8_t byte : shared) accumulator |= byte;
    if (accumulator == 0) detail::fail(CryptoErrorCode::invalidKey, "X25519 shared secret is zero");
    return shared;
}

}  // namespace velthor::crypto
