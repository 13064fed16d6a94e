#pragma once
// Private to the crypto layer: the algorithm handles fetched once per process
// and error helpers (owning handles are in base/openssl_handles.hpp). Nothing
// outside src/crypto includes this header.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstddef>

#include "base/openssl_handles.hpp"
#include "crypto/bytes.hpp"
#include "crypto/error.hpp"

namespace velthor::crypto::detail {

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
