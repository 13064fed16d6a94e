#pragma once
// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF. The one validator every module uses for text that arrives from outside.

#include <cstddef>
#include <string>
#include <string_view>

namespace velthor::base {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at text[at], or
// 0 when none starts there (also when at is past the end).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) noexcept;

bool isValidUtf8(std::string_view text) noexcept;

// `text` with each byte that starts no well-formed sequence replaced by U+FFFD.
std::string replacingInvalidUtf8(std::string_view text);

}  // namespace velthor::base
