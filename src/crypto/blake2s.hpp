#pragma once
// BLAKE2s (RFC 7693) with an optional key and a chosen digest length, and
// HMAC (RFC 2104) over BLAKE2s-256.

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/bytes.hpp"

namespace velthor::crypto {

// key: 0..32 bytes (empty = unkeyed); outputLength: 1..32. Out-of-range
// arguments fail with invalidLength.
Bytes blake2s(ByteView data, ByteView key, std::size_t outputLength);
std::array<std::uint8_t, 32> hmacBlake2s(ByteView key, ByteView data);

}  // namespace velthor::crypto
