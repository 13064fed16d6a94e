/*
 * Reads JSON under stricter rules than the grammar alone and refuses a document at the first
 * breach, with one error code for all of them. Check goes through a whole document: its size, its
 * syntax, the nesting level of each value, and member names that are equal once case is folded.
 * Reader is a cursor whose position_ moves forward over the text; its methods skip whitespace,
 * then take one token or one complete value. The readValue overloads build on it, one for each
 * kind of member. Strings are scanned first and unescaped second, so unescape relies on what
 * scanString has already established.
 */
#include "schema/strict_json.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <utility>

#include "crypto/core_crypto_encoding.hpp"

namespace velthor::schema::strictjson {
namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

// The four whitespace characters of JSON; vertical tab and form feed are not among them.
bool isSpace(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at `text[at..]`, or -1.
int readHex4(std::string_view text, std::size_t at) noexcept {
    // Tested before any digit is read, so an escape cut off by the end of the text gives -1.
    if (at + 4 > text.size()) return -1;
    int value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int digit = hexValue(static_cast<unsigned char>(text[at + i]));
        if (digit < 0) return -1;
        // Each digit shifts the value by four bits: 00E9 gives 0, 0, 14 and then 14 * 16 + 9 =
        // 233.
        value = value * 16 + digit;
    }
    return value;
}

// Length of the valid UTF-8 sequence starting at text[at] (shortest form, no
// surrogates, at most U+10FFFF), or 0 when the byte there starts none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at, char32_t& codePoint) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    // The length test comes first, so a sequence cut off at the end of the text is rejected
    // without reading past it.
    const auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return at + i < text.size() && byte(i) >= low && byte(i) <= high;
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    // Leads C0 and C1 are left out because they could only encode values below 0x80, which fit in
    // one byte. C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    if (lead >= 0xC2 && lead <= 0xDF && continuation(1)) {
        codePoint = (char32_t{lead} & 0x1F) << 6 | (byte(1) & 0x3F);
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After E0, a second byte below A0 would encode a value that fits in two bytes; after ED,
        // one above 9F would encode a surrogate.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        if (continuation(1, low, high) && continuation(2)) {
            codePoint = (char32_t{lead} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
            return 3;
        }
        return 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After F0, a second byte below 90 would encode a value that fits in three bytes; after
        // F4, one above 8F would pass U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        if (continuation(1, low, high) && continuation(2) && continuation(3)) {
            codePoint = (char32_t{lead} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 |
                        (char32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
            return 4;
        }
    }
    return 0;
}

// Calls sink(code point) for every character of the raw string contents
// (already checked by scanString): escapes undone, a surrogate pair joined, a
// lone surrogate and every byte of an invalid UTF-8 sequence read as U+FFFD.
template <class Sink>
void unescape(std::string_view raw, Sink&& sink) {
    std::size_t i = 0;
    while (i < raw.size()) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c == '\\') {
            // The next character exists, because scanString refuses a backslash at the end of the
            // document and takes an escaped quote as content.
            const char kind = raw[i + 1];
            switch (kind) {
                case '"': sink(U'"'); break;
                case '\\': sink(U'\\'); break;
                case '/': sink(U'/'); break;
                case 'b': sink(U'\b'); break;
                case 'f': sink(U'\f'); break;
                case 'n': sink(U'\n'); break;
                case 'r': sink(U'\r'); break;
                case 't': sink(U'\t'); break;
                default: {  // 'u', checked by scanString
                    const auto unit = static_cast<char32_t>(readHex4(raw, i + 2));
                    // Moves past this escape before looking for its partner, so if the two do not
                    // pair up, the second is read on its own in the next round.
                    i += 6;
                    if (unit >= 0xD800 && unit <= 0xDFFF) {
                        // A high surrogate joins only with a low one directly after it. D83D and
                        // DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, whereas D83D
                        // followed by an escaped 0041 gives U+FFFD and then the letter A.
                        if (unit <= 0xDBFF && i + 1 < raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
                            const int low = readHex4(raw, i + 2);
                            if (low >= 0xDC00 && low <= 0xDFFF) {
                                sink(0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
                                i += 6;
                                continue;
                            }
                        }
                        sink(replacementCharacter);
                    } else {
                        sink(unit);
                    }
                    continue;
                }
            }
            i += 2;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = utf8SequenceLength(raw, i, codePoint);
        if (length == 0) {
            sink(replacementCharacter);
            // Advances a single byte, so a valid character right after a broken sequence is still
            // read.
            ++i;
        } else {
            sink(codePoint);
            i += length;
        }
    }
}

