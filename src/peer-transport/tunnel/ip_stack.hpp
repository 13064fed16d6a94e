#pragma once
// IPStack: the user-space TCP/UDP stack of one tunnel address, an actor. Its
// owner hands it every inbound IPv6 packet (receive) and it hands every
// outbound packet to the sender given at creation.
//
// This file holds what the stack's parts share: the tables, endpoint
// validation, the ephemeral port allocator, the queries of the engine's
// dispatch, the bounded output queue (1,024 packets) with its single output
// task, the 100 ms timer, the memory of the last 1,024 terminal errors, the
// shutdown of the stack and the teardown of one peer; and the UDP sockets.
// The TCP segment machinery (connect, inbound segments, retransmission and
// the stream operations) registers its connections in these tables through
// insertConnection and leaves through abort.
//
// Threading: every member below runs on the actor's strand (strand()); the
// synchronous ones never suspend, the awaitable ones may, and other calls run
// meanwhile, so they read the tables again after each wait. Applications use
// the handles of socket_handles.hpp, which hop onto the strand.
//
// Lifetime: handles hold the stack strongly. The timer holds it weakly and is
// cancelled by close() and by the stack's disposal; the output task holds it
// strongly until the queue is empty.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/task.hpp"
#include "peer-transport/tunnel/endpoint.hpp"
#include "peer-transport/tunnel/fernhop_transport_error.hpp"
#include "peer-transport/tunnel/socket_handles.hpp"
#include "peer-transport/tunnel/socket_id.hpp"

namespace velthor::fernhop {

namespace asio = boost::asio;
using base::Bytes;
using base::ByteView;

class IPStack : public platform::async::Actor, public std::enable_shared_from_this<IPStack> {
public:
    // Called with one complete IPv6 packet at a time; may fail.
    using SendPacket = std::function<asio::awaitable<void>(Bytes)>;

    struct Dependencies {
        asio::any_io_executor executor;
        // System uptime: the stack's time stamps and its timer's sleeps.
        platform::async::Clock& uptimeClock;
        SendPacket sendPacket;
    };

    static constexpr std::size_t kOutputLimit = 1024;
    static constexpr std::size_t kTerminalMemory = 1024;
    static constexpr std::uint16_t kFirstEphemeralPort = 49152;
    static constexpr int kEphemeralPorts = 16384;
    static constexpr std::size_t kUDPPendingLimit = 128;
    static constexpr std::size_t kMaximumUDPSegment = 1240;
    static constexpr std::chrono::milliseconds kTickInterval{100};

    // (peer address, local port, remote port) of a TCP connection.
    struct FlowKey {
        TunnelAddress peer{};
        std::uint16_t localPort = 0;
        std::uint16_t remotePort = 0;
        friend bool operator==(const FlowKey&, const FlowKey&) = default;
    };
    struct FlowKeyHash {
        std::size_t operator()(const FlowKey& key) const noexcept;
    };

    // What the stack itself needs of a TCP connection; the segment machinery
    // keeps the rest of its state beside it.
    struct TCPState {
        FlowKey key;
        std::uint32_t sendNext = 0;     // next sequence number to send
        std::uint32_t receiveNext = 0;  // next sequence number expected
        bool finishedBothWays = false;  // no reset is sent for it any more
        // Suspended calls on the connection, oldest first; each is failed
        // once with the connection's terminal error.
        std::vector<std::function<void(const FernhopTransportError&)>> waiters;
    };

    struct ListenerState {
        SocketID id;
        std::uint16_t port = 0;
        std::vector<SocketID> pending;
        std::vector<std::pair<SocketID, platform::async::Continuation<FernhopConnection>>> waiters;
    };

    struct UDPState {
        SocketID id;
        std::uint16_t port = 0;
        std::optional<double> idleTimeout;  // seconds
        platform::async::Clock::TimePoint activity;
        std::deque<FernhopDatagram> pending;
        std::vector<std::pair<SocketID, platform::async::Continuation<FernhopDatagram>>> waiters;
    };

    // An open, empty stack; no validation, no timer yet. The first ephemeral
    // port is drawn at random from 49,152...65,535.
    static std::shared_ptr<IPStack> make(Bytes address, Dependencies dependencies);
    ~IPStack();
    IPStack(const IPStack&) = delete;
    IPStack& operator=(const IPStack&) = delete;

    const Bytes& address() const noexcept { return address_; }

