#pragma once
// The one JSON codec of the shared values. Every module that writes or reads a
// shared value as JSON goes through this file, so these rules hold everywhere:
//
//  - A record is an object whose keys are exactly its field names; no wrapper,
//    no extra keys. Key order carries no meaning.
//  - An optional field is written only when it holds a value (never as null);
//    reading, a missing key and null both give "absent" (readOptional).
//  - A field with a named default takes it for a missing key or null (readOr).
//  - A required key that is missing (keyNotFound), null (valueNotFound) or of the
//    wrong JSON type (typeMismatch) fails the whole read; no partial value results.
//  - Keys a type does not know are ignored when reading.
//  - Byte fields (Bytes) are standard base64 with "=" padding, read strictly:
//    url-safe or unpadded text fails (dataCorrupted).
//  - Dates (Date) are JSON numbers of seconds, with fraction, since
//    2001-01-01 00:00:00 UTC.
//  - Enumerations with raw values (EnumTraits, schema/raw_value.hpp) are their
//    raw value: a JSON string or number; any other value fails (dataCorrupted).
//  - An enumeration with payloads is an object with one key naming the case
//    whose value is an object holding the payload under "_0" (writeCase). On
//    reading only the recognised case keys count, and there must be exactly one
//    (caseKey), else typeMismatch "Invalid number of keys found, expected one.".
//  - Integers are JSON numbers; a number with a fraction or out of range fails.
//  - Identifiers (Uuid, schema/uuid.hpp) are their hyphenated text, written in
//    upper case and read in either case.
//  - A set (std::set) is an array whose order carries no meaning; a value read
//    twice is kept once. A dictionary with text keys (std::map<std::string, T>)
//    is an object whose values follow these rules.
//  - A top-level value may be any of these, a bare string or number included.
//
// Pattern for a type T, in T's own namespace so that argument-dependent lookup
// finds it:
//
//   header (light: includes schema/json_fwd.hpp, never this file):
//     void toJson(Json& out, const T& value);
//     void fromJson(const JsonReader& in, T& out);
//
//   .cpp (includes this file):
//     void toJson(Json& out, const T& value) {
//         out = Json::object();
//         writeField(out, "name", value.name);     // std::optional fields: left out when absent
//     }
//     void fromJson(const JsonReader& in, T& out) {
//         out.name = in.read<std::string>("name");           // required
//         out.note = in.readOptional<std::string>("note");   // missing or null -> absent
//         out.flag = in.readOr<bool>("flag", false);          // named default
//     }
//
// With that, encodeJson/decodeJson (nlohmann values) and encodeJsonText/
// decodeJsonText (text) work for T, and so do lists of T and records holding T.
// Reading order follows the fields' order unless a type fixes another.
//
// A simple enumeration needs no functions: specialise EnumTraits (raw_value.hpp)
// and it is written and read as its raw value. An enumeration with payloads
// writes with writeCase(out, "caseName", payload) and reads with
//     const std::string key = in.caseKey({"caseA", "caseB"});
//     ... in.casePayload(key).decode<Payload>() ...
// Modules outside velthor::schema define toJson/fromJson in their own
// namespace and name the helpers with `using namespace velthor::schema;` in
// the .cpp (or qualify them).
//
// An enumeration with payloads whose cases carry different payloads, or
// labelled ones, is a std::variant of case records (CaseRecord): one struct per
// case, in declaration order, each with `static constexpr std::string_view
// caseName` and toJson/fromJson for its payload object, where labelled values
// sit under their labels and an unlabelled one under "_0" (a case without
// payload is an empty struct and needs no functions: it writes {} and reads
// nothing). The variant then codes as
// {"<caseName>": {payload}}; reading counts only the case keys (exactly one,
// else "Invalid number of keys found, expected one.") and needs an object under
// it, also for a case without payload.

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/base64.hpp"
#include "schema/date.hpp"
#include "schema/json_fwd.hpp"
#include "schema/raw_value.hpp"

