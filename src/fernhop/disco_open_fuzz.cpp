// libFuzzer target: opening disco packets and decoding disco bodies. A body
// that decodes must encode to a body that decodes to the same message.

#include <cstdlib>

#include "fernhop/discovery/discovery.hpp"
#include "fernhop/keys/fernhop_crypto.hpp"
#include "fernhop/keys/nacl_box.hpp"
#include "fernhop/transport_error.hpp"

using namespace velthor::fernhop;

namespace {

const Bytes& ownPrivateKey() {
    static const Bytes key(32, 0x42);
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    try {
        const DiscoveryMessage message = DiscoveryMessage::decode(input);
        if (!(DiscoveryMessage::decode(message.encode()) == message)) std::abort();
    } catch (const TransportError&) {
    }

    // Disco packets from outside: the magic and length checks, the sender key
    // and the box. A random box never opens.
    try {
        Discovery::open(input, ownPrivateKey());
        std::abort();
    } catch (const TransportError& error) {
        if (error.code() != TransportError::Code::malformedPacket &&
            error.code() != TransportError::Code::authenticationFailed) {
            std::abort();
        }
    } catch (const FernhopCrypto::Error& error) {
        // A low-order sender key.
        if (error.code() != FernhopCrypto::Error::Code::invalidKey) std::abort();
    }
    const bool isDisco = Discovery::isMessage(input);
    if (Discovery::sender(input).has_value() && !isDisco) std::abort();
    return 0;
}
