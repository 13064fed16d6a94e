/*
 * Makes random 16-byte identifiers and writes them as dashed hexadecimal text.
 */
#include "notification-support/uuid.hpp"

#include "base/hex.hpp"
#include "crypto/random.hpp"

namespace velthor::notification_support {

Uuid Uuid::random() {
    std::array<std::uint8_t, 16> bytes{};
    crypto::fillRandom(bytes);
    // The high half of byte 6 becomes 4, the version: 0xAB turns into 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits become 10, the variant: 0xFF turns into 0xBF.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::string Uuid::text() const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Dashes before these bytes give 36 characters: 32 digits and 4 dashes.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(base::hexDigit(bytes_[i] >> 4, base::HexCase::upper));
        out.push_back(base::hexDigit(bytes_[i], base::HexCase::upper));
    }
    return out;
}

}  // namespace velthor::notification_support
