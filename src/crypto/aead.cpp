/*
 * Authenticated encryption on OpenSSL's EVP interface, with the HChaCha20 rounds written out here.
 * The one-shot calls check lengths, set up a fresh context with key, nonce and additional data,
 * run the text through it and finish with the tag. The 24-byte-nonce calls first derive a subkey
 * and a 12-byte nonce, then take the ChaCha20-Poly1305 path. ChaChaPolyKey instead keeps one keyed
 * context and gives it a new nonce per message, sharing the same seal and open steps. The order of
 * key, nonce, additional data, text and tag is fixed, and each helper relies on the earlier steps
 * having run.
 */
#include "crypto/aead.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "base/byte_cursor.hpp"
#include "crypto/openssl_util.hpp"

namespace velthor::crypto {

using base::secureWipe;

namespace {

constexpr std::size_t kAeadKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kXNonceSize = 24;
constexpr std::size_t kHChaChaInputSize = 16;

// The EVP init calls take bare pointers without lengths, so a short key or nonce would be read
// past its end. This has to run before startCipher.
void checkKeyAndNonce(ByteView key, ByteView nonce) {
    if (key.size() != kAeadKeySize) detail::fail(CryptoErrorCode::invalidKey, "AEAD key must be 32 bytes");
    if (nonce.size() != kNonceSize) detail::fail(CryptoErrorCode::invalidNonce, "AEAD nonce must be 12 bytes");
}

// Feeds `size` bytes through the cipher in int-sized steps. With out == nullptr
// the bytes are additional data.
void cipherUpdate(EVP_CIPHER_CTX* context, bool encrypt, const std::uint8_t* in, std::size_t size,
                  std::uint8_t* out) {
    // EVP lengths are int, so a size above 2^31 - 1 could not be passed in one call. With steps of
    // 2^30, an input of 2.5 GiB goes through as 1, 1 and 0.5 GiB.
    constexpr std::size_t kStep = std::size_t{1} << 30;
    std::size_t offset = 0;
    // An empty input makes no call at all, so the data pointer of an empty view is not handed to
    // OpenSSL.
    while (offset < size) {
        const std::size_t take = std::min(kStep, size - offset);
        int produced = 0;
        // A null target is what tells EVP that the bytes are additional data, so it must stay null
        // on later steps instead of becoming null plus an offset.
        std::uint8_t* target = out == nullptr ? nullptr : out + offset;
        const int ok = encrypt
                           ? EVP_EncryptUpdate(context, target, &produced, in + offset, static_cast<int>(take))
                           : EVP_DecryptUpdate(context, target, &produced, in + offset, static_cast<int>(take));
        // Both ciphers put out as many bytes as they take in. Holding each step to that keeps `out
        // + offset` level with `in + offset`, which the in-place callers depend on.
        if (ok != 1 || (out != nullptr && static_cast<std::size_t>(produced) != take)) {
            detail::backendFailure("AEAD update failed");
        }
        offset += take;
    }
}

// Returns a context that has taken key, nonce and additional data and is ready for sealWith or
// openWith. The direction chosen here must match the helper used next.
base::EvpCipherCtxPtr startCipher(const EVP_CIPHER* cipher, bool encrypt, ByteView key, ByteView nonce,
                                    ByteView aad) {
    base::EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    if (!context) detail::backendFailure("AEAD context allocation failed");
    // Both AES-GCM and ChaCha20-Poly1305 default to a 12-byte nonce.
    const int ok = encrypt ? EVP_EncryptInit_ex2(context.get(), cipher, key.data(), nonce.data(), nullptr)
                           : EVP_DecryptInit_ex2(context.get(), cipher, key.data(), nonce.data(), nullptr);
    if (ok != 1) detail::backendFailure("AEAD init failed");
    // Additional data has to go in before the first byte of text, because both modes authenticate
    // it ahead of the ciphertext.
    cipherUpdate(context.get(), encrypt, aad.data(), aad.size(), nullptr);
    return context;
}

// After the key, nonce and additional data: encrypts `size` bytes from `in`
// to `out` (which may be `in`) and writes the tag.
void sealWith(EVP_CIPHER_CTX* context, const std::uint8_t* in, std::size_t size, std::uint8_t* out,
              std::uint8_t* tag) {
    cipherUpdate(context, true, in, size, out);
    int produced = 0;
    // The tag as a parameter of the provider: what the tag control would
    // translate to, without the translation on every message.
    OSSL_PARAM parameters[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize),
                               OSSL_PARAM_construct_end()};
    // The tag exists only once the final call has run, and the short-circuit keeps that order.
    // `tag` also serves as the final call's output pointer: no text is held back in these modes,
    // so nothing should be produced, and the parameter read then fills in the 16 bytes.
    if (EVP_EncryptFinal_ex(context, tag, &produced) != 1 || produced != 0 ||
        EVP_CIPHER_CTX_get_params(context, parameters) != 1) {
        detail::backendFailure("AEAD seal failed");
    }
}

// After the key, nonce and additional data: decrypts `size` bytes from `in`
// to `out` (which may be `in`); false when the tag does not verify, with the
// unauthenticated plaintext still in `out`.
bool openWith(EVP_CIPHER_CTX* context, const std::uint8_t* in, std::size_t size, const std::uint8_t* tagIn,
              std::uint8_t* out) {
    cipherUpdate(context, false, in, size, out);
    // The parameter constructor takes a non-const pointer, so the caller's const tag is copied
    // first.
    std::array<std::uint8_t, kAeadTagSize> tag{};
    std::copy_n(tagIn, kAeadTagSize, tag.begin());
    OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), kAeadTagSize),
        OSSL_PARAM_construct_end()};
    // The expected tag must be in place before the final call, which does the comparison. A
    // failure here is a backend error and is kept apart from a tag that does not match.
    if (EVP_CIPHER_CTX_set_params(context, parameters) != 1) {
        detail::backendFailure("AEAD tag setup failed");
    }
    int produced = 0;
    std::uint8_t finalBlock[16];
    // This is the verdict on the whole message, so a caller must not use `out` before seeing true.
    return EVP_DecryptFinal_ex(context, finalBlock, &produced) == 1;
}

