#pragma once
// The byte types every module shares: an owning byte string and a view of one.
// Key material lives in SecretBytes (base/secret_bytes.hpp) instead.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velthor::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteView bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace velthor::base