    // Shutdown, in this order: closed for good, timer cancelled, every
    // connection aborted with a reset, every listener and UDP socket closed
    // (their waiters fail with closed). Queued output is still sent.
    // Repeatable.
    void close();
    // Drops queued packets to the peer (40 bytes or more, destination equal),
    // aborts its connections with a reset (queued after the purge) and drops
    // its unread UDP datagrams.
    void closeConnections(ByteView peer);

    bool hasListener(std::uint16_t port) const { return listenPorts_.contains(port); }
    bool hasConnection(ByteView peer, std::uint16_t localPort, std::uint16_t remotePort) const;
    bool hasUDPSocket(std::uint16_t port) const { return udpPorts_.contains(port); }

    // Drops the packet silently when 1,024 are queued; otherwise queues it
    // and starts the output task unless it runs.
    void enqueueOutput(Bytes packet);
    // closed, then invalidAddress (own address, then the given one, not 16
    // bytes), then invalidPort for port 0.
    void validateEndpoint(ByteView address, std::uint16_t port) const;
    // The next free port of 49,152...65,535 counting upwards with wrap-around;
    // addressInUse after 16,384 taken candidates. TCP ports are free when no
    // listener and no connection uses them locally; UDP ports when no socket
    // holds them.
    std::uint16_t allocatePort(bool udp);
    // Starts the 100 ms timer once.
    void startTimer();
    void recordTerminal(const SocketID& id, FernhopTransportErrorCode error);
    // The error that ended the id (while remembered), else closed.
    FernhopTransportErrorCode terminalError(const SocketID& id) const;

    // The inbound entry: validates an IPv6 packet and hands its segment to
    // TCP or its datagram to UDP; anything unusable is dropped silently.
    void receive(ByteView packet);
    // The IPv6 header with this stack's address as source, then payload.
    Bytes makePacket(ByteView destination, std::uint8_t protocol, ByteView payload) const;

    // The segment machinery's entry for a new connection (flow key unused).
    SocketID insertConnection(TCPState state);
    // Removes the connection, records error as its terminal error, fails its
    // waiters and, when asked and it had not finished both ways, queues a
    // RST+ACK. Nothing for an id that names no live connection.
    void abort(const SocketID& id, FernhopTransportErrorCode error, bool sendReset = true);

    // A listener on a free local port (the stack's own address validated).
    FernhopListener listen(std::uint16_t port);
    // Fails the listener's accept waiters with closed; nothing for an unknown id.
    void closeListener(const SocketID& id);

    // UDP sockets. Port 0 takes an ephemeral port; an idle timeout must be
    // finite and above 0 (invalidTimeout).
    FernhopUDPSocket bindUDP(std::uint16_t port, std::optional<double> idleTimeout = std::nullopt);
    asio::awaitable<void> sendUDP(SocketID id, Bytes data, Bytes peer, std::uint16_t port);
    asio::awaitable<FernhopDatagram> receiveUDP(SocketID id);
    void closeUDP(const SocketID& id, FernhopTransportErrorCode error);
    void deliverUDP(ByteView segment, const TunnelAddress& source);

    // The periodic step: the UDP idle sweep.
    void tick();

    std::size_t queuedOutput() const noexcept { return output_.size(); }
    std::uint64_t ticks() const noexcept { return ticks_; }
    bool isClosed() const noexcept { return closed_; }

private:
    IPStack(Bytes address, Dependencies dependencies);

    void deliverTCP(ByteView segment, const TunnelAddress& source);
    static asio::awaitable<void> drainOutput(std::shared_ptr<IPStack> stack);
    static asio::awaitable<void> runTimer(std::weak_ptr<IPStack> stack, platform::async::Clock& clock);
    void cancelUDPReceive(const SocketID& socket, const SocketID& waiter);
    double secondsSince(platform::async::Clock::TimePoint then) const;

    Bytes address_;
    platform::async::Clock& clock_;
    SendPacket sendPacket_;
    std::unordered_map<SocketID, TCPState> connections_;
    std::unordered_map<FlowKey, SocketID, FlowKeyHash> flows_;
    std::unordered_map<SocketID, ListenerState> listeners_;
    std::unordered_map<std::uint16_t, SocketID> listenPorts_;
    std::unordered_map<SocketID, UDPState> udpSockets_;
    std::unordered_map<std::uint16_t, SocketID> udpPorts_;
    std::unordered_map<SocketID, FernhopTransportErrorCode> terminalErrors_;
    std::deque<SocketID> terminalOrder_;
    std::uint16_t nextPort_ = kFirstEphemeralPort;
    bool closed_ = false;
    platform::async::Task<void> timer_;
    std::deque<Bytes> output_;
    bool outputRunning_ = false;
    std::uint64_t ticks_ = 0;
};

}  // namespace velthor::fernhop
