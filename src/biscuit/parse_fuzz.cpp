// libFuzzer target: arbitrary bytes through the token parser (with a fixed
// P-256 root key) and through the raw proto decoders. Only BiscuitError may
// come out; anything else (another exception, a crash, a sanitizer report) is
// a finding.

#include <array>
#include <cstddef>
#include <cstdint>

#include "biscuit/error.hpp"
#include "biscuit/proto.hpp"
#include "biscuit/token.hpp"

namespace {

const velthor::biscuit::RootPublicKey& rootKey() {
    static const velthor::biscuit::RootPublicKey key = [] {
        std::array<std::uint8_t, 32> scalar{};
        scalar[31] = 0x2a;
        return velthor::biscuit::RootPublicKey(velthor::crypto::P256PrivateKey::fromRaw(scalar).publicKey());
    }();
    return key;
}

template <typename Decode>
void expectOnlyBiscuitErrors(Decode&& decode) {
    try {
        decode();
    } catch (const velthor::biscuit::BiscuitError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    using namespace velthor::biscuit;
    expectOnlyBiscuitErrors([&] { parseAndVerify(input, rootKey()); });
    expectOnlyBiscuitErrors([&] { proto::decodeBiscuit(input); });
    expectOnlyBiscuitErrors([&] {
        const proto::Block block = proto::decodeBlock(input);
        // Re-encoding a decoded block must decode again.
        const Bytes again = proto::encode(block);
        proto::decodeBlock(again);
    });
    expectOnlyBiscuitErrors([&] { proto::decodeTerm(input); });
    return 0;
}
