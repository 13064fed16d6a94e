/*
 * Hands out OpenSSL algorithm handles, each created on the first call of its accessor and shared
 * from then on, and turns OpenSSL failures into CryptoError. Failures here go through fail, which
 * empties the thread's error queue before it throws.
 */
#include "crypto/openssl_util.hpp"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <limits>

namespace velthor::crypto::detail {

void clearErrors() noexcept { ERR_clear_error(); }

void fail(CryptoErrorCode code, const char* what) {
    clearErrors();
    throw CryptoError(code, what);
}

void backendFailure(const char* what) { fail(CryptoErrorCode::backendFailure, what); }

namespace {

// The handles below are deliberately never freed: they stay reachable from a
// static for the whole process and OpenSSL keeps its providers until exit.
const EVP_MD* fetchDigest(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) backendFailure("digest unavailable");
    return md;
}

const EVP_CIPHER* fetchCipher(const char* name) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher == nullptr) backendFailure("cipher unavailable");
    return cipher;
}

}  // namespace

// If the fetch throws, the static stays uninitialised and the next call tries again; only a
// successful fetch is kept. The accessors below work the same way.
const EVP_MD* sha256Md() {
    static const EVP_MD* const md = fetchDigest("SHA256");
    return md;
}

const EVP_CIPHER* aes256GcmCipher() {
    static const EVP_CIPHER* const cipher = fetchCipher("AES-256-GCM");
    return cipher;
}

const EVP_CIPHER* chacha20Poly1305Cipher() {
    static const EVP_CIPHER* const cipher = fetchCipher("ChaCha20-Poly1305");
    return cipher;
}

const EC_GROUP* p256Group() {
    static const EC_GROUP* const group = [] {
        EC_GROUP* created = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        if (created == nullptr) backendFailure("P-256 group unavailable");
        return created;
    }();
    return group;
}

int toInt(std::size_t size) {
    // Compared as size_t, before the cast could change the value: with a 32-bit int, 2147483647
    // passes and 2147483648 throws invalidLength.
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        fail(CryptoErrorCode::invalidLength, "input too large");
    }
    return static_cast<int>(size);
}

}  // namespace velthor::crypto::detail
