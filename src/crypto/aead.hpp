#pragma once
// Authenticated encryption. A sealed message is the ciphertext followed by the
// 16-byte tag; the nonce is never part of it. Opening fails with
// CryptoError(authenticationFailed) when the tag does not verify or the sealed
// message is shorter than the tag; wrong key/nonce lengths fail with
// invalidKey / invalidNonce (key checked first).

#include <span>

#include "crypto/bytes.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace velthor::crypto {

inline constexpr std::size_t kAeadTagSize = 16;

Bytes aes256GcmSeal(ByteView key, ByteView nonce12, ByteView plaintext, ByteView aad);
SecretBytes aes256GcmOpen(ByteView key, ByteView nonce12, ByteView sealed, ByteView aad);

// RFC 8439, 12-byte nonce.
Bytes chacha20Poly1305Seal(ByteView key, ByteView nonce12, ByteView plaintext, ByteView aad);
SecretBytes chacha20Poly1305Open(ByteView key, ByteView nonce12, ByteView sealed, ByteView aad);

// ChaCha20-Poly1305 under one key for many messages, in place, for a caller
// that builds its messages around the ciphertext: `text` holds the plaintext
// and becomes the ciphertext (or the reverse), the tag goes to or comes from
// its own 16 bytes. The key is set once (invalidKey unless 32 bytes) for
// sealing or for opening; the context, and the key it holds, is wiped when
// the object goes. A nonce that is not 12 bytes fails with invalidNonce;
// opening with a tag that does not verify wipes `text` and fails with
// authenticationFailed, and the key stays usable. One caller at a time.
class ChaChaPolyKey {
public:
    enum class Use { seal, open };

    ChaChaPolyKey(ByteView key, Use use);
    ~ChaChaPolyKey();
    ChaChaPolyKey(ChaChaPolyKey&& other) noexcept;
    ChaChaPolyKey& operator=(ChaChaPolyKey&& other) noexcept;
    ChaChaPolyKey(const ChaChaPolyKey&) = delete;
    ChaChaPolyKey& operator=(const ChaChaPolyKey&) = delete;

    void sealInPlace(ByteView nonce12, std::span<std::uint8_t> text, std::span<std::uint8_t, kAeadTagSize> tag,
                     ByteView aad) const;
    void openInPlace(ByteView nonce12, std::span<std::uint8_t> text, std::span<const std::uint8_t, kAeadTagSize> tag,
                     ByteView aad) const;

private:
    void start(Use use, ByteView nonce12, ByteView aad) const;

    evp_cipher_ctx_st* context_ = nullptr;
    Use use_;
};

// HChaCha20 subkey function: 32-byte key, 16-byte input, 32-byte output.
// A wrong key length fails with invalidKey, a wrong input length with invalidNonce.
SecretBytes hchacha20(ByteView key, ByteView input16);

// XChaCha20-Poly1305: HChaCha20 subkey + ChaCha20-Poly1305, 24-byte nonce.
// Unlike the other AEADs, a key that is not 32 bytes fails with invalidNonce,
// as does a nonce that is not 24 bytes (the transport's construction reports
// both so). Opening then fails as chacha20Poly1305Open does.
Bytes xchacha20Poly1305Seal(ByteView key, ByteView nonce24, ByteView plaintext, ByteView aad);
SecretBytes xchacha20Poly1305Open(ByteView key, ByteView nonce24, ByteView sealed, ByteView aad);

}  // namespace velthor::crypto
