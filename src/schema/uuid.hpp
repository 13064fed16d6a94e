#pragma once
// 128-bit identifiers (UUIDs) with their canonical text: hexadecimal in the
// 8-4-4-4-12 groups, written in upper case. Reading accepts either case.
// Ordering by bytes is the ordering of the texts. JSON: the text.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "schema/json_fwd.hpp"

namespace velthor::schema {

class Uuid {
public:
    constexpr Uuid() noexcept = default;
    explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) noexcept : bytes_(bytes) {}

    // A version 4 identifier from the system's secure random generator.
    static Uuid random();

    // The identifier of a 36-character text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
    // of hexadecimal digits in either case; nullopt for any other text. Version
    // and variant bits are not checked.
    static std::optional<Uuid> fromText(std::string_view text) noexcept;

    const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string text() const;

    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

// The upper-case text; reading refuses a text that fromText refuses (dataCorrupted).
void toJson(Json& out, const Uuid& value);
void fromJson(const JsonReader& in, Uuid& out);

}  // namespace velthor::schema
