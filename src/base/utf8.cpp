/*
 * Finds how many bytes at a position form one well-formed UTF-8 sequence, and builds validation
 * and repair on that. Validation hops from sequence to sequence and stops at the first failure.
 * Repair walks the same way, but has subpartAt tell how many bytes of a broken sequence one
 * replacement character stands for. It runs twice over the text, first to measure and then to
 * write, so the output is allocated once at its exact size.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace velthor::base {

// Returns 1 to 4, or 0 for the end of the text and for a malformed or cut-off sequence. Callers
// must handle 0 before stepping on, or they would not advance.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) noexcept {
    if (at >= text.size()) return 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    // Written as a subtraction because at < text.size() is already known, so it cannot wrap.
    if (text.size() - at < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(at + k) & 0x3F);
    }
    // Indexed by length, this refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two
    // bytes must reach. The other tests refuse surrogates and values past U+10FFFF.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

bool isValidUtf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

namespace {

// Length of the maximal prefix of a well-formed sequence that starts at `at`
// (at least 1), and whether that prefix is the whole sequence.
struct Subpart {
    std::size_t length;
    bool complete;
};

Subpart subpartAt(std::string_view text, std::size_t at) noexcept {
    if (const std::size_t whole = utf8SequenceLength(text, at); whole != 0) {
        return {whole, true};
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t needed = 0;
    // Bounds for the second byte only. E0 and F0 raise the lower one to exclude overlong forms, ED
    // lowers the upper one to exclude surrogates, and F4 lowers it to stay within U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        needed = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        needed = 2;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        needed = 3;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    }
    // The lead always counts, so the caller advances even when needed is 0, as for a stray
    // continuation byte. For E2 82 41, 82 fits and 41 does not: the length is 2, and 41 is read
    // afresh as 'A'.
    std::size_t length = 1;
    for (std::size_t k = 0; k < needed && at + length < text.size(); ++k) {
        const unsigned char next = byte(at + length);
        if (next < (k == 0 ? low : 0x80) || next > (k == 0 ? high : 0xbf)) {
            break;
        }
        ++length;
    }
    return {length, false};
}

}  // namespace

std::size_t replaceInvalidUtf8Into(std::string_view text, char* out) noexcept {
    static constexpr char replacement[] = "\xef\xbf\xbd";
    std::size_t written = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Subpart part = subpartAt(text, at);
        const std::string_view piece = part.complete ? text.substr(at, part.length) : std::string_view(replacement, 3);
        // A null out only measures; both passes take the same path, so the sizes agree.
        if (out != nullptr) {
            piece.copy(out + written, piece.size());
        }
        written += piece.size();
        at += part.length;
    }
    return written;
}

std::string replacingInvalidUtf8(std::string_view text) {
    if (isValidUtf8(text)) {
        return std::string(text);
    }
    // The result can outgrow the input: a lone FF becomes three bytes.
    std::string out(replaceInvalidUtf8Into(text, nullptr), '\0');
    replaceInvalidUtf8Into(text, out.data());
    return out;
}

}  // namespace velthor::base
