#pragma once
// DERPTransport: the node's relay client. An actor that keeps at most one
// authenticated connection to one relay node of the node's region, sends
// packets to other nodes by node key through it, and hands on the packets the
// relay forwards to this node.
//
//   auto relay = DERPTransport::make(region.nodes, privateKey, {executor, &clock});
//   co_await relay->ensureConnected();          // optional: send() connects too
//   co_await relay->send(packet, peerNodeKey);
//   while (auto p = co_await relay->packets().next()) ...;
//   co_await relay->close();                    // final; ends `packets`
//
// Connections (ensureConnected): every caller shares the one attempt in flight;
// an attempt tries each node once, starting at `nodeIndex` and moving on after
// each failure; a caller cancelled while waiting cancels the attempt for every
// waiter, disowns its half-made connection and returns once the attempt has
// ended (until then later callers join it). One handshake: the TLS stream
// (derp_stream.hpp), the HTTP upgrade, the server key, the client info sealed
// with the node key, the server info (version 2 or later, with the token
// bucket), then "note preferred"; bounded by 20 s on the clock. Its errors are
// those of derp_frame.hpp and derp_stream.hpp, TransportError invalidKey for a
// private key that is not 32 bytes, authenticationFailed for a server info
// that does not open.
//
// Sending (send): key 32 bytes (invalidKey), packet at most 65,536 bytes
// (oversizedPacket), at most 256 sends under way (the 257th fails with
// connectionFailed "DERP send queue is full"). Up to four attempts, pausing
// 250 ms, 500 ms, 1 s: connect, pace through the server's token bucket (the
// frame's 37 + packet bytes; a frame above the burst fails with
// oversizedPacket), check that the connection is still the same, write one
// send-packet frame. A failed write tears the connection down. After close()
// every send fails with TransportError closed.
//
// Receiving: a reader task per connection delivers received-packet frames on
// `packets` (the newest 256 are kept when the consumer falls behind), answers
// the relay's pings at once with pongs, and skips types it does not act on. A
// watchdog pings the relay every 30 s and gives the connection up after 120 s
// without any frame. A broken connection, a frame breaking its type's rule, a
// frame over 1,048,640 bytes or a failed ping/pong write tear the connection
// down and reconnect after 0.25 s, starting at the next node, with pauses
// doubling up to 30 s; a restart notice reconnects after min(60 s, its delay).
//
// Fencing: every connection has a generation number; tasks and sends carry the
// generation they started with and act only while it is current, so one broken
// connection is torn down once however many tasks notice, and an old task never
// touches a newer connection.
//
// Time: every sleep and timer runs on the injected clock, which also measures
// the relay's silence and refills the token bucket (the program gives the
// continuous clock, tests a manual one).
//
// Lifetime: the background tasks hold the client until they end; close() ends
// them, so an owner closes the client before it lets go of it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/bytes.hpp"
#include "fernhop/address/derp.hpp"
#include "fernhop/relay/derp_stream.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/stream.hpp"
#include "platform/async/task.hpp"

namespace velthor::fernhop {

using base::SecretBytes;

// One packet received through the relay.
struct DERPPacket {
    Bytes source;   // the sender's node key as the relay names it (32 bytes)
    Bytes payload;  // 0 to 65,536 bytes
};

class DERPTransport : public platform::async::Actor, public std::enable_shared_from_this<DERPTransport> {
public:
    using Clock = platform::async::Clock;

    struct Dependencies {
        boost::asio::any_io_executor executor;
        Clock* clock = nullptr;
        std::shared_ptr<const DERPTrust> trust;  // null: the system's trust store
        std::shared_ptr<http::NameResolver> resolver;  // null: getaddrinfo
    };

    static constexpr std::int64_t maxPendingSends = 256;
    static constexpr int sendAttempts = 4;
    static constexpr std::size_t packetBufferSize = 256;
    static constexpr auto handshakeTimeout = std::chrono::seconds(20);
    static constexpr auto watchdogInterval = std::chrono::seconds(30);
    static constexpr auto silenceLimit = std::chrono::seconds(120);
    static constexpr auto reconnectDelay = std::chrono::milliseconds(250);
    static constexpr auto maxReconnectDelay = std::chrono::seconds(30);
    static constexpr auto maxRestartDelay = std::chrono::seconds(60);

