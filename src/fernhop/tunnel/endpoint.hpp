#pragma once
// A tunnel endpoint: a 16-byte IPv6 tunnel address and a non-zero port. IPv4
// text is carried under the NAT64 well-known prefix 64:ff9b::/96 (RFC 6052)
// and prints back as dotted decimal.

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace velthor::fernhop {

using TunnelAddress = std::array<std::uint8_t, 16>;

// 00 64 ff 9b followed by eight zero bytes.
const std::array<std::uint8_t, 12>& nat64Prefix() noexcept;

// The hash of an address followed by ports, each port as a 16-bit value; the
// one hash of endpoints and flow keys.
std::size_t hashAddressAndPorts(const TunnelAddress& address, std::initializer_list<std::uint16_t> ports) noexcept;

// Dotted decimal for an address under the NAT64 prefix, the standard IPv6
// text otherwise; the empty text when the formatter refuses.
std::string formatTunnelAddress(base::ByteView address);

class FernhopEndpoint {
public:
    // FernhopTransportError invalidAddress unless exactly 16 bytes, then
    // invalidPort for port 0. The bytes are copied.
    FernhopEndpoint(base::ByteView tunnelAddress, std::uint16_t port);
    // invalidPort for port 0 (before the text is looked at), then
    // invalidAddress unless the text is IPv4 (four dotted parts) or IPv6 text;
    // no brackets, no zone suffix.
    static FernhopEndpoint fromText(std::string_view address, std::uint16_t port);

    const TunnelAddress& tunnelAddress() const noexcept { return address_; }
    std::uint16_t port() const noexcept { return port_; }
    // "a.b.c.d:port" under the NAT64 prefix, "[v6]:port" otherwise.
    std::string description() const;

    friend bool operator==(const FernhopEndpoint&, const FernhopEndpoint&) = default;

private:
    struct Checked {};
    FernhopEndpoint(Checked, const TunnelAddress& address, std::uint16_t port) noexcept
        : address_(address), port_(port) {}

    TunnelAddress address_{};
    std::uint16_t port_ = 0;
};

}  // namespace velthor::fernhop

template <>
struct std::hash<velthor::fernhop::FernhopEndpoint> {
    std::size_t operator()(const velthor::fernhop::FernhopEndpoint& endpoint) const noexcept;
};
