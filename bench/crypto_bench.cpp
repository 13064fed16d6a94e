// HPKE single-shot seal/open at the reply envelope's smallest (115-byte
// response) and largest (2 MiB) sizes, against bare AES-256-GCM decryption of
// the same 2 MiB: opening should cost little more than the AEAD itself.
// P-256 public key import from the compressed form (three per Biscuit message
// parse) and ECDSA verification of a DER signature over a token-sized payload.
#include <benchmark/benchmark.h>

#include "crypto/aead.hpp"
#include "crypto/hpke.hpp"
#include "crypto/random.hpp"

namespace {

namespace crypto = velthor::crypto;
namespace base = velthor::base;

constexpr std::int64_t kSmall = 115;
constexpr std::int64_t kLarge = 2 << 20;

const base::Bytes kInfo{'v', 'e', 'l', 't', 'h', 'o', 'r', '/', 'v', '3', '/', 'r', 'e', 'p', 'l', 'y'};

void BM_HpkeSeal(benchmark::State& state) {
    const auto recipient = crypto::P256PrivateKey::generate();
    const auto aad = crypto::randomBytes(32);
    const auto plaintext = crypto::randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto sealed = crypto::hpke::seal(recipient.publicKey(), kInfo, aad, plaintext);
        benchmark::DoNotOptimize(sealed.ciphertext.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HpkeSeal)->Arg(kSmall)->Arg(kLarge);

void BM_HpkeOpen(benchmark::State& state) {
    const auto recipient = crypto::P256PrivateKey::generate();
    const auto aad = crypto::randomBytes(32);
    const auto sealed = crypto::hpke::seal(recipient.publicKey(), kInfo, aad,
                                           crypto::randomBytes(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto opened = crypto::hpke::open(recipient, sealed.encapsulatedKey, kInfo, aad, sealed.ciphertext);
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HpkeOpen)->Arg(kSmall)->Arg(kLarge);

void BM_Aes256GcmOpen(benchmark::State& state) {
    const auto key = crypto::randomBytes(32);
    const auto nonce = crypto::randomBytes(12);
    const auto aad = crypto::randomBytes(32);
    const auto sealed =
        crypto::aes256GcmSeal(key, nonce, crypto::randomBytes(static_cast<std::size_t>(state.range(0))), aad);
    for (auto _ : state) {
        auto opened = crypto::aes256GcmOpen(key, nonce, sealed, aad);
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes256GcmOpen)->Arg(kLarge);

void BM_P256FromCompressed(benchmark::State& state) {
    const auto compressed = crypto::P256PrivateKey::generate().publicKey().compressed();
    for (auto _ : state) {
        auto key = crypto::P256PublicKey::fromCompressed(compressed);
        benchmark::DoNotOptimize(&key);
    }
}
BENCHMARK(BM_P256FromCompressed)->Unit(benchmark::kMicrosecond);

void BM_P256VerifyDer(benchmark::State& state) {
    const auto signer = crypto::P256PrivateKey::generate();
    const auto message = crypto::randomBytes(400);
    const auto signature = signer.signDer(message);
    const auto& key = signer.publicKey();
    for (auto _ : state) {
        bool valid = key.verifyDer(message, signature);
        benchmark::DoNotOptimize(valid);
    }
}
BENCHMARK(BM_P256VerifyDer)->Unit(benchmark::kMicrosecond);

}  // namespace
