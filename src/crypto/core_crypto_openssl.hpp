#pragma once
// Helpers for the OpenSSL numbers the archive uses. They are held in the
// shared handles of base/openssl_handles.hpp; every number may hold a secret
// and is released with BN_clear_free (SecretBignumPtr), which wipes its digits.

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "base/openssl_handles.hpp"
#include "crypto/core_crypto_encoding.hpp"
#include "crypto/core_crypto_error.hpp"

namespace velthor::crypto::ossl {

// Fails with `code` unless `ok`.
inline void require(bool ok, CoreCryptoErrorCode code) {
    if (!ok) fail(code);
}

// A fresh number flagged for constant-time use, or failure with `code`.
base::SecretBignumPtr newBignum(CoreCryptoErrorCode code);
base::BnCtxPtr newContext(CoreCryptoErrorCode code);
// Big-endian magnitude to number (flagged constant-time).
base::SecretBignumPtr fromBytes(ByteView bytes, CoreCryptoErrorCode code);
// Minimal big-endian form (no leading zero bytes; empty for 0).
Bytes toBytes(const BIGNUM* n);
SecretBytes toSecretBytes(const BIGNUM* n);
// Big-endian, left-padded with zeros to `length` bytes (fails when it does not fit).
SecretBytes toPaddedBytes(const BIGNUM* n, std::size_t length, CoreCryptoErrorCode code);

}  // namespace velthor::crypto::ossl
