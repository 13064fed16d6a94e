#include "crypto/nacl_box.hpp"

#include <sodium.h>

#include <array>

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

// crypto_box_beforenm: X25519 then HSalsa20. libsodium refuses an all-zero
// X25519 result (a low-order peer key).
class BoxKey {
public:
    BoxKey(ByteView nonce24, ByteView publicKey32, ByteView privateKey32) {
        detail::ensureSodium();
        if (publicKey32.size() != crypto_box_PUBLICKEYBYTES) {
            throw CryptoError(CryptoErrorCode::invalidKey, "NaCl box public key must be 32 bytes");
        }
        if (privateKey32.size() != crypto_box_SECRETKEYBYTES) {
            throw CryptoError(CryptoErrorCode::invalidKey, "NaCl box private key must be 32 bytes");
        }
        if (crypto_box_beforenm(key_.data(), publicKey32.data(), privateKey32.data()) != 0) {
            throw CryptoError(CryptoErrorCode::invalidKey, "X25519 shared secret is zero");
        }
        if (nonce24.size() != crypto_box_NONCEBYTES) {
            throw CryptoError(CryptoErrorCode::invalidNonce, "NaCl box nonce must be 24 bytes");
        }
    }
    BoxKey(const BoxKey&) = delete;
    BoxKey& operator=(const BoxKey&) = delete;
    ~BoxKey() { secureWipe(key_.data(), key_.size()); }

    const std::uint8_t* data() const { return key_.data(); }

private:
    std::array<std::uint8_t, crypto_box_BEFORENMBYTES> key_{};
};

}  // namespace

Bytes naclBoxSeal(ByteView plaintext, ByteView nonce24, ByteView peerPublicKey32, ByteView privateKey32) {
    const BoxKey key(nonce24, peerPublicKey32, privateKey32);
    Bytes sealed(plaintext.size() + kNaclBoxTagSize);
    if (crypto_box_easy_afternm(sealed.data(), plaintext.data(), plaintext.size(), nonce24.data(), key.data()) != 0) {
        throw CryptoError(CryptoErrorCode::invalidLength, "NaCl box message too long");
    }
    return sealed;
}

SecretBytes naclBoxOpen(ByteView sealed, ByteView nonce24, ByteView peerPublicKey32, ByteView privateKey32) {
    if (sealed.size() < kNaclBoxTagSize) {
        throw CryptoError(CryptoErrorCode::authenticationFailed, "NaCl box shorter than its tag");
    }
    const BoxKey key(nonce24, peerPublicKey32, privateKey32);
    SecretBytes plaintext(sealed.size() - kNaclBoxTagSize);
    if (crypto_box_open_easy_afternm(plaintext.data(), sealed.data(), sealed.size(), nonce24.data(), key.data()) != 0) {
        throw CryptoError(CryptoErrorCode::authenticationFailed, "NaCl box authentication failed");
    }
    return plaintext;
}

}  // namespace velthor::crypto
