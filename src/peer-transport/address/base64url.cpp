#include "peer-transport/address/base64url.hpp"

#include "schema/base64.hpp"

namespace velthor::fernhop {

std::string encodeBase64URL(ByteView bytes) { return schema::Base64URL::encode(bytes); }

bool isBase64URLText(std::string_view text) noexcept {
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<Bytes> decodeBase64URL(std::string_view text) {
    // The shared decoder refuses the empty text; here it is the empty byte string.
    if (text.empty()) return Bytes{};
    return schema::decodeUnpaddedBase64URL(text);
}

}  // namespace velthor::fernhop
