#pragma once
// The two plain values that describe the sides of the Fernhop library, and
// the services (executor, clocks, transport maker, relay-map access) that the
// server, the client and their engine run on.
//
// Configurations are values: a server, an engine or a connect copies them,
// later changes to the caller's value do not reach it. Nothing is checked
// when a field is set; udpIdleTimeout is checked when a server starts,
// connectTimeout when a client connects, keys when an engine starts.
//
// The handlers may be called from any task at any time while the server
// runs: the selectors (onTCP, onUDP, onTCPForward, onUDPForward, allowProxy)
// synchronously on the engine's strand (they must return quickly), the
// connection handlers they return and allowClient in tasks of their own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "http/url.hpp"
#include "fernhop/address/derp.hpp"
#include "fernhop/keys/node_keys.hpp"
#include "fernhop/relay/derp_map.hpp"
#include "fernhop/tunnel/endpoint.hpp"
#include "fernhop/tunnel/network_transport.hpp"
#include "fernhop/tunnel/socket_handles.hpp"
#include "fernhop/tunnel/udp_flows.hpp"
#include "platform/async/clock.hpp"

namespace velthor::fernhop::engine {

// A handler of one connection or flow; it may suspend and returns nothing.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(FernhopConnection)>;
using UDPConnectionHandler = std::function<boost::asio::awaitable<void>(FernhopUDPConnection)>;

// The relay-map URL of the deployment: the value given to
// setDefaultRelayMapURL before the first use, else the reserved name
// "https://relay-map.fernhop.invalid/derpmap" (a fetch of it fails, so an
// address that names its region only by ID then has no relay). Made once per
// process on first use; later calls of the setter change nothing and answer
// false.
const URL& defaultRelayMapURL();
bool setDefaultRelayMapURL(const URL& url);

struct FernhopServerConfiguration {
    // Absent: a fresh node key each time the engine starts.
    std::optional<NodePrivateKey> privateKey;
    // Absent or all zero: a fresh one at each start.
    std::optional<PresharedKey> presharedKey;
    // The address carries no pre-shared key; both sides use 32 zero bytes.
    bool disablePresharedKey = false;
    std::optional<DERPRegion> region;
    // -1: the region with the best latency; 0: none (a start without region
    // fails with "missing region"); otherwise that region of the map.
    std::int64_t regionID = -1;
    URL mapURL = defaultRelayMapURL();
    std::shared_ptr<DERPMapCache> mapCache = MemoryDERPMapCache::shared();
    // Admission decision; absent admits every client.
    std::function<boost::asio::awaitable<bool>(NodePublicKey)> allowClient;
    // Selectors; an empty result refuses.
    std::function<ConnectionHandler(std::uint16_t)> onTCP;
    std::function<UDPConnectionHandler(std::uint16_t)> onUDP;
    std::function<ConnectionHandler(const FernhopEndpoint&)> onTCPForward;
    std::function<UDPConnectionHandler(const FernhopEndpoint&)> onUDPForward;
    // Vetoes forwarding to a destination; absent allows it.
    std::function<bool(const FernhopEndpoint&)> allowProxy;
    // Ports of the server's own address that handlers may serve: absent every
    // port, empty none.
    std::optional<std::set<std::uint16_t>> servedTCPPorts;
    std::optional<std::set<std::uint16_t>> servedUDPPorts;
    // Seconds; must be above 0.
    double udpIdleTimeout = 120;
};

struct FernhopClientConfiguration {
    // Absent: a fresh node key for every connect.
    std::optional<NodePrivateKey> privateKey;
    URL mapURL = defaultRelayMapURL();
    std::shared_ptr<DERPMapCache> mapCache = MemoryDERPMapCache::shared();
    // Seconds, for the whole connect; above 0 and finite.
    double connectTimeout = 30;
};

// Makes the network transport of one engine from its node private key with
// the public half the engine derived from it (so that the transport and its
// relay client derive it no more), its disco private key and the relay nodes
// of its region (none STUN-only).
using TransportMaker = std::function<std::shared_ptr<NetworkTransport>(
    const SecretBytes& privateKey, ByteView publicKey, const SecretBytes& discoPrivateKey,
    std::vector<DERPNode> relayNodes)>;

// What the engines of one process run on. The program passes the system
// clocks and the network transport over UDP and the relay
// (fernhop_services.hpp); unit tests pass a TestLoop's executor and manual
// clock and the in-memory transport.
struct FernhopServices {
    boost::asio::any_io_executor executor;
    // Peer time stamps and the idle clock of UDP flows (wall clock).
    platform::async::Clock* wallClock = nullptr;
    // Sleeps and time limits: the engine timer, waits, connect and read
    // limits (continuous clock).
    platform::async::Clock* sleepClock = nullptr;
    // The stacks' time stamps (system uptime).
    platform::async::Clock* uptimeClock = nullptr;
    TransportMaker makeTransport;
    // Relay-map fetches and latency probes; probe defaults to probeLatency.
    RelayMapServices relayMap{};
    LatencyProbe latencyProbe{};
};

}  // namespace velthor::fernhop::engine
