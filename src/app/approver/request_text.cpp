/*
 * Walks UTF-8 text in two ways: code point by code point to clean it, split lines and check
 * identifiers, and through an ICU character iterator to count, cut, or match a prefix or
 * separator. The first way uses one decoder that hands a visitor the byte range of what it read,
 * so bytes are copied or sliced as they stand. The second builds a boundary object over the
 * caller's bytes when it is needed. The functions that return views point into the text passed in,
 * which must outlive the results.
 */
#include "app/approver/request_text.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace velthor::app::approver {

namespace {

// Judges one code point alone, so CR and LF each count here; callers that treat CR LF as one break
// must pair them themselves.
bool isLineBreak(UChar32 c) noexcept {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBidiControl(UChar32 c) noexcept { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// Calls visit(codePoint, begin, end) for every code point of `text` (a negative
// code point for a byte that starts no well-formed sequence).
template <class Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    while (at < length) {
        const std::int32_t begin = at;
        UChar32 c = 0;
        // The macro moves `at` past what it read, by at least one byte even for malformed input,
        // so the loop ends. For the bytes C3 A9 at offset 0 the visitor gets (0xE9, 0, 2).
        U8_NEXT(bytes, at, length, c);
        visit(c, static_cast<std::size_t>(begin), static_cast<std::size_t>(at));
    }
}

// The character boundaries of one UTF-8 text (offsets are byte offsets). The
// text must outlive the object.
class CharacterBoundaries {
public:
    explicit CharacterBoundaries(std::string_view text) : size_(text.size()) {
        UErrorCode status = U_ZERO_ERROR;
        text_.reset(utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
        // The iterator keeps a text and a position, so each object works on its own clone and
        // leaves the thread's prototype untouched.
        iterator_.reset(prototype().clone());
        if (!iterator_) {
            throw std::runtime_error("ICU character boundaries are unavailable");
        }
        // ICU calls do nothing once `status` holds a failure, so the single check below also
        // covers opening the text.
        iterator_->setText(text_.get(), status);
        if (U_FAILURE(status)) {
            throw std::runtime_error("ICU character boundaries are unavailable");
        }
    }
    CharacterBoundaries(const CharacterBoundaries&) = delete;
    CharacterBoundaries& operator=(const CharacterBoundaries&) = delete;

    // Both ends count as boundaries without asking ICU. Asking about an offset in between moves
    // the iterator, which is why the walking methods start again from first().
    bool isBoundary(std::size_t offset) const {
        if (offset == 0 || offset == size_) {
            return true;
        }
        return iterator_->isBoundary(static_cast<std::int32_t>(offset)) != 0;
    }

    // The offset after the first `characters` characters (the size when fewer).
    std::size_t offsetAfter(std::size_t characters) const {
        // first() is offset 0, so zero characters give 0. For "e", U+0301, "x" (4 bytes), one
        // character gives 3.
        std::int32_t at = iterator_->first();
        for (std::size_t i = 0; i < characters; ++i) {
            at = iterator_->next();
            if (at == icu::BreakIterator::DONE) {
                return size_;
            }
        }
        return static_cast<std::size_t>(at);
    }

    std::size_t count() const {
        std::size_t characters = 0;
        iterator_->first();
        while (iterator_->next() != icu::BreakIterator::DONE) {
            ++characters;
        }
        return characters;
    }

private:
    struct CloseText {
        void operator()(UText* text) const noexcept { utext_close(text); }
    };

    // One prototype per thread: making one loads the rules, a clone is cheap.
    static const icu::BreakIterator& prototype() {
        // If the initialiser throws, the variable stays uninitialised and the next call on this
        // thread tries again. The root locale keeps the boundaries independent of the user's
        // settings.
        thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::BreakIterator> made(
                icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status) || !made) {
                throw std::runtime_error("ICU character boundaries are unavailable");
            }
            return made;
        }();
        return *iterator;
    }

    std::size_t size_;
    // Declared before `iterator_`, so it is destroyed after it: the iterator never outlives the
    // UText it was set to.
    std::unique_ptr<UText, CloseText> text_;
    std::unique_ptr<icu::BreakIterator> iterator_;
};

}  // namespace

