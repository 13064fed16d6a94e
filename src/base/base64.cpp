/*
 * Converts between bytes and base64 text. Encoding computes the exact text length first and then
 * fills a buffer of that size. Decoding takes two passes: the whole text is checked against a
 * lookup table, and only then is the output sized and filled by a loop that has no error path. The
 * standard and URL-safe alphabets each have their own table, while the checking and decoding loops
 * are shared.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace velthor::base {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using SextetTable = std::array<std::int8_t, 256>;

// Inverts an alphabet: the entry for a character is its position, 0 to 63, and -1 marks every byte
// outside the alphabet. In both alphabets 'B' maps to 1.
constexpr SextetTable makeTable(std::string_view alphabet) {
    SextetTable table{};
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        // Plain char may be signed, so without the cast a byte from 0x80 up could become a
        // negative index in the lookups.
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr SextetTable kStandardTable = makeTable(kStandardAlphabet);
constexpr SextetTable kUrlTable = makeTable(kUrlAlphabet);

bool allInAlphabet(std::string_view body, const SextetTable& table) noexcept {
    for (const char c : body) {
        if (table[static_cast<unsigned char>(c)] < 0) return false;
    }
    return true;
}

// Decodes characters already checked against `table` into exactly
// body.size() * 6 / 8 bytes at `out`.
void decodeChecked(std::string_view body, const SextetTable& table, std::uint8_t* out) noexcept {
    // Fewer than 8 bits are pending before each character, so old bits may fall off the top
    // unharmed. For "Zg" the values 25 and 32 combine to 1632 in 12 bits; shifting right by 4
    // gives 102, the letter f, and the last 4 bits are dropped.
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const char c : body) {
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(c)]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<std::uint8_t>(accumulator >> bits);
        }
    }
}

// The characters of a padded standard text without its padding, or nullopt
// when the text is not strict padded standard base64.
std::optional<std::string_view> paddedStandardBody(std::string_view text) noexcept {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // At most two "=" are stripped. "Z===" therefore leaves "Z=", which the alphabet check then
    // refuses.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::string_view body = text.substr(0, text.size() - padding);
    if (!allInAlphabet(body, kStandardTable)) return std::nullopt;  // "=" is not in the table
    return body;
}

}  // namespace

std::size_t base64Length(std::size_t byteCount, Base64Form form) noexcept {
    if (form == Base64Form::standardPadded) return (byteCount + 2) / 3 * 4;
    // One leftover byte needs 2 characters and two need 3: 32 bytes give 10 * 4 + 3 = 43.
    return byteCount / 3 * 4 + (byteCount % 3 == 0 ? 0 : byteCount % 3 + 1);
}

// The caller provides the room, and no terminating zero is written.
void encodeBase64Into(ByteView bytes, Base64Form form, char* out) noexcept {
    const std::string_view alphabet = form == Base64Form::urlUnpadded ? kUrlAlphabet : kStandardAlphabet;
    std::size_t o = 0;
    std::size_t i = 0;
    // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
    // bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    // The missing bytes count as zero bits. A lone "f" (0x66) becomes 0x660000, whose top two
    // sextets are 25 and 32: "Zg".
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

std::string encodeBase64URL(ByteView bytes) { return encodeBase64(bytes, Base64Form::urlUnpadded); }

std::optional<Bytes> decodeBase64(std::string_view text) {
    const auto body = paddedStandardBody(text);
    if (!body) return std::nullopt;
    // The body excludes padding, so the size is exact: "Zm8=" has 3 characters, 18 bits, hence 2
    // bytes.
    Bytes bytes(body->size() * 6 / 8);
    decodeChecked(*body, kStandardTable, bytes.data());
    return bytes;
}

bool decodeBase64(std::string_view text, SecretBytes& out) {
    // Emptied before the text is read, so an early return leaves no old value; text must not point
    // into out.
    out.clear();
    const auto body = paddedStandardBody(text);
    if (!body) return false;
    SecretBytes decoded(body->size() * 6 / 8);
    decodeChecked(*body, kStandardTable, decoded.data());
    out = std::move(decoded);
    return true;
}

bool isBase64URLText(std::string_view text) noexcept { return allInAlphabet(text, kUrlTable); }

std::optional<Bytes> decodeBase64URL(std::string_view text) {
    // A single leftover character carries just 6 bits, too few for a byte.
    if (text.size() % 4 == 1 || !isBase64URLText(text)) return std::nullopt;
    Bytes bytes(text.size() * 6 / 8);
    decodeChecked(text, kUrlTable, bytes.data());
    return bytes;
}

}  // namespace velthor::base
