#pragma once
// The DERP relay wire format as the client speaks it: the HTTP upgrade that
// opens a relay connection, the length-prefixed frames that follow it, and the
// payload rules of every frame the client reads. Everything here is pure: the
// relay client (derp_transport.hpp) feeds it bytes and acts on the results.
//
// Frame: one type byte, a 32-bit big-endian payload length, the payload. A
// payload is at most 1,048,640 bytes (1 MiB + 64) in either direction.
//
// Order of checks when a frame is read: the 5-byte header (decodeFrameHeader:
// size, then the length limit), then the payload rule of its type
// (parseServerFrame, or the handshake's parseServerKey / server info rules).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"

namespace velthor::fernhop {

using base::Bytes;
using base::ByteView;

struct DERPFrame {
    DERPFrame() = delete;

    static constexpr std::size_t headerSize = 5;
    static constexpr std::uint32_t maxPayloadSize = 0x100040;  // 1,048,640
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t maxPacketSize = 65'536;
    // The largest HTTP response head the client accepts before the frames.
    static constexpr std::size_t maxResponseHeadSize = 16'384;

    // Frame types (numbers as the DERP protocol assigns them).
    static constexpr std::uint8_t serverKey = 1;
    static constexpr std::uint8_t clientInfo = 2;
    static constexpr std::uint8_t serverInfo = 3;
    static constexpr std::uint8_t sendPacket = 4;
    static constexpr std::uint8_t recvPacket = 5;
    static constexpr std::uint8_t keepAlive = 6;
    static constexpr std::uint8_t notePreferred = 7;
    static constexpr std::uint8_t peerGone = 8;
    static constexpr std::uint8_t ping = 18;
    static constexpr std::uint8_t pong = 19;
    static constexpr std::uint8_t restarting = 21;

    // "DERP" followed by the UTF-8 encoding of U+1F511: the start of the
    // server key payload.
    static constexpr std::uint8_t magic[8] = {0x44, 0x45, 0x52, 0x50, 0xF0, 0x9F, 0x94, 0x91};

    // The client info message the client seals to the server key.
    static constexpr std::string_view clientInfoJSON = R"({"version":2,"CanAckPings":true})";
};

struct DERPFrameHeader {
    std::uint8_t type = 0;
    std::uint32_t length = 0;
};

// The frame bytes; TransportError oversizedPacket for a payload over 1,048,640
// bytes.
Bytes encodeFrame(std::uint8_t type, ByteView payload);
// Exactly 5 bytes, else TransportError malformedPacket; a length of 1,048,641
// or more gives TransportError oversizedPacket.
DERPFrameHeader decodeFrameHeader(ByteView header);

// "GET /derp HTTP/1.1", Host (no port), Upgrade: DERP, Connection: Upgrade.
std::string derpUpgradeRequest(std::string_view hostName);

// The index just past the first "\r\n\r\n" of `received`, or none while the
// head is incomplete. Throws TransportError oversizedPacket once 16,384 bytes
// or more hold no complete head, malformedPacket when the head ends beyond
// byte 16,384.
std::optional<std::size_t> findResponseHeadEnd(ByteView received);
// Checks the response head (the bytes before "\r\n\r\n"), in this order: UTF-8
// (malformedPacket); status line "HTTP/1.1 101" alone or followed by a space
// and a reason (connectionFailed "DERP HTTP upgrade rejected"); every further
// line holds ":" (malformedPacket); "upgrade" is "derp" and "connection" lists
// "upgrade", names and values compared lowercased (malformedPacket).
void checkUpgradeResponse(ByteView head);

// The server key frame's payload: 40 to 1,024 bytes starting with the magic;
// answers the 32-byte key after it. TransportError malformedPacket otherwise.
Bytes parseServerKey(std::uint8_t type, ByteView payload);

// The token bucket the server announces in its server info.
struct DERPTokenBucket {
    double rate = 0;   // bytes per second
    double burst = 0;  // bytes
};
// The opened server info: a JSON object whose "version" is an integer of at
// least 2 (else TransportError malformedPacket). Token values that are absent
// or not integral count as 0, negative ones are raised to 0. Text that is not
// JSON fails with the JSON library's parse error.
DERPTokenBucket parseServerInfo(std::string_view json);

// One frame of an established connection, as the reader acts on it.
struct DERPServerFrame {
    enum class Kind { packet, keepAlive, peerGone, ping, pong, restarting, other };
    Kind kind = Kind::other;
    Bytes source;               // packet: the sender's node key
    Bytes payload;              // packet: the packet; ping, pong: the 8 bytes
    std::uint32_t reconnectInMilliseconds = 0;  // restarting
};
// Applies the payload rule of the frame's type; a payload that breaks it fails
// with TransportError malformedPacket. Types the client does not act on are
// answered as `other`, whatever their payload.
DERPServerFrame parseServerFrame(std::uint8_t type, ByteView payload);

}  // namespace velthor::fernhop
