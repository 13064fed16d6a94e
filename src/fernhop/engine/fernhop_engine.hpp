#pragma once
// FernhopEngine: one Fernhop endpoint, an actor. It holds the node identity,
// the server's address, one network transport (owned), one user-space stack
// on its own tunnel address (owned), the peer table with a WireGuard state
// per peer, the admission table and, on a server, the handler tables and the
// forward targets.
//
// Roads:
// - inbound: the packet reader takes one transport packet at a time and
//   awaits handle() (engine_inbound.cpp): admission messages ("meow"),
//   WireGuard messages of known peers, then the inner IPv6 packet to the
//   client's stack or, on a server, routeInbound() (engine_routing.cpp);
// - outbound: the stacks' packet sender calls routeOutbound(), which
//   encrypts through the peer's session or queues the packet (at most
//   262,144 bytes per peer) until a handshake completes
//   (engine_outbound.cpp);
// - time: tick() once a second from the timer task, every 100 ms while a
//   client waits for its first session, and at once after an acknowledgement
//   or a queued packet (engine_tick.cpp).
//
// Threading: every operation runs on the engine's strand; a caller from
// elsewhere hops there. Operations are reentrant at every co_await, so they
// read the tables again after each suspension; closed is set before the
// first suspension of close(). Background tasks (reader, timer, admissions,
// handler accept loops) hold the engine weakly and end through cancellation
// in close().
//
// Data path: the engine's stacks run on strands of their own nested in the
// engine's strand, so code on a stack's strand is also on the engine's. The
// packet reader runs on the own stack's strand: an inbound packet is
// decrypted, checked, routed and handed to the stack without a hop. The
// stack's output task calls the engine in place, and a TCP packet of a peer
// with a session is encrypted at once and queued (TCP discards the outcome
// of a send and sends lost data again); one sender task takes the queue in
// batches and awaits the transport's sends, so neither the stack nor the
// reader waits for the transport. The awaited road (the stack's packet
// sender, which UDP sends take) encrypts and awaits the transport's send and
// fails with its failure; TCP packets take it too while the sender's queue
// is full, so the stack's output waits for the transport instead of losing
// packets.
//
// A WireGuard state is not copyable: the records of the peer table are
// changed in place, which is what a copy written back before the next
// suspension amounts to, since WireGuard changes nothing on a refused
// message, with one exception: a data message on the `next` session whose
// inner packet is malformed is refused with the session promoted; the
// inbound road then reports the completed handshake itself.

#include <array>
#include <cstdint>
#include <deque>
#include <vector>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "fernhop/address/fernhop_address.hpp"
#include "fernhop/engine/fernhop_configuration.hpp"
#include "fernhop/tunnel/ip_stack.hpp"
#include "fernhop/tunnel/wireguard.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_scope.hpp"

namespace velthor::fernhop::engine {

class FernhopClient;
struct FernhopEngineTestAccess;

using NodeKeyBytes = std::array<std::uint8_t, kKeySize>;

class FernhopEngine final : public platform::async::Actor, public std::enable_shared_from_this<FernhopEngine> {
public:
    using Configuration = FernhopServerConfiguration;

