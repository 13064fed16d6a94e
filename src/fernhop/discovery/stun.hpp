#pragma once
// STUN binding (RFC 5389/8489): the request without attributes and the
// checked parse of a success response's mapped address.

#include <array>
#include <cstdint>

#include "crypto/bytes.hpp"
#include "fernhop/discovery/discovery_endpoint.hpp"

namespace velthor::fernhop {

using base::Bytes;
using base::ByteView;

struct STUN {
    STUN() = delete;

    static constexpr std::size_t headerSize = 20;
    static constexpr std::size_t transactionIDSize = 12;
    static constexpr std::array<std::uint8_t, 4> magicCookie = {0x21, 0x12, 0xA4, 0x42};

    // The 20-byte binding request; TransportError malformedPacket unless the
    // identifier is 12 bytes.
    static Bytes bindingRequest(ByteView transactionID);
    // The XOR-MAPPED-ADDRESS or MAPPED-ADDRESS (whichever comes first) of a
    // binding success response to the request with this identifier. Every
    // refusal is TransportError malformedPacket.
    static DiscoveryEndpoint parseBindingResponse(ByteView datagram, ByteView transactionID);
};

}  // namespace velthor::fernhop
