#pragma once
// The Noise building blocks of WireGuard over FernhopCrypto: HASH, MAC, the
// HMAC-BLAKE2s KDF and the AEAD with the all-zero handshake nonce. Internal to
// the WireGuard implementation.

#include <array>
#include <cstdint>

#include "fernhop/keys/fernhop_crypto.hpp"

namespace velthor::fernhop::noise {

// HASH(a || b): BLAKE2s-256 without a key.
Bytes hash(ByteView a, ByteView b = {});
// MAC(key, data): keyed BLAKE2s with 16 bytes of output.
Bytes mac(ByteView key, ByteView data);
// KDFn(chain, input) for n = 1, 2 or 3; the unused outputs stay empty.
std::array<SecretBytes, 3> kdf(ByteView chain, ByteView input, int n);
// ChaCha20-Poly1305 with the 12-byte all-zero nonce.
Bytes seal(ByteView key, ByteView plaintext, ByteView aad);
SecretBytes open(ByteView key, ByteView ciphertext, ByteView aad);
// The 12-byte transport nonce of counter c: four zero bytes, then c
// little-endian.
std::array<std::uint8_t, 12> transportNonce(std::uint64_t counter) noexcept;

}  // namespace velthor::fernhop::noise
