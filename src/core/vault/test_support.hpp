#pragma once
// Test helper of the 1Password client tests: names how an operation failed.

#include <functional>
#include <string>

#include "core/vault/errors.hpp"
#include "crypto/error.hpp"

namespace velthor::core::vault::testing {

// "ok", the protocol::OnePasswordError case name, "json" for the JSON reader's error, or
// "tag" for an AES-GCM tag that does not verify.
inline std::string outcome(const std::function<void()>& operation) {
    try {
        operation();
        return "ok";
    } catch (const protocol::OnePasswordError& error) {
        return rawName(error.code());
    } catch (const NativeJSONError&) {
        return "json";
    } catch (const crypto::CryptoError& error) {
        return error.code() == crypto::CryptoErrorCode::authenticationFailed ? "tag" : "crypto";
    }
}

}  // namespace velthor::core::vault::testing