namespace velthor::schema {

template <class T>
concept JsonBoolean = std::same_as<T, bool>;

template <class T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                      !std::same_as<T, wchar_t>;

template <class T>
concept JsonFloatingPoint = std::floating_point<T>;

// Coding of the building blocks. Declared before JsonReader so that the
// generic code below finds them for standard types too.
template <JsonBoolean B>
void toJson(Json& out, B value);
template <JsonBoolean B>
void fromJson(const JsonReader& in, B& out);
template <JsonInteger I>
void toJson(Json& out, I value);
template <JsonInteger I>
void fromJson(const JsonReader& in, I& out);
template <JsonFloatingPoint F>
void toJson(Json& out, F value);  // throws JsonEncodingError for NaN or infinity
template <JsonFloatingPoint F>
void fromJson(const JsonReader& in, F& out);
void toJson(Json& out, std::string_view value);
void fromJson(const JsonReader& in, std::string& out);
void toJson(Json& out, const Bytes& value);
void fromJson(const JsonReader& in, Bytes& out);
void toJson(Json& out, const Date& value);  // throws JsonEncodingError for NaN or infinity
void fromJson(const JsonReader& in, Date& out);
template <class T>
void toJson(Json& out, const std::vector<T>& values);
template <class T>
void fromJson(const JsonReader& in, std::vector<T>& out);
template <class T>
void toJson(Json& out, const std::set<T>& values);
template <class T>
void fromJson(const JsonReader& in, std::set<T>& out);
template <class T>
void toJson(Json& out, const std::map<std::string, T>& values);
template <class T>
void fromJson(const JsonReader& in, std::map<std::string, T>& out);
template <RawValueEnum E>
void toJson(Json& out, E value);
template <RawValueEnum E>
void fromJson(const JsonReader& in, E& out);

// One case of an enumeration with payloads coded as a std::variant.
template <class T>
concept CaseRecord = requires {
    { T::caseName } -> std::convertible_to<std::string_view>;
};
template <CaseRecord... Cases>
void toJson(Json& out, const std::variant<Cases...>& value);
template <CaseRecord... Cases>
void fromJson(const JsonReader& in, std::variant<Cases...>& out);

// A read position in a parsed JSON document: the value and its coding path.
// It refers into the document, which must outlive it.
class JsonReader {
public:
    explicit JsonReader(const Json& value, std::string codingPath = {});

    const Json& json() const noexcept { return *value_; }
    const std::string& codingPath() const noexcept { return codingPath_; }

    // Throws JsonDecodingError at this value's coding path.
    [[noreturn]] void fail(JsonDecodingError::Kind kind, std::string description) const;

    // The value itself, which must have the JSON type asked for.
    bool boolean() const;
    const std::string& string() const;
    double number() const;
    std::int64_t signedInteger(std::int64_t min, std::int64_t max, std::string_view typeName) const;
    std::uint64_t unsignedInteger(std::uint64_t max, std::string_view typeName) const;

    // Object members. The value must be an object.
    JsonReader field(std::string_view key) const;                         // missing key fails
    std::optional<JsonReader> optionalField(std::string_view key) const;  // missing or null: nullopt
    template <class T>
    T read(std::string_view key) const;
    template <class T>
    std::optional<T> readOptional(std::string_view key) const;
    template <class T>
    T readOr(std::string_view key, T fallback) const;

    // Array elements. The value must be an array.
    std::size_t arraySize() const;
    JsonReader element(std::size_t index) const;

    // Enumerations with payloads: the one key of the object that names a case
    // (keys that name no case do not count), and the payload under "_0".
    std::string caseKey(std::initializer_list<std::string_view> cases) const;
    JsonReader casePayload(std::string_view caseKey) const;
    // The object under a case key (a case's labelled payload, or {} for a case
    // without one); any other value fails.
    JsonReader caseObject(std::string_view caseKey) const;

    template <class T>
    T decode() const;

