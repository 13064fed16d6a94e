#include "identity/base58.hpp"

#include <array>

namespace velthor::identity {
namespace {

using base::secureWipe;

constexpr std::array<std::int8_t, 256> makeDigitTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (std::size_t i = 0; i < base58Alphabet.size(); ++i) {
        table[static_cast<unsigned char>(base58Alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto digitTable = makeDigitTable();

// Longest canonical text for `size` bytes: every byte zero gives one "1" per byte;
// otherwise log(256)/log(58) < 1.37 digits per byte, plus one for rounding.
constexpr std::size_t maximumEncodedLength(std::size_t size) { return size * 137 / 100 + 1; }

}  // namespace

std::string base58Encode(std::span<const std::uint8_t> bytes) {
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;

    // Base-58 digits of the number after the leading zeros, most significant first.
    std::vector<std::uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
    std::size_t used = 0;  // digits in use, counted from the end
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        unsigned carry = bytes[i];
        std::size_t j = 0;
        for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
            carry += 256U * *it;
            *it = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        used = j;
    }

    std::size_t first = digits.size() - used;
    while (first < digits.size() && digits[first] == 0) ++first;
    std::string text;
    text.reserve(zeros + digits.size() - first);
    text.append(zeros, '1');
    for (std::size_t k = first; k < digits.size(); ++k) text.push_back(base58Alphabet[digits[k]]);
    secureWipe(digits);
    return text;
}

std::optional<std::vector<std::uint8_t>> base58Decode(std::string_view text) {
    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') ++ones;

    // Base-256 digits of the number after the leading "1"s, most significant first.
    std::vector<std::uint8_t> number((text.size() - ones) * 733 / 1000 + 1, 0);
    std::size_t used = 0;
    for (std::size_t i = ones; i < text.size(); ++i) {
        const int digit = digitTable[static_cast<unsigned char>(text[i])];
        if (digit < 0) {
            secureWipe(number);
            return std::nullopt;
        }
        unsigned carry = static_cast<unsigned>(digit);
        std::size_t j = 0;
        for (auto it = number.rbegin(); (carry != 0 || j < used) && it != number.rend(); ++it, ++j) {
            carry += 58U * *it;
            *it = static_cast<std::uint8_t>(carry & 0xFFU);
            carry >>= 8;
        }
        used = j;
    }

    auto first = number.end() - static_cast<std::ptrdiff_t>(used);
    while (first != number.end() && *first == 0) ++first;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(ones + static_cast<std::size_t>(number.end() - first));
    bytes.assign(ones, 0);
    bytes.insert(bytes.end(), first, number.end());
    secureWipe(number);
    return bytes;
}

std::optional<base::SecretBytes> base58DecodeCanonical(std::string_view text, std::size_t expectedSize) {
    // A longer text cannot be the canonical form of that many bytes; refusing it
    // here keeps outside input from buying quadratic work.
    if (text.size() > maximumEncodedLength(expectedSize)) return std::nullopt;
    auto decoded = base58Decode(text);
    if (!decoded) return std::nullopt;
    base::SecretBytes bytes = base::SecretBytes::adopt(*decoded);
    if (bytes.size() != expectedSize) return std::nullopt;
    std::string again = base58Encode(bytes.span());
    const bool canonical = again == text;
    secureWipe(again);
    if (!canonical) return std::nullopt;
    return bytes;
}

}  // namespace velthor::identity