// Must agree with writeUtf8 for every code point: readString sizes its buffer with this function
// and fills it with the other.
std::size_t utf8Length(char32_t c) noexcept {
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c < 0x10000) return 3;
    return 4;
}

// Writes one to four bytes without a bounds check, so the caller provides the room. U+00E9 becomes
// C3 A9.
std::size_t writeUtf8(char32_t c, std::uint8_t* out) noexcept {
    if (c < 0x80) {
        out[0] = static_cast<std::uint8_t>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
        out[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
        out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
    out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 4;
}

// The folded form of a name that is already unescaped (readName's output or a
// declared member name): its UTF-8 is decoded as it stands, so a backslash in
// the name is just a character (an invalid byte, which readName never leaves,
// would read as U+FFFD).
std::u32string foldedName(std::string_view name) {
    std::u32string folded;
    std::size_t i = 0;
    while (i < name.size()) {
        char32_t codePoint = 0;
        const std::size_t length = utf8SequenceLength(name, i, codePoint);
        folded.push_back(foldName(length == 0 ? replacementCharacter : codePoint));
        i += length == 0 ? 1 : length;
    }
    return folded;
}

// For every simple case-folding class with more than one member: the class's
// fold target (ICU's simple case folding) and its smallest code point. Built
// once by walking all code points.
const std::vector<std::pair<char32_t, char32_t>>& foldClassMinimums() {
    // A function-local static: the first call pays for the walk, and initialisation is thread-safe
    // in C++.
    static const std::vector<std::pair<char32_t, char32_t>> table = [] {
        std::vector<std::pair<char32_t, char32_t>> pairs;
        for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
            const UChar32 target = u_foldCase(c, U_FOLD_CASE_DEFAULT);
            // Characters that fold to themselves add no pair; taking the smaller of c and its
            // target still lets the target count as a member of its class.
            if (target != c)
                pairs.emplace_back(static_cast<char32_t>(target), static_cast<char32_t>(std::min(c, target)));
        }
        // Sorting brings the pairs of one target together for the merge below and leaves the
        // result ordered for the binary search in foldName.
        std::sort(pairs.begin(), pairs.end());
        std::vector<std::pair<char32_t, char32_t>> minimums;
        for (const auto& [target, smallest] : pairs) {
            // Keeps one entry per target with the smallest member. K (U+004B) and the Kelvin sign
            // (U+212A) both fold to k (U+006B), giving the pairs (6B, 4B) and (6B, 6B), which
            // merge into (6B, 4B).
            if (!minimums.empty() && minimums.back().first == target)
                minimums.back().second = std::min(minimums.back().second, smallest);
            else
                minimums.emplace_back(target, smallest);
        }
        return minimums;
    }();
    return table;
}

// Handles arrays and objects itself instead of leaving them to skipValue, which does not compare
// member names.
void walk(Reader& reader, int level) {
    detail::enter(level);
    if (reader.consumeIf('[')) {
        if (reader.consumeIf(']')) return;
        // Another value has to follow each comma, so a trailing comma as in [1,] is refused when
        // the closing bracket is read as a value.
        do walk(reader, level + 1);
        while (reader.consumeIf(','));
        reader.expect(']');
        return;
    }
    if (reader.consumeIf('{')) {
        if (reader.consumeIf('}')) return;
        // One set for each object, so the same name may appear again in a nested object.
        std::set<std::u32string> names;
        do {
            // Names are compared after unescaping and folding: "id" clashes with "ID", and also
            // with a spelling that uses escapes.
            if (!names.insert(foldedName(reader.readName())).second) detail::refuse();
            walk(reader, level + 1);
        } while (reader.consumeIf(','));
        reader.expect('}');
        return;
    }
    reader.skipValue(level);  // a scalar
}

}  // namespace

