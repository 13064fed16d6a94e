#pragma once
// JSON of documents that carry key material (included by .cpp files only: it
// pulls in nlohmann/json). The shared codec writes and reads the values; these
// helpers keep the text in wiping storage and wipe every string of the parsed
// or built JSON tree before it is released.

#include <string_view>

#include "base/secret_bytes.hpp"
#include "schema/json_codec.hpp"

namespace velthor::identity {

// Overwrites every string value of the tree (object keys are field names and
// stay).
void wipeJsonStrings(schema::Json& value) noexcept;

// A JSON tree whose strings are wiped when it goes away.
struct WipedJson {
    schema::Json value;

    WipedJson() = default;
    explicit WipedJson(schema::Json json) : value(std::move(json)) {}
    WipedJson(const WipedJson&) = delete;
    WipedJson& operator=(const WipedJson&) = delete;
    ~WipedJson() { wipeJsonStrings(value); }
};

// Compact JSON text, as the shared codec writes it, built in wiping storage.
// A text value that is not UTF-8 throws JsonEncodingError.
base::SecretBytes dumpSecretJson(const schema::Json& value);

template <class T>
base::SecretBytes encodeSecretJson(const T& value) {
    WipedJson tree;
    toJson(tree.value, value);
    return dumpSecretJson(tree.value);
}

// Reads a T from JSON text with the shared codec's rules and errors.
template <class T>
T decodeSecretJson(std::string_view text) {
    const WipedJson tree(schema::parseJsonText(text));
    return schema::decodeJson<T>(tree.value);
}

}  // namespace velthor::identity
