/*
 * Converts UDP endpoints between user text, an 18-byte wire form and a host string with a port.
 * Parsed text is split into host and port, encoded to wire bytes and decoded again, so different
 * spellings of one address end up with identical host text. Equality and hashing work on that
 * text, which is why they depend on this round trip. Failures surface as TransportError
 * exceptions.
 */
#include "fernhop/discovery/discovery_endpoint.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "fernhop/transport_error.hpp"

namespace velthor::fernhop {

namespace {

constexpr std::array<std::uint8_t, 12> kIPv4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

[[noreturn]] void invalidEndpoint() {
    throw TransportError(TransportError::Code::invalidEndpoint);
}

// A decimal port from 1 to 65535, optionally preceded by "+".
bool parsePort(std::string_view text, std::uint16_t& port) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value never exceeds 655359 before it is refused and
        // cannot wrap, however long the text is.
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// The 16-byte address of an IP literal (IPv6 first, then IPv4 in its mapped
// form); false for anything else.
bool addressBytes(const std::string& host, std::uint8_t* out16) {
    if (inet_pton(AF_INET6, host.c_str(), out16) == 1) return true;
    std::uint8_t ipv4[4];
    if (inet_pton(AF_INET, host.c_str(), ipv4) == 1) {
        std::memcpy(out16, kIPv4MappedPrefix.data(), kIPv4MappedPrefix.size());
        std::memcpy(out16 + kIPv4MappedPrefix.size(), ipv4, sizeof ipv4);
        return true;
    }
    return false;
}

}  // namespace

DiscoveryEndpoint DiscoveryEndpoint::parse(std::string_view text) {
    std::string_view host;
    std::string_view portText;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // The size test comes before the index, so "[::1]" is refused without reading past its
        // end. For "[::1]:80" the bracket is at 4, giving host "::1" and port text "80".
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') invalidEndpoint();
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        // The last colon separates the port, so an unbracketed "::1:80" reads as host "::1" and
        // port 80.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) invalidEndpoint();
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    DiscoveryEndpoint endpoint;
    if (!parsePort(portText, endpoint.port)) invalidEndpoint();
    // A host holding a NUL would be cut short by the C conversion.
    if (host.find('\0') != std::string_view::npos) invalidEndpoint();
    endpoint.host = std::string(host);
    // Through the wire form and back, so the host carries the standard text.
    return fromWireBytes(endpoint.wireBytes());
}

Bytes DiscoveryEndpoint::wireBytes() const {
    Bytes bytes(wireSize);
    // The host is a public field that may never have been through parse, so it is checked here at
    // each encoding.
    if (!addressBytes(host, bytes.data())) invalidEndpoint();
    bytes[16] = static_cast<std::uint8_t>(port >> 8);
    bytes[17] = static_cast<std::uint8_t>(port);
    return bytes;
}

DiscoveryEndpoint DiscoveryEndpoint::fromWireBytes(ByteView bytes) {
    if (bytes.size() != wireSize) throw TransportError(TransportError::Code::malformedPacket);
    char text[INET6_ADDRSTRLEN] = {};
    const bool mapped = std::equal(kIPv4MappedPrefix.begin(), kIPv4MappedPrefix.end(), bytes.begin());
    const char* written = mapped ? inet_ntop(AF_INET, bytes.data() + kIPv4MappedPrefix.size(), text, sizeof text)
                                 : inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    if (written == nullptr) invalidEndpoint();
    DiscoveryEndpoint endpoint;
    endpoint.host = text;
    // High byte first: 0x1F and 0x90 give 8080. Zero is not refused here, unlike in parse.
    endpoint.port = static_cast<std::uint16_t>(bytes[16] << 8 | bytes[17]);
    return endpoint;
}

std::string DiscoveryEndpoint::description() const {
    std::string text;
    // Brackets keep the address's own colons apart from the port's, as in "[2001:db8::1]:443",
    // which parse accepts.
    if (host.find(':') != std::string::npos) {
        text = "[" + host + "]";
    } else {
        text = host;
    }
    text += ':';
    text += std::to_string(port);
    return text;
}

}  // namespace velthor::fernhop

// Combines the same two fields that equality compares, so equal endpoints hash alike; a field
// added to one must suit the other.
std::size_t std::hash<velthor::fernhop::DiscoveryEndpoint>::operator()(
    const velthor::fernhop::DiscoveryEndpoint& endpoint) const noexcept {
    const std::size_t hostHash = std::hash<std::string>()(endpoint.host);
    return hostHash ^ (std::hash<std::uint16_t>()(endpoint.port) + 0x9e3779b97f4a7c15ULL + (hostHash << 6) +
                       (hostHash >> 2));
}
