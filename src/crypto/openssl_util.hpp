#pragma once
// Private to the crypto layer: owning wrappers for OpenSSL objects, the
// algorithm handles fetched once per process, and error helpers. Nothing
// outside src/crypto includes this header.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstddef>
#include <memory>

#include "crypto/bytes.hpp"
#include "crypto/error.hpp"

namespace velthor::crypto::detail {

template <auto FreeFunction>
struct OpenSslDeleter {
    template <typename T>
    void operator()(T* object) const noexcept {
        FreeFunction(object);
    }
};

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter<EVP_CIPHER_CTX_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, OpenSslDeleter<BN_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
// For private scalars: the limbs are wiped when the number is freed.
using SecretBignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_clear_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, OpenSslDeleter<EC_POINT_free>>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, OpenSslDeleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, OpenSslDeleter<OSSL_PARAM_free>>;

// Throws CryptoError(code, what) after dropping whatever OpenSSL queued on
// this thread, so a failure never leaks into a later, unrelated error check.
[[noreturn]] void fail(CryptoErrorCode code, const char* what);
// The library itself failed (allocation, provider error).
[[noreturn]] void backendFailure(const char* what);
// Drops the thread's OpenSSL error queue (after an expected failure).
void clearErrors() noexcept;

// Algorithms fetched once from the default provider and kept for the life of
// the process; fetched objects are immutable and safe to share across threads.
const EVP_MD* sha256Md();
const EVP_CIPHER* aes256GcmCipher();
const EVP_CIPHER* chacha20Poly1305Cipher();
const EC_GROUP* p256Group();

// Checks that a size fits OpenSSL's int lengths.
int toInt(std::size_t size);

}  // namespace velthor::crypto::detail