namespace detail {

// Callers count on this not returning; readBoolean, for one, has no value to give back after it.
void refuse() { crypto::fail(crypto::CoreCryptoErrorCode::invalidResponse); }

// Decides about a member name that was not taken as a declared one. Differing from a declared name
// only in case is refused even where unknown names are allowed: with "token" declared, "Token" is
// refused either way, and "x" only if unknown names are not allowed.
void unmatchedMember(std::string_view name, const std::string_view* declared, std::size_t count,
                     bool unknownAllowed) {
    for (std::size_t i = 0; i < count; ++i)
        if (caseVariants(name, declared[i])) refuse();
    if (!unknownAllowed) refuse();
}

}  // namespace detail

char32_t foldName(char32_t codePoint) {
    // Values beyond the Unicode range are returned unchanged and not passed to ICU.
    if (codePoint > 0x10FFFF) return codePoint;
    const auto target = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(codePoint), U_FOLD_CASE_DEFAULT));
    const auto& table = foldClassMinimums();
    // Zero as the second half sorts before or level with any entry for the target, so the search
    // lands on that entry if there is one.
    const auto found = std::lower_bound(table.begin(), table.end(), std::pair<char32_t, char32_t>{target, 0});
    // The smallest member stands for the whole class, so k, K and the Kelvin sign all give K.
    if (found != table.end() && found->first == target) return found->second;
    return codePoint;
}

// Also true for two identical names.
bool caseVariants(std::string_view a, std::string_view b) { return foldedName(a) == foldedName(b); }

void Check(std::string_view document, std::size_t maximum) {
    // A document of exactly the maximum size is still accepted.
    if (document.empty() || document.size() > maximum) detail::refuse();
    std::string_view trimmed = document;
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!trimmed.empty() && space(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && space(trimmed.back())) trimmed.remove_suffix(1);
    // A bare null has to be refused here, since walk would accept it as a scalar. The trimming
    // serves this comparison alone; the reader gets the untrimmed document.
    if (trimmed == "null") detail::refuse();
    Reader reader(document);
    walk(reader, 0);
    // One value is the whole document, so anything but whitespace after it is refused.
    if (!reader.atEnd()) detail::refuse();
}

// --- Reader ---

int Reader::peek() noexcept {
    while (position_ < document_.size() && isSpace(static_cast<unsigned char>(document_[position_]))) ++position_;
    // The end of the text gives -1, which equals no byte. Otherwise position_ now stands on the
    // returned byte, and readNumber and skipValue take it as their start.
    return position_ < document_.size() ? static_cast<unsigned char>(document_[position_]) : -1;
}

void Reader::expect(char byte) {
    if (!consumeIf(byte)) detail::refuse();
}

// On a mismatch the byte stays unread, though whitespace before it has been skipped.
bool Reader::consumeIf(char byte) noexcept {
    if (peek() != static_cast<unsigned char>(byte)) return false;
    ++position_;
    return true;
}

// Looks at four characters and not at what follows: in nullx the x is left for the next read to
// refuse.
bool Reader::consumeNull() noexcept {
    if (peek() != 'n' || document_.substr(position_, 4) != "null") return false;
    position_ += 4;
    return true;
}

bool Reader::readBoolean() {
    if (peek() == 't' && document_.substr(position_, 4) == "true") {
        position_ += 4;
        return true;
    }
    if (peek() == 'f' && document_.substr(position_, 5) == "false") {
        position_ += 5;
        return false;
    }
    detail::refuse();
}

