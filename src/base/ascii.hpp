#pragma once
// ASCII case mapping for protocol texts (schemes, host names, header names,
// identifiers): only A-Z change, whatever the process locale says.

#include <string>
#include <string_view>

namespace velthor::base {

constexpr char asciiLower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
}

}  // namespace velthor::base
