#include "crypto/nacl_box.hpp"

#include <sodium.h>

#include <array>
#include <atomic>

#include "crypto/error.hpp"

namespace velthor::crypto {

using base::secureWipe;

void detail::ensureSodium() {
    // Function-local static: initialised once, thread-safely, on first use.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw CryptoError(CryptoErrorCode::backendFailure, "libsodium initialisation failed");
}

namespace {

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

// crypto_box_beforenm: X25519 then HSalsa20. libsodium refuses an all-zero
// X25519 result (a low-order peer key).
void deriveBoxKey(std::uint8_t* key, ByteView publicKey32, ByteView privateKey32) {
    detail::ensureSodium();
    if (publicKey32.size() != crypto_box_PUBLICKEYBYTES) {
        throw CryptoError(CryptoErrorCode::invalidKey, "NaCl box public key must be 32 bytes");
    }
    if (privateKey32.size() != crypto_box_SECRETKEYBYTES) {
        throw CryptoError(CryptoErrorCode::invalidKey, "NaCl box private key must be 32 bytes");
    }
    boxKeysDerived.fetch_add(1, std::memory_order_relaxed);
    if (crypto_box_beforenm(key, publicKey32.data(), privateKey32.data()) != 0) {
        throw CryptoError(CryptoErrorCode::invalidKey, "X25519 shared secret is zero");
    }
}

void checkBoxKey(ByteView boxKey32) {
    if (boxKey32.size() != crypto_box_BEFORENMBYTES) {
        throw CryptoError(CryptoErrorCode::invalidKey, "NaCl box key must be 32 bytes");
    }
}

// A box key derived for one call and wiped after it.
class BoxKey {
public:
    BoxKey(ByteView publicKey32, ByteView privateKey32) { deriveBoxKey(key_.data(), publicKey32, privateKey32); }
    BoxKey(const BoxKey&) = delete;
    BoxKey& operator=(const BoxKey&) = delete;
    ~BoxKey() { secureWipe(key_.data(), key_.size()); }

    ByteView view() const { return ByteView(key_.data(), key_.size()); }

private:
    std::array<std::uint8_t, crypto_box_BEFORENMBYTES> key_{};
};

Bytes sealAfter(ByteView plaintext, ByteView nonce24, ByteView boxKey32) {
    Bytes sealed(plaintext.size() + kNaclBoxTagSize);
    if (crypto_box_easy_afternm(sealed.data(), plaintext.data(), plaintext.size(), nonce24.data(), boxKey32.data()) !=
        0) {
        throw CryptoError(CryptoErrorCode::invalidLength, "NaCl box message too long");
    }
    return sealed;
}

SecretBytes openAfter(ByteView sealed, ByteView nonce24, ByteView boxKey32) {
    SecretBytes plaintext(sealed.size() - kNaclBoxTagSize);
    if (crypto_box_open_easy_afternm(plaintext.data(), sealed.data(), sealed.size(), nonce24.data(),
                                     boxKey32.data()) != 0) {
        throw CryptoError(CryptoErrorCode::authenticationFailed, "NaCl box authentication failed");
    }
    return plaintext;
}

void checkSealedLength(ByteView sealed) {
    if (sealed.size() < kNaclBoxTagSize) {
        throw CryptoError(CryptoErrorCode::authenticationFailed, "NaCl box shorter than its tag");
    }
}

}  // namespace

// The key is derived before the nonce is looked at, so that a bad key is
// reported first whatever the nonce.
Bytes naclBoxSeal(ByteView plaintext, ByteView nonce24, ByteView peerPublicKey32, ByteView privateKey32) {
    const BoxKey key(peerPublicKey32, privateKey32);
    checkNonce(nonce24);
    return sealAfter(plaintext, nonce24, key.view());
}

SecretBytes naclBoxOpen(ByteView sealed, ByteView nonce24, ByteView peerPublicKey32, ByteView privateKey32) {
    checkSealedLength(sealed);
    const BoxKey key(peerPublicKey32, privateKey32);
    checkNonce(nonce24);
    return openAfter(sealed, nonce24, key.view());
}

SecretBytes naclBoxKey(ByteView peerPublicKey32, ByteView privateKey32) {
    SecretBytes key(crypto_box_BEFORENMBYTES);
    deriveBoxKey(key.data(), peerPublicKey32, privateKey32);
    return key;
}

Bytes naclBoxSealWithKey(ByteView plaintext, ByteView nonce24, ByteView boxKey32) {
    checkBoxKey(boxKey32);
    checkNonce(nonce24);
    return sealAfter(plaintext, nonce24, boxKey32);
}

SecretBytes naclBoxOpenWithKey(ByteView sealed, ByteView nonce24, ByteView boxKey32) {
    checkSealedLength(sealed);
    checkBoxKey(boxKey32);
    checkNonce(nonce24);
    return openAfter(sealed, nonce24, boxKey32);
}

std::size_t naclBoxKeysDerived() noexcept { return boxKeysDerived.load(std::memory_order_relaxed); }

}  // namespace velthor::crypto
