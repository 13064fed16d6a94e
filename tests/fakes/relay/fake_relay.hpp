#pragma once
// A loopback DERP relay for tests and the local realm services: one or more relay
// nodes (TLS listeners on 127.0.0.1 at ephemeral ports) sharing one registry of
// connected clients, and a STUN responder. Written from the frames a relay
// client sends and expects, and keyed with libsodium's crypto_box directly, so
// that it checks the client's own NaCl box rather than sharing it.
//
// Per connection: the TLS handshake; the HTTP upgrade (a request line
// "GET /derp HTTP/1.1" with "Upgrade: DERP", else 400 and close); the answer
// "101 Switching Protocols" sent together with the server key frame; the client
// info frame (node key, nonce, box of a JSON object whose "version" is 2 or
// more), opened with the server's key; the server info frame (sealed to the
// client, with the token bucket when the options set one); then frames until the
// connection ends: send-packet frames are forwarded to the named client as
// received-packet frames (or dropped when it is not connected), pings answered
// with pongs, pongs and "note preferred" counted. A client connecting again
// replaces its older connection in the registry.
//
// Limits, so that no client can harm another or the relay: a send-packet
// frame must carry 32 to 32 + 65,536 bytes (the packet a client accepts) and a
// ping exactly 8; a client breaking either rule loses its connection. Each
// connection queues at most `maxQueuedBytes` of unwritten frames; a frame that
// would pass that is dropped (a forwarded packet counts as dropped). A
// connection not registered within `handshakeTimeout` is closed, and at most
// `maxConnections` connections are open at once (more are closed as they are
// accepted).
//
// Faults, per node and switchable at any time (they apply to connections
// accepted after the switch): see RelayFault. Counters are kept for tests. The
// certificates come from a throw-away CA made when the relay is built; each node's
// certificate names its host name ("relay<N>.fernhop.test") and 127.0.0.1.
//
// Each node also answers "HEAD /derp/latency-check" (the region latency probe)
// with the status and after the delay that setLatencyAnswer() set (200 at once
// by default), then closes.
//
// With `mapService`, a relay-map service runs beside the nodes: HTTPS on
// 127.0.0.1 (a certificate of the same CA naming "map.fernhop.test" and
// 127.0.0.1), any GET answered with the map {"Regions": {"<id>": region}} (or
// the body given with setMapBody), an ETag that changes with each new body, and
// 304 for an "If-None-Match" naming the current ETag. The "Fernhop-Mode" and
// "If-None-Match" headers of each request are recorded. MapFault switches the
// answer.
//
// The relay runs on an io_context and thread of its own; every method may be
// called from any other thread (not from the relay's own). Destruction closes
// everything and joins the thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velthor::testing {

enum class RelayFault {
    none,
    neverAnswerTLS,      // accepts TCP, never answers the TLS handshake
    neverAnswerUpgrade,  // TLS up, the upgrade request is never answered
    wrongStatus,         // answers the upgrade with "HTTP/1.1 200 OK"
    wrongHeaders,        // 101 with "Upgrade: websocket"
    oversizedHead,       // a response head of 20,000 bytes without an empty line
    badKeyFrame,         // a server key frame with a wrong magic
    serverInfoVersion1,  // server info with "version" 1
    oversizedFrame,      // in place of the server key, a header announcing 1,048,641 bytes
    stall,               // after the handshake: reads and discards, never sends
    abruptClose,         // closes the connection right after the handshake
    down,                // the listener is closed: connections are refused
};

enum class MapFault {
    none,
    serverError,   // 500
    stall,         // never answers (the client's time-out decides)
    emptyRegions,  // 200 with {"Regions": {}}
};

struct MapServiceCounters {
    std::size_t requests = 0;
    std::size_t notModified = 0;       // answered 304
    std::string lastMode;              // "Fernhop-Mode" of the last request ("" when absent)
    std::string lastIfNoneMatch;       // "" when absent
};

struct FakeRelayOptions {
    std::size_t nodes = 1;
    // Announced in the server info when either is not 0.
    std::int64_t tokenBucketBytesPerSecond = 0;
    std::int64_t tokenBucketBytesBurst = 0;
    // Where the STUN responder listens (UDP, ephemeral port); empty: no responder.
    std::string stunAddress = "127.0.0.1";
    std::int64_t regionID = 900;
    bool mapService = false;
    std::chrono::milliseconds handshakeTimeout{10'000};
    std::size_t maxConnections = 1024;
    std::size_t maxQueuedBytes = 4 * 1024 * 1024;
};

struct FakeRelayCounters {
    std::size_t connectionsAccepted = 0;  // TCP connections, every node and fault
    std::size_t upgradeRequests = 0;      // well-formed upgrade requests read
    std::size_t handshakes = 0;           // clients registered
    std::size_t connectionsEnded = 0;     // registered connections that ended
    std::size_t packetsForwarded = 0;
    std::size_t packetsDropped = 0;       // to a client that is not connected, or whose queue is full
    std::size_t protocolViolations = 0;   // connections ended for an oversized packet or a bad ping
    std::size_t handshakesTimedOut = 0;   // connections closed before they registered
    std::size_t connectionsRefused = 0;   // closed at once: too many open
    std::size_t notePreferred = 0;
    std::size_t pingsReceived = 0;        // answered with pongs
    std::size_t pongsReceived = 0;
    std::size_t stunRequests = 0;
};

class FakeRelay {
public:
    using Bytes = std::vector<std::uint8_t>;

    explicit FakeRelay(FakeRelayOptions options = {});
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    std::size_t nodeCount() const noexcept;
    std::uint16_t port(std::size_t node) const;
    std::string hostName(std::size_t node) const;
    std::uint16_t stunPort() const noexcept;  // 0 without a responder
    const std::string& certificateAuthorityPEM() const noexcept;
    Bytes serverPublicKey() const;

    // A node as the relay map writes it ("Name", "RegionID", "HostName", "IPv4",
    // "STUNPort", "DERPPort", ...), and the region holding every node.
    nlohmann::json nodeJSON(std::size_t node) const;
    nlohmann::json regionJSON() const;

    void setFault(std::size_t node, RelayFault fault);
    // The latency probe's answer on one node (connections accepted afterwards).
    void setLatencyAnswer(std::size_t node, int status, std::chrono::milliseconds delay);

    // The map service (options.mapService).
    std::string mapURL() const;  // "https://127.0.0.1:<port>/derpmap/default.json"
    std::uint16_t mapPort() const;
    // The map served from now on, with a new ETag; empty: the default map.
    void setMapBody(std::string body);
    // The default map padded with spaces after the JSON to exactly `bytes`.
    static std::string paddedMap(const nlohmann::json& region, std::size_t bytes);
    void setMapFault(MapFault fault);
    MapServiceCounters mapCounters() const;
    FakeRelayCounters counters() const;
    bool isConnected(const Bytes& clientKey) const;
    // The 8-byte payloads of the pongs this client sent, oldest first.
    std::vector<Bytes> pongs(const Bytes& clientKey) const;

    // Frames to one connected client; false when it is not connected.
    bool sendFrame(const Bytes& clientKey, std::uint8_t type, const Bytes& payload);
    bool sendRaw(const Bytes& clientKey, const Bytes& bytes);
    bool sendPing(const Bytes& clientKey, const Bytes& eightBytes);
    bool sendRestarting(const Bytes& clientKey, std::uint32_t reconnectInMilliseconds);
    // Closes the client's connection at once, without a TLS close.
    bool closeClient(const Bytes& clientKey);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velthor::testing