    // The value, which must be an object.
    const Json::object_t& object() const;

private:
    const Json* value_;
    std::string codingPath_;
};

// Writes `value` under `key` of the object `out`.
template <class T>
void writeField(Json& out, std::string_view key, const T& value) {
    toJson(out[std::string(key)], value);
}

// Writes nothing for an absent value.
template <class T>
void writeField(Json& out, std::string_view key, const std::optional<T>& value) {
    if (value) {
        writeField(out, key, *value);
    }
}

// Writes one case of an enumeration with a payload: {"<caseName>": {"_0": payload}}.
template <class T>
void writeCase(Json& out, std::string_view caseName, const T& payload) {
    out = Json::object();
    Json& wrapper = out[std::string(caseName)];
    wrapper = Json::object();
    toJson(wrapper["_0"], payload);
}

template <class T>
Json encodeJson(const T& value) {
    Json out;
    toJson(out, value);
    return out;
}

template <class T>
T decodeJson(const Json& value) {
    return JsonReader(value).decode<T>();
}

// Parses JSON text; malformed text fails with dataCorrupted at the root.
Json parseJsonText(std::string_view text);
// Compact JSON text; a text value that is not UTF-8 throws JsonEncodingError.
std::string dumpJson(const Json& value);

// ---- writing text straight ----
//
// JsonTextWriter writes the text that dumpJson(encodeJson(value)) gives, byte
// for byte, without building the value tree first: for a large record (a
// snapshot with its history, a stored request) the tree's nodes were most of
// the cost of writing it. A record type takes part by declaring, beside its
// toJson,
//     void toJsonText(JsonTextWriter& out, const T& value);
// and writing both from one list of fields, a template over the output:
//     template <class Out> void writeFields(Out& out, const T& value) {
//         writeField(out, "name", value.name);
//     }
//     void toJson(Json& out, const T& value) { out = Json::object(); writeFields(out, value); }
//     void toJsonText(JsonTextWriter& out, const T& value) {
//         JsonTextObject object(out);
//         writeFields(object, value);
//         object.close();
//     }
// A value of a type without toJsonText is written through its tree (toJson,
// then that tree's text), so every type can be a member of one that has it.
// An object's members are put in key order when it closes, as the tree's map
// orders them; the keys of one object are distinct.
class JsonTextWriter {
public:
    std::string text;
};

namespace detail {
// The quoted text as dumpJson writes a string; throws JsonEncodingError for
// text that is not UTF-8.
void writeJsonString(std::string& out, std::string_view text);
// A tree's compact text, as dumpJson.
void writeJsonTree(std::string& out, const Json& value);
}  // namespace detail

template <JsonBoolean B>
void toJsonText(JsonTextWriter& out, B value) {
    out.text.append(value ? "true" : "false");
}
template <JsonInteger I>
void toJsonText(JsonTextWriter& out, I value) {
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.text.append(digits.data(), written.ptr);
}
void toJsonText(JsonTextWriter& out, std::string_view value);
void toJsonText(JsonTextWriter& out, const Bytes& value);
template <RawValueEnum E>
void toJsonText(JsonTextWriter& out, E value) {
    if constexpr (std::is_same_v<RawValueOf<E>, std::string_view>) {
        detail::writeJsonString(out.text, rawValue(value));
    } else {
        toJsonText(out, static_cast<std::int64_t>(rawValue(value)));
    }
}
template <class T>
void toJsonText(JsonTextWriter& out, const std::vector<T>& values);

// Any value: its own toJsonText, or else its tree.
template <class T>
void writeJsonText(JsonTextWriter& out, const T& value) {
    if constexpr (requires { toJsonText(out, value); }) {
        toJsonText(out, value);
    } else {
        Json tree;
        toJson(tree, value);
        detail::writeJsonTree(out.text, tree);
    }
}

template <class T>
void toJsonText(JsonTextWriter& out, const std::vector<T>& values) {
    out.text.push_back('[');
    bool first = true;
    for (const auto& value : values) {
        if (!first) out.text.push_back(',');
        first = false;
        writeJsonText(out, value);
    }
    out.text.push_back(']');
}

// One object being written: opened by the constructor, its members written
// through writeField, closed by close(), which puts them in key order.
class JsonTextObject {
public:
    explicit JsonTextObject(JsonTextWriter& out);
    JsonTextObject(const JsonTextObject&) = delete;
    JsonTextObject& operator=(const JsonTextObject&) = delete;

