#pragma once
// Byte/text encodings used at the archive's boundary: base64 (RFC 4648
// sections 4 and 5) and lower-case hexadecimal.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_bytes.hpp"

namespace velthor::keyporter::corecrypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using platform::SecretBytes;

inline ByteView asBytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteView bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Standard alphabet with padding; the length must be a multiple of four and
// nothing but the alphabet and final padding may occur. False when malformed;
// `out` then holds nothing.
bool decodeBase64(std::string_view text, SecretBytes& out);

enum class Base64Form { standardPadded, standardUnpadded, urlUnpadded };

std::size_t base64Length(std::size_t byteCount, Base64Form form) noexcept;
// Writes exactly base64Length(bytes.size(), form) characters to `out`.
void encodeBase64Into(ByteView bytes, Base64Form form, char* out) noexcept;
std::string encodeBase64(ByteView bytes, Base64Form form = Base64Form::standardPadded);

// Writes exactly 2 * bytes.size() characters to `out`.
void hexLowerInto(ByteView bytes, char* out) noexcept;
std::string hexLower(ByteView bytes);

}  // namespace velthor::keyporter::corecrypto
