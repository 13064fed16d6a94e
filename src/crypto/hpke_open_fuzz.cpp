// libFuzzer target: HPKE open of arbitrary bytes with a fixed recipient key.
// Input layout: one control byte, then info, aad, the encapsulated key and
// the ciphertext. Control byte: bits 0-2 = info length, bits 3-6 = aad length,
// bit 7 = the encapsulated key is built from a 32-byte scalar taken from the
// input (so that random inputs also reach decapsulation, the key schedule and
// the AEAD) instead of 65 raw bytes. Every input must end in a CryptoError:
// a crash, a leak, a sanitizer report or a forged envelope that opens is a
// finding.
#include <cstddef>
#include <cstdint>

#include "crypto/error.hpp"
#include "crypto/hpke.hpp"

namespace {

namespace crypto = velthor::crypto;
namespace base = velthor::base;

const crypto::P256PrivateKey& recipient() {
    // A fixed scalar: the fuzzer explores inputs, not keys.
    static const crypto::P256PrivateKey key = [] {
        std::uint8_t scalar[32];
        for (std::size_t i = 0; i < sizeof(scalar); ++i) scalar[i] = static_cast<std::uint8_t>(0x11 + 7 * i);
        return crypto::P256PrivateKey::fromRaw(scalar);
    }();
    return key;
}

// Takes up to `count` bytes from the front of `rest`.
base::ByteView take(base::ByteView& rest, std::size_t count) {
    const std::size_t n = count < rest.size() ? count : rest.size();
    const base::ByteView taken = rest.first(n);
    rest = rest.subspan(n);
    return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    base::ByteView rest(data + 1, size - 1);
    const base::ByteView info = take(rest, control & 0x07);
    const base::ByteView aad = take(rest, (control >> 3) & 0x0f);
    try {
        base::Bytes enc;
        if ((control & 0x80) != 0) {
            const auto point = crypto::P256PrivateKey::fromRaw(take(rest, 32)).publicKey().x963();
            enc.assign(point.begin(), point.end());
        } else {
            const base::ByteView raw = take(rest, crypto::hpke::kEncapsulatedKeySize);
            enc.assign(raw.begin(), raw.end());
        }
        const auto plaintext = crypto::hpke::open(recipient(), enc, info, aad, rest);
        __builtin_trap();  // a forged envelope opened
    } catch (const crypto::CryptoError&) {
    }
    return 0;
}
