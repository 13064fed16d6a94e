#pragma once
// Texts in "ordinary text order": their canonically composed (NFC) forms
// compared by Unicode scalar value, which is the byte order of their UTF-8.

#include <string>

namespace velthor::activity {

// The NFC form of a UTF-8 text (ASCII is returned as it is).
std::string canonicallyComposed(const std::string& text);

inline bool textOrderLess(const std::string& a, const std::string& b) {
    return a != b && canonicallyComposed(a) < canonicallyComposed(b);
}

}  // namespace velthor::activity
