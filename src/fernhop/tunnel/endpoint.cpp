/*
 * Converts tunnel endpoints between text and their 16-byte form, and hashes them. IPv4 text is
 * stored under the NAT64 prefix on the way in, and formatTunnelAddress recognises that prefix on
 * the way out, so both directions must use the same twelve bytes.
 */
#include "fernhop/tunnel/endpoint.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "fernhop/tunnel/fernhop_transport_error.hpp"

namespace velthor::fernhop {

namespace {

using Code = FernhopTransportErrorCode;

constexpr std::array<std::uint8_t, 12> kNat64Prefix = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

const std::array<std::uint8_t, 12>& nat64Prefix() noexcept {
    return kNat64Prefix;
}

std::size_t hashAddressAndPorts(const TunnelAddress& address, std::initializer_list<std::uint16_t> ports) noexcept {
    std::size_t seed = 0;
    // Each step depends on the seed so far, so the order of bytes and ports counts. The added
    // constant makes even a zero byte change a zero seed.
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    for (const std::uint8_t byte : address) mix(byte);
    for (const std::uint16_t port : ports) mix(port);
    return seed;
}

std::string formatTunnelAddress(base::ByteView address) {
    // Checked first because the prefix comparison and the formatter read all 16 bytes.
    if (address.size() != 16) return {};
    char text[INET6_ADDRSTRLEN] = {};
    const bool nat64 = std::equal(kNat64Prefix.begin(), kNat64Prefix.end(), address.begin());
    const char* written = nat64 ? inet_ntop(AF_INET, address.data() + 12, text, sizeof text)
                                : inet_ntop(AF_INET6, address.data(), text, sizeof text);
    if (written == nullptr) return {};
    return std::string(text, ::strnlen(text, sizeof text));
}

FernhopEndpoint::FernhopEndpoint(base::ByteView tunnelAddress, std::uint16_t port) {
    if (tunnelAddress.size() != address_.size()) throw FernhopTransportError(Code::invalidAddress);
    if (port == 0) throw FernhopTransportError(Code::invalidPort);
    std::copy(tunnelAddress.begin(), tunnelAddress.end(), address_.begin());
    port_ = port;
}

FernhopEndpoint FernhopEndpoint::fromText(std::string_view address, std::uint16_t port) {
    if (port == 0) throw FernhopTransportError(Code::invalidPort);
    const std::string text(address);  // NUL-terminated for inet_pton
    if (text.size() != std::strlen(text.c_str())) throw FernhopTransportError(Code::invalidAddress);
    TunnelAddress bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data() + 12) == 1) {
        std::copy(kNat64Prefix.begin(), kNat64Prefix.end(), bytes.begin());
        return FernhopEndpoint(Checked{}, bytes, port);
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return FernhopEndpoint(Checked{}, bytes, port);
    throw FernhopTransportError(Code::invalidAddress);
}

std::string FernhopEndpoint::description() const {
    const std::string address = formatTunnelAddress(address_);
    if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port_);
    return address + ":" + std::to_string(port_);
}

}  // namespace velthor::fernhop

std::size_t std::hash<velthor::fernhop::FernhopEndpoint>::operator()(
    const velthor::fernhop::FernhopEndpoint& endpoint) const noexcept {
    return velthor::fernhop::hashAddressAndPorts(endpoint.tunnelAddress(), {endpoint.port()});
}