// Checks the JSON number grammar and returns the matching text unconverted, so the caller chooses
// the type and range.
std::string_view Reader::readNumber() {
    peek();
    const std::size_t start = position_;
    const auto at = [&](std::size_t i) -> unsigned char {
        // Zero stands for the end of the text; it matches none of the tests below, so the loops
        // stop there.
        return i < document_.size() ? static_cast<unsigned char>(document_[i]) : 0;
    };
    std::size_t i = start;
    if (at(i) == '-') ++i;
    // A leading zero ends the integer part: 01 is read as 0, and the 1 is left over for the next
    // step to refuse.
    if (at(i) == '0') {
        ++i;
    } else if (at(i) >= '1' && at(i) <= '9') {
        while (isDigit(at(i))) ++i;
    } else {
        // skipValue sends any character that starts no other value here, as well as the end of the
        // text, so those are refused at this point.
        detail::refuse();
    }
    if (at(i) == '.') {
        ++i;
        if (!isDigit(at(i))) detail::refuse();
        while (isDigit(at(i))) ++i;
    }
    if (at(i) == 'e' || at(i) == 'E') {
        ++i;
        if (at(i) == '+' || at(i) == '-') ++i;
        if (!isDigit(at(i))) detail::refuse();
        while (isDigit(at(i))) ++i;
    }
    position_ = i;
    return document_.substr(start, i - start);
}