[[noreturn]] void failAuthentication() {
    detail::fail(CryptoErrorCode::authenticationFailed, "message authentication failed");
}

Bytes aeadSeal(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    checkKeyAndNonce(key, nonce);
    auto context = startCipher(cipher, true, key, nonce, aad);
    // Ciphertext and tag share one buffer: 114 bytes of plaintext give 130 sealed bytes, with the
    // tag starting at offset 114.
    Bytes sealed(plaintext.size() + kAeadTagSize);
    sealWith(context.get(), plaintext.data(), plaintext.size(), sealed.data(), sealed.data() + plaintext.size());
    return sealed;
}

SecretBytes aeadOpen(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
    checkKeyAndNonce(key, nonce);
    // Must come before the subtraction below, where 15 - 16 would wrap to a huge size. Exactly 16
    // bytes is valid and opens to an empty plaintext.
    if (sealed.size() < kAeadTagSize) {
        detail::fail(CryptoErrorCode::authenticationFailed, "sealed message shorter than its tag");
    }
    const std::size_t ciphertextSize = sealed.size() - kAeadTagSize;
    // Decrypt straight into the result: no intermediate copy of large messages.
    auto context = startCipher(cipher, false, key, nonce, aad);
    SecretBytes plaintext(ciphertextSize);
    if (!openWith(context.get(), sealed.data(), ciphertextSize, sealed.data() + ciphertextSize, plaintext.data())) {
        // The unauthenticated plaintext is wiped by SecretBytes on the way out.
        failAuthentication();
    }
    return plaintext;
}

