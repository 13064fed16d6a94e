#pragma once
// Base64 (RFC 4648) in the forms the system uses:
// - standard base64 with "=" padding (section 4): the byte form of the JSON
//   coder and the key texts of the crypto archive;
// - standard base64 without padding: SSH fingerprints;
// - base64url without padding (section 5): ids, digests, keys, signatures and
//   tokens in paths, payloads, documents and Fernhop addresses.
// Nothing here ever inserts or accepts line breaks or white space. Decoders
// do not check the unused low bits of the last character (the platform
// decoders the peers use do not either); callers that need the one canonical
// text compare against a re-encoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/secret_bytes.hpp"

namespace velthor::base {

enum class Base64Form { standardPadded, standardUnpadded, urlUnpadded };

std::size_t base64Length(std::size_t byteCount, Base64Form form) noexcept;
// Writes exactly base64Length(bytes.size(), form) characters to `out`.
void encodeBase64Into(ByteView bytes, Base64Form form, char* out) noexcept;
std::string encodeBase64(ByteView bytes, Base64Form form = Base64Form::standardPadded);
// Unpadded base64url.
std::string encodeBase64URL(ByteView bytes);

// Strict reader of standard padded base64: the length must be a multiple of 4,
// only the 64 standard characters, "=" only as one or two final characters.
// Url-safe characters, missing padding and white space are refused (nullopt).
std::optional<Bytes> decodeBase64(std::string_view text);
// The same reader for key material: decodes straight into a wiping buffer.
// False when malformed; `out` then holds nothing.
bool decodeBase64(std::string_view text, SecretBytes& out);

// True when every character is a letter, a digit, "-" or "_".
bool isBase64URLText(std::string_view text) noexcept;
// Unpadded base64url: only the url-safe alphabet (no "=", no "+" or "/"); a
// length that leaves a remainder of 1 when divided by 4 cannot be decoded and
// gives nothing. The empty text is the empty byte string.
std::optional<Bytes> decodeBase64URL(std::string_view text);

}  // namespace velthor::base
