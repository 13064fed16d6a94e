// HPKE single-shot seal/open at the reply envelope's smallest (115-byte
// response) and largest (2 MiB) sizes, against bare AES-256-GCM decryption of
// the same 2 MiB: opening should cost little more than the AEAD itself.
// P-256 public key import from the compressed form (three per Biscuit message
// parse), read anew and as a hit in the process-wide key cache, and ECDSA
// verification of a DER signature over a token-sized payload, computed (also
// with the key read again) and remembered.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/p256_key_cache.hpp"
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

// Keys that are not in the process-wide key cache: more distinct keys than it
// holds, read in turn, so that every read decompresses and imports its key.
void BM_P256FromCompressed(benchmark::State& state) {
    std::vector<std::array<std::uint8_t, 33>> keys;
    for (std::size_t made = 0; made < 4 * crypto::kP256PublicKeyCacheCapacity; ++made) {
        keys.push_back(crypto::P256PrivateKey::generate().publicKey().compressed());
    }
    std::size_t next = 0;
    for (auto _ : state) {
        auto key = crypto::P256PublicKey::fromCompressed(keys[next]);
        benchmark::DoNotOptimize(&key);
        next = (next + 1) % keys.size();
    }
}
BENCHMARK(BM_P256FromCompressed)->Unit(benchmark::kMicrosecond);

// The same key read again: a hit in the key cache.
void BM_P256FromCompressedCached(benchmark::State& state) {
    const auto compressed = crypto::P256PrivateKey::generate().publicKey().compressed();
    for (auto _ : state) {
        auto key = crypto::P256PublicKey::fromCompressed(compressed);
        benchmark::DoNotOptimize(&key);
    }
}
BENCHMARK(BM_P256FromCompressedCached)->Unit(benchmark::kMicrosecond);

// A private key made from its scalar (a stored key read, a token's next secret
// read back): the public point's multiplication and the OpenSSL key's import.
void BM_P256PrivateKeyFromRaw(benchmark::State& state) {
    const base::SecretBytes scalar = crypto::P256PrivateKey::generate().raw();
    for (auto _ : state) {
        auto key = crypto::P256PrivateKey::fromRaw(scalar);
        benchmark::DoNotOptimize(&key);
    }
}
BENCHMARK(BM_P256PrivateKeyFromRaw)->Unit(benchmark::kMicrosecond);

// A new private key (a token block's next key, an HPKE ephemeral): its scalar
// drawn, its public point and its OpenSSL key made.
void BM_P256PrivateKeyGenerate(benchmark::State& state) {
    for (auto _ : state) {
        auto key = crypto::P256PrivateKey::generate();
        benchmark::DoNotOptimize(&key);
    }
}
BENCHMARK(BM_P256PrivateKeyGenerate)->Unit(benchmark::kMicrosecond);

// A signature of a token block's size (ECDSA with SHA-256, DER form).
void BM_P256SignDer(benchmark::State& state) {
    const auto key = crypto::P256PrivateKey::generate();
    const base::Bytes message(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(key.signDer(message));
    }
}
BENCHMARK(BM_P256SignDer)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);

// A new signature each time (more distinct messages than the table of verified
// signatures holds, in turn): every call verifies.
void BM_P256VerifyDer(benchmark::State& state) {
    const auto signer = crypto::P256PrivateKey::generate();
    std::vector<base::Bytes> messages;
    std::vector<base::Bytes> signatures;
    for (std::size_t made = 0; made < 2 * crypto::kP256VerifiedSignatureCacheCapacity; ++made) {
        messages.push_back(crypto::randomBytes(400));
        signatures.push_back(signer.signDer(messages.back()));
    }
    const auto& key = signer.publicKey();
    std::size_t next = 0;
    for (auto _ : state) {
        bool valid = key.verifyDer(messages[next], signatures[next]);
        benchmark::DoNotOptimize(valid);
        next = (next + 1) % messages.size();
    }
}
BENCHMARK(BM_P256VerifyDer)->Unit(benchmark::kMicrosecond);

// A key read again from its compressed bytes with no copy of it left (a token's
// signer read anew from each token), then a new signature verified: a hit in
// the key cache, the OpenSSL key that verification needs, the verification.
// Against BM_P256VerifyDer, the cost of reading the key and making its
// OpenSSL key again.
void BM_P256VerifyDerKeyReadAgain(benchmark::State& state) {
    const auto signer = crypto::P256PrivateKey::generate();
    const auto compressed = signer.publicKey().compressed();
    std::vector<base::Bytes> messages;
    std::vector<base::Bytes> signatures;
    for (std::size_t made = 0; made < 2 * crypto::kP256VerifiedSignatureCacheCapacity; ++made) {
        messages.push_back(crypto::randomBytes(400));
        signatures.push_back(signer.signDer(messages.back()));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        const auto key = crypto::P256PublicKey::fromCompressed(compressed);
        bool valid = key.verifyDer(messages[next], signatures[next]);
        benchmark::DoNotOptimize(valid);
        next = (next + 1) % messages.size();
    }
}
BENCHMARK(BM_P256VerifyDerKeyReadAgain)->Unit(benchmark::kMicrosecond);

// The same signature again: remembered as verified.
void BM_P256VerifyDerRemembered(benchmark::State& state) {
    const auto signer = crypto::P256PrivateKey::generate();
    const auto message = crypto::randomBytes(400);
    const auto signature = signer.signDer(message);
    const auto& key = signer.publicKey();
    for (auto _ : state) {
        bool valid = key.verifyDer(message, signature);
        benchmark::DoNotOptimize(valid);
    }
}
BENCHMARK(BM_P256VerifyDerRemembered)->Unit(benchmark::kMicrosecond);

}  // namespace
