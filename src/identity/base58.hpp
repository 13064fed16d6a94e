#pragma once
// Base58 with the Bitcoin alphabet: the text form of compressed public keys and
// raw private scalars. Each leading zero byte is written as "1". The codec wipes
// its scratch buffers, so it may carry private scalars.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_bytes.hpp"

namespace velthor::identity {

inline constexpr std::string_view base58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::string base58Encode(std::span<const std::uint8_t> bytes);

// Absent when the text holds a character outside the alphabet. The empty text
// decodes to no bytes.
std::optional<std::vector<std::uint8_t>> base58Decode(std::string_view text);

// The canonical reading of a key text: the text decodes to exactly
// `expectedSize` bytes and encoding those bytes again gives the same text.
// Absent otherwise. The bytes come back in wiping storage.
std::optional<base::SecretBytes> base58DecodeCanonical(std::string_view text, std::size_t expectedSize);

}  // namespace velthor::identity
