/*
 * Turns bytes into base64 text and back. The standard alphabet and the lookup table derived from
 * it are the only tables; the url-safe functions translate their two differing characters and the
 * padding, then rely on the standard coder. Refused input gives nullopt, never a partial result.
 */
#include "schema/base64.hpp"

#include <array>

namespace velthor::schema {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kInvalid = -1;

// Inverts the alphabet at compile time; bytes outside it keep kInvalid.
constexpr std::array<int, 256> makeStandardTable() {
    std::array<int, 256> table{};
    for (auto& entry : table) {
        entry = kInvalid;
    }
    for (std::size_t i = 0; i < kStandardAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kStandardAlphabet[i])] = static_cast<int>(i);
    }
    return table;
}

constexpr std::array<int, 256> kStandardTable = makeStandardTable();

// The cast matters where char is signed: a byte from 0x80 up would otherwise become a negative
// index.
int sextet(char c) { return kStandardTable[static_cast<unsigned char>(c)]; }

}  // namespace

std::string encodeBase64(ByteView bytes) {
    std::string text;
    // The exact length, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46, so
        // "TWFu".
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += kStandardAlphabet[(group >> 18) & 0x3F];
        text += kStandardAlphabet[(group >> 12) & 0x3F];
        text += kStandardAlphabet[(group >> 6) & 0x3F];
        text += kStandardAlphabet[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left fills two characters, the missing low bits being zero: 4D gives "TQ==".
    if (rest == 1) {
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        text += kStandardAlphabet[(group >> 18) & 0x3F];
        text += kStandardAlphabet[(group >> 12) & 0x3F];
        text += "==";
    } else if (rest == 2) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        text += kStandardAlphabet[(group >> 18) & 0x3F];
        text += kStandardAlphabet[(group >> 12) & 0x3F];
        text += kStandardAlphabet[(group >> 6) & 0x3F];
        text += '=';
    }
    return text;
}

std::optional<Bytes> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // Counts up to three, so that too much padding can be told from the allowed two.
    while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    if (padding > 2) {
        return std::nullopt;
    }
    const std::string_view body = text.substr(0, text.size() - padding);
    Bytes bytes;
    bytes.reserve(body.size() / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    // Number of bits in buffer not yet output. Older bits simply shift out at the top, and those
    // left at the end are dropped: "TQ" has 12 bits, giving one byte and four dropped bits.
    int bits = 0;
    for (const char c : body) {
        const int value = sextet(c);  // "=" inside the body is not in the table
        if (value == kInvalid) {
            return std::nullopt;
        }
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    return bytes;
}

namespace Base64URL {

std::string encode(ByteView bytes) {
    std::string text = encodeBase64(bytes);
    for (char& c : text) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    return text;
}

}  // namespace Base64URL

std::optional<Bytes> decodeUnpaddedBase64URL(std::string_view text) {
    // encode turns zero bytes into an empty text, so that one result is not read back here.
    if (text.empty()) {
        return std::nullopt;
    }
    std::string standard;
    standard.reserve(text.size() + 3);
    for (const char c : text) {
        if (c == '-') {
            standard += '+';
        } else if (c == '_') {
            // "+" and "/" are in the table and must be refused by name; "=" fails the lookup.
            standard += '/';
        } else if (c == '+' || c == '/' || sextet(c) == kInvalid) {
            return std::nullopt;
        } else {
            standard += c;
        }
    }
    // A single leftover character gets three "=", which decodeBase64 refuses: "A" becomes "A===".
    while (standard.size() % 4 != 0) {
        standard += '=';
    }
    return decodeBase64(standard);
}

}  // namespace velthor::schema