    static constexpr double kDistantPast = -std::numeric_limits<double>::infinity();
    // Admission messages.
    static constexpr std::array<std::uint8_t, 4> kMagic = {'m', 'e', 'o', 'w'};
    static constexpr std::size_t kRequestSize = 69;
    static constexpr std::size_t kAcknowledgementSize = 5;
    // Tables.
    static constexpr std::size_t kAdmissionLimit = 128;
    static constexpr std::size_t kPeerLimit = 1024;
    static constexpr std::size_t kUnauthenticatedLimit = 128;
    static constexpr std::size_t kTargetLimit = 128;
    static constexpr std::size_t kHandlerListenerLimit = 256;
    static constexpr std::size_t kSelectedHandlerLimit = 1024;
    static constexpr int kExtensionHeaderLimit = 8;
    // Packets.
    static constexpr std::size_t kMinimumInnerPacket = 40;
    static constexpr std::size_t kMaximumInnerPacket = 1280;
    static constexpr std::int64_t kPendingLimit = 262144;
    // Encrypted messages waiting for the sender task; while it is full the
    // stack's output takes the awaited road, which waits for the transport.
    static constexpr std::size_t kOutboundLimit = 4096;
    // Times, seconds.
    static constexpr double kSelectedHandlerLifetime = 60;
    static constexpr double kAdmissionDeadline = 30;
    static constexpr double kIdlePeer = 300;
    static constexpr double kIdleTarget = 300;
    static constexpr double kMeowRepeat = 1;
    static constexpr double kInitiatorRenewal = 120;
    static constexpr double kResponderRenewal = 165;
    static constexpr std::uint64_t kSendCounterLimit = std::uint64_t{1} << 60;
    static constexpr double kHandshakeRepeat = 5;
    static constexpr double kKeepalive = 25;
    // A client that is still there sends at least a keepalive every
    // kKeepalive; one silent for more than two of those periods has gone (a
    // closed client says nothing), and a full table gives its place to a new
    // client.
    static constexpr double kSilentPeer = 2 * kKeepalive + 10;
    // A peer that sent and received nothing for this long (two timer steps)
    // gives back its sessions' cipher contexts: about 2 KB a peer, and a
    // server keeps a quiet peer for kIdlePeer. Traffic makes them again from
    // the session keys, a microsecond or two per direction.
    static constexpr double kQuietCiphers = 2;
    static constexpr auto kTimerPause = std::chrono::seconds(1);
    static constexpr auto kWaitPause = std::chrono::milliseconds(100);

    struct Peer {
        WireGuard wireguard;
        Bytes disco;
        bool acknowledged = false;
        double lastMeow = kDistantPast;
        double lastHandshake = kDistantPast;
        double lastSend = 0;
        std::vector<Bytes> pending{};  // in arrival order; no room held while empty
        std::int64_t pendingBytes = 0;
        double admittedAt = 0;
        bool authenticated = false;
        double lastReceived = 0;
    };

    struct HandlerKey {
        TunnelAddress address{};
        std::uint16_t port = 0;
        bool udp = false;
        friend auto operator<=>(const HandlerKey&, const HandlerKey&) = default;
    };
    struct HandlerFlowKey {
        TunnelAddress address{};
        TunnelAddress peer{};
        std::uint16_t localPort = 0;
        std::uint16_t remotePort = 0;
        friend auto operator<=>(const HandlerFlowKey&, const HandlerFlowKey&) = default;
    };

    // fd7a:115c:a1e0 followed by the first ten bytes of the key.
    static TunnelAddress tunnelAddress(ByteView nodeKey) noexcept;

    // Start-ups. The server's: keys, address, region, construction, start;
    // a failure after construction closes the engine first. The client's:
    // key, region, the server's disco key, construction, start, the wait for
    // a session of at most connectTimeout; it yields the connected client.
    static boost::asio::awaitable<std::shared_ptr<FernhopEngine>> startServer(Configuration configuration,
                                                                               FernhopServices services);
    static boost::asio::awaitable<std::shared_ptr<FernhopClient>> startClient(FernhopAddress address,
                                                                              FernhopClientConfiguration configuration,
                                                                              FernhopServices services);

    // Construction: noRelay unless the first region has a node that is not
    // STUN-only; makes the transport (not started).
    static std::shared_ptr<FernhopEngine> make(NodePrivateKey key, FernhopAddress address, bool server,
                                               Configuration configuration, FernhopServices services);
    ~FernhopEngine();
    FernhopEngine(const FernhopEngine&) = delete;
    FernhopEngine& operator=(const FernhopEngine&) = delete;

    // Once, right after construction: the stack; a server starts its
    // transport; a client enters the server as its only peer (invalidKey
    // without the server's disco key), registers it and starts the transport;
    // then the packet reader and the timer.
    boost::asio::awaitable<void> start();
    // Client: returns once the server's record holds a current session,
    // running the step every 100 ms; closed, timedOut, or the step's failure.
    boost::asio::awaitable<void> waitForSession(double timeout);
    // closed after close(), notStarted before start(); takes the port over
    // from a handler listener.
    boost::asio::awaitable<FernhopListener> listen(std::uint16_t port);
    boost::asio::awaitable<FernhopUDPSocket> openUDP(std::uint16_t port, std::optional<double> idleTimeout);
    boost::asio::awaitable<std::optional<NodePublicKey>> lookupPeerKey(TunnelAddress address);
    // Never fails; also for a key without record.
    boost::asio::awaitable<void> removePeer(NodePublicKey key);
    // Never fails; a second call returns at once.
    boost::asio::awaitable<void> close();

