/*
 * Builds and reads raw IPv6 packets that carry TCP or UDP. Outbound, packetWith() lays down the
 * IPv6 header, and the TCP and UDP makers add their own header and checksum. Inbound,
 * parseInbound() checks addresses, bounds and checksum, then yields the upper layer for
 * parseTCPHeader(), parseMSSOption() or parseUDPHeader(). That upper layer is a view into the
 * packet, whose bytes must outlive it. The functions share no state, and malformed input gives an
 * empty result or a default, not an exception.
 */
#include "fernhop/tunnel/packet.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/byte_cursor.hpp"
#include "fernhop/tunnel/fernhop_transport_error.hpp"

namespace velthor::fernhop::packet {

namespace {

constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragment = 44;
constexpr std::uint8_t kDestinationOptions = 60;

constexpr std::size_t kSourceOffset = 8;
constexpr std::size_t kDestinationOffset = 24;

// Tells which headers parseInbound() steps over. Any other number ends its walk and counts as the
// upper-layer protocol.
bool isExtensionHeader(std::uint8_t nextHeader) noexcept {
    return nextHeader == kHopByHop || nextHeader == kRouting || nextHeader == kFragment ||
           nextHeader == kDestinationOptions;
}

// The one's-complement sum of the bytes as 16-bit words in the machine's
// byte order (a last odd byte padded with a zero), folded to 16 bits. The
// sum does not depend on the byte order but for a swap of its two bytes
// (RFC 1071, 2(B)), so the words are read eight bytes at a time as they lie
// in memory: 2^16 and 2^64 are both 1 modulo 0xFFFF, so a 64-bit word adds
// the same as its four halves and each wrap of the 64-bit sum adds one.
std::uint16_t nativeSum(ByteView bytes) noexcept {
    const std::uint8_t* p = bytes.data();
    std::size_t size = bytes.size();
    // Two running sums, so that the additions of one round do not wait for each other; both count
    // their overflows in `wraps`.
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t wraps = 0;
    for (; size >= 16; p += 16, size -= 16) {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        first += a;
        // An unsigned sum smaller than what was just added has wrapped past 2^64.
        wraps += first < a ? 1U : 0U;
        second += b;
        wraps += second < b ? 1U : 0U;
    }
    // Adding 32-bit halves leaves ample headroom in 64 bits, so the up to seven words and the odd
    // byte that follow cannot overflow.
    std::uint64_t sum = (first & 0xFFFFFFFF) + (first >> 32) + (second & 0xFFFFFFFF) + (second >> 32) + wraps;
    for (; size >= 2; p += 2, size -= 2) {
        std::uint16_t word = 0;
        std::memcpy(&word, p, 2);
        sum += word;
    }
    if (size == 1) {
        // The odd byte goes first in memory, with the zero behind it, so the padding is right in
        // either byte order.
        const std::uint8_t bytesOfWord[2] = {*p, 0};
        std::uint16_t word = 0;
        std::memcpy(&word, bytesOfWord, 2);
        sum += word;
    }
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<std::uint16_t>(sum);
}

// The same sum with the words read big-endian.
std::uint64_t sumWords(ByteView bytes) noexcept {
    const std::uint16_t sum = nativeSum(bytes);
    if constexpr (std::endian::native == std::endian::big) return sum;
    // On a little-endian machine the bytes 12 34 were read as 0x3412; the swap gives 0x1234.
    return static_cast<std::uint16_t>((sum << 8) | (sum >> 8));
}

// The IPv6 header, `headerSize` zeros for the caller to fill with the upper
// layer's header, then the payload, in a buffer with the sealing room to
// spare. Only the headers are zeroed; the payload is copied in once.
Bytes packetWith(const TunnelAddress& source, const TunnelAddress& destination, std::uint8_t protocol,
                 std::size_t headerSize, ByteView payload) {
    const std::size_t upperLayerSize = headerSize + payload.size();
    Bytes out;
    // Reserved before the resize, so that appending the payload does not reallocate.
    out.reserve(kIPv6HeaderSize + upperLayerSize + kSealingRoom);
    out.resize(kIPv6HeaderSize + headerSize);
    // Version 6 in the high four bits; traffic class and flow label stay zero.
    out[0] = 0x60;
    // The field counts what follows the IPv6 header and has 16 bits, so header and payload
    // together must not exceed 65535 bytes.
    putUInt16(out, 4, static_cast<std::uint16_t>(upperLayerSize));
    out[6] = protocol;
    out[7] = kHopLimit;
    std::copy(source.begin(), source.end(), out.begin() + kSourceOffset);
    std::copy(destination.begin(), destination.end(), out.begin() + kDestinationOffset);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

// Writes big-endian without a bounds check: the caller guarantees that `at + 1` is inside `bytes`.
void putUInt16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) noexcept {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

std::uint32_t readUInt32(ByteView bytes, std::size_t at) noexcept {
    return base::loadU32BE(bytes.data() + at);
}

// Serves both directions. Over a segment whose checksum field is zero it gives the value to store;
// over one with the field filled in it gives 0 when the segment is intact. If the words add up to
// 0x1234, 0xEDCB is stored, and the receiver's sum is 0xFFFF, whose complement is 0.
std::uint16_t transportChecksum(ByteView source, ByteView destination, std::uint8_t protocol,
                                ByteView segment) noexcept {
    // The next header and the length as one number, then the words; the
    // sum is folded to 16 bits at the end.
    std::uint64_t sum = protocol + std::uint64_t{segment.size()};
    // Separate sums can be added because both addresses have an even length, which keeps the
    // segment's words paired as they would be in one run.
    sum += sumWords(source) + sumWords(destination) + sumWords(segment);
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// Walks the TCP options and returns a value from 1 to kDefaultMSS. A missing option gives the
// default, a malformed list ends the walk with the value found so far, and of several MSS options
// the last counts.
int parseMSSOption(ByteView header, std::size_t headerLength) noexcept {
    int mss = kDefaultMSS;
    // The stated length may exceed the bytes at hand; the walk stays within both.
    headerLength = std::min(headerLength, header.size());
    if (headerLength < kTCPHeaderSize + 1) return mss;
    std::size_t offset = kTCPHeaderSize;
    while (offset < headerLength) {
        const std::uint8_t kind = header[offset];
        if (kind == 0) break;
        // Kind 1 is padding of a single byte, with no length byte to read.
        if (kind == 1) {
            offset += 1;
            continue;
        }
        if (offset + 1 >= headerLength) break;
        const std::size_t length = header[offset + 1];
        // The length includes the kind and length bytes. A length of 0 would otherwise leave the
        // offset in place and loop forever.
        if (length < 2 || offset + length > headerLength) break;
        if (kind == 2 && length == 4) {
            const std::uint16_t value = base::loadU16BE(header.data() + offset + 2);
            // The bytes 02 04 05 B4 announce 1460, capped at kDefaultMSS; zero becomes 1 so that a
            // segment can always carry data.
            mss = value == 0 ? 1 : std::min<int>(value, kDefaultMSS);
        }
        offset += length;
    }
    return mss;
}

std::optional<InboundPacket> parseInbound(ByteView packet, const TunnelAddress& ownAddress) noexcept {
    if (packet.size() < kIPv6HeaderSize) return std::nullopt;
    if ((packet[0] >> 4) != 6) return std::nullopt;
    if (!std::equal(ownAddress.begin(), ownAddress.end(), packet.begin() + kDestinationOffset)) return std::nullopt;
    const std::size_t payloadLength = base::loadU16BE(packet.data() + 4);
    if (payloadLength == 0 || kIPv6HeaderSize + payloadLength > packet.size()) return std::nullopt;
    const std::size_t end = kIPv6HeaderSize + payloadLength;  // trailing bytes are not part of the packet

    InboundPacket inbound;
    std::copy_n(packet.begin() + kSourceOffset, inbound.source.size(), inbound.source.begin());
    // Neither the unspecified address nor a multicast one (first byte 0xFF) can be a sender to
    // answer.
    if (std::all_of(inbound.source.begin(), inbound.source.end(), [](std::uint8_t b) { return b == 0; }) ||
        inbound.source[0] == 0xFF) {
        return std::nullopt;
    }

    std::uint8_t nextHeader = packet[6];
    std::size_t offset = kIPv6HeaderSize;
    int walked = 0;
    while (isExtensionHeader(nextHeader)) {
        // Tested before the step, so exactly kMaximumExtensionHeaders headers still pass.
        if (walked == kMaximumExtensionHeaders) return std::nullopt;
        ++walked;
        if (offset + 8 > end) return std::nullopt;
        // The length byte counts units of 8 bytes beyond the first: 0 means 8 bytes, 2 means 24.
        std::size_t length = 8 * (std::size_t{packet[offset + 1]} + 1);
        // Byte 3 is the number of segments left; unless it is zero, this node is not the final
        // destination.
        if (nextHeader == kRouting && packet[offset + 3] != 0) return std::nullopt;
        if (nextHeader == kFragment) {
            // These bytes hold the fragment offset and the more-fragments flag. Only a packet
            // whole in one fragment passes, since nothing here reassembles.
            if (packet[offset + 2] != 0 || packet[offset + 3] != 0) return std::nullopt;
            // A fragment header has a fixed size, and its second byte is reserved, not a length.
            length = 8;
        }
        // Read before the offset moves on, while it still points at this header.
        nextHeader = packet[offset];
        offset += length;
        if (offset > end) return std::nullopt;
    }

    inbound.protocol = nextHeader;
    inbound.upperLayer = packet.subspan(offset, end - offset);
    const ByteView source(packet.data() + kSourceOffset, 16);
    // Checked for every protocol, over the final next header and not the one in the IPv6 header,
    // which may name an extension.
    if (transportChecksum(source, ownAddress, nextHeader, inbound.upperLayer) != 0) return std::nullopt;
    return inbound;
}

Bytes makePacket(const TunnelAddress& source, const TunnelAddress& destination, std::uint8_t protocol,
                 ByteView payload) {
    // The payload must already hold its transport header and checksum.
    return packetWith(source, destination, protocol, 0, payload);
}

Bytes makeTCPPacket(const TunnelAddress& source, const TunnelAddress& destination, const TCPSegmentFields& fields,
                    ByteView payload) {
    const bool syn = (fields.flags & tcp_flag::syn) != 0;
    const std::size_t headerLength = syn ? kTCPHeaderSizeWithMSS : kTCPHeaderSize;
    // Built where it goes, behind the IPv6 header.
    Bytes packet = packetWith(source, destination, kProtocolTCP, headerLength, payload);
    const std::span<std::uint8_t> segment(packet.data() + kIPv6HeaderSize, headerLength + payload.size());
    putUInt16(segment, 0, fields.sourcePort);
    putUInt16(segment, 2, fields.destinationPort);
    base::storeU32BE(segment.data() + 4, fields.sequence);
    base::storeU32BE(segment.data() + 8, fields.acknowledgement);
    // The header length in 32-bit words sits in the high four bits: 20 bytes give 0x50, 24 give
    // 0x60.
    segment[12] = static_cast<std::uint8_t>((headerLength / 4) << 4);
    segment[13] = fields.flags;
    putUInt16(segment, 14, fields.window);
    if (syn) {
        // Option kind 2 of length 4 fills the header to exactly 24 bytes, so no padding is needed.
        segment[20] = 2;
        segment[21] = 4;
        putUInt16(segment, 22, kDefaultMSS);
    }
    // Comes last, as it covers all other fields and the payload; its own field is still zero from
    // packetWith().
    putUInt16(segment, 16, transportChecksum(source, destination, kProtocolTCP, segment));
    return packet;
}

Bytes makeUDPPacket(const TunnelAddress& source, const TunnelAddress& destination, std::uint16_t sourcePort,
                    std::uint16_t destinationPort, ByteView payload) {
    if (payload.size() > kMaximumUDPPayload) throw FernhopTransportError(FernhopTransportErrorCode::datagramTooLarge);
    Bytes datagram(kUDPHeaderSize + payload.size(), 0);
    putUInt16(datagram, 0, sourcePort);
    putUInt16(datagram, 2, destinationPort);
    putUInt16(datagram, 4, static_cast<std::uint16_t>(datagram.size()));
    std::copy(payload.begin(), payload.end(), datagram.begin() + kUDPHeaderSize);
    const std::uint16_t checksum = transportChecksum(source, destination, kProtocolUDP, datagram);
    // A UDP checksum of zero means that none was computed, and parseUDPHeader() refuses it. 0xFFFF
    // is the same value in one's-complement arithmetic.
    putUInt16(datagram, 6, checksum == 0 ? 0xFFFF : checksum);
    return makePacket(source, destination, kProtocolUDP, datagram);
}

std::optional<TCPHeader> parseTCPHeader(ByteView segment) noexcept {
    if (segment.size() < kTCPHeaderSize) return std::nullopt;
    TCPHeader header;
    header.headerLength = static_cast<std::size_t>(segment[12] >> 4) * 4;
    // Keeps the payload's start behind the fixed header and inside the segment; a payload of zero
    // bytes is accepted.
    if (header.headerLength < kTCPHeaderSize || header.headerLength > segment.size()) return std::nullopt;
    header.fields.sourcePort = base::loadU16BE(segment.data());
    header.fields.destinationPort = base::loadU16BE(segment.data() + 2);
    if (header.fields.sourcePort == 0 || header.fields.destinationPort == 0) return std::nullopt;
    header.fields.sequence = readUInt32(segment, 4);
    header.fields.acknowledgement = readUInt32(segment, 8);
    header.fields.flags = segment[13];
    header.fields.window = base::loadU16BE(segment.data() + 14);
    header.payload = segment.subspan(header.headerLength);
    return header;
}

std::optional<UDPHeader> parseUDPHeader(ByteView datagram) noexcept {
    if (datagram.size() < kUDPHeaderSize) return std::nullopt;
    // The stated length must match exactly, so neither truncated nor padded datagrams pass.
    if (base::loadU16BE(datagram.data() + 4) != datagram.size()) return std::nullopt;
    UDPHeader header;
    header.sourcePort = base::loadU16BE(datagram.data());
    header.destinationPort = base::loadU16BE(datagram.data() + 2);
    if (header.sourcePort == 0 || base::loadU16BE(datagram.data() + 6) == 0) return std::nullopt;
    header.payload = datagram.subspan(kUDPHeaderSize);
    if (header.payload.size() > kMaximumUDPPayload) return std::nullopt;
    return header;
}

}  // namespace velthor::fernhop::packet
