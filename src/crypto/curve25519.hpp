#pragma once
// Ed25519 verification and X25519 (RFC 7748).

#include <array>
#include <cstddef>

#include "crypto/bytes.hpp"

namespace velthor::crypto {

// The Ed25519 public key of a 32-byte private seed (RFC 8032 5.1.5); fails
// with invalidKey when the seed is not 32 bytes.
std::array<std::uint8_t, 32> ed25519PublicKey(ByteView seed32);

// Malformed keys or signatures verify as false.
bool ed25519Verify(ByteView publicKey32, ByteView message, ByteView signature64);

// Fails with invalidKey when the private key is not 32 bytes.
std::array<std::uint8_t, 32> x25519PublicKey(ByteView privateKey32);
// How many X25519 public keys the process has derived (base-point
// multiplications by x25519PublicKey); for tests.
std::size_t x25519PublicKeysDerived() noexcept;
// Fails with invalidKey when either key is not 32 bytes (private key checked
// first) or the shared secret is all zero (a low-order peer key).
SecretBytes x25519(ByteView privateKey32, ByteView publicKey32);

}  // namespace velthor::crypto
