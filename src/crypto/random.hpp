#pragma once
// Bytes from the system's cryptographically secure generator.

#include "crypto/bytes.hpp"

namespace velthor::crypto {

void fillRandom(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);
SecretBytes randomSecret(std::size_t count);

}  // namespace velthor::crypto
