#pragma once
// Percent-decoding (RFC 3986 section 2.1) of texts such as the pieces of a
// secret reference path.

#include <optional>
#include <string>
#include <string_view>

namespace velthor::base {

// Every "%XX" (hex digits in either case) becomes its byte; nullopt for a "%"
// without two hex digits after it, or when the decoded bytes are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace velthor::base
