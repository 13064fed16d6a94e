/*
 * Converts bytes to base64 or lowercase hexadecimal text, and standard padded base64 back to
 * bytes. Decoding validates the whole text before it allocates the result. Encoding has two
 * layers: the Into functions fill a buffer the caller has sized, and the string functions size one
 * and call them. The writers check no bounds, so base64Length and encodeBase64Into must change
 * together.
 */
#include "keyporter/core-crypto/encoding.hpp"

#include <array>

namespace velthor::keyporter::corecrypto {
namespace {

constexpr std::string_view standardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Indexed by byte value, with -1 for a character outside the alphabet. '=' is such a character, so
// padding anywhere but at the end is refused. The index is cast to unsigned char because a plain
// char may be negative.
constexpr std::array<std::int8_t, 256> standardValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < standardAlphabet.size(); ++i)
        values[static_cast<unsigned char>(standardAlphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}();

}  // namespace

// "TWE=" has one padding character and three data characters, so it gives 4 / 4 * 3 - 1 = 2 bytes,
// "Ma". Empty text succeeds with no bytes. `out` is cleared first, so `text` must not view its
// storage.
bool decodeBase64(std::string_view text, SecretBytes& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t dataChars = text.size() - padding;
    for (std::size_t i = 0; i < dataChars; ++i)
        if (standardValues[static_cast<unsigned char>(text[i])] < 0) return false;

    SecretBytes decoded(text.size() / 4 * 3 - padding);
    std::size_t written = 0;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataChars; ++i) {
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(standardValues[static_cast<unsigned char>(text[i])]);
        bits += 6;
        // At most one byte is ready per character, because fewer than 8 bits are held before each
        // 6 are added. Bits already written stay higher up in the accumulator and are cut off by
        // the cast.
        if (bits >= 8) {
            bits -= 8;
            decoded[written++] = static_cast<std::uint8_t>(accumulator >> bits);
        }
    }
    accumulator = 0;
    out = std::move(decoded);
    return true;
}

// Four bytes take 8 characters with padding and 6 without: 4 for the full group and 2 for the
// single byte left.
std::size_t base64Length(std::size_t byteCount, Base64Form form) noexcept {
    if (form == Base64Form::standardPadded) return (byteCount + 2) / 3 * 4;
    return byteCount / 3 * 4 + (byteCount % 3 == 0 ? 0 : byteCount % 3 + 1);
}

void encodeBase64Into(ByteView bytes, Base64Form form, char* out) noexcept {
    const std::string_view alphabet = form == Base64Form::urlUnpadded ? urlAlphabet : standardAlphabet;
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    // The missing low bytes count as zero. One leftover byte yields two characters and two
    // leftover bytes yield three, so "M" becomes "TQ", then "==" in the padded form.
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out[o++] = alphabet[(v >> 18) & 63];
    out[o++] = alphabet[(v >> 12) & 63];
    if (rest == 2) out[o++] = alphabet[(v >> 6) & 63];
    if (form == Base64Form::standardPadded) {
        if (rest == 1) out[o++] = '=';
        out[o++] = '=';
    }
}

std::string encodeBase64(ByteView bytes, Base64Form form) {
    std::string text(base64Length(bytes.size(), form), '\0');
    encodeBase64Into(bytes, form, text.data());
    return text;
}

// Writes the high half of each byte first, so 0x0a becomes "0a", and adds no terminator.
void hexLowerInto(ByteView bytes, char* out) noexcept {
    static constexpr char digits[] = "0123456789abcdef";
    for (const std::uint8_t b : bytes) {
        *out++ = digits[b >> 4];
        *out++ = digits[b & 15];
    }
}

std::string hexLower(ByteView bytes) {
    std::string text(bytes.size() * 2, '\0');
    hexLowerInto(bytes, text.data());
    return text;
}

}  // namespace velthor::keyporter::corecrypto
