#pragma once
// NaCl crypto_box (X25519 + XSalsa20-Poly1305) through libsodium.
// Sealed form: 16-byte tag followed by the ciphertext (crypto_box_easy layout).

#include "crypto/bytes.hpp"

namespace velthor::crypto {

inline constexpr std::size_t kNaclBoxNonceSize = 24;
inline constexpr std::size_t kNaclBoxTagSize = 16;

Bytes naclBoxSeal(ByteView plaintext, ByteView nonce24, ByteView peerPublicKey32, ByteView privateKey32);
// Fails with authenticationFailed when the box does not open.
SecretBytes naclBoxOpen(ByteView sealed, ByteView nonce24, ByteView peerPublicKey32, ByteView privateKey32);

namespace detail {
// libsodium initialised, once per process (also under concurrent first calls).
void ensureSodium();
}  // namespace detail

}  // namespace velthor::crypto
