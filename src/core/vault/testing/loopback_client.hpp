#pragma once
// What tests and benchmarks need to reach the 1Password server stand-in with
// the real client (no test framework here): the srp function as the core host
// installs it, and the client's options with every name resolved to the
// stand-in's loopback port.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/vault/native_session.hpp"
#include "core/vault/transport.hpp"
#include "fakes/broker/loopback_resolver.hpp"
#include "core/archive/velthor_core_crypto.h"

namespace velthor::core::vault::testing {

// The srp function as the core host installs it: the crypto bridge's C export.
inline SecretBytes bridgeSRP(ByteView request) {
    std::uint8_t* output = nullptr;
    std::int64_t length = 0;
    const int result = VelthorCryptoSRP(request.data(), static_cast<std::int64_t>(request.size()), &output, &length);
    SecretBytes answer;
    if (result == 0 && output != nullptr && length > 0) {
        answer = SecretBytes(output, static_cast<std::size_t>(length));
        base::secureWipe(output, static_cast<std::size_t>(length));
    }
    VelthorCryptoFree(output);
    if (answer.empty()) {
        throw std::runtime_error("srp failed");
    }
    return answer;
}

// The client's own options, with every name resolved to the stand-in.
inline http::HTTPClientOptions loopbackOptions(std::uint16_t port) {
    http::HTTPClientOptions options = nativeClientOptions();
    options.resolver = std::make_shared<velthor::testing::LoopbackResolver>(port);
    return options;
}

inline std::string vaultID(char c) {
    return std::string(26, c);
}

}  // namespace velthor::core::vault::testing
