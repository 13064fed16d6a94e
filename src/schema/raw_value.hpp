#pragma once
// Enumerations with raw values. A module gives an enumeration its raw values by
// specialising EnumTraits next to it:
//
//   template <> struct EnumTraits<RealmPermission> {
//       static constexpr std::string_view typeName = "RealmPermission";
//       static constexpr std::array<std::pair<RealmPermission, std::string_view>, 2> cases{{
//           {RealmPermission::read, "read"}, {RealmPermission::write, "write"}}};
//   };
//
// The raw value type is text (std::string_view) or an integer (std::int64_t).
// rawValue/fromRawValue then work for it, and the JSON codec writes and reads it
// as its raw value (a JSON string or number). Matching is exact: case-sensitive,
// no trimming.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velthor::schema {

template <class E>
struct EnumTraits;

template <class E>
concept RawValueEnum = std::is_enum_v<E> && requires {
    { EnumTraits<E>::typeName } -> std::convertible_to<std::string_view>;
    EnumTraits<E>::cases;
};

template <RawValueEnum E>
using RawValueOf = typename std::remove_cvref_t<decltype(EnumTraits<E>::cases)>::value_type::second_type;

template <RawValueEnum E>
constexpr RawValueOf<E> rawValue(E value) {
    for (const auto& [candidate, raw] : EnumTraits<E>::cases) {
        if (candidate == value) {
            return raw;
        }
    }
    return RawValueOf<E>{};  // unreachable for a declared case
}

template <RawValueEnum E>
constexpr std::optional<E> fromRawValue(RawValueOf<E> raw) {
    for (const auto& [candidate, text] : EnumTraits<E>::cases) {
        if (text == raw) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace velthor::schema
