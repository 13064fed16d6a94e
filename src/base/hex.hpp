#pragma once
// Hexadecimal (base16, RFC 4648 section 8) of byte strings.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace velthor::base {

enum class HexCase { lower, upper };

// The two digits of one byte.
inline char hexDigit(unsigned value, HexCase letters = HexCase::lower) noexcept {
    return (letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF")[value & 0x0F];
}

// Writes exactly 2 * bytes.size() characters to `out`.
void encodeHexInto(ByteView bytes, char* out, HexCase letters = HexCase::lower) noexcept;
std::string encodeHex(ByteView bytes, HexCase letters = HexCase::lower);

// Which letters a decoder accepts.
enum class HexInput { anyCase, lowerOnly };

// The value of one hex digit, or -1.
int hexDigitValue(char c, HexInput accepted = HexInput::anyCase) noexcept;

// Pairs of hex digits; nullopt for an odd length or any other character. The
// empty text is the empty byte string. Nothing decoded so far is left behind
// in memory on failure.
std::optional<Bytes> decodeHex(std::string_view text, HexInput accepted = HexInput::anyCase);

}  // namespace velthor::base
