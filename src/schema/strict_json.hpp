#pragma once
// Strict JSON for every document that enters the archive: one RFC 8259 value,
// at most 32 levels deep, no member name twice in one object (also not as a
// case variant), no member that matches a declared member only when case is
// ignored, unknown members only where the caller allows them, nothing after the
// value. Every refusal is crypto::CoreCryptoErrorCode::invalidResponse.
//
// Targets are plain structs that list their members with `jsonMembers()`:
//
//     struct Request {
//         std::string op;
//         SecretBytes payload;                       // standard base64 text or [0..255, ...]
//         static constexpr auto jsonMembers() {
//             return std::make_tuple(strictjson::member("op", &Request::op),
//                                    strictjson::member("payload", &Request::payload));
//         }
//     };
//
// Member kinds: std::string and SecretText (text), SecretBytes (byte string),
// std::int64_t and std::uint32_t (integers), bool, RawJSON (kept unparsed),
// std::optional<T> (absent or null), std::vector<T> (lists) and records. An
// absent member keeps its empty value; null leaves a member empty.
//
// The member-name rules run as each object is read, before any of its values is
// stored, so a refused document never reaches the caller (the target may be
// partly filled; callers discard it on failure).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "crypto/core_crypto_error.hpp"
#include "base/secret_bytes.hpp"

namespace velthor::schema::strictjson {

using base::SecretBytes;

inline constexpr int maximumLevel = 32;

// Text whose bytes are wiped when it goes away (a private key in PEM armour).
struct SecretText {
    SecretBytes bytes;
    std::string_view view() const noexcept { return bytes.view(); }
};

// A member kept as its JSON text; empty when the member was absent.
struct RawJSON {
    std::string text;
};

// Replaces a code point by the smallest code point of its Unicode simple
// case-folding class ("k", "K" and U+212A all become "K").
char32_t foldName(char32_t codePoint);

// True when the two names are equal after folding every character.
bool caseVariants(std::string_view a, std::string_view b);

// The shape check without a target: size 1..maximum, not a bare null, depth,
// duplicate and case-variant member names, nothing after the value.
void Check(std::string_view document, std::size_t maximum);

// Tokenizer over one document; enforces the JSON grammar as it goes.
class Reader {
public:
    explicit Reader(std::string_view document) noexcept : document_(document) {}

    // Next byte after white space, or -1 at the end of the document.
    int peek() noexcept;
    bool atEnd() noexcept { return peek() < 0; }
    void expect(char byte);
    bool consumeIf(char byte) noexcept;
    bool consumeNull() noexcept;
    bool readBoolean();
    // The validated text of a JSON number token.
    std::string_view readNumber();
    // A string token, unescaped; invalid UTF-8 and lone surrogates read as U+FFFD.
    void readString(SecretBytes& out);
    std::string readText();
    // An object member's name and the colon after it.
    std::string readName();
    void skipString();
    // Skips one value of any kind (the grammar is still enforced) and returns
    // its text.
    std::string_view skipValue(int level);

private:
    std::string_view scanString();  // raw contents between the quotes

    std::string_view document_;
    std::size_t position_ = 0;
};

template <class Owner, class Value>
struct Member {
    std::string_view name;
    Value Owner::*pointer;
};

template <class Owner, class Value>
constexpr Member<Owner, Value> member(std::string_view name, Value Owner::*pointer) {
    return {name, pointer};
}

template <class T>
concept Record = requires { T::jsonMembers(); };

// Scalar and byte-string members.
void readValue(Reader& reader, std::string& out, bool unknownAllowed, int level);
void readValue(Reader& reader, SecretText& out, bool unknownAllowed, int level);
void readValue(Reader& reader, SecretBytes& out, bool unknownAllowed, int level);
void readValue(Reader& reader, std::int64_t& out, bool unknownAllowed, int level);
void readValue(Reader& reader, std::uint32_t& out, bool unknownAllowed, int level);
void readValue(Reader& reader, bool& out, bool unknownAllowed, int level);
void readValue(Reader& reader, RawJSON& out, bool unknownAllowed, int level);

template <class T>
void readValue(Reader& reader, std::optional<T>& out, bool unknownAllowed, int level);
template <class T>
void readValue(Reader& reader, std::vector<T>& out, bool unknownAllowed, int level);
template <Record T>
void readValue(Reader& reader, T& out, bool unknownAllowed, int level);

namespace detail {
[[noreturn]] void refuse();
inline void enter(int level) {
    if (level > maximumLevel) refuse();
}
// The member-name rule for a name that matched no declared name exactly:
// a case variant of a declared name fails; an unknown name fails unless allowed.
void unmatchedMember(std::string_view name, const std::string_view* declared, std::size_t count,
                     bool unknownAllowed);
}  // namespace detail

template <class T>
void readValue(Reader& reader, std::optional<T>& out, bool unknownAllowed, int level) {
    detail::enter(level);
    if (reader.consumeNull()) {
        out.reset();
        return;
    }
    readValue(reader, out.emplace(), unknownAllowed, level);
}

template <class T>
void readValue(Reader& reader, std::vector<T>& out, bool unknownAllowed, int level) {
    detail::enter(level);
    if (reader.consumeNull()) return;
    reader.expect('[');
    if (reader.consumeIf(']')) return;
    do {
        out.emplace_back();
        readValue(reader, out.back(), unknownAllowed, level + 1);
    } while (reader.consumeIf(','));
    reader.expect(']');
}

template <Record T>
void readValue(Reader& reader, T& out, bool unknownAllowed, int level) {
    detail::enter(level);
    if (reader.consumeNull()) return;
    reader.expect('{');
    if (reader.consumeIf('}')) return;
    constexpr auto members = T::jsonMembers();
    const auto declared = std::apply(
        [](const auto&... m) { return std::array<std::string_view, sizeof...(m)>{m.name...}; }, members);
    do {
        const std::string name = reader.readName();
        const bool matched = std::apply(
            [&](const auto&... m) {
                return ((m.name == name ? (readValue(reader, out.*(m.pointer), unknownAllowed, level + 1), true)
                                        : false) ||
                        ...);
            },
            members);
        if (!matched) {
            detail::unmatchedMember(name, declared.data(), declared.size(), unknownAllowed);
            reader.skipValue(level + 1);
        }
    } while (reader.consumeIf(','));
    reader.expect('}');
}

// Check, then fills the record from the document. A null target fails.
template <Record T>
void decode(std::string_view document, T* target, std::size_t maximum, bool unknownAllowed) {
    Check(document, maximum);
    if (target == nullptr) detail::refuse();
    Reader reader(document);
    readValue(reader, *target, unknownAllowed, 0);
}

}  // namespace velthor::schema::strictjson