    // The roads (each on the strand).
    // Admission of one client; runs in the admission task that a request starts.
    boost::asio::awaitable<void> admit(NodePublicKey key, Bytes disco, std::uint64_t id);
    boost::asio::awaitable<void> handle(TransportPacket packet);
    boost::asio::awaitable<void> tick();
    boost::asio::awaitable<void> routeOutbound(Bytes packet);
    boost::asio::awaitable<void> sendPacket(Bytes payload, NodeKeyBytes key);
    boost::asio::awaitable<void> flushPending(NodeKeyBytes key);
    boost::asio::awaitable<void> routeInbound(Bytes packet);
    boost::asio::awaitable<void> dispatchHandlerConnection(FernhopConnection connection);

    // Fixed at construction.
    const FernhopAddress& address() const noexcept { return address_; }
    const NodePublicKey& publicKey() const noexcept { return publicKey_; }
    bool isServer() const noexcept { return server_; }
    const std::shared_ptr<NetworkTransport>& network() const noexcept { return network_; }
    const TunnelAddress& ownAddress() const noexcept { return ownAddress_; }
    const FernhopServices& services() const noexcept { return services_; }
    // Set by start(); kept after close.
    const std::shared_ptr<IPStack>& stack() const noexcept { return stack_; }
    bool isClosed() const noexcept { return closed_; }

private:
    friend struct FernhopEngineTestAccess;
    struct Admission {
        std::uint64_t id = 0;
        platform::async::Task<void> task;
    };
    struct SelectedHandler {
        ConnectionHandler handler;
        double at = 0;
    };

    FernhopEngine(NodePrivateKey key, FernhopAddress address, bool server, Configuration configuration,
                  FernhopServices services, std::vector<DERPNode> relayNodes);

    double now() const;
    // This node's disco public key: the transport's when it keeps one, else
    // derived here; kept either way (the node key never changes).
    const Bytes& discoPublicKey();
    std::optional<NodePublicKey> peerKey(const TunnelAddress& address) const;
    std::shared_ptr<IPStack> makeStack(const TunnelAddress& address);
    // The stacks' packet sender: in place on the strand for a peer with a
    // session, else through routeOutbound().
    static boost::asio::awaitable<void> routeFromStack(std::weak_ptr<FernhopEngine> weak, Bytes packet);
    // The peer an outbound packet goes to: closed (or a packet under 40
    // bytes), peerRejected; marks a forward target's activity.
    NodeKeyBytes outboundPeer(const Bytes& packet);
    // On the strand, never suspends: outboundPeer's failures or the
    // session's; true when the packet was encrypted and queued for the
    // sender, false (packet untouched) when its peer has no session yet or
    // the sender's queue is full.
    bool queueOutbound(Bytes& packet);
    // Hands one inner packet to a stack: at once when already on its strand.
    static void receiveOn(const std::shared_ptr<IPStack>& stack, Bytes packet);
    void sendQueuedInPlace();
    static boost::asio::awaitable<void> sendQueued(std::shared_ptr<FernhopEngine> engine);

