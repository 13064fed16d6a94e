// WireGuard transport data on one core: encrypt plus decrypt of a 1,280-byte
// inner packet (the tunnel's largest), beside bare ChaCha20-Poly1305 seal plus
// open of the same 1,280 bytes in the same run. The difference is what the
// transport framing, padding, replay window and inner-packet cut cost.
#include <benchmark/benchmark.h>

#include "peer-transport/keys/fernhop_crypto.hpp"
#include "peer-transport/keys/node_keys.hpp"
#include "peer-transport/tunnel/packet.hpp"
#include "peer-transport/tunnel/wireguard.hpp"

namespace {

using namespace velthor::fernhop;

constexpr double kNow = 1'700'000'000.0;

Bytes innerPacket() {
    const TunnelAddress a{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 1};
    const TunnelAddress b{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 2};
    return packet::makeUDPPacket(a, b, 40000, 7000, Bytes(packet::kMaximumUDPPayload, 0x5a));
}

void BM_WireGuardEncryptDecrypt1280(benchmark::State& state) {
    const NodePrivateKey keyA = NodePrivateKey::generate();
    const NodePrivateKey keyB = NodePrivateKey::generate();
    const Bytes psk(32, 0);
    WireGuard a(keyA.rawValue(), keyB.publicKey().bytes(), psk);
    WireGuard b(keyB.rawValue(), keyA.publicKey().bytes(), psk);
    const auto response = b.receive(a.createInitiation(kNow), kNow);
    b.receive(*a.receive(*response.response, kNow).response, kNow);
    const Bytes inner = innerPacket();
    for (auto _ : state) {
        const Bytes message = a.encrypt(inner, kNow);
        auto result = b.receive(message, kNow);
        benchmark::DoNotOptimize(result.plaintext->data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * inner.size()));
}
BENCHMARK(BM_WireGuardEncryptDecrypt1280);

void BM_ChaChaPolySealOpen1280(benchmark::State& state) {
    const SecretBytes key = FernhopCrypto::randomBytes(32);
    const Bytes nonce(12, 0);
    const Bytes plaintext(packet::kMaximumPacketSize, 0x5a);
    for (auto _ : state) {
        const Bytes sealed = FernhopCrypto::chaChaPolySeal(key, nonce, plaintext, {});
        const SecretBytes opened = FernhopCrypto::chaChaPolyOpen(key, nonce, sealed, {});
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}
BENCHMARK(BM_ChaChaPolySealOpen1280);

}  // namespace
