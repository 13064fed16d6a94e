#pragma once
// NaCl crypto_box (X25519 + XSalsa20-Poly1305) through libsodium.
// Sealed form: 16-byte tag followed by the ciphertext (crypto_box_easy layout).

#include "crypto/bytes.hpp"

namespace velthor::crypto {

inline constexpr std::size_t kNaclBoxNonceSize = 24;
inline constexpr std::size_t kNaclBoxTagSize = 16;

inline constexpr std::size_t kNaclBoxKeySize = 32;

Bytes naclBoxSeal(ByteView plaintext, ByteView nonce24, ByteView peerPublicKey32, ByteView privateKey32);
// Fails with authenticationFailed when the box does not open.
SecretBytes naclBoxOpen(ByteView sealed, ByteView nonce24, ByteView peerPublicKey32, ByteView privateKey32);

// The box key of two keys (crypto_box_beforenm: X25519, then HSalsa20), for a
// caller that seals and opens many boxes between the same two keys: the forms
// below take it instead of the keys and cost no X25519. Checks, in order: the
// public key, then the private key, is 32 bytes; the X25519 secret is not all
// zero (invalidKey each).
SecretBytes naclBoxKey(ByteView peerPublicKey32, ByteView privateKey32);
// As naclBoxSeal and naclBoxOpen with the box key of the two keys; a key that
// is not 32 bytes fails with invalidKey, then the nonce with invalidNonce.
Bytes naclBoxSealWithKey(ByteView plaintext, ByteView nonce24, ByteView boxKey32);
SecretBytes naclBoxOpenWithKey(ByteView sealed, ByteView nonce24, ByteView boxKey32);
// How many box keys the process has derived (each seal or open by the keys
// derives one); for tests.
std::size_t naclBoxKeysDerived() noexcept;

namespace detail {
// libsodium initialised, once per process (also under concurrent first calls).
void ensureSodium();
}  // namespace detail

}  // namespace velthor::crypto
