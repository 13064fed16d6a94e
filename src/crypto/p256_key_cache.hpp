#pragma once
// P-256 public keys read in compressed form (P256PublicKey::fromCompressed) are
// kept in a bounded process-wide cache by their bytes: reading a key again
// returns the key already imported, without decompressing it (a modular square
// root) and importing it again. The cache holds the last
// kP256PublicKeyCacheCapacity distinct keys that passed every check.

#include <cstddef>

namespace velthor::crypto {

inline constexpr std::size_t kP256PublicKeyCacheCapacity = 256;

}  // namespace velthor::crypto