    JsonTextWriter& writer() noexcept { return out_; }
    // Writes `"key":` and marks where the member starts; endMember marks
    // where it ends, after its value.
    void beginMember(std::string_view key);
    void endMember();
    void close();

private:
    struct Member {
        std::string_view key;
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    JsonTextWriter& out_;
    std::size_t start_ = 0;  // just after the '{'
    // Records have a few members; more than fit here go to `more_`.
    std::array<Member, 16> members_{};
    std::size_t count_ = 0;
    std::vector<Member> more_;
    bool ordered_ = true;
};

template <class T>
void writeField(JsonTextObject& out, std::string_view key, const T& value) {
    out.beginMember(key);
    writeJsonText(out.writer(), value);
    out.endMember();
}

template <class T>
void writeField(JsonTextObject& out, std::string_view key, const std::optional<T>& value) {
    if (value) {
        writeField(out, key, *value);
    }
}

template <class T>
std::string encodeJsonText(const T& value) {
    JsonTextWriter out;
    writeJsonText(out, value);
    return std::move(out.text);
}

template <class T>
T decodeJsonText(std::string_view text) {
    const Json document = parseJsonText(text);
    return decodeJson<T>(document);
}

// The same for JSON carried as bytes (messages between programs). The bytes
// must be UTF-8 JSON text; anything else fails like malformed text.
template <class T>
Bytes encodeJsonData(const T& value) {
    const std::string text = encodeJsonText(value);
    return Bytes(text.begin(), text.end());
}

template <class T>
T decodeJsonData(ByteView data) {
    return decodeJsonText<T>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// ---- template definitions ----

template <class T>
T JsonReader::decode() const {
    T value{};
    fromJson(*this, value);
    return value;
}

template <class T>
T JsonReader::read(std::string_view key) const {
    return field(key).decode<T>();
}

template <class T>
std::optional<T> JsonReader::readOptional(std::string_view key) const {
    if (auto member = optionalField(key)) {
        return member->decode<T>();
    }
    return std::nullopt;
}

template <class T>
T JsonReader::readOr(std::string_view key, T fallback) const {
    if (auto member = optionalField(key)) {
        return member->decode<T>();
    }
    return fallback;
}

template <JsonBoolean B>
void toJson(Json& out, B value) {
    out = value;
}

template <JsonBoolean B>
void fromJson(const JsonReader& in, B& out) {
    out = in.boolean();
}

namespace detail {
template <JsonInteger I>
constexpr std::string_view integerTypeName() {
    constexpr bool isSigned = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return isSigned ? "Int8" : "UInt8";
        case 2: return isSigned ? "Int16" : "UInt16";
        case 4: return isSigned ? "Int32" : "UInt32";
        default: return isSigned ? "Int64" : "UInt64";
    }
}
void requireFinite(double value);
}  // namespace detail

template <JsonInteger I>
void toJson(Json& out, I value) {
    if constexpr (std::is_signed_v<I>) {
        out = static_cast<std::int64_t>(value);
    } else {
        out = static_cast<std::uint64_t>(value);
    }
}

template <JsonInteger I>
void fromJson(const JsonReader& in, I& out) {
    if constexpr (std::is_signed_v<I>) {
        out = static_cast<I>(in.signedInteger(std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                              detail::integerTypeName<I>()));
    } else {
        out = static_cast<I>(in.unsignedInteger(std::numeric_limits<I>::max(), detail::integerTypeName<I>()));
    }
}

template <JsonFloatingPoint F>
void toJson(Json& out, F value) {
    detail::requireFinite(static_cast<double>(value));
    out = static_cast<double>(value);
}

template <JsonFloatingPoint F>
void fromJson(const JsonReader& in, F& out) {
    out = static_cast<F>(in.number());
}

template <class T>
void toJson(Json& out, const std::vector<T>& values) {
    out = Json::array();
    for (const auto& value : values) {
        toJson(out.emplace_back(), value);
    }
}

template <class T>
void fromJson(const JsonReader& in, std::vector<T>& out) {
    const std::size_t count = in.arraySize();
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(in.element(i).decode<T>());
    }
}

template <class T>
void toJson(Json& out, const std::set<T>& values) {
    out = Json::array();
    for (const auto& value : values) {
        toJson(out.emplace_back(), value);
    }
}

template <class T>
void fromJson(const JsonReader& in, std::set<T>& out) {
    const std::size_t count = in.arraySize();
    out.clear();
    for (std::size_t i = 0; i < count; ++i) {
        out.insert(in.element(i).decode<T>());
    }
}

template <class T>
void toJson(Json& out, const std::map<std::string, T>& values) {
    out = Json::object();
    for (const auto& [key, value] : values) {
        toJson(out[key], value);
    }
}

template <class T>
void fromJson(const JsonReader& in, std::map<std::string, T>& out) {
    const auto& members = in.object();
    out.clear();
    for (const auto& [key, value] : members) {
        out.emplace(key, in.field(key).template decode<T>());
    }
}

// The case name of the value's alternative.
template <CaseRecord... Cases>
std::string_view caseName(const std::variant<Cases...>& value) noexcept {
    return std::visit(
        [](const auto& payload) { return std::string_view(std::remove_cvref_t<decltype(payload)>::caseName); },
        value);
}

template <CaseRecord... Cases>
void toJson(Json& out, const std::variant<Cases...>& value) {
    out = Json::object();
    std::visit(
        [&out](const auto& payload) {
            using Case = std::remove_cvref_t<decltype(payload)>;
            Json& inner = out[std::string(Case::caseName)];
            if constexpr (std::is_empty_v<Case>) {
                inner = Json::object();
            } else {
                toJson(inner, payload);
            }
        },
        value);
}

template <CaseRecord... Cases>
void fromJson(const JsonReader& in, std::variant<Cases...>& out) {
    const std::string key = in.caseKey({std::string_view(Cases::caseName)...});
    const JsonReader payload = in.caseObject(key);
    // Exactly one alternative has this name: caseKey returned one of them.
    const auto take = [&]<class Case>() {
        if constexpr (std::is_empty_v<Case>) {
            out = Case{};
        } else {
            out = payload.decode<Case>();
        }
        return true;
    };
    (void)((key == Cases::caseName && take.template operator()<Cases>()) || ...);
}

template <RawValueEnum E>
void toJson(Json& out, E value) {
    if constexpr (std::is_same_v<RawValueOf<E>, std::string_view>) {
        out = std::string(rawValue(value));
    } else {
        out = static_cast<std::int64_t>(rawValue(value));
    }
}

template <RawValueEnum E>
void fromJson(const JsonReader& in, E& out) {
    std::optional<E> value;
    if constexpr (std::is_same_v<RawValueOf<E>, std::string_view>) {
        value = fromRawValue<E>(in.string());
        if (!value) {
            in.fail(JsonDecodingError::Kind::dataCorrupted,
                    "Cannot initialize " + std::string(EnumTraits<E>::typeName) + " from invalid String value.");
        }
    } else {
        const auto raw = in.signedInteger(std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max(), "Int");
        value = fromRawValue<E>(static_cast<RawValueOf<E>>(raw));
        if (!value || static_cast<std::int64_t>(rawValue(*value)) != raw) {
            in.fail(JsonDecodingError::Kind::dataCorrupted,
                    "Cannot initialize " + std::string(EnumTraits<E>::typeName) + " from invalid Int value.");
        }
    }
    out = *value;
}

}  // namespace velthor::schema