    // STUN-only nodes are left out. No network activity. publicKey, when
    // given, is the public half of privateKey as the caller already holds it
    // (the engine's own node key); else the first handshake derives it. Either
    // way it is kept for every later handshake.
    static std::shared_ptr<DERPTransport> make(const std::vector<DERPNode>& nodes, SecretBytes privateKey,
                                               Dependencies dependencies,
                                               std::optional<Bytes> publicKey = std::nullopt);
    // The same over a list of this one node.
    static std::shared_ptr<DERPTransport> make(const DERPNode& node, SecretBytes privateKey, Dependencies dependencies,
                                               std::optional<Bytes> publicKey = std::nullopt) {
        return make(std::vector<DERPNode>{node}, std::move(privateKey), std::move(dependencies), std::move(publicKey));
    }

    // The received packets; ends (without an error) once close() has run.
    platform::async::AsyncStream<DERPPacket> packets() const { return packets_; }

    boost::asio::awaitable<void> ensureConnected();
    boost::asio::awaitable<void> send(Bytes packet, Bytes destination);
    boost::asio::awaitable<void> close();

    // A look at the client's state, for tests and diagnostics.
    struct Status {
        std::size_t nodeIndex = 0;
        std::int64_t pendingSends = 0;
        std::size_t rateWaiters = 0;
        bool connected = false;   // a stream outside an attempt
        bool connecting = false;
        bool reconnecting = false;
        bool closed = false;
        double tokenRate = 0;
        double tokenBurst = 0;
        Clock::TimePoint lastReceived;  // the last frame from the relay
    };
    boost::asio::awaitable<Status> status() const;

    DERPTransport(const std::vector<DERPNode>& nodes, SecretBytes privateKey, std::optional<Bytes> publicKey,
                  Dependencies dependencies);

private:
    DERPTransport(const std::vector<DERPNode>& nodes, SecretBytes privateKey, std::optional<Bytes> publicKey,
                  Dependencies dependencies, platform::async::StreamPair<DERPPacket> packets);

    using Task = platform::async::Task<void>;
    using Duration = Clock::Duration;
    struct Attempt {
        std::uint64_t id = 0;
        Task task;
    };

    // Everything below runs on the actor.
    boost::asio::awaitable<void> ensureConnectedIsolated();
    boost::asio::awaitable<void> joinAttempt(Attempt attempt);
    void finishConnecting(std::uint64_t id);
    void abandonConnecting(std::uint64_t id);
    boost::asio::awaitable<void> connect();
    boost::asio::awaitable<void> connect(const DERPNode& node);
    boost::asio::awaitable<void> handshake(const DERPNode& node, std::shared_ptr<DERPStream> stream,
                                           std::uint64_t generation);
    boost::asio::awaitable<void> sendIsolated(Bytes packet, Bytes destination);
    boost::asio::awaitable<void> waitForTokens(std::size_t count);
    void closeIsolated();
    boost::asio::awaitable<Bytes> readExactly(std::size_t count, std::shared_ptr<DERPStream> stream);
    boost::asio::awaitable<void> readLoop(std::shared_ptr<DERPStream> stream, std::uint64_t generation);
    boost::asio::awaitable<void> watchdog(std::shared_ptr<DERPStream> stream, std::uint64_t generation);
    void scheduleReconnect(std::uint64_t generation, Duration delay);
    boost::asio::awaitable<void> reconnectLoop(std::uint64_t token, Duration delay);

    std::uint64_t nextIdentifier() noexcept { return ++identifiers_; }
    double uptimeSeconds() const;
    void dropStream();

    Clock& clock_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<const DERPTrust> trust_;
    std::shared_ptr<http::NameResolver> resolver_;

    platform::async::AsyncStream<DERPPacket> packets_;
    platform::async::StreamWriter<DERPPacket> continuation_;
    std::vector<DERPNode> nodes_;
    std::size_t nodeIndex_ = 0;
    SecretBytes privateKey_;
    // The public half of privateKey_, as given or once derived.
    std::optional<Bytes> publicKey_;
    bool closed_ = false;
    std::optional<Attempt> connecting_;
    Task reader_;
    Task watchdog_;
    Task reconnect_;
    std::uint64_t identifiers_ = 0;
    std::uint64_t reconnectGeneration_ = 0;
    std::uint64_t generation_ = 0;
    Clock::TimePoint lastReceived_;
    double tokens_ = 0;
    double tokenRate_ = 0;
    double tokenBurst_ = 0;
    double tokenDate_ = 0;
    std::int64_t pendingSends_ = 0;
    std::map<std::uint64_t, Task> rateWaiters_;
    std::shared_ptr<DERPStream> stream_;
    Bytes incoming_;                 // bytes of `stream_` not yet consumed start at incomingStart_
    std::size_t incomingStart_ = 0;
};

}  // namespace velthor::fernhop
