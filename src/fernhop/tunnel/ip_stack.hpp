#pragma once
// IPStack: the user-space TCP/UDP stack of one tunnel address, an actor. Its
// owner hands it every inbound IPv6 packet (receive) and it hands every
// outbound packet to the sender given at creation.
//
// This file holds what the stack's parts share: the tables, endpoint
// validation, the ephemeral port allocator, the queries of the engine's
// dispatch, the bounded output queue (1,024 packets) with its single output
// task, the 100 ms timer, the memory of the last 1,024 terminal errors, the
// shutdown of the stack and the teardown of one peer; the TCP segment
// machinery (tcp_segments.cpp: opens, inbound segments, acknowledgements,
// congestion control, retransmission, probes); the stream operations
// (tcp_stream*.cpp: accept, read, write, closeWrite, drain, close, abort and
// their cancellation steps); and the UDP sockets. Every connection leaves
// through abort, which records the failure that later calls on its id see.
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
#include <exception>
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
#include "fernhop/tunnel/endpoint.hpp"
#include "fernhop/tunnel/fernhop_transport_error.hpp"
#include "fernhop/tunnel/packet.hpp"
#include "fernhop/tunnel/socket_handles.hpp"
#include "fernhop/tunnel/socket_id.hpp"

namespace velthor::fernhop {

namespace asio = boost::asio;
using base::Bytes;
using base::ByteView;

class IPStack : public platform::async::Actor, public std::enable_shared_from_this<IPStack> {
public:
    // Called with one complete IPv6 packet at a time; may fail.
    using SendPacket = std::function<asio::awaitable<void>(Bytes)>;
    // The sender's path without suspension, tried first for each queued
    // packet on the stack's strand: true when it took the packet (sent,
    // queued or dropped as a failed send would lose it), false when the
    // packet, untouched, has to go through sendPacket. A failure loses the
    // packet, as a failed send does.
    using SendPacketInPlace = std::function<bool(Bytes&)>;

    struct Dependencies {
        asio::any_io_executor executor;
        // System uptime: the stack's time stamps and its timer's sleeps.
        platform::async::Clock& uptimeClock;
        SendPacket sendPacket;
        SendPacketInPlace sendPacketInPlace{};
    };

    static constexpr std::size_t kOutputLimit = 1024;
    // Packets the output task hands to the in-place sender before it lets
    // the strand run other work: small enough that a sender which batches
    // on the strand puts the first of a window on the wire early, large
    // enough that a batch still carries several datagrams.
    static constexpr std::size_t kInPlaceSendsPerStep = 16;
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

    using TimePoint = platform::async::Clock::TimePoint;
    using Duration = platform::async::Clock::Duration;

    // Why a connection or socket ended: a transport error, or the
    // cancellation of the call that aborted it (a cancelled connect or
    // write). Converts from a plain error code.
    struct Failure {
        FernhopTransportErrorCode code = FernhopTransportErrorCode::closed;
        bool cancelled = false;
        Failure(FernhopTransportErrorCode error) noexcept : code(error) {}  // NOLINT: a code is a failure
        static Failure cancellation() noexcept {
            Failure failure(FernhopTransportErrorCode::closed);
            failure.cancelled = true;
            return failure;
        }
        // TaskCancelled or FernhopTransportError(code).
        std::exception_ptr exception() const;
    };

    // TCP constants.
    static constexpr int kDefaultMSS = 1220;
    static constexpr int kInitialCongestionWindow = 4 * kDefaultMSS;
    static constexpr std::uint32_t kReceiveCapacity = 65535;
    static constexpr std::size_t kIncomingLimit = 256;
    static constexpr std::size_t kPendingAcceptLimit = 128;
    static constexpr std::size_t kListenerConnectionLimit = 256;
    static constexpr std::size_t kConnectionLimit = 1024;
    static constexpr Duration kInitialRetransmitDelay = std::chrono::milliseconds(500);
    static constexpr Duration kMaximumRetransmitDelay = std::chrono::seconds(8);
    static constexpr int kRetransmissionLimit = 7;  // the 8th expiry after 7 retries times out
    static constexpr Duration kProbeInterval = std::chrono::seconds(1);
    static constexpr Duration kLinger = std::chrono::seconds(120);
    static constexpr std::size_t kRelayChunk = 65536;

