#pragma once
// Unpadded base64url (RFC 4648 section 5), the body alphabet of the address
// text.

#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"

namespace velthor::fernhop {

using crypto::Bytes;
using crypto::ByteView;

std::string encodeBase64URL(ByteView bytes);
// True when every character is a letter, a digit, "-" or "_".
bool isBase64URLText(std::string_view text) noexcept;
// Text of the alphabet only (see isBase64URLText). A length that leaves a
// remainder of 1 when divided by 4 cannot be decoded and gives nothing; unused
// low bits of the last character are ignored.
std::optional<Bytes> decodeBase64URL(std::string_view text);

}  // namespace velthor::fernhop
