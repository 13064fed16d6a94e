#include "fernhop/discovery/stun.hpp"

#include <algorithm>

#include "base/byte_cursor.hpp"
#include "fernhop/transport_error.hpp"

namespace velthor::fernhop {

namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint8_t kFamilyIPv4 = 1;
constexpr std::uint8_t kFamilyIPv6 = 2;

[[noreturn]] void malformedStun() {
    throw TransportError(TransportError::Code::malformedPacket);
}

}  // namespace

Bytes STUN::bindingRequest(ByteView transactionID) {
    if (transactionID.size() != transactionIDSize) malformedStun();
    // Written in place: the 20-byte header, body length 0.
    Bytes request(headerSize, 0);
    request[0] = static_cast<std::uint8_t>(kBindingRequest >> 8);
    request[1] = static_cast<std::uint8_t>(kBindingRequest);
    std::copy(magicCookie.begin(), magicCookie.end(), request.begin() + 4);
    std::copy(transactionID.begin(), transactionID.end(), request.begin() + 8);
    return request;
}

DiscoveryEndpoint STUN::parseBindingResponse(ByteView datagram, ByteView transactionID) {
    // Header: type, body length, magic cookie, transaction identifier; the
    // body length must cover exactly the rest of the datagram.
    base::ByteReader reader(datagram);
    std::uint16_t messageType = 0;
    std::uint16_t bodyLength = 0;
    ByteView cookie;
    ByteView echoedID;
    if (!reader.readU16(messageType) || !reader.readU16(bodyLength) || !reader.readBytes(magicCookie.size(), cookie) ||
        !reader.readBytes(transactionIDSize, echoedID) || messageType != kBindingSuccess ||
        !std::equal(magicCookie.begin(), magicCookie.end(), cookie.begin())) {
        malformedStun();
    }
    if (transactionID.size() != transactionIDSize ||
        !std::equal(transactionID.begin(), transactionID.end(), echoedID.begin())) {
        malformedStun();
    }
    if (bodyLength != reader.remaining()) malformedStun();

    // Walk the attributes (type, length, value padded to 4 bytes) up to the
    // first address attribute; running out of attributes first is malformed.
    std::uint16_t type = 0;
    ByteView value;
    for (;;) {
        std::uint16_t length = 0;
        if (!reader.readU16(type) || !reader.readU16(length) || !reader.readBytes(length, value)) malformedStun();
        if (type == kXorMappedAddress || type == kMappedAddress) break;
        if (!reader.skip((4 - length % 4) % 4)) malformedStun();
    }

    // Value: reserved byte, family, port, address of the family's size.
    base::ByteReader fields(value);
    std::uint8_t family = 0;
    std::uint16_t port = 0;
    if (!fields.skip(1) || !fields.readU8(family) || !fields.readU16(port)) malformedStun();
    const ByteView address = fields.rest();
    const std::size_t addressSize = address.size();
    if (!((family == kFamilyIPv4 && addressSize == 4) || (family == kFamilyIPv6 && addressSize == 16))) malformedStun();

    const bool xored = type == kXorMappedAddress;
    if (xored) port ^= base::loadU16BE(magicCookie.data());

    // Cookie followed by the transaction identifier: the XOR mask of the
    // address.
    std::array<std::uint8_t, 16> mask{};
    std::copy(magicCookie.begin(), magicCookie.end(), mask.begin());
    std::copy(transactionID.begin(), transactionID.end(), mask.begin() + magicCookie.size());

    Bytes wire(DiscoveryEndpoint::wireSize, 0);
    const std::size_t start = addressSize == 4 ? 12 : 0;
    if (addressSize == 4) {
        wire[10] = 0xFF;
        wire[11] = 0xFF;
    }
    for (std::size_t i = 0; i < addressSize; ++i) {
        wire[start + i] = xored ? static_cast<std::uint8_t>(address[i] ^ mask[i]) : address[i];
    }
    wire[16] = static_cast<std::uint8_t>(port >> 8);
    wire[17] = static_cast<std::uint8_t>(port);
    return DiscoveryEndpoint::fromWireBytes(wire);
}

}  // namespace velthor::fernhop