    // A sent segment kept until acknowledged: it occupies payload length
    // sequence numbers, plus one for SYN or FIN.
    struct Segment {
        std::uint32_t sequence = 0;
        std::uint8_t flags = 0;
        Bytes payload;
        TimePoint sent{};
        int retries = 0;
    };
    // An out-of-order piece of the peer's stream.
    struct Incoming {
        std::uint32_t sequence = 0;
        Bytes payload;
        bool fin = false;
    };
    struct ReadWaiter {
        SocketID id;
        std::size_t maximum = 0;
        platform::async::Continuation<Bytes> continuation;
    };
    // Completes once the peer acknowledged up to end (set when the last byte
    // went into a segment).
    struct WriteWaiter {
        SocketID id;
        Bytes data;
        std::size_t offset = 0;
        std::optional<std::uint32_t> end;
        platform::async::Continuation<void> continuation;
    };
    struct DrainWaiter {
        SocketID id;
        std::vector<SocketID> writes;  // the writes outstanding when the drain began
        platform::async::Continuation<void> continuation;
    };
    struct CloseWaiter {
        SocketID id;
        platform::async::Continuation<void> continuation;
    };

    enum class Phase { synSent, synReceived, established };

    // One TCP connection. Sequence numbers wrap: every comparison of two of
    // them is modulo 2^32 (seqBefore/seqAfter in tcp_segments.cpp).
    struct TCPState {
        SocketID id;
        FlowKey key;
        Phase phase = Phase::established;
        std::optional<SocketID> listener;                        // passive opens only
        platform::async::Continuation<FernhopConnection> connect;  // the suspended active open
        std::uint32_t sendUnacknowledged = 0;
        std::uint32_t sendNext = 0;
        std::uint32_t receiveNext = 0;
        std::uint32_t remoteWindow = kReceiveCapacity;
        std::uint32_t windowSequence = 0;
        std::uint32_t windowAck = 0;
        int mss = kDefaultMSS;
        int congestionWindow = kInitialCongestionWindow;
        int slowStartThreshold = static_cast<int>(kReceiveCapacity);
        int duplicateACKs = 0;
        Duration retransmitDelay = kInitialRetransmitDelay;
        // The queues are vectors: they hold a few entries at a time, and an
        // empty vector holds no memory (an empty deque holds ~0.5 KB), which
        // matters for the records that linger after their connection ended.
        std::vector<Segment> segments;  // retransmission queue, oldest first
        std::vector<Incoming> incoming;
        Bytes buffer;  // in-order bytes not yet read
        std::vector<ReadWaiter> reads;
        std::vector<WriteWaiter> writes;
        std::vector<DrainWaiter> drains;
        std::vector<CloseWaiter> closeWaiters;
        bool writeClosed = false;
        std::optional<TimePoint> applicationClosedAt;
        std::optional<std::uint32_t> finSequence;
        bool finAcknowledged = false;
        bool readEOF = false;
        TimePoint lastActivity{};
        TimePoint persistSent{};
        std::optional<TimePoint> finishedAt;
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
    // and starts the output task unless it runs. Every packet queued goes
    // out: each segment with payload or FIN gets its own acknowledgement.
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
    void recordTerminal(const SocketID& id, Failure failure);
    // The error code that ended the id (while remembered), else closed; a
    // cancellation reads as closed here (terminalFailure tells it apart).
    FernhopTransportErrorCode terminalError(const SocketID& id) const;
    // What operations on an id that names nothing live throw: the recorded
    // failure while remembered, else closed.
    std::exception_ptr terminalFailure(const SocketID& id) const;

