#pragma once
// Helpers shared by the crypto layer's unit tests (not part of the library).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/error.hpp"

namespace velthor::crypto::test {

inline Bytes fromHex(std::string_view hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        ADD_FAILURE() << "bad hex digit " << c;
        return 0;
    };
    Bytes out;
    std::size_t i = 0;
    while (i < hex.size()) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
        i += 2;
    }
    return out;
}

inline std::string toHex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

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
