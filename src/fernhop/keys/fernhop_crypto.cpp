/*
 * Puts fixed length checks in front of the crypto layer's primitives and turns the outcome into
 * this module's types. An operation with checks runs them first, in an order that decides which
 * error a doubly wrong call reports, and only then calls the primitive. Failures of the primitive
 * pass through unchanged, except for an all-zero X25519 secret, which is translated. No state is
 * kept between calls, and MACs, shared secrets and opened plaintexts are returned as SecretBytes.
 */
#include "fernhop/keys/fernhop_crypto.hpp"

#include "crypto/aead.hpp"
#include "crypto/blake2s.hpp"
#include "crypto/curve25519.hpp"
#include "crypto/error.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"

namespace velthor::fernhop {

namespace {

using Code = FernhopCrypto::Error::Code;

// Throws at the first condition that fails, so the sequence of calls in an operation is also the
// precedence of its errors.
void require(bool condition, Code code) {
    if (!condition) throw FernhopCrypto::Error(code);
}

// Moves a fixed-size result of the crypto layer into a wiping buffer and wipes
// the temporary.
template <std::size_t N>
SecretBytes intoSecret(std::array<std::uint8_t, N>& bytes) {
    // The copy has to come before the wipe, because both work on the caller's own array.
    SecretBytes out(bytes.data(), bytes.size());
    base::secureWipe(bytes.data(), bytes.size());
    return out;
}

}  // namespace

const char* errorText(FernhopCryptoErrorCode code) noexcept {
    switch (code) {
        case Code::invalidKey: return "invalidKey";
        case Code::invalidNonce: return "invalidNonce";
        case Code::authenticationFailed: return "authenticationFailed";
        case Code::invalidLength: return "invalidLength";
    }
    return "unknown";
}

SecretBytes FernhopCrypto::randomBytes(std::int64_t count) {
    // The sign is checked before the cast: with a 64-bit size_t, -1 would become
    // 18446744073709551615.
    require(count >= 0, Code::invalidLength);
    return crypto::randomSecret(static_cast<std::size_t>(count));
}

Bytes FernhopCrypto::x25519PublicKey(ByteView privateKey) {
    require(privateKey.size() == keySize, Code::invalidKey);
    const auto publicKey = crypto::x25519PublicKey(privateKey);
    return Bytes(publicKey.begin(), publicKey.end());
}

SecretBytes FernhopCrypto::x25519(ByteView privateKey, ByteView publicKey) {
    require(privateKey.size() == keySize, Code::invalidKey);
    require(publicKey.size() == keySize, Code::invalidKey);
    try {
        // With both lengths checked, the crypto layer's invalidKey can only mean
        // an all-zero shared secret (a low-order peer key).
        return crypto::x25519(privateKey, publicKey);
    } catch (const crypto::CryptoError& error) {
        if (error.code() == crypto::CryptoErrorCode::invalidKey) throw Error(Code::invalidKey);
        // Every other code leaves as the original CryptoError.
        throw;
    }
}

bool FernhopCrypto::constantTimeEqual(ByteView a, ByteView b) noexcept {
    return base::constantTimeEqual(a, b);
}

SecretBytes FernhopCrypto::hmacSHA256(ByteView key, ByteView data) {
    // Not const, because intoSecret overwrites this array once it has been copied.
    auto mac = crypto::hmacSha256(key, data);
    return intoSecret(mac);
}

Bytes FernhopCrypto::blake2s(ByteView data, ByteView key, std::size_t outputLength) {
    // Nothing is checked here, so a key or output length out of range is left to the crypto layer
    // to report.
    return crypto::blake2s(data, key, outputLength);
}

SecretBytes FernhopCrypto::hmacBLAKE2s(ByteView key, ByteView data) {
    auto mac = crypto::hmacBlake2s(key, data);
    return intoSecret(mac);
}

Bytes FernhopCrypto::chaChaPolySeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    require(key.size() == keySize, Code::invalidKey);
    require(nonce.size() == nonceSize, Code::invalidNonce);
    return crypto::chacha20Poly1305Seal(key, nonce, plaintext, aad);
}

SecretBytes FernhopCrypto::chaChaPolyOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView aad) {
    require(key.size() == keySize, Code::invalidKey);
    require(nonce.size() == nonceSize, Code::invalidNonce);
    // 15 bytes stop here, while 16 bytes, a tag with no ciphertext, go on to be verified.
    require(ciphertext.size() >= tagSize, Code::authenticationFailed);
    return crypto::chacha20Poly1305Open(key, nonce, ciphertext, aad);
}

SecretBytes FernhopCrypto::hChaCha20(ByteView key, ByteView nonce) {
    return crypto::hchacha20(key, nonce);
}

Bytes FernhopCrypto::xChaChaPolySeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    // One condition covers both lengths, so the caller can't tell from the error which of them was
    // wrong.
    require(key.size() == keySize && nonce.size() == extendedNonceSize, Code::invalidNonce);
    return crypto::xchacha20Poly1305Seal(key, nonce, plaintext, aad);
}

SecretBytes FernhopCrypto::xChaChaPolyOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView aad) {
    require(key.size() == keySize && nonce.size() == extendedNonceSize, Code::invalidNonce);
    // The inner ChaCha20-Poly1305 open refuses a message shorter than its tag
    // before it touches the AEAD.
    require(ciphertext.size() >= tagSize, Code::authenticationFailed);
    return crypto::xchacha20Poly1305Open(key, nonce, ciphertext, aad);
}

}  // namespace velthor::fernhop
