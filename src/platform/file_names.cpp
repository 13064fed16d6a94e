#include "platform/file_names.hpp"

namespace velthor::platform {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

int lowerHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool keptVerbatim(char c, bool first) {
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= 'a' && c <= 'z') return true;
    if (c >= '0' && c <= '9') return true;
    if (c == '-' || c == '_') return true;
    return c == '.' && !first;  // no hidden files, never "." or ".."
}

}  // namespace

std::string hexFileName(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        out.push_back(kLowerHex[byte >> 4]);
        out.push_back(kLowerHex[byte & 0x0F]);
    }
    return out;
}

std::optional<std::string> decodeHexFileName(std::string_view name) {
    if (name.empty() || name.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(name.size() / 2);
    for (std::size_t i = 0; i < name.size(); i += 2) {
        int high = lowerHexValue(name[i]);
        int low = lowerHexValue(name[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>((high << 4) | low));
    }
    return out;
}

std::string percentEncodedFileName(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (keptVerbatim(c, i == 0)) {
            out.push_back(c);
            continue;
        }
        auto byte = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(kUpperHex[byte >> 4]);
        out.push_back(kUpperHex[byte & 0x0F]);
    }
    return out;
}

}  // namespace velthor::platform
