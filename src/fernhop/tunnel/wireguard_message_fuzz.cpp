// libFuzzer target: WireGuard messages as received. Two fixed peers, one with
// an initiation pending, each take the input as a message (also under load,
// with and without a source). The first input byte picks a framing: as given,
// or as the body of a type 1 or type 2 message completed with a correct MAC1,
// so that the handshake steps behind the MAC test are reached. Only
// WireGuard's own and the crypto layer's typed errors may come out; a result
// must have the documented shape.

#include <cstdlib>

#include "crypto/error.hpp"
#include "fernhop/keys/fernhop_crypto.hpp"
#include "fernhop/tunnel/wireguard.hpp"
#include "fernhop/tunnel/wireguard_noise.hpp"

using namespace velthor;
using namespace velthor::fernhop;

namespace {

constexpr double kNow = 1'700'000'000.0;

const Bytes kKeyA(32, 0x41);
const Bytes kKeyB(32, 0x42);
const Bytes kPsk(32, 0x50);

void check(const WireGuard::ReceiveResult& result) {
    if (result.response) {
        const std::size_t size = result.response->size();
        if (size != WireGuard::kResponseSize && size != WireGuard::kKeepaliveSize &&
            size != WireGuard::kCookieReplySize && size != WireGuard::kInitiationSize) {
            std::abort();
        }
    }
    if (result.plaintext && result.plaintext->empty()) std::abort();
}

void feed(WireGuard& wg, ByteView message, bool underLoad, bool withSource) {
    const Bytes source{127, 0, 0, 1, 0x12, 0x34};
    try {
        check(wg.receive(message, kNow, withSource ? std::optional<ByteView>(source) : std::nullopt, underLoad));
    } catch (const WireGuard::Error&) {
    } catch (const FernhopCrypto::Error&) {
    } catch (const crypto::CryptoError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    WireGuard responder(kKeyB, FernhopCrypto::x25519PublicKey(kKeyA), kPsk);
    WireGuard initiator(kKeyA, FernhopCrypto::x25519PublicKey(kKeyB), kPsk);
    initiator.createInitiation(kNow);

    const ByteView input(data + 1, size - 1);
    Bytes message(input.begin(), input.end());
    const int framing = data[0] % 3;
    if (framing != 0) {
        // A body of the right length with MAC1 for the receiver and no MAC2.
        const std::size_t total = framing == 1 ? WireGuard::kInitiationSize : WireGuard::kResponseSize;
        message.resize(total - 32, 0);
        message[0] = static_cast<std::uint8_t>(framing);
        message[1] = message[2] = message[3] = 0;
        const ByteView receiver = framing == 1 ? responder.publicKey() : initiator.publicKey();
        const Bytes mac1 = noise::mac(noise::hash(base::asBytes("mac1----"), receiver), message);
        message.insert(message.end(), mac1.begin(), mac1.end());
        message.resize(total, 0);
        if (framing == 2) {
            // Name the pending initiation, so that the response is opened.
            const auto index = initiator.pending()->localIndex;
            for (int i = 0; i < 4; ++i) message[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (8 * i));
            const Bytes again = noise::mac(noise::hash(base::asBytes("mac1----"), receiver), ByteView(message).first(60));
            std::copy(again.begin(), again.end(), message.begin() + 60);
        }
    }
    for (WireGuard* wg : {&responder, &initiator}) {
        feed(*wg, message, false, false);
        feed(*wg, message, true, true);
        feed(*wg, message, true, false);
    }
    return 0;
}
