/*
 * Brings a text to NFC with ICU, falling back to the unchanged input when ICU reports an error.
 */
#include "activity/text_order.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace velthor::activity {

std::string canonicallyComposed(const std::string& text) {
    // Without the cast, a signed char holding 0xC3 would be negative and pass as ASCII, skipping
    // normalization.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return text;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) {
        return text;
    }
    const icu::UnicodeString normal = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) {
        return text;
    }
    std::string out;
    normal.toUTF8String(out);
    return out;
}

}  // namespace velthor::activity