std::string cleanRequestText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool afterCR = false;
    forEachCodePoint(text, [&](UChar32 c, std::size_t begin, std::size_t end) {
        // Only an LF directly after a CR is dropped, as the CR has already written the space:
        // "a\r\nb" becomes "a b", while "a\n\nb" keeps two spaces.
        const bool pairedLF = afterCR && c == 0x0A;
        afterCR = c == 0x0D;
        if (pairedLF || isBidiControl(c)) {
            return;
        }
        if (isLineBreak(c)) {
            out.push_back(' ');
        } else {
            // Malformed bytes arrive with a negative code point, match neither test and are copied
            // unchanged.
            out.append(text.substr(begin, end - begin));
        }
    });
    return out;
}

std::string removingBidiControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    forEachCodePoint(text, [&](UChar32 c, std::size_t begin, std::size_t end) {
        if (!isBidiControl(c)) {
            out.append(text.substr(begin, end - begin));
        }
    });
    return out;
}

std::size_t characterCount(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    return CharacterBoundaries(text).count();
}

std::string_view dropCharacters(std::string_view text, std::size_t count) {
    if (text.empty()) {
        return text;
    }
    // A character takes at least one byte, so nothing is left in this case. Returning here also
    // guarantees that text[count], which the ASCII check below reads, exists.
    if (text.size() <= count) {
        return text.substr(CharacterBoundaries(text).offsetAfter(count));
    }
    // ASCII up to and including the byte after the cut, and no CR LF across
    // it: every byte there is one character.
    const bool ascii = std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count) + 1,
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && !(count > 0 && text[count - 1] == '\r' && text[count] == '\n')) {
        return text.substr(count);
    }
    return text.substr(CharacterBoundaries(text).offsetAfter(count));
}

bool hasCharacterPrefix(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) {
        return false;
    }
    // The cheap tests come first, so ICU is asked only about a non-empty prefix shorter than the
    // text.
    return prefix.empty() || prefix.size() == text.size() || CharacterBoundaries(text).isBoundary(prefix.size());
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t lineStart = 0;
    std::size_t skipUntil = 0;  // the LF of a CR LF pair ends no further line
    forEachCodePoint(text, [&](UChar32 c, std::size_t begin, std::size_t end) {
        if (begin < skipUntil || !isLineBreak(c)) {
            return;
        }
        // The break itself belongs to no line: "a\r\nb\n" gives "a", "b" and, from the final push,
        // "".
        lines.push_back(text.substr(lineStart, begin - lineStart));
        if (c == 0x0D && end < text.size() && text[end] == '\n') {
            skipUntil = end + 1;
            lineStart = end + 1;
        } else {
            lineStart = end;
        }
    });
    lines.push_back(text.substr(lineStart));
    return lines;
}

std::vector<std::string_view> splitAtSeparator(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::optional<CharacterBoundaries> boundaries;
    std::size_t pieceStart = 0;
    std::size_t searchFrom = 0;
    // An empty separator skips the loop and yields the whole text as one piece; inside, it would
    // match at the same offset forever.
    while (!separator.empty()) {
        const std::size_t found = text.find(separator, searchFrom);
        if (found == std::string_view::npos) {
            break;
        }
        // Built at the first hit only, so text without the separator costs no ICU work.
        if (!boundaries) {
            boundaries.emplace(text);
        }
        if (boundaries->isBoundary(found) && boundaries->isBoundary(found + separator.size())) {
            pieces.push_back(text.substr(pieceStart, found - pieceStart));
            pieceStart = found + separator.size();
            searchFrom = pieceStart;
        } else {
            // A rejected hit stays in the current piece, and the search moves on by one byte so
            // that an overlapping occurrence is still found. With separator "a", the text "a",
            // U+0301, "ba" rejects offset 0, splits at 4 and ends with an empty piece.
            searchFrom = found + 1;
        }
    }
    pieces.push_back(text.substr(pieceStart));
    return pieces;
}

bool containsNonIDCharacter(std::string_view text) {
    bool found = false;
    forEachCodePoint(text, [&](UChar32 c, std::size_t, std::size_t) {
        // A malformed byte has no category to look up, so it counts as a non-ID character at once.
        if (c < 0) {
            found = true;
            return;
        }
        const auto category = u_charType(c);
        found = found || (category != U_LOWERCASE_LETTER && category != U_DECIMAL_DIGIT_NUMBER);
    });
    return found;
}

// The empty text passes the first test but fails on its count of 0. Text with a foreign character
// is refused before clusters are counted.
bool isIDShaped(std::string_view text) { return !containsNonIDCharacter(text) && characterCount(text) == 26; }

}  // namespace velthor::app::approver
