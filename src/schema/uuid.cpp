/*
 * Makes, reads and writes 16-byte identifiers. The JSON functions go through the same text
 * conversions as other callers, so a lower-case text is accepted and comes back in upper case.
 */
#include "schema/uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "base/hex.hpp"
#include "schema/json_codec.hpp"

namespace velthor::schema {
namespace {

constexpr bool isHyphenPosition(std::size_t index) noexcept {
    return index == 8 || index == 13 || index == 18 || index == 23;
}

}  // namespace

Uuid Uuid::random() {
    std::array<std::uint8_t, 16> bytes{};
    // RAND_bytes reports success only by returning 1; going on otherwise could yield a predictable
    // identifier.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("The secure random generator failed.");
    }
    // Version 4 goes in the high half of byte 6 (0xAB becomes 0x4B) and the variant bits 10 on top
    // of byte 8 (0xFF becomes 0xBF).
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::fromText(std::string_view text) noexcept {
    // This length also keeps text[i + 1] in range: each group has an even number of digits, so the
    // last pair is at 34 and 35.
    if (text.size() != 36) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        const int high = base::hexDigitValue(text[i]);
        const int low = base::hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes[out++] = static_cast<std::uint8_t>((high << 4) | low);
        i += 2;
    }
    return Uuid(bytes);
}

std::string Uuid::text() const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Byte positions, not text positions: 4 bytes make 8 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(base::hexDigit(bytes_[i] >> 4, base::HexCase::upper));
        out.push_back(base::hexDigit(bytes_[i] & 0x0F, base::HexCase::upper));
    }
    return out;
}

void toJson(Json& out, const Uuid& value) { out = value.text(); }

void fromJson(const JsonReader& in, Uuid& out) {
    const auto value = Uuid::fromText(in.string());
    if (!value) {
        // Must not return, as value is empty here.
        in.fail(JsonDecodingError::Kind::dataCorrupted, "Attempted to decode UUID from invalid UUID string.");
    }
    out = *value;
}

}  // namespace velthor::schema
