#include "crypto/hash.hpp"

#include <algorithm>
#include <initializer_list>

#include "crypto/openssl_util.hpp"

namespace velthor::crypto {

using base::secureWipe;

namespace {

constexpr std::size_t kSha256BlockSize = 64;
constexpr std::size_t kSha256Size = 32;

}  // namespace

struct Sha256::State {
    base::EvpMdCtxPtr context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context.reset(EVP_MD_CTX_new());
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), detail::sha256Md(), nullptr) != 1) {
        detail::backendFailure("SHA-256 init failed");
    }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
    if (!state_) detail::fail(CryptoErrorCode::invalidLength, "SHA-256 state already moved");
    if (data.empty()) return;
    if (EVP_DigestUpdate(state_->context.get(), data.data(), data.size()) != 1) {
        detail::backendFailure("SHA-256 update failed");
    }
}

Sha256Digest Sha256::finish() {
    if (!state_) detail::fail(CryptoErrorCode::invalidLength, "SHA-256 state already moved");
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        detail::backendFailure("SHA-256 final failed");
    }
    // Ready for a new message, as a fresh object would be.
    if (EVP_DigestInit_ex(state_->context.get(), detail::sha256Md(), nullptr) != 1) {
        detail::backendFailure("SHA-256 init failed");
    }
    return digest;
}

Sha256Digest sha256(ByteView data) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, detail::sha256Md(), nullptr) != 1 ||
        length != digest.size()) {
        detail::backendFailure("SHA-256 failed");
    }
    return digest;
}

namespace {

// HMAC (RFC 2104) over SHA-256 with a 64-byte block. Every buffer derived
// from the key is wiped before returning.
void hmacSha256Into(ByteView key, std::initializer_list<ByteView> parts, std::uint8_t* out) {
    std::array<std::uint8_t, kSha256BlockSize> block{};
    if (key.size() > kSha256BlockSize) {
        Sha256Digest hashed = sha256(key);
        std::copy(hashed.begin(), hashed.end(), block.begin());
        secureWipe(hashed.data(), hashed.size());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }

    std::array<std::uint8_t, kSha256BlockSize> pad{};
    for (std::size_t i = 0; i < kSha256BlockSize; ++i) pad[i] = block[i] ^ 0x36;
    Sha256 inner;
    inner.update(pad);
    for (ByteView part : parts) inner.update(part);
    Sha256Digest innerDigest = inner.finish();

    for (std::size_t i = 0; i < kSha256BlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    Sha256 outer;
    outer.update(pad);
    outer.update(innerDigest);
    Sha256Digest result = outer.finish();
    std::copy(result.begin(), result.end(), out);

    secureWipe(block.data(), block.size());
    secureWipe(pad.data(), pad.size());
    secureWipe(innerDigest.data(), innerDigest.size());
    secureWipe(result.data(), result.size());
}

}  // namespace

Sha256Digest hmacSha256(ByteView key, ByteView data) {
    Sha256Digest out{};
    hmacSha256Into(key, {data}, out.data());
    return out;
}

SecretBytes hkdfExtract(ByteView salt, ByteView ikm) {
    // An absent salt is HashLen zero bytes, which HMAC pads to the same block
    // as an empty key; the empty span therefore serves both.
    SecretBytes prk(kSha256Size);
    hmacSha256Into(salt, {ikm}, prk.data());
    return prk;
}

SecretBytes hkdfExpand(ByteView prk, ByteView info, std::size_t length) {
    if (length > 255 * kSha256Size) detail::fail(CryptoErrorCode::invalidLength, "HKDF output too long");
    SecretBytes okm(length);
    std::array<std::uint8_t, kSha256Size> previous{};
    std::size_t previousSize = 0;
    std::size_t written = 0;
    for (std::uint8_t counter = 1; written < length; ++counter) {
        const std::uint8_t counterByte[1] = {counter};
        hmacSha256Into(prk, {ByteView(previous.data(), previousSize), info, ByteView(counterByte, 1)},
                       previous.data());
        previousSize = kSha256Size;
        const std::size_t take = std::min(kSha256Size, length - written);
        std::copy_n(previous.begin(), take, okm.data() + written);
        written += take;
    }
    secureWipe(previous.data(), previous.size());
    return okm;
}

SecretBytes hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
    SecretBytes prk = hkdfExtract(salt, ikm);
    return hkdfExpand(prk, info, length);
}

}  // namespace velthor::crypto
