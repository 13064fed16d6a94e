#pragma once
// Private to the crypto layer: what a P-256 key holds.

#include <array>
#include <cstdint>
#include <mutex>

#include "crypto/openssl_util.hpp"
#include "crypto/p256.hpp"

namespace velthor::crypto {

struct P256PublicKey::Impl {
    std::array<std::uint8_t, 65> x963{};  // validated uncompressed point

    // The OpenSSL key, made on first use: many keys are only read, checked and
    // encoded (a stored request's reply key, a token's next key) and never
    // verify or agree, and each OpenSSL key costs a copy of the group. Made
    // once per Impl, which threads share.
    EVP_PKEY* pkey() const;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl();

private:
    mutable std::once_flag made_;
    mutable base::EvpPkeyPtr pkey_;
};

struct P256PrivateKey::Impl {
    base::EvpPkeyPtr pkey;  // key pair: scalar and public point
};

}  // namespace velthor::crypto
