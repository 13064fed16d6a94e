#pragma once
// Helpers shared by the crypto layer's unit tests (not part of the library).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "crypto/bytes.hpp"
#include "crypto/error.hpp"

namespace velthor::crypto::test {

// Hex digits of either case; spaces between pairs are ignored.
inline Bytes fromHex(std::string_view hex) {
    std::string digits;
    for (const char c : hex) {
        if (c != ' ') digits.push_back(c);
    }
    auto bytes = base::decodeHex(digits);
    if (!bytes) {
        ADD_FAILURE() << "bad hex text " << hex;
        return {};
    }
    return std::move(*bytes);
}

inline std::string toHex(ByteView bytes) { return base::encodeHex(bytes); }

inline ByteView text(std::string_view value) {
    return {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()};
}

inline Bytes bytes(std::string_view value) {
    const ByteView view = text(value);
    return Bytes(view.begin(), view.end());
}

inline Bytes repeated(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

inline Bytes sequence(std::uint8_t first, std::size_t count) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// Runs `action` and returns the CryptoError code it throws (fails the test if
// it throws nothing).
template <typename Action>
CryptoErrorCode errorOf(Action&& action) {
    try {
        action();
    } catch (const CryptoError& error) {
        return error.code();
    }
    ADD_FAILURE() << "expected a CryptoError";
    return CryptoErrorCode::backendFailure;
}

}  // namespace velthor::crypto::test
