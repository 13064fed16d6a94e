/*
 * Converts bytes to two hex digits each, high half first, and back; decodeHex turns the -1 that
 * hexDigitValue gives for a refused character into nullopt.
 */
#include "base/hex.hpp"

#include "base/secret_bytes.hpp"

namespace velthor::base {

void encodeHexInto(ByteView bytes, char* out, HexCase letters) noexcept {
    // hexDigit keeps only the low four bits of its argument, so the second call needs no mask:
    // 0x2f gives '2', then 'f'.
    for (const std::uint8_t byte : bytes) {
        *out++ = hexDigit(byte >> 4, letters);
        *out++ = hexDigit(byte, letters);
    }
}

std::string encodeHex(ByteView bytes, HexCase letters) {
    std::string text(bytes.size() * 2, '\0');
    encodeHexInto(bytes, text.data(), letters);
    return text;
}

int hexDigitValue(char c, HexInput accepted) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (accepted == HexInput::anyCase && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Bytes> decodeHex(std::string_view text, HexInput accepted) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = hexDigitValue(text[2 * i], accepted);
        const int low = hexDigitValue(text[2 * i + 1], accepted);
        if (high < 0 || low < 0) {
            // Wiped here because the vector's destructor would free the digits decoded so far
            // without overwriting them.
            secureWipe(bytes);
            return std::nullopt;
        }
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

}  // namespace velthor::base
