#pragma once
// Owning handles for the OpenSSL objects the archive uses. Numbers that may
// hold secrets are released with BN_clear_free, which wipes their digits.

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include "keyporter/core-crypto/encoding.hpp"
#include "keyporter/core-crypto/error.hpp"

namespace velthor::keyporter::corecrypto::ossl {

struct BignumDeleter {
    void operator()(BIGNUM* n) const noexcept { BN_clear_free(n); }
};
struct BignumContextDeleter {
    void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
struct MontgomeryDeleter {
    void operator()(BN_MONT_CTX* m) const noexcept { BN_MONT_CTX_free(m); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

using Bignum = std::unique_ptr<BIGNUM, BignumDeleter>;
using BignumContext = std::unique_ptr<BN_CTX, BignumContextDeleter>;
using Montgomery = std::unique_ptr<BN_MONT_CTX, MontgomeryDeleter>;
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// Fails with `code` unless `ok`.
inline void require(bool ok, CoreCryptoErrorCode code) {
    if (!ok) fail(code);
}

// A fresh number flagged for constant-time use, or failure with `code`.
Bignum newBignum(CoreCryptoErrorCode code);
BignumContext newContext(CoreCryptoErrorCode code);
// Big-endian magnitude to number (flagged constant-time).
Bignum fromBytes(ByteView bytes, CoreCryptoErrorCode code);
// Minimal big-endian form (no leading zero bytes; empty for 0).
Bytes toBytes(const BIGNUM* n);
SecretBytes toSecretBytes(const BIGNUM* n);
// Big-endian, left-padded with zeros to `length` bytes (fails when it does not fit).
SecretBytes toPaddedBytes(const BIGNUM* n, std::size_t length, CoreCryptoErrorCode code);

}  // namespace velthor::keyporter::corecrypto::ossl