    // The inbound entry: validates an IPv6 packet and hands its segment to
    // TCP or its datagram to UDP; anything unusable is dropped silently.
    void receive(ByteView packet);
    // The IPv6 header with this stack's address as source, then payload.
    Bytes makePacket(ByteView destination, std::uint8_t protocol, ByteView payload) const;

    // ---- TCP segment machinery (tcp_segments.cpp) ----

    // Active open: SYN to peer:port from an ephemeral port; suspends until
    // the handshake completes (a handle) or the connection is aborted
    // (connectionRefused, timedOut, closed, or TaskCancelled when the caller
    // is cancelled: the connection is then aborted with a reset).
    asio::awaitable<FernhopConnection> connect(Bytes peer, std::uint16_t port);
    // One arriving segment (after the IPv6 checks): the connection's state
    // machine, a passive open on a listening port, or a reset.
    void deliverTCP(ByteView segment, const TunnelAddress& source);
    // A reset for a segment that the engine declines (forwarded traffic);
    // nothing unless the segment is well formed and its checksum verifies.
    void refuseSegment(ByteView peer, ByteView segment);
    // The timer step: retransmissions, zero-window probes, lingering
    // connections, then the UDP idle sweep.
    void tick();
    // The window this side advertises: 65,535 minus what is buffered in
    // order and out of order, never below 0.
    static std::uint32_t receiveWindow(const TCPState& state);

    // The entry of a connection built elsewhere (tests): id drawn, flow
    // entered. The machinery makes its own through the opens.
    SocketID insertConnection(TCPState state);
    const TCPState* connection(const SocketID& id) const;

    // ---- TCP stream operations (tcp_stream.cpp, tcp_stream_tasks.cpp) ----

    // A listener on a free local port (the stack's own address validated).
    FernhopListener listen(std::uint16_t port);
    asio::awaitable<FernhopConnection> accept(SocketID listener);
    // 1 to maximumBytes bytes, empty at the end of the stream. Callable from
    // any executor (the data path's reads take no actor hop); the caller
    // resumes on its own executor.
    asio::awaitable<Bytes> read(SocketID id, std::int64_t maximumBytes);
    // Completes when the peer has acknowledged the last byte. Cancelling it
    // aborts the connection.
    asio::awaitable<void> write(SocketID id, Bytes data);
    // Half-close: completes when the peer acknowledged the FIN.
    asio::awaitable<void> closeWrite(SocketID id);
    // Completes when every write outstanding at the call is acknowledged.
    asio::awaitable<void> drain(SocketID id);
    // Application close: readers fail with closed, unread data is dropped,
    // queued writes and the FIN still go out. Repeatable, never fails.
    void close(const SocketID& id);
    // Removes the connection, records the failure as its terminal error,
    // fails its connect and every waiter and, when asked and it had not
    // finished both ways, queues a RST+ACK. Nothing for an id that names no
    // live connection.
    void abort(const SocketID& id, Failure failure, bool sendReset = true);
    // Fails the listener's accept waiters with closed and resets its
    // connections that accept has not handed out; nothing for an unknown id.
    void closeListener(const SocketID& id);

    // UDP sockets. Port 0 takes an ephemeral port; an idle timeout must be
    // finite and above 0 (invalidTimeout).
    FernhopUDPSocket bindUDP(std::uint16_t port, std::optional<double> idleTimeout = std::nullopt);
    // Suspends until the packet sender took the datagram (its failure is the
    // send's failure).
    asio::awaitable<void> sendUDP(SocketID id, Bytes data, Bytes peer, std::uint16_t port);
    asio::awaitable<FernhopDatagram> receiveUDP(SocketID id);
    void closeUDP(const SocketID& id, FernhopTransportErrorCode error);
    void deliverUDP(ByteView segment, const TunnelAddress& source);

    std::size_t queuedOutput() const noexcept { return output_.size(); }
    std::uint64_t ticks() const noexcept { return ticks_; }
    bool isClosed() const noexcept { return closed_; }
    std::size_t connectionCount() const noexcept { return connections_.size(); }

private:
    IPStack(Bytes address, Dependencies dependencies);

