#pragma once
// Helpers shared by the unit tests of this module.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <string_view>

#include "base/hex.hpp"
#include "crypto/bytes.hpp"
#include "fernhop/keys/node_keys.hpp"

namespace velthor::fernhop::testing {

// Hex text (spaces allowed) to bytes; a typo in a test vector fails the test.
inline Bytes hex(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c != ' ' && c != '\n' && c != ':') digits.push_back(c);
    }
    auto bytes = base::decodeHex(digits);
    if (!bytes) ADD_FAILURE() << "bad hex in test vector: " << text;
    return bytes.value_or(Bytes{});
}

inline Bytes ascii(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline std::string toHex(ByteView bytes) {
    return base::encodeHex(bytes);
}

// Runs body and returns the code of the error of type E that it throws; fails
// the test when it throws nothing or something else.
template <typename E, typename Body>
auto codeOf(Body&& body) -> decltype(std::declval<const E&>().code()) {
    try {
        body();
    } catch (const E& error) {
        return error.code();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected exception: " << other.what();
        throw;
    }
    ADD_FAILURE() << "no exception";
    return {};
}

}  // namespace velthor::fernhop::testing
