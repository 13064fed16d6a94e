// libFuzzer target: inbound tunnel packets. The input is one IPv6 packet for
// the address in its own destination field (so that the walk goes past the
// address test) and, separately, for a fixed address. An accepted packet's
// upper layer must lie inside the stated payload and verify its checksum; the
// TCP and UDP header parsers and the MSS walk run over it and over the raw
// input.

#include <algorithm>
#include <cstdlib>

#include "fernhop/tunnel/packet.hpp"

using namespace velthor;
using namespace velthor::fernhop;
using base::ByteView;

namespace {

void parse(ByteView input, const TunnelAddress& own) {
    const auto inbound = packet::parseInbound(input, own);
    if (!inbound) return;
    const std::size_t stated = 40 + (std::size_t{input[4]} << 8 | input[5]);
    const std::uint8_t* end = input.data() + stated;
    if (inbound->upperLayer.data() < input.data() + 40 || inbound->upperLayer.data() + inbound->upperLayer.size() != end) {
        std::abort();
    }
    if (packet::transportChecksum(ByteView(input.data() + 8, 16), own, inbound->protocol, inbound->upperLayer) != 0) {
        std::abort();
    }
    if (inbound->source[0] == 0xFF) std::abort();
    if (const auto tcp = packet::parseTCPHeader(inbound->upperLayer)) {
        const int mss = packet::parseMSSOption(inbound->upperLayer, tcp->headerLength);
        if (mss < 1 || mss > packet::kDefaultMSS) std::abort();
    }
    if (const auto udp = packet::parseUDPHeader(inbound->upperLayer)) {
        if (udp->payload.size() + packet::kUDPHeaderSize != inbound->upperLayer.size()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    TunnelAddress own{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 1};
    parse(input, own);
    if (size >= 40) std::copy_n(data + 24, 16, own.begin());
    parse(input, own);
    const int mss = packet::parseMSSOption(input, size);
    if (mss < 1 || mss > packet::kDefaultMSS) std::abort();
    return 0;
}
