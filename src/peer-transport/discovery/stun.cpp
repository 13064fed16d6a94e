/*
 * Builds a STUN binding request and reads the mapped address out of the matching success response.
 * The caller passes the same transaction identifier to both calls and has to keep it in between:
 * it ties the answer to the request and is part of the mask over an IPv6 address. Parsing checks
 * the header, walks the attributes and brings either address family into the 18-byte wire form of
 * DiscoveryEndpoint. Input that fails a check throws malformedPacket.
 */
#include "peer-transport/discovery/stun.hpp"

#include <algorithm>

#include "peer-transport/transport_error.hpp"

namespace velthor::fernhop {

namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint8_t kFamilyIPv4 = 1;
constexpr std::uint8_t kFamilyIPv6 = 2;
constexpr std::size_t kAttributeHeaderSize = 4;

[[noreturn]] void malformed() {
    throw TransportError(TransportError::Code::malformedPacket);
}

std::uint16_t readU16(ByteView bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

}  // namespace

Bytes STUN::bindingRequest(ByteView transactionID) {
    if (transactionID.size() != transactionIDSize) malformed();
    // The last two bytes are the length of the attributes, zero because a request carries none.
    Bytes request{static_cast<std::uint8_t>(kBindingRequest >> 8), static_cast<std::uint8_t>(kBindingRequest), 0, 0};
    request.insert(request.end(), magicCookie.begin(), magicCookie.end());
    request.insert(request.end(), transactionID.begin(), transactionID.end());
    return request;
}

DiscoveryEndpoint STUN::parseBindingResponse(ByteView datagram, ByteView transactionID) {
    const std::size_t size = datagram.size();
    if (size < headerSize || readU16(datagram, 0) != kBindingSuccess ||
        !std::equal(magicCookie.begin(), magicCookie.end(), datagram.begin() + 4)) {
        malformed();
    }
    // The identifier's size is checked before the comparison, which would otherwise run past the
    // header for a longer one.
    if (transactionID.size() != transactionIDSize ||
        !std::equal(transactionID.begin(), transactionID.end(), datagram.begin() + 8)) {
        malformed();
    }
    // The declared length must account for the whole datagram, and one attribute header must fit,
    // since the loop reads it before checking again.
    if (std::size_t{readU16(datagram, 2)} + headerSize != size || size < headerSize + kAttributeHeaderSize) {
        malformed();
    }

    // Walk the attributes up to the first address attribute.
    std::size_t offset = headerSize;
    std::uint16_t type = 0;
    std::size_t length = 0;
    for (;;) {
        type = readU16(datagram, offset);
        length = readU16(datagram, offset + 2);
        if (offset + kAttributeHeaderSize + length > size) malformed();
        if (type == kXorMappedAddress || type == kMappedAddress) break;
        // Values are padded to a multiple of four that their length does not count: a length of 5
        // moves the offset by 4 + 8 = 12.
        offset += kAttributeHeaderSize + (length + 3) / 4 * 4;
        if (offset + kAttributeHeaderSize > size) malformed();  // no address attribute
    }

    const ByteView value = datagram.subspan(offset + kAttributeHeaderSize, length);
    if (value.size() < 4) malformed();
    const std::uint8_t family = value[1];
    std::size_t addressSize = 0;
    if (family == kFamilyIPv4 && value.size() == 8) {
        addressSize = 4;
    } else if (family == kFamilyIPv6 && value.size() == 20) {
        addressSize = 16;
    } else {
        malformed();
    }

    const bool xored = type == kXorMappedAddress;
    std::uint16_t port = readU16(value, 2);
    // The port is masked with the first two cookie bytes, 0x2112: 0x3180 on the wire becomes
    // 0x1092, port 4242.
    if (xored) port ^= static_cast<std::uint16_t>(magicCookie[0] << 8 | magicCookie[1]);

    // Cookie followed by the transaction identifier: the XOR mask of the
    // address.
    std::array<std::uint8_t, 16> mask{};
    std::copy(magicCookie.begin(), magicCookie.end(), mask.begin());
    std::copy(transactionID.begin(), transactionID.end(), mask.begin() + magicCookie.size());

    Bytes wire(DiscoveryEndpoint::wireSize, 0);
    // IPv4 is stored in its IPv4-mapped IPv6 form: ten zero bytes, two of 0xFF, then the four
    // address bytes from index 12.
    const std::size_t start = addressSize == 4 ? 12 : 0;
    if (addressSize == 4) {
        wire[10] = 0xFF;
        wire[11] = 0xFF;
    }
    for (std::size_t i = 0; i < addressSize; ++i) {
        wire[start + i] = xored ? static_cast<std::uint8_t>(value[4 + i] ^ mask[i]) : value[4 + i];
    }
    wire[16] = static_cast<std::uint8_t>(port >> 8);
    wire[17] = static_cast<std::uint8_t>(port);
    return DiscoveryEndpoint::fromWireBytes(wire);
}

}  // namespace velthor::fernhop
