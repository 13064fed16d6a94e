#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "platform/secret_bytes.hpp"

namespace velthor::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using platform::SecretBytes;

}  // namespace velthor::crypto