// Returns the contents between the quotes as a view into the document, with escapes checked but
// still in place. Invalid UTF-8 passes here and turns into U+FFFD in unescape.
std::string_view Reader::scanString() {
    if (peek() != '"') detail::refuse();
    const std::size_t start = ++position_;
    while (true) {
        if (position_ >= document_.size()) detail::refuse();
        const auto c = static_cast<unsigned char>(document_[position_]);
        if (c == '"') break;
        // Control characters must be written as escapes inside a string.
        if (c < 0x20) detail::refuse();
        if (c != '\\') {
            ++position_;
            continue;
        }
        if (position_ + 1 >= document_.size()) detail::refuse();
        switch (document_[position_ + 1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                position_ += 2;
                break;
            case 'u':
                // Refusing bad digits here is what lets unescape use the result of readHex4 for
                // the first unit without testing for -1.
                if (readHex4(document_, position_ + 2) < 0) detail::refuse();
                position_ += 6;
                break;
            default:
                detail::refuse();
        }
    }
    const std::string_view raw = document_.substr(start, position_ - start);
    ++position_;  // closing quote
    return raw;
}

// Runs unescape twice, first to measure and then to write, so the text goes into one buffer of the
// exact size and no growing buffer is needed. The letter a followed by an escaped 00E9 measures 1
// + 2 = 3 bytes.
void Reader::readString(SecretBytes& out) {
    const std::string_view raw = scanString();
    std::size_t length = 0;
    unescape(raw, [&](char32_t c) { length += utf8Length(c); });
    SecretBytes text(length);
    std::size_t written = 0;
    unescape(raw, [&](char32_t c) { written += writeUtf8(c, text.data() + written); });
    out = std::move(text);
}

std::string Reader::readText() {
    SecretBytes bytes;
    readString(bytes);
    // The result is an ordinary string, so text that should stay in SecretBytes has to be read
    // with readString.
    return std::string(bytes.view());
}

// Takes the colon too, leaving the reader in front of the member's value.
std::string Reader::readName() {
    std::string name = readText();
    expect(':');
    return name;
}

void Reader::skipString() { scanString(); }

std::string_view Reader::skipValue(int level) {
    detail::enter(level);
    const int next = peek();
    // Taken after peek has skipped whitespace, so the returned text begins with the value itself.
    const std::size_t start = position_;
    switch (next) {
        case '"': skipString(); break;
        case 't': case 'f': readBoolean(); break;
        case 'n':
            if (!consumeNull()) detail::refuse();
            break;
        case '[':
            ++position_;
            if (!consumeIf(']')) {
                do skipValue(level + 1);
                while (consumeIf(','));
                expect(']');
            }
            break;
        case '{':
            ++position_;
            if (!consumeIf('}')) {
                do {
                    // Names are checked as strings but not compared, so duplicates inside a
                    // skipped object are not noticed here; walk is what finds them.
                    skipString();
                    expect(':');
                    skipValue(level + 1);
                } while (consumeIf(','));
                expect('}');
            }
            break;
        default: readNumber(); break;
    }
    return document_.substr(start, position_ - start);
}

// --- Member kinds ---

void readValue(Reader& reader, std::string& out, bool, int level) {
    detail::enter(level);
    // A null leaves `out` untouched, so whatever the caller put there stays. The other overloads
    // do the same, apart from the one for RawJSON.
    if (reader.consumeNull()) return;
    out = reader.readText();
}

void readValue(Reader& reader, SecretText& out, bool, int level) {
    detail::enter(level);
    if (reader.consumeNull()) return;
    reader.readString(out.bytes);
}

// Accepts bytes in two forms, a Base64 string or an array of numbers.
void readValue(Reader& reader, SecretBytes& out, bool, int level) {
    detail::enter(level);
    if (reader.consumeNull()) return;
    if (reader.peek() == '"') {
        SecretBytes text;
        reader.readString(text);
        if (!base::decodeBase64(text.view(), out)) detail::refuse();
        return;
    }
    // An array of numbers 0 to 255; a null element reads as 0.
    reader.expect('[');
    // Collected separately and moved at the end, so a refused element leaves `out` as it was.
    SecretBytes bytes;
    if (!reader.consumeIf(']')) {
        do {
            // Elements lie one level below the array and are counted that way, as walk does.
            detail::enter(level + 1);
            std::uint8_t byte = 0;
            if (!reader.consumeNull()) {
                const std::string_view number = reader.readNumber();
                unsigned value = 0;
                const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
                // Conversion has to use up the whole number: 1.5 and 1e2 stop early, -1 does not
                // parse as unsigned, and 256 is above the limit.
                if (error != std::errc{} || end != number.data() + number.size() || value > 255) detail::refuse();
                byte = static_cast<std::uint8_t>(value);
            }
            bytes.append(std::span<const std::uint8_t>(&byte, 1));
        } while (reader.consumeIf(','));
        reader.expect(']');
    }
    out = std::move(bytes);
}

namespace {
// An integral JSON number within the range of T (no fraction, no exponent).
template <class T>
T readInteger(Reader& reader) {
    const std::string_view number = reader.readNumber();
    T value{};
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Requiring the whole text to be used refuses 1.0 and 1e3 even though their values are
    // integral; 4294967296 is out of range for the 32-bit case.
    if (error != std::errc{} || end != number.data() + number.size()) detail::refuse();
    return value;
}
}  // namespace

void readValue(Reader& reader, std::int64_t& out, bool, int level) {
    detail::enter(level);
    if (reader.consumeNull()) return;
    out = readInteger<std::int64_t>(reader);
}

void readValue(Reader& reader, std::uint32_t& out, bool, int level) {
    detail::enter(level);
    if (reader.consumeNull()) return;
    out = readInteger<std::uint32_t>(reader);
}

void readValue(Reader& reader, bool& out, bool, int level) {
    detail::enter(level);
    if (reader.consumeNull()) return;
    out = reader.readBoolean();
}

void readValue(Reader& reader, RawJSON& out, bool, int level) {
    // Keeps the source text as written, so a null is stored as the text null. skipValue counts the
    // level itself, which is why there is no separate call for it here.
    out.text = std::string(reader.skipValue(level));
}

}  // namespace velthor::schema::strictjson
