#pragma once
// Buffers for token content inside the token layer. Realm tokens carry secret
// results (vault item values, SSH private keys) as fact terms, so a buffer
// that holds token content is overwritten before its memory goes back to the
// allocator, including the blocks a growing buffer leaves behind.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_bytes.hpp"

namespace velthor::biscuit::detail {

// std::allocator that wipes every block it releases.
template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* block, std::size_t count) noexcept {
        base::secureWipe(block, count * sizeof(T));
        std::allocator<T>().deallocate(block, count);
    }

    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using WipedBuffer = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Appends to a list of strings without leaving the moved-from strings of a
// reallocation behind: short strings keep their characters inline, in the
// block the vector releases.
inline void appendWiped(std::vector<std::string>& strings, std::string_view text) {
    if (strings.size() == strings.capacity()) {
        std::vector<std::string> grown;
        grown.reserve(strings.empty() ? 8 : 2 * strings.capacity());
        for (std::string& moved : strings) grown.push_back(std::move(moved));
        for (std::string& left : strings) base::secureWipe(left);
        strings.swap(grown);
    }
    strings.emplace_back(text);
}

}  // namespace velthor::biscuit::detail
