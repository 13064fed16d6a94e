/*
 * Seals and opens authenticated public-key boxes in two steps: naclBoxKey turns a peer's public
 * key and our private key into a 32-byte box key, and the WithKey forms combine that key with a
 * nonce. The forms that take two keys run both steps and drop the box key on return. Bad arguments
 * and libsodium failures alike surface as CryptoError, with a code that tells which check failed.
 */
#include "crypto/nacl_box.hpp"

#include <sodium.h>

#include <atomic>

#include "crypto/error.hpp"

namespace velthor::crypto {

void detail::ensureSodium() {
    // Function-local static: initialised once, thread-safely, on first use.
    static const bool ready = sodium_init() >= 0;
    // sodium_init returns 0 on the first call and 1 if the library was already set up, so only -1
    // makes `ready` false. That result is kept as well: after a failure every later call throws
    // without trying again.
    if (!ready) throw CryptoError(CryptoErrorCode::backendFailure, "libsodium initialisation failed");
}

namespace {

// Buffers here are sized with the header's constants while libsodium reads and writes by its own.
// A mismatch would overrun them, so it stops the build.
static_assert(crypto_box_NONCEBYTES == kNaclBoxNonceSize);
static_assert(crypto_box_MACBYTES == kNaclBoxTagSize);
static_assert(crypto_box_PUBLICKEYBYTES == 32 && crypto_box_SECRETKEYBYTES == 32);
static_assert(crypto_box_BEFORENMBYTES == kNaclBoxKeySize);

std::atomic<std::size_t> boxKeysDerived{0};

void checkNonce(ByteView nonce24) {
    if (nonce24.size() != crypto_box_NONCEBYTES) {
        throw CryptoError(CryptoErrorCode::invalidNonce, "NaCl box nonce must be 24 bytes");
    }
}

void checkBoxKey(ByteView boxKey32) {
    if (boxKey32.size() != crypto_box_BEFORENMBYTES) {
        throw CryptoError(CryptoErrorCode::invalidKey, "NaCl box key must be 32 bytes");
    }
}

// Keeps the later `size - tag` from wrapping: 15 - 16 as size_t would ask for an enormous buffer.
// A short box gets the same error code as a forged one.
void checkSealedLength(ByteView sealed) {
    if (sealed.size() < kNaclBoxTagSize) {
        throw CryptoError(CryptoErrorCode::authenticationFailed, "NaCl box shorter than its tag");
    }
}

}  // namespace

// The key is derived before the nonce is looked at, so that a bad key is
// reported first whatever the nonce; it is wiped when the call ends.
Bytes naclBoxSeal(ByteView plaintext, ByteView nonce24, ByteView peerPublicKey32, ByteView privateKey32) {
    const SecretBytes key = naclBoxKey(peerPublicKey32, privateKey32);
    return naclBoxSealWithKey(plaintext, nonce24, key);
}

SecretBytes naclBoxOpen(ByteView sealed, ByteView nonce24, ByteView peerPublicKey32, ByteView privateKey32) {
    // naclBoxOpenWithKey checks this again; testing it here refuses a short box before paying for
    // X25519 and ahead of any key error.
    checkSealedLength(sealed);
    const SecretBytes key = naclBoxKey(peerPublicKey32, privateKey32);
    return naclBoxOpenWithKey(sealed, nonce24, key);
}

// crypto_box_beforenm: X25519 then HSalsa20. libsodium refuses an all-zero
// X25519 result (a low-order peer key).
SecretBytes naclBoxKey(ByteView peerPublicKey32, ByteView privateKey32) {
    detail::ensureSodium();
    if (peerPublicKey32.size() != crypto_box_PUBLICKEYBYTES) {
        throw CryptoError(CryptoErrorCode::invalidKey, "NaCl box public key must be 32 bytes");
    }
    if (privateKey32.size() != crypto_box_SECRETKEYBYTES) {
        throw CryptoError(CryptoErrorCode::invalidKey, "NaCl box private key must be 32 bytes");
    }
    // Counted after the size checks but before the derivation, so a 32-byte peer key that
    // libsodium refuses still counts.
    boxKeysDerived.fetch_add(1, std::memory_order_relaxed);
    SecretBytes key(crypto_box_BEFORENMBYTES);
    if (crypto_box_beforenm(key.data(), peerPublicKey32.data(), privateKey32.data()) != 0) {
        throw CryptoError(CryptoErrorCode::invalidKey, "X25519 shared secret is zero");
    }
    return key;
}

Bytes naclBoxSealWithKey(ByteView plaintext, ByteView nonce24, ByteView boxKey32) {
    checkBoxKey(boxKey32);
    checkNonce(nonce24);
    Bytes sealed(plaintext.size() + kNaclBoxTagSize);
    if (crypto_box_easy_afternm(sealed.data(), plaintext.data(), plaintext.size(), nonce24.data(), boxKey32.data()) !=
        0) {
        throw CryptoError(CryptoErrorCode::invalidLength, "NaCl box message too long");
    }
    return sealed;
}

SecretBytes naclBoxOpenWithKey(ByteView sealed, ByteView nonce24, ByteView boxKey32) {
    checkSealedLength(sealed);
    checkBoxKey(boxKey32);
    checkNonce(nonce24);
    // A 26-byte box opens to 10 bytes, and a box of exactly 16 bytes to an empty plaintext.
    SecretBytes plaintext(sealed.size() - kNaclBoxTagSize);
    if (crypto_box_open_easy_afternm(plaintext.data(), sealed.data(), sealed.size(), nonce24.data(),
                                     boxKey32.data()) != 0) {
        throw CryptoError(CryptoErrorCode::authenticationFailed, "NaCl box authentication failed");
    }
    return plaintext;
}

std::size_t naclBoxKeysDerived() noexcept { return boxKeysDerived.load(std::memory_order_relaxed); }

}  // namespace velthor::crypto
