#pragma once
// The IPv6, TCP and UDP packets inside the tunnel: the inbound checks with the
// extension-header walk, the transport checksum with the IPv6 pseudo-header
// (RFC 8200), the one TCP option (MSS) and the builders of outbound packets.
// All multi-byte fields are big-endian. Every function here is pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "fernhop/tunnel/endpoint.hpp"

namespace velthor::fernhop::packet {

using base::Bytes;
using base::ByteView;

inline constexpr std::size_t kIPv6HeaderSize = 40;
inline constexpr std::size_t kTCPHeaderSize = 20;
inline constexpr std::size_t kTCPHeaderSizeWithMSS = 24;
inline constexpr std::size_t kUDPHeaderSize = 8;
inline constexpr std::size_t kMaximumPacketSize = 1280;
inline constexpr std::size_t kMaximumTCPPayload = kMaximumPacketSize - kIPv6HeaderSize - kTCPHeaderSize;  // 1220
inline constexpr std::size_t kMaximumUDPPayload = kMaximumPacketSize - kIPv6HeaderSize - kUDPHeaderSize;  // 1232
inline constexpr std::uint16_t kDefaultMSS = 1220;
inline constexpr std::uint8_t kHopLimit = 64;
inline constexpr std::uint8_t kProtocolTCP = 6;
inline constexpr std::uint8_t kProtocolUDP = 17;
// A ninth extension header drops the packet.
inline constexpr int kMaximumExtensionHeaders = 8;

namespace tcp_flag {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
}  // namespace tcp_flag

// Room left in the buffer of every packet built here for what the tunnel
// puts around it when it seals it (a 16-byte header, padding to a multiple
// of 16 and a 16-byte tag), so that it is sealed where it lies.
inline constexpr std::size_t kSealingRoom = 47;

// Stores value big-endian at bytes[at], bytes[at + 1]. The caller keeps the
// position in range.
void putUInt16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) noexcept;
// Reads bytes[at .. at + 3] big-endian. The caller keeps the position in range.
std::uint32_t readUInt32(ByteView bytes, std::size_t at) noexcept;

// The Internet checksum of segment under the IPv6 pseudo-header (addresses of
// 16 bytes each). Summed over a segment whose checksum field holds the stored
// value it is 0 when the segment is intact; summed with the field at 0 it is
// the value to store.
std::uint16_t transportChecksum(ByteView source, ByteView destination, std::uint8_t protocol,
                                ByteView segment) noexcept;

// The MSS announced in the options of a TCP header of headerLength bytes:
// 1220 without one, 1 for an announced 0, else at most 1220. A malformed
// option ends the walk; a later MSS option replaces an earlier one.
int parseMSSOption(ByteView header, std::size_t headerLength) noexcept;

// What an accepted inbound packet carries: the final next header, the source
// address and the upper-layer bytes (a view into the packet, without any
// bytes beyond the stated payload length).
struct InboundPacket {
    std::uint8_t protocol = 0;
    TunnelAddress source{};
    ByteView upperLayer;
};

// The checks of an inbound packet for ownAddress, in this order: version 6,
// at least 40 bytes, destination equal to ownAddress, a non-zero payload
// length within the packet, a source neither unspecified nor multicast, at
// most eight extension headers (hop-by-hop, routing with no segments left,
// an unfragmented fragment header, destination options), each within the
// payload, and a valid transport checksum. None for a packet to drop; the
// protocol is not checked here (the caller drops what it does not serve).
std::optional<InboundPacket> parseInbound(ByteView packet, const TunnelAddress& ownAddress) noexcept;

// A 40-byte IPv6 header (version 6, hop limit 64, the given next header and
// payload length) followed by payload. The caller keeps the payload within
// 65,535 bytes.
Bytes makePacket(const TunnelAddress& source, const TunnelAddress& destination, std::uint8_t protocol,
                 ByteView payload);

struct TCPSegmentFields {
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::uint32_t sequence = 0;
    std::uint32_t acknowledgement = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 0;
};

// A whole IPv6 packet holding one TCP segment: a 20-byte header, or 24 with
// the MSS option (value 1220) when the flags carry SYN, then the payload, with
// the checksum over the pseudo-header. The caller keeps the payload within
// the connection's MSS.
Bytes makeTCPPacket(const TunnelAddress& source, const TunnelAddress& destination, const TCPSegmentFields& fields,
                    ByteView payload);

// A whole IPv6 packet holding one UDP datagram; a computed checksum of 0 is
// sent as 0xFFFF. FernhopTransportError datagramTooLarge for more than 1,232
// payload bytes.
Bytes makeUDPPacket(const TunnelAddress& source, const TunnelAddress& destination, std::uint16_t sourcePort,
                    std::uint16_t destinationPort, ByteView payload);

// A TCP segment's header as the segment machinery reads it.
struct TCPHeader {
    TCPSegmentFields fields;
    std::size_t headerLength = 0;
    ByteView payload;
};

// None when the segment is shorter than 20 bytes, its data offset is below 20
// or beyond the segment, or either port is 0.
std::optional<TCPHeader> parseTCPHeader(ByteView segment) noexcept;

struct UDPHeader {
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    ByteView payload;
};

// None when the datagram is shorter than 8 bytes, its length field differs
// from its size, the source port is 0, the checksum field is 0 (no checksum)
// or the payload exceeds 1,232 bytes.
std::optional<UDPHeader> parseUDPHeader(ByteView datagram) noexcept;

}  // namespace velthor::fernhop::packet