    // Bodies on the strand.
    boost::asio::awaitable<void> startOnStrand();
    boost::asio::awaitable<void> waitOnStrand(double timeout);
    // The pause between the wait's steps: kWaitPause, cut short when the
    // server's session becomes current meanwhile.
    boost::asio::awaitable<void> pauseForSession();
    // Called when a WireGuard message from the server left its session
    // current: ends the pauses of the waits.
    void wakeSessionWaiters();
    boost::asio::awaitable<void> removeOnStrand(NodePublicKey key);
    // A full table: removes the authenticated peer silent longest, if it has
    // been silent for kSilentPeer; yields whether the table has room now.
    boost::asio::awaitable<bool> makeRoomForClient();
    boost::asio::awaitable<void> closeOnStrand();
    boost::asio::awaitable<void> handleOnStrand(TransportPacket packet);
    boost::asio::awaitable<void> handleRequest(const TransportPacket& packet);
    boost::asio::awaitable<void> handleAcknowledgement(const TransportPacket& packet);
    boost::asio::awaitable<void> handleWireGuard(const TransportPacket& packet);
    boost::asio::awaitable<void> deliver(Bytes inner, const NodeKeyBytes& source);
    // The checks of deliver(); a client's packet goes to its stack, a
    // server's through routeInboundInPlace(). Answers the packet that a
    // server still has to route with routeInboundOnStrand().
    std::optional<Bytes> deliverInPlace(Bytes inner, const NodeKeyBytes& source);
    // What handleInPlace() did: nothing (handled false: the packet,
    // untouched, goes to handleOnStrand()), or all but the routing of an
    // inner packet (route) that may wait.
    struct InPlace {
        bool handled = false;
        std::optional<Bytes> route{};
    };
    // On the strand, never suspends: the packet reader's road for the data
    // messages of a current session.
    InPlace handleInPlace(TransportPacket& packet);
    // A server's routing of an inner packet without suspension: true when it
    // was dropped or handed to the own stack, false (untouched) when it needs
    // routeInboundOnStrand().
    bool routeInboundInPlace(Bytes& packet);
    boost::asio::awaitable<void> tickOnStrand();
    boost::asio::awaitable<void> routeOutboundOnStrand(Bytes packet);
    boost::asio::awaitable<void> sendOnStrand(Bytes payload, NodeKeyBytes key);
    boost::asio::awaitable<void> flushOnStrand(NodeKeyBytes key);
    boost::asio::awaitable<void> routeInboundOnStrand(Bytes packet);
    boost::asio::awaitable<bool> installUDPHandler(const std::shared_ptr<IPStack>& stack, const HandlerKey& key);
    boost::asio::awaitable<bool> installTCPHandler(const std::shared_ptr<IPStack>& stack, const HandlerKey& key);
    boost::asio::awaitable<void> dispatchOnStrand(FernhopConnection connection);
    boost::asio::awaitable<void> expireTargets(double now);

    static boost::asio::awaitable<void> readPackets(std::weak_ptr<FernhopEngine> weak,
                                                    std::shared_ptr<NetworkTransport> network);
    static boost::asio::awaitable<void> runTimer(std::weak_ptr<FernhopEngine> weak, platform::async::Clock& clock);
    static boost::asio::awaitable<void> acceptTCP(std::weak_ptr<FernhopEngine> weak, FernhopListener listener);
    static boost::asio::awaitable<void> acceptUDP(std::weak_ptr<FernhopEngine> weak, FernhopUDPListener listener,
                                                  HandlerKey key);

    // Fixed.
    FernhopAddress address_;
    NodePublicKey publicKey_;
    NodePrivateKey key_;
    // discoPublicKey() once it has been asked for.
    std::optional<Bytes> discoPublicKey_;
    bool server_;
    Configuration configuration_;
    FernhopServices services_;
    std::shared_ptr<NetworkTransport> network_;
    TunnelAddress ownAddress_{};

    std::shared_ptr<IPStack> stack_;
    std::map<NodeKeyBytes, Peer> peers_;
    std::map<NodeKeyBytes, Admission> admitting_;
    std::uint64_t nextAdmission_ = 0;
    platform::async::Task<void> reader_;
    platform::async::Task<void> timer_;
    bool closed_ = false;
    std::map<TunnelAddress, std::shared_ptr<IPStack>> targets_;
    std::map<TunnelAddress, double> targetActivity_;
    std::map<HandlerKey, platform::async::Task<void>> handlerTasks_;
    // The handlers of accepted handler connections: cancelled and awaited by close.
    platform::async::TaskScope handlerConnections_;
    std::map<HandlerKey, FernhopListener> handlerTCP_;
    std::map<HandlerKey, FernhopUDPListener> handlerUDP_;
    std::map<HandlerFlowKey, SelectedHandler> selectedTCPHandlers_;
    std::deque<std::pair<NodeKeyBytes, Bytes>> outbound_;
    bool sending_ = false;
    // The waits for a session in their pause (a client's); an entry whose
    // pause ended on its own is dropped at the next pause.
    std::vector<platform::async::Continuation<void>> sessionWaiters_;
};

// Key bytes of a 32-byte view, none for another length.
std::optional<NodeKeyBytes> nodeKeyBytes(ByteView bytes) noexcept;

}  // namespace velthor::fernhop::engine
