/*
 * Turns arbitrary bytes into file names, either as plain hex that can be decoded again or as
 * percent encoding that leaves common characters readable.
 */
#include "platform/file_names.hpp"

#include "base/hex.hpp"

namespace velthor::platform {
namespace {

bool keptVerbatim(char c, bool first) {
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= 'a' && c <= 'z') return true;
    if (c >= '0' && c <= '9') return true;
    if (c == '-' || c == '_') return true;
    return c == '.' && !first;  // no hidden files, never "." or ".."
}

}  // namespace

std::string hexFileName(std::string_view bytes) { return base::encodeHex(base::asBytes(bytes)); }

std::optional<std::string> decodeHexFileName(std::string_view name) {
    if (name.empty()) return std::nullopt;
    auto bytes = base::decodeHex(name, base::HexInput::lowerOnly);
    if (!bytes) return std::nullopt;
    return std::string(base::asText(*bytes));
}

// For example "../a" becomes "%2E.%2Fa": only the leading dot is escaped. A "%" in the key is
// escaped as well, so it cannot pass for an escape.
std::string percentEncodedFileName(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (keptVerbatim(c, i == 0)) {
            out.push_back(c);
            continue;
        }
        // Unsigned, so the shift does not extend the sign of bytes above 0x7F: 0xE9 gives "%E9".
        auto byte = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(base::hexDigit(byte >> 4, base::HexCase::upper));
        out.push_back(base::hexDigit(byte, base::HexCase::upper));
    }
    return out;
}

}  // namespace velthor::platform
