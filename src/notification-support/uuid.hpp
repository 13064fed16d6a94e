#pragma once
// 128-bit random identifiers (UUID version 4) with their canonical text: upper-case
// hexadecimal in the 8-4-4-4-12 groups. Ordering by bytes is the ordering of the
// texts.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace velthor::notification_support {

class Uuid {
public:
    constexpr Uuid() noexcept = default;
    explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) noexcept : bytes_(bytes) {}

    // From the system's secure random generator, with the version and variant bits.
    static Uuid random();

    const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string text() const;

    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace velthor::notification_support
