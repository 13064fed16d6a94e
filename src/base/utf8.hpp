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

// `text` with each maximal subpart of an ill-formed sequence replaced by one
// U+FFFD (the Unicode Standard's recommended practice, section 3.9): a sequence
// cut short counts once, a byte that can start nothing counts on its own.
std::string replacingInvalidUtf8(std::string_view text);

// The same repair written to `out` (nothing written when it is null); answers
// the length of the repaired text, so a caller can size wiping storage first.
std::size_t replaceInvalidUtf8Into(std::string_view text, char* out) noexcept;

}  // namespace velthor::base
