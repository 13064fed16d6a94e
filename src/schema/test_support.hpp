#pragma once
// Helpers shared by the schema tests (not part of the library).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "schema/json_codec.hpp"

namespace velthor::schema::testing {

inline Json json(std::string_view text) { return Json::parse(text); }

// Decodes `text` as T and returns the error it must raise.
template <class T>
std::optional<JsonDecodingError> decodeError(std::string_view text) {
    try {
        (void)decodeJsonText<T>(text);
    } catch (const JsonDecodingError& error) {
        return error;
    }
    return std::nullopt;
}

// Encodes, checks the JSON equals `expected`, decodes that JSON again and
// checks it gives back an equal value.
template <class T>
void expectRoundTrip(const T& value, std::string_view expected) {
    const Json encoded = encodeJson(value);
    EXPECT_EQ(encoded, json(expected)) << encoded.dump();
    EXPECT_EQ(decodeJsonText<T>(dumpJson(encoded)), value);
    // The text written straight (toJsonText, where a type has it) is the
    // tree's text, byte for byte.
    EXPECT_EQ(encodeJsonText(value), dumpJson(encoded));
}

}  // namespace velthor::schema::testing