    // The output task. A step hands up to kInPlaceSendsPerStep queued
    // packets to the in-place sender, then posts the next step; the first
    // packet the sender does not take in place goes through sendPacket in a
    // coroutine, which goes on with the queue while the sender keeps not
    // taking packets in place, then hands back to the steps. Ends when the
    // queue is empty.
    void drainOutput();
    static asio::awaitable<void> sendWaiting(std::shared_ptr<IPStack> stack, Bytes packet);
    // True when the in-place sender took the packet (or failed on it: the
    // packet is lost, as a failed send loses it).
    bool sentInPlace(Bytes& packet);
    static asio::awaitable<void> runTimer(std::weak_ptr<IPStack> stack, platform::async::Clock& clock);
    void cancelUDPReceive(const SocketID& socket, const SocketID& waiter);
    double secondsSince(TimePoint then) const;
    // A cancellation handler of a suspended call: posts step onto the
    // actor, if the stack still exists.
    std::function<void()> cancelStep(std::function<void(IPStack&)> step);

    // Segment machinery.
    TCPState& newConnection(const FlowKey& key, Phase phase, TimePoint now);
    void segmentWithoutConnection(const packet::TCPHeader& header, ByteView segment, const TunnelAddress& source,
                                  TimePoint now);
    void synSentSegment(TCPState& state, const packet::TCPHeader& header, ByteView segment, TimePoint now);
    void sendReset(const TunnelAddress& peer, const packet::TCPSegmentFields& answered, std::size_t length);
    void sendSegment(TCPState& state, std::uint8_t flags, Bytes payload, TimePoint now);
    void transmit(const TCPState& state, const Segment& segment);
    void sendACK(const TCPState& state);
    void sendBare(const TCPState& state, std::uint32_t sequence);
    void sendPending(TCPState& state, TimePoint now);
    void acknowledge(TCPState& state, std::uint32_t ack, TimePoint now);
    void receiveData(TCPState& state, std::uint32_t sequence, ByteView payload, bool fin, TimePoint now);
    static void completeReads(TCPState& state);
    // Both ways finished at `now`: the record lingers, and its emptied queues
    // give their memory back.
    static void finish(TCPState& state, TimePoint now);
    FernhopConnection handleFor(const TCPState& state);
    // Hands an established passive connection to the oldest accept waiter,
    // else queues it on the listener.
    void offerToListener(ListenerState& listener, const TCPState& state);

    // Stream cancellation steps.
    void cancelAccept(const SocketID& listener, const SocketID& waiter);
    void cancelRead(const SocketID& id, const SocketID& waiter);
    // On the strand: the read's checks, then its waiter entered and served
    // from what is buffered; a failure resumes `continuation` with it.
    void enterRead(const SocketID& id, const SocketID& waiter, std::size_t maximum,
                   platform::async::Continuation<Bytes> continuation);
    void cancelCloseWrite(const SocketID& id, const SocketID& waiter);
    void cancelDrain(const SocketID& id, const SocketID& waiter);

    Bytes address_;
    TunnelAddress ownAddress_{};  // address_ when it has 16 bytes
    platform::async::Clock& clock_;
    SendPacket sendPacket_;
    SendPacketInPlace sendPacketInPlace_;
    std::unordered_map<SocketID, TCPState> connections_;
    std::unordered_map<FlowKey, SocketID, FlowKeyHash> flows_;
    std::unordered_map<SocketID, ListenerState> listeners_;
    std::unordered_map<std::uint16_t, SocketID> listenPorts_;
    std::unordered_map<SocketID, UDPState> udpSockets_;
    std::unordered_map<std::uint16_t, SocketID> udpPorts_;
    std::unordered_map<SocketID, Failure> terminalErrors_;
    std::deque<SocketID> terminalOrder_;
    std::uint16_t nextPort_ = kFirstEphemeralPort;
    bool closed_ = false;
    platform::async::Task<void> timer_;
    std::deque<Bytes> output_;
    bool outputRunning_ = false;
    std::uint64_t ticks_ = 0;
};

}  // namespace velthor::fernhop
