#pragma once
// FernhopClient: the dialling side. connect() starts a client engine that is
// admitted by the server and completes a WireGuard handshake with it within
// connectTimeout, or fails and leaves nothing running. The connected client
// opens TCP connections and UDP connections to ports of the server's tunnel
// address (or of other tunnel addresses the server forwards) until close().
//
// All fields are fixed at creation; every operation goes to the engine, its
// stack or its transport, which are actors of their own.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fernhop/address/fernhop_address.hpp"
#include "fernhop/engine/fernhop_configuration.hpp"

namespace velthor::fernhop::engine {

class FernhopEngine;

class FernhopClient final {
public:
    using Configuration = FernhopClientConfiguration;

    // timedOut at once for a connectTimeout that is not above 0 or not
    // finite. Otherwise the start (region, engine, admission, handshake)
    // races a sleep of connectTimeout: the first to end decides (timedOut
    // for the sleep), the other is cancelled and awaited; a cancelled start
    // closes its engine.
    static boost::asio::awaitable<std::shared_ptr<FernhopClient>> connect(FernhopAddress address,
                                                                          Configuration configuration,
                                                                          FernhopServices services);
    // Parses the text first (invalidAddress with the parser's message).
    static boost::asio::awaitable<std::shared_ptr<FernhopClient>> connect(std::string_view address,
                                                                          Configuration configuration,
                                                                          FernhopServices services);

    FernhopClient(std::shared_ptr<FernhopEngine> engine, FernhopAddress serverAddress, NodePublicKey publicKey);

    // TCP to a port of the server's tunnel address (or of the given one);
    // closed after close(), else the stack's errors.
    boost::asio::awaitable<FernhopConnection> connect(std::uint16_t port) const;
    boost::asio::awaitable<FernhopConnection> connect(TunnelAddress address, std::uint16_t port) const;
    // A UDP connection from a fresh local port (idle time 120 s).
    boost::asio::awaitable<FernhopUDPConnection> openUDP(std::uint16_t port) const;
    boost::asio::awaitable<FernhopUDPConnection> openUDP(TunnelAddress address, std::uint16_t port) const;
    boost::asio::awaitable<void> close() const;
    std::optional<std::string> directEndpoint() const;
    void resetPaths() const;

    const FernhopAddress& serverAddress() const noexcept { return serverAddress_; }
    const NodePublicKey& publicKey() const noexcept { return publicKey_; }
    const std::shared_ptr<FernhopEngine>& engine() const noexcept { return engine_; }
    TunnelAddress serverTunnelAddress() const noexcept;

private:
    std::shared_ptr<FernhopEngine> engine_;
    FernhopAddress serverAddress_;
    NodePublicKey publicKey_;
};

}  // namespace velthor::fernhop::engine
