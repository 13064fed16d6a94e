#pragma once
// A UDP endpoint: the standard text of an IP address and a port. Endpoints
// compare by their host text, so every endpoint that the transport makes goes
// through the same address conversion (parse, fromWireBytes).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"

namespace velthor::fernhop {

using base::Bytes;
using base::ByteView;

struct DiscoveryEndpoint {
    // Size of the wire form: 16 address bytes (IPv4 as IPv4-mapped IPv6), then
    // the port big-endian.
    static constexpr std::size_t wireSize = 18;

    std::string host;
    std::uint16_t port = 0;

    // "host:port" or "[host]:port", the host an IP literal (no zone), the port
    // 1 to 65535 with an optional "+". TransportError invalidEndpoint.
    static DiscoveryEndpoint parse(std::string_view text);
    // TransportError malformedPacket unless 18 bytes; invalidEndpoint when the
    // address cannot be written as text.
    static DiscoveryEndpoint fromWireBytes(ByteView bytes);

    // TransportError invalidEndpoint when the host is not an IP literal.
    Bytes wireBytes() const;
    // host:port, or [host]:port when the host contains ":".
    std::string description() const;

    friend bool operator==(const DiscoveryEndpoint&, const DiscoveryEndpoint&) = default;
};

}  // namespace velthor::fernhop

template <>
struct std::hash<velthor::fernhop::DiscoveryEndpoint> {
    std::size_t operator()(const velthor::fernhop::DiscoveryEndpoint& endpoint) const noexcept;
};