// `n` must lie between 1 and 31, since 0 would shift by 32, which is undefined. For example,
// rotl(0x80000001, 8) is 0x00000180.
constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Each step uses the word the one before it has just changed, so the statements cannot be
// reordered. The four indices must differ; the unsigned additions wrap modulo 2^32 as the cipher
// requires.
void quarterRound(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

// Derives the ChaCha20-Poly1305 subkey and 12-byte nonce of XChaCha20-Poly1305.
// Both length failures raise invalidNonce, as the transport's construction does.
struct XChaChaParameters {
    SecretBytes subkey;
    std::array<std::uint8_t, kNonceSize> nonce{};
};

XChaChaParameters xchachaParameters(ByteView key, ByteView nonce24) {
    // Checked here because hchacha20 would report the same key as invalidKey.
    if (key.size() != kAeadKeySize) detail::fail(CryptoErrorCode::invalidNonce, "XChaCha20 key must be 32 bytes");
    if (nonce24.size() != kXNonceSize) {
        detail::fail(CryptoErrorCode::invalidNonce, "XChaCha20 nonce must be 24 bytes");
    }
    XChaChaParameters parameters{hchacha20(key, nonce24.first(kHChaChaInputSize)), {}};
    // The first four nonce bytes keep their zeros and the last eight come from nonce24[16..23]. A
    // nonce of bytes 0x40 to 0x57 gives 00 00 00 00 50 51 52 53 54 55 56 57.
    std::copy_n(nonce24.data() + kHChaChaInputSize, 8, parameters.nonce.begin() + 4);
    return parameters;
}

}  // namespace

Bytes aes256GcmSeal(ByteView key, ByteView nonce12, ByteView plaintext, ByteView aad) {
    return aeadSeal(detail::aes256GcmCipher(), key, nonce12, plaintext, aad);
}

SecretBytes aes256GcmOpen(ByteView key, ByteView nonce12, ByteView sealed, ByteView aad) {
    return aeadOpen(detail::aes256GcmCipher(), key, nonce12, sealed, aad);
}

Bytes chacha20Poly1305Seal(ByteView key, ByteView nonce12, ByteView plaintext, ByteView aad) {
    return aeadSeal(detail::chacha20Poly1305Cipher(), key, nonce12, plaintext, aad);
}

SecretBytes chacha20Poly1305Open(ByteView key, ByteView nonce12, ByteView sealed, ByteView aad) {
    return aeadOpen(detail::chacha20Poly1305Cipher(), key, nonce12, sealed, aad);
}

// Sets cipher and key with a null nonce, so the key setup is done once and start() supplies a
// nonce for each message.
ChaChaPolyKey::ChaChaPolyKey(ByteView key, Use use) : use_(use) {
    if (key.size() != kAeadKeySize) detail::fail(CryptoErrorCode::invalidKey, "AEAD key must be 32 bytes");
    base::EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    if (!context) detail::backendFailure("AEAD context allocation failed");
    const EVP_CIPHER* cipher = detail::chacha20Poly1305Cipher();
    const int ok = use == Use::seal ? EVP_EncryptInit_ex2(context.get(), cipher, key.data(), nullptr, nullptr)
                                    : EVP_DecryptInit_ex2(context.get(), cipher, key.data(), nullptr, nullptr);
    if (ok != 1) detail::backendFailure("AEAD init failed");
    // Ownership moves to the raw member only after init has succeeded. The destructor does not run
    // for an object whose constructor throws, so until here the smart pointer has to free the
    // context.
    context_ = context.release();
}

ChaChaPolyKey::~ChaChaPolyKey() {
    EVP_CIPHER_CTX_free(context_);  // wipes the key it holds
}

// The source is left with a null context, which its destructor can free harmlessly and start()
// refuses.
ChaChaPolyKey::ChaChaPolyKey(ChaChaPolyKey&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), use_(other.use_) {}

ChaChaPolyKey& ChaChaPolyKey::operator=(ChaChaPolyKey&& other) noexcept {
    // On self-assignment the context would be freed and then stored again as a dangling pointer.
    if (this != &other) {
        EVP_CIPHER_CTX_free(context_);
        context_ = std::exchange(other.context_, nullptr);
        use_ = other.use_;
    }
    return *this;
}

// Begins a message on the kept context: null cipher and key leave those as they are, and only the
// nonce is replaced. It changes the context behind the pointer even though the method is const.
void ChaChaPolyKey::start(Use use, ByteView nonce12, ByteView aad) const {
    // The null test catches a moved-from object before OpenSSL sees it.
    if (context_ == nullptr || use != use_) detail::backendFailure("AEAD key used the other way");
    if (nonce12.size() != kNonceSize) detail::fail(CryptoErrorCode::invalidNonce, "AEAD nonce must be 12 bytes");
    const int ok = use == Use::seal ? EVP_EncryptInit_ex2(context_, nullptr, nullptr, nonce12.data(), nullptr)
                                    : EVP_DecryptInit_ex2(context_, nullptr, nullptr, nonce12.data(), nullptr);
    if (ok != 1) detail::backendFailure("AEAD init failed");
    cipherUpdate(context_, use == Use::seal, aad.data(), aad.size(), nullptr);
}

