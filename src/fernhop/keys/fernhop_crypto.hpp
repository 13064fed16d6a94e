#pragma once
// The stateless cryptographic operations that the peer transport and the
// WireGuard layer above it share. Each operation checks its inputs in a fixed
// order and reports its own error cases, then hands the work to the shared
// crypto layer (src/crypto), which holds the one implementation of every
// primitive.

#include <cstdint>

#include "base/typed_error.hpp"
#include "crypto/aead.hpp"
#include "crypto/bytes.hpp"

namespace velthor::fernhop {

using base::Bytes;
using base::ByteView;
using base::SecretBytes;

// Declared in wire order; no payload.
enum class FernhopCryptoErrorCode { invalidKey, invalidNonce, authenticationFailed, invalidLength };

// The case name ("invalidKey", ...).
const char* errorText(FernhopCryptoErrorCode code) noexcept;

struct FernhopCrypto {
    FernhopCrypto() = delete;

    using Error = base::TypedError<FernhopCryptoErrorCode>;

    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t extendedNonceSize = 24;
    static constexpr std::size_t tagSize = 16;

    // count bytes from the system's secure generator; invalidLength when count
    // is negative, empty for 0.
    static SecretBytes randomBytes(std::int64_t count);

    // invalidKey when the private key is not 32 bytes.
    static Bytes x25519PublicKey(ByteView privateKey);
    // invalidKey when the private key, then the public key, is not 32 bytes,
    // or when the shared secret is all zero (a low-order peer key).
    static SecretBytes x25519(ByteView privateKey, ByteView publicKey);

    // Different lengths give false; equal lengths are compared without an
    // early exit.
    static bool constantTimeEqual(ByteView a, ByteView b) noexcept;

    static SecretBytes hmacSHA256(ByteView key, ByteView data);

    // Preconditions: key of at most 32 bytes, output length 1 to 32. A
    // violation is reported by the crypto layer (CryptoError invalidLength).
    static Bytes blake2s(ByteView data, ByteView key, std::size_t outputLength);
    static SecretBytes hmacBLAKE2s(ByteView key, ByteView data);

    // ChaCha20-Poly1305 (RFC 8439), 12-byte nonce; the sealed form is the
    // ciphertext followed by the 16-byte tag. Key checked first (invalidKey),
    // then the nonce (invalidNonce).
    static Bytes chaChaPolySeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
    // As sealing, then authenticationFailed for fewer than 16 bytes. A tag that
    // does not verify fails with the crypto layer's own error
    // (crypto::CryptoError, authenticationFailed), passed on unchanged.
    static SecretBytes chaChaPolyOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView aad);

    // ChaCha20-Poly1305 under one key for many messages, in place (the
    // crypto layer's, with its failures).
    using ChaChaPolyKey = crypto::ChaChaPolyKey;

    // Preconditions: 32-byte key, 16-byte input (violations are reported by the
    // crypto layer).
    static SecretBytes hChaCha20(ByteView key, ByteView nonce);

    // XChaCha20-Poly1305, 24-byte nonce. A key that is not 32 bytes and a nonce
    // that is not 24 bytes both fail with invalidNonce.
    static Bytes xChaChaPolySeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
    // invalidNonce as for sealing, then the failures of chaChaPolyOpen.
    static SecretBytes xChaChaPolyOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView aad);
};

}  // namespace velthor::fernhop
