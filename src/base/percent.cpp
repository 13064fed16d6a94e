/*
 * Decodes in one pass and checks UTF-8 only on the finished bytes, since one character may be
 * spread over several escapes.
 */
#include "base/percent.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace velthor::base {

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            out.push_back(text[at]);
            continue;
        }
        // Both digits must lie inside the text: for "%4", 0 + 2 >= 2 refuses it before text[2] is
        // read.
        if (at + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexDigitValue(text[at + 1]);
        const int low = hexDigitValue(text[at + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        at += 2;
    }
    if (!isValidUtf8(out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace velthor::base