// The caller must supply a nonce not yet used under this key, since nothing here keeps track of
// them. An empty `text` is allowed, and the tag then covers the additional data alone.
void ChaChaPolyKey::sealInPlace(ByteView nonce12, std::span<std::uint8_t> text,
                                std::span<std::uint8_t, kAeadTagSize> tag, ByteView aad) const {
    start(Use::seal, nonce12, aad);
    sealWith(context_, text.data(), text.size(), text.data(), tag.data());
}

void ChaChaPolyKey::openInPlace(ByteView nonce12, std::span<std::uint8_t> text,
                                std::span<const std::uint8_t, kAeadTagSize> tag, ByteView aad) const {
    start(Use::open, nonce12, aad);
    if (!openWith(context_, text.data(), text.size(), tag.data(), text.data())) {
        // At this point `text` holds decrypted but unverified bytes. The wipe has to come first
        // because failAuthentication does not return.
        secureWipe(text.data(), text.size());
        failAuthentication();
    }
}

SecretBytes hchacha20(ByteView key, ByteView input16) {
    if (key.size() != kAeadKeySize) detail::fail(CryptoErrorCode::invalidKey, "HChaCha20 key must be 32 bytes");
    if (input16.size() != kHChaChaInputSize) {
        detail::fail(CryptoErrorCode::invalidNonce, "HChaCha20 input must be 16 bytes");
    }
    // "expand 32-byte k" as four little-endian words, then key, then input.
    std::array<std::uint32_t, 16> state{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    // Words are read little-endian: the input bytes 00 00 00 09 become 0x09000000. The key fills
    // words 4 to 11 and the input words 12 to 15.
    for (std::size_t i = 0; i < 8; ++i) state[4 + i] = base::loadU32LE(key.data() + 4 * i);
    for (std::size_t i = 0; i < 4; ++i) state[12 + i] = base::loadU32LE(input16.data() + 4 * i);
    // Each pass does four column and then four diagonal quarter rounds, so ten passes make 20
    // rounds. The diagonals work on the columns' results, so the two groups must keep their order.
    for (int round = 0; round < 10; ++round) {
        quarterRound(state, 0, 4, 8, 12);
        quarterRound(state, 1, 5, 9, 13);
        quarterRound(state, 2, 6, 10, 14);
        quarterRound(state, 3, 7, 11, 15);
        quarterRound(state, 0, 5, 10, 15);
        quarterRound(state, 1, 6, 11, 12);
        quarterRound(state, 2, 7, 8, 13);
        quarterRound(state, 3, 4, 9, 14);
    }
    SecretBytes subkey(kAeadKeySize);
    // The output is the first and last rows of the state, 8 words of 4 bytes, taken without adding
    // the starting state back as the ChaCha20 block function does.
    constexpr std::array<std::size_t, 8> kOutputWords{0, 1, 2, 3, 12, 13, 14, 15};
    for (std::size_t i = 0; i < kOutputWords.size(); ++i) base::storeU32LE(subkey.data() + 4 * i, state[kOutputWords[i]]);
    // The rounds can be run backwards, so the full final state would reveal the key. sizeof gives
    // the 64 bytes to wipe, where size() would give 16 words.
    secureWipe(state.data(), sizeof(state));
    return subkey;
}

Bytes xchacha20Poly1305Seal(ByteView key, ByteView nonce24, ByteView plaintext, ByteView aad) {
    // The local owns the subkey, which has to outlive the call below because that call only gets a
    // view of it.
    const XChaChaParameters parameters = xchachaParameters(key, nonce24);
    return chacha20Poly1305Seal(parameters.subkey, parameters.nonce, plaintext, aad);
}

SecretBytes xchacha20Poly1305Open(ByteView key, ByteView nonce24, ByteView sealed, ByteView aad) {
    const XChaChaParameters parameters = xchachaParameters(key, nonce24);
    return chacha20Poly1305Open(parameters.subkey, parameters.nonce, sealed, aad);
}

}  // namespace velthor::crypto
