// libFuzzer target: STUN binding responses. The first 12 input bytes are the
// expected transaction identifier; the response is also tried with that
// identifier written into its header, so that the attribute walk is reached.

#include <algorithm>
#include <cstdlib>

#include "fernhop/discovery/stun.hpp"
#include "fernhop/transport_error.hpp"

using namespace velthor::fernhop;

namespace {

void parse(ByteView datagram, ByteView transactionID) {
    try {
        const DiscoveryEndpoint endpoint = STUN::parseBindingResponse(datagram, transactionID);
        // The result always carries the standard text of an IP address.
        if (!(DiscoveryEndpoint::fromWireBytes(endpoint.wireBytes()) == endpoint)) std::abort();
    } catch (const TransportError& error) {
        if (error.code() != TransportError::Code::malformedPacket) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < STUN::transactionIDSize) return 0;
    const ByteView transactionID(data, STUN::transactionIDSize);
    const ByteView rest(data + STUN::transactionIDSize, size - STUN::transactionIDSize);
    parse(rest, transactionID);

    // The same bytes as a well-framed success response: type, length, cookie
    // and identifier set, the rest as attributes.
    Bytes framed = STUN::bindingRequest(transactionID);
    framed[1] = 0x01;
    framed[0] = 0x01;
    const std::size_t attributes = std::min<std::size_t>(rest.size(), 0xFFFF);
    framed[2] = static_cast<std::uint8_t>(attributes >> 8);
    framed[3] = static_cast<std::uint8_t>(attributes);
    framed.insert(framed.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(attributes));
    parse(framed, transactionID);
    return 0;
}
