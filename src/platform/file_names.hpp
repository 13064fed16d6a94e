#pragma once
// Encodings of arbitrary keys as single file names that can never leave their folder.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velthor::platform {

inline constexpr std::size_t kMaxFileNameBytes = 255;  // NAME_MAX on Linux file systems

// Lowercase hexadecimal of the bytes (empty for empty input).
std::string hexFileName(std::string_view bytes);
// Inverse of hexFileName; nullopt for anything it cannot have produced
// (odd length, uppercase or non-hex characters, empty).
std::optional<std::string> decodeHexFileName(std::string_view name);

// Keeps ASCII letters, digits, "-", "_" and "." (except a leading "."), writes every
// other byte as "%XX" with uppercase hex.
std::string percentEncodedFileName(std::string_view key);

}  // namespace velthor::platform
