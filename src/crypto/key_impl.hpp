#pragma once
// Private to the crypto layer: what a P-256 key holds.

#include <array>
#include <cstdint>

#include "crypto/openssl_util.hpp"
#include "crypto/p256.hpp"

namespace velthor::crypto {

struct P256PublicKey::Impl {
    base::EvpPkeyPtr pkey;
    std::array<std::uint8_t, 65> x963{};  // validated uncompressed point
};

struct P256PrivateKey::Impl {
    base::EvpPkeyPtr pkey;  // key pair: scalar and public point
};

}  // namespace velthor::crypto
