#pragma once
// Base64 in the two forms the system uses:
// - standard base64 with "=" padding (RFC 4648 section 4): the byte form of the
//   JSON coder for every byte field of a shared value;
// - base64url without padding (RFC 4648 section 5): the text form of ids,
//   digests, keys, signatures and tokens in paths, payloads and documents.
// Nothing here ever inserts or accepts line breaks or white space.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velthor::schema {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Standard base64 with padding; never fails.
std::string encodeBase64(ByteView bytes);

// Strict reader of standard padded base64: the length must be a multiple of 4,
// only the 64 standard characters, "=" only as one or two final characters.
// Url-safe characters, missing padding and white space are refused (nullopt).
// Unused low bits of the last character are not checked, as the platform
// decoder the peers use does not check them; callers that need the one
// canonical text compare against a re-encoding.
std::optional<Bytes> decodeBase64(std::string_view text);

// The unpadded base64url text of a byte string. A namespace without instances;
// `encode` is its only operation.
namespace Base64URL {
std::string encode(ByteView bytes);
}  // namespace Base64URL

// The strict reverse of Base64URL::encode, without an error type of its own so
// that the identity module's `decodeBase64URL` can raise its own: refuses the
// empty text, any "=", and any character outside the url-safe alphabet; maps
// "-" to "+" and "_" to "/", pads with "=" to a multiple of 4 and decodes
// standard base64 (so a text of length 4k + 1 fails). The canonical form is not
// required.
std::optional<Bytes> decodeUnpaddedBase64URL(std::string_view text);

}  // namespace velthor::schema
