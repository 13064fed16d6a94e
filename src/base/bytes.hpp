#pragma once
// The byte types every module shares: an owning byte string and a view of one.
// Key material lives in SecretBytes (base/secret_bytes.hpp) instead.

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// The order of std::less<Bytes> (bytes compared as unsigned, a prefix first),
// for ordered containers keyed by byte strings. Written with one memcmp over
// the common length: std::less<Bytes> inlined into a map's insertion makes
// GCC 12 at -O3 warn about a memcmp bound it cannot prove (-Wstringop-overread).
struct BytesLess {
    bool operator()(const Bytes& a, const Bytes& b) const noexcept {
        const std::size_t common = std::min(a.size(), b.size());
        if (common != 0) {
            if (const int order = std::memcmp(a.data(), b.data(), common); order != 0) return order < 0;
        }
        return a.size() < b.size();
    }
};

}  // namespace velthor::base
