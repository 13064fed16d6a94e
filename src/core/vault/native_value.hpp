#pragma once
// The JSON value of the 1Password client (`NativeValue`), its reader and
// writer, member access, and the strict base64 reader `decodeBase64URL`.
//
// - Reading takes one JSON text: null, strings, booleans, integers that fit in
//   signed 64 bits, objects and arrays. A fractional number or an integer
//   beyond 64 bits anywhere, a duplicate member name, nesting deeper than
//   kMaxNativeDepth, invalid UTF-8 or trailing data fail the whole read with
//   NativeJSONError; no partial value is returned.
// - Writing is compact JSON (no white space); members come out in byte order of
//   their names, which is also the sorted form.
// - Values compare structurally; objects hold each name once (member order is
//   not kept).
// - Values may carry key material (decrypted JSON Web Keys): wipeStrings()
//   overwrites every string of a value, and WipedNativeValue does so on release.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/secret_bytes.hpp"

namespace velthor::core::vault {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using base::SecretBytes;

inline constexpr std::size_t kMaxNativeDepth = 128;

class NativeValue {
public:
    using Object = std::map<std::string, NativeValue, std::less<>>;
    using Array = std::vector<NativeValue>;
    enum class Kind : std::uint8_t { object, array, string, integer, boolean, null };

    NativeValue() noexcept : value_(nullptr) {}
    NativeValue(Object object) : value_(std::move(object)) {}  // NOLINT(google-explicit-constructor)
    NativeValue(Array array) : value_(std::move(array)) {}     // NOLINT(google-explicit-constructor)
    NativeValue(std::string text) : value_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
    NativeValue(const char* text) : value_(std::string(text)) {}  // NOLINT(google-explicit-constructor)
    NativeValue(std::int64_t integer) noexcept : value_(integer) {}  // NOLINT(google-explicit-constructor)
    NativeValue(int integer) noexcept : value_(std::int64_t{integer}) {}  // NOLINT(google-explicit-constructor)
    NativeValue(bool flag) noexcept : value_(flag) {}  // NOLINT(google-explicit-constructor)
    NativeValue(std::nullptr_t) noexcept : value_(nullptr) {}  // NOLINT(google-explicit-constructor)

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    bool isNull() const noexcept { return kind() == Kind::null; }

    const Object* asObject() const noexcept { return std::get_if<Object>(&value_); }
    const Array* asArray() const noexcept { return std::get_if<Array>(&value_); }
    const std::string* asString() const noexcept { return std::get_if<std::string>(&value_); }
    std::optional<std::int64_t> asInteger() const noexcept;
    std::optional<bool> asBool() const noexcept;

    Object* mutableObject() noexcept { return std::get_if<Object>(&value_); }
    Array* mutableArray() noexcept { return std::get_if<Array>(&value_); }

    // Overwrites every string (member names stay: they are field names).
    void wipeStrings() noexcept;

    bool operator==(const NativeValue&) const = default;

private:
    // Order of the alternatives is the order of Kind.
    std::variant<Object, Array, std::string, std::int64_t, bool, std::nullptr_t> value_;
};

// A value whose strings are wiped when it goes away.
struct WipedNativeValue {
    NativeValue value;

    WipedNativeValue() = default;
    explicit WipedNativeValue(NativeValue given) : value(std::move(given)) {}
    WipedNativeValue(const WipedNativeValue&) = delete;
    WipedNativeValue& operator=(const WipedNativeValue&) = delete;
    ~WipedNativeValue() { value.wipeStrings(); }
};

NativeValue readNativeValue(std::string_view json);
inline NativeValue readNativeValue(ByteView json) {
    return readNativeValue(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

std::string writeNativeValue(const NativeValue& value);
// The same text in wiping storage (for bodies that are sealed, and item data).
// `escaped` writes every solidus in a string or name as "\/".
enum class SolidusStyle : std::uint8_t { plain, escaped };
SecretBytes writeSecretNativeValue(const NativeValue& value, SolidusStyle solidus = SolidusStyle::plain);

// The member's value when `value` is an object holding `key`; null otherwise.
const NativeValue& member(const NativeValue& value, std::string_view key) noexcept;
// The member must be a string; anything else is invalidResponse.
const std::string& requiredString(const NativeValue& value, std::string_view key);

// Strict base64 reader: either alphabet, padded or not, at most `maxBytes`
// bytes, canonical trailing bits; every refusal is invalidResponse.
Bytes decodeBase64URL(std::string_view text, std::size_t maxBytes);
SecretBytes decodeSecretBase64URL(std::string_view text, std::size_t maxBytes);

// Unpadded base64url (RFC 4648 section 5) and padded standard base64 (section 4).
std::string encodeBase64URL(ByteView bytes);
std::string encodeBase64(ByteView bytes);
// The same into wiping storage, appended to `out`.
void appendBase64(ByteView bytes, bool urlSafe, bool padded, SecretBytes& out);

}  // namespace velthor::core::vault
