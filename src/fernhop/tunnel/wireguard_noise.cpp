/*
 * Stateless wrappers that fix the hash sizes, nonce and argument order the handshake uses. Each
 * call borrows its inputs as views and returns a new buffer, so keys and chaining values pass
 * between calls through the caller.
 */
#include "fernhop/tunnel/wireguard_noise.hpp"

namespace velthor::fernhop::noise {

namespace {
constexpr std::array<std::uint8_t, 12> kZeroNonce{};
}  // namespace

Bytes hash(ByteView a, ByteView b) {
    if (b.empty()) return FernhopCrypto::blake2s(a, {}, 32);
    Bytes joined;
    joined.reserve(a.size() + b.size());
    joined.insert(joined.end(), a.begin(), a.end());
    joined.insert(joined.end(), b.begin(), b.end());
    return FernhopCrypto::blake2s(joined, {}, 32);
}

Bytes mac(ByteView key, ByteView data) {
    return FernhopCrypto::blake2s(data, key, 16);
}

std::array<SecretBytes, 3> kdf(ByteView chain, ByteView input, int n) {
    std::array<SecretBytes, 3> out;
    const SecretBytes t0 = FernhopCrypto::hmacBLAKE2s(chain, input);
    const std::uint8_t one = 1;
    out[0] = FernhopCrypto::hmacBLAKE2s(t0, ByteView(&one, 1));
    // Output i is the HMAC under t0 of output i-1 followed by the byte i, so they must be made in
    // order. An n below 2 still fills out[0], and an n above 3 stops at three.
    for (int i = 2; i <= n && i <= 3; ++i) {
        SecretBytes previous = out[static_cast<std::size_t>(i - 2)].clone();
        const auto label = static_cast<std::uint8_t>(i);
        previous.append(ByteView(&label, 1));
        out[static_cast<std::size_t>(i - 1)] = FernhopCrypto::hmacBLAKE2s(t0, previous);
    }
    return out;
}

// The nonce never changes, so a key may seal one message at most.
Bytes seal(ByteView key, ByteView plaintext, ByteView aad) {
    return FernhopCrypto::chaChaPolySeal(key, kZeroNonce, plaintext, aad);
}

SecretBytes open(ByteView key, ByteView ciphertext, ByteView aad) {
    return FernhopCrypto::chaChaPolyOpen(key, kZeroNonce, ciphertext, aad);
}

std::array<std::uint8_t, 12> transportNonce(std::uint64_t counter) noexcept {
    std::array<std::uint8_t, 12> nonce{};
    // Counter 0x0102 puts 02 in byte 4 and 01 in byte 5.
    for (int i = 0; i < 8; ++i) nonce[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

}  // namespace velthor::fernhop::noise
