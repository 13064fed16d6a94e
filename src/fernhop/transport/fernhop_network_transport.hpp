#pragma once
// The network transport of one Fernhop engine: payloads to and from peers named
// by their node keys, over a direct UDP path while a disco pong verified it less
// than 30 s ago, else through the DERP relay of the node's region.
//
//   auto transport = FernhopNetworkTransport::make(nodeKey, discoKey, regionNodes,
//                                                  {.executor = executor, .clock = &wallClock,
//                                                   .sleepClock = &continuousClock});
//   co_await transport->addPeer(serverKey, serverDiscoKey, {});
//   co_await transport->start();
//   co_await transport->send(payload, serverKey);
//   while (auto packet = co_await transport->packets().next()) ...;
//   co_await transport->close();
//
// Lifecycle: start() is shared by concurrent callers and once-only; it opens the
// UDP channel and its reader, connects the relay (a failure undoes the UDP side
// and a later start() tries again), then starts the relay reader, the path
// monitor and the maintenance loop (STUN server discovery, then one step every
// 5 s). close() is final: tasks cancelled, monitor and channel closed, relay
// closed, the packet stream finished normally; the tables stay.
//
// Sending: "meow" payloads (the engine's control messages) always go through
// the relay; others of at most 2,048 bytes go direct while the peer's path is
// verified (< 30 s); a failed direct send forgets the path and the payload goes
// through the relay. After a relay send a peer probed 5 s ago or more is probed
// and invited.
//
// Intake: UDP datagrams over 2,048 bytes are dropped, at most 256 wait (the
// oldest go). A STUN binding response (to a request of the last 10 s, from the
// server asked) records an observed endpoint and invites every peer; disco
// (ping: pong back over UDP and mark the source as inbound; pong to a probe of
// the last 10 s from the probed endpoint: the verified direct path;
// call-me-maybe through the relay only: new endpoints and a probe sweep); any
// other datagram is data, delivered once per peer whose disco traffic came from
// that endpoint less than 120 s ago. Relay packets that are not disco are
// delivered with viaRelay true.
//
// Maintenance (every 5 s): probes and STUN requests expire at 10 s, observed and
// inbound endpoints at 120 s; STUN requests every 30 s; each peer is probed
// (up to 128 pings) when its last sweep is 10 s old and invited (a sealed
// call-me-maybe with this node's endpoints, through the relay) when its last
// invitation is 25 s old. A change of the path signature resets every path,
// rediscovers the STUN servers and runs one step at once.
//
// State is guarded by one lock and never held across a suspension: like an
// actor, every operation re-reads the tables after each await, and generations
// fence probe sweeps and STUN discoveries that a reset or a newer run overtook.
// Background tasks hold the transport weakly. Time stamps come from the injected
// clock (the wall clock in the program), the maintenance sleep and the relay
// client's timers from the sleep clock (the continuous clock in the program);
// tests give manual clocks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/secret_bytes.hpp"
#include "fernhop/address/derp.hpp"
#include "fernhop/discovery/discovery_endpoint.hpp"
#include "fernhop/discovery/udp_channel.hpp"
#include "fernhop/relay/derp_transport.hpp"
#include "fernhop/transport/path_monitor.hpp"
#include "fernhop/transport/relay_link.hpp"
#include "fernhop/tunnel/network_transport.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/stream.hpp"
#include "platform/async/task.hpp"

namespace velthor::fernhop {

class DiscoveryMessage;

struct UDPDatagram {
    Bytes payload;
    DiscoveryEndpoint source;
};

class FernhopNetworkTransport final : public NetworkTransport,
                                      public std::enable_shared_from_this<FernhopNetworkTransport> {
public:
    using Clock = platform::async::Clock;
    using TimePoint = Clock::TimePoint;
    using ChannelFactory = std::function<std::shared_ptr<DatagramChannel>(DatagramChannel::Handler)>;
    using Resolve = std::function<boost::asio::awaitable<std::vector<DiscoveryEndpoint>>(std::string, std::uint16_t)>;
    using PathMonitorFactory = std::function<std::unique_ptr<PathMonitor>()>;

    struct Dependencies {
        boost::asio::any_io_executor executor;
        // The time stamps of the tables (verified paths, probes, STUN requests,
        // observed and inbound endpoints): the wall clock in the program.
        Clock* clock = nullptr;
        // The maintenance loop's sleep and, unless relayDependencies names
        // another, every sleep and limit of the relay client: the continuous
        // clock in the program, so that a step of the wall clock moves none of
        // them. Null: `clock` (tests with one manual clock).
        Clock* sleepClock = nullptr;
        // The relay client; null: a DERPTransport over the relay nodes with
        // relayDependencies (its executor defaults to the one above, its clock
        // to sleepClock).
        std::shared_ptr<RelayLink> relay;
        DERPTransport::Dependencies relayDependencies;
        // Null: UDPChannel::open on the executor.
        ChannelFactory openChannel;
        // Null: resolveEndpoints through the system's getaddrinfo.
        Resolve resolve;
        // Null: the netlink monitor.
        PathMonitorFactory pathMonitor;
    };

    static constexpr std::size_t maxDirectPayload = 2048;
    static constexpr std::size_t datagramBuffer = 256;
    static constexpr std::size_t maxEndpoints = 128;
    static constexpr auto maintenanceInterval = std::chrono::seconds(5);
    static constexpr auto directLifetime = std::chrono::seconds(30);
    static constexpr auto relayProbeInterval = std::chrono::seconds(5);
    static constexpr auto answerWindow = std::chrono::seconds(10);      // pongs, STUN answers
    static constexpr auto inboundWindow = std::chrono::seconds(120);    // inbound, observed
    static constexpr auto reprobeGuard = std::chrono::seconds(1);
    static constexpr auto stunInterval = std::chrono::seconds(30);
    static constexpr auto probeInterval = std::chrono::seconds(10);
    static constexpr auto invitationInterval = std::chrono::seconds(25);
    static constexpr std::uint16_t defaultSTUNPort = 3478;

    // Construction cannot fail; the relay client is made but not connected.
    // The second form takes the public half of privateKey as the engine
    // already holds it, for this transport and its relay client, which then
    // derive it nowhere; it must be the public key of privateKey.
    static std::shared_ptr<FernhopNetworkTransport> make(base::SecretBytes privateKey,
                                                         base::SecretBytes discoPrivateKey,
                                                         std::vector<DERPNode> relayNodes, Dependencies dependencies);
    static std::shared_ptr<FernhopNetworkTransport> make(base::SecretBytes privateKey, Bytes publicKey,
                                                         base::SecretBytes discoPrivateKey,
                                                         std::vector<DERPNode> relayNodes, Dependencies dependencies);
    // The first form over a list of this one relay node.
    static std::shared_ptr<FernhopNetworkTransport> make(base::SecretBytes privateKey,
                                                         base::SecretBytes discoPrivateKey, const DERPNode& relayNode,
                                                         Dependencies dependencies) {
        return make(std::move(privateKey), std::move(discoPrivateKey), std::vector<DERPNode>{relayNode},
                    std::move(dependencies));
    }
    ~FernhopNetworkTransport() override;

    // NetworkTransport.
    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> addPeer(Bytes nodeKey, Bytes discoKey, std::vector<std::string> endpoints) override;
    boost::asio::awaitable<void> send(Bytes payload, Bytes to) override;
    // While the peer's direct path is verified, one batched UDP send (sendmmsg)
    // under one look-up of the tables; what the channel did not take, and
    // every payload when there is no direct path, goes one by one through
    // send() (so through the relay after a failed direct send).
    boost::asio::awaitable<void> sendBatch(std::vector<Bytes> payloads, Bytes to) override;
    std::size_t sendBatchInPlace(const std::vector<Bytes>& payloads, const Bytes& to) override;
    void removePeer(ByteView nodeKey) override;
    std::optional<std::string> directEndpoint(ByteView nodeKey) const override;
    void resetPaths() override;
    boost::asio::awaitable<void> close() override;
    const platform::async::AsyncStream<TransportPacket>& packets() const override { return output_.stream; }
    std::optional<Bytes> keptDiscoPublicKey() const override;

    // The steps the background tasks run; public so that tests drive them.
    boost::asio::awaitable<void> handleDatagram(UDPDatagram datagram);
    // The part of handleDatagram() that never waits: after close nothing,
    // a payload for peers (neither STUN nor disco) to each peer that owns
    // its source; false, the datagram untouched, for STUN and disco.
    bool takeDatagramInPlace(UDPDatagram& datagram);
    boost::asio::awaitable<void> handleDisco(Bytes packet, std::optional<DiscoveryEndpoint> from,
                                             std::optional<Bytes> relaySender);
    boost::asio::awaitable<void> probe(Bytes nodeKey);
    boost::asio::awaitable<void> invite(Bytes nodeKey);
    // The same with this node's local endpoints as localEndpoints() gave them
    // (a maintenance step reads them once for all the peers it invites).
    boost::asio::awaitable<void> invite(Bytes nodeKey, std::vector<std::string> local);
    boost::asio::awaitable<void> maintain();
    boost::asio::awaitable<void> discoverSTUNServers();
    boost::asio::awaitable<void> applyPathSignature(std::string signature);
    void forgetDirectPath(ByteView nodeKey);
    // This node's endpoint texts: interface addresses with the UDP port, and
    // endpoints observed less than 120 s ago; sorted, without duplicates.
    std::vector<std::string> localEndpoints() const;

    // A copy of the tables, for tests and diagnostics.
    struct PeerView {
        Bytes discoKey;
        std::vector<DiscoveryEndpoint> endpoints;
        std::optional<DiscoveryEndpoint> direct;
        TimePoint verified;
        TimePoint lastProbe;
        TimePoint lastCall;
        TimePoint lastInvitation;
        std::map<std::string, TimePoint> inbound;  // by endpoint text
    };
    struct View {
        bool started = false;
        bool closed = false;
        bool udpOpen = false;
        std::size_t probes = 0;
        std::size_t stunRequests = 0;
        std::map<std::string, TimePoint> observed;
        std::vector<DiscoveryEndpoint> stunServers;
        TimePoint lastSTUN;
        std::optional<std::string> pathSignature;
        std::map<Bytes, PeerView, base::BytesLess> peers;
    };
    View view() const;
    // The distant past: a time that means "never".
    static TimePoint distantPast() noexcept;

    FernhopNetworkTransport(base::SecretBytes privateKey, std::optional<Bytes> publicKey,
                            base::SecretBytes discoPrivateKey, std::vector<DERPNode> relayNodes,
                            Dependencies dependencies);

private:
    struct Peer {
        Bytes discoKey;
        std::vector<DiscoveryEndpoint> endpoints;  // a set in insertion order
        std::optional<DiscoveryEndpoint> direct;
        TimePoint verified;
        TimePoint lastProbe;
        // The sweep of lastProbe had no endpoint to ping. The 1 s guard keeps
        // a ping from repeating a sweep; after one that pinged nothing, the
        // ping's source (just added) is probed at once, or the path towards
        // a peer that has just proved it reachable stays on the relay.
        bool sweptNothing = false;
        TimePoint lastCall;
        TimePoint lastInvitation;
        std::uint64_t generation = 0;
        std::unordered_map<DiscoveryEndpoint, TimePoint> inbound;
        // The disco box's shared key of discoKey and this node's disco key,
        // derived at the first disco message to or from the peer and kept
        // while the entry lives (another disco key makes a new entry).
        std::shared_ptr<const base::SecretBytes> boxKey;
    };
    struct Probe {
        Bytes peer;
        DiscoveryEndpoint endpoint;
        TimePoint sent;
    };
    struct STUNRequest {
        DiscoveryEndpoint endpoint;
        TimePoint sent;
    };
    using Lock = std::unique_lock<std::mutex>;
    struct DirectRoute {
        DiscoveryEndpoint endpoint;
        std::shared_ptr<DatagramChannel> channel;
    };

    std::optional<DirectRoute> directRouteOf(const std::vector<Bytes>& payloads, const Bytes& to) const;
    boost::asio::awaitable<void> performStart();
    void undoStart(Lock& lock);
    void startPathMonitor();
    Peer freshPeer(Bytes discoKey);
    void recordInbound(const DiscoveryEndpoint& endpoint, const Bytes& nodeKey, TimePoint now);
    // Every change of a peer's `inbound` goes through these, which keep
    // inboundOwners_ in step (the caller holds the mutex).
    void eraseExpiredInbound(const Bytes& nodeKey, Peer& peer, TimePoint now);
    void forgetInbound(const Bytes& nodeKey, const DiscoveryEndpoint& endpoint);
    void forgetAllInbound(const Bytes& nodeKey, const Peer& peer);
    boost::asio::awaitable<void> handlePing(const Bytes& nodeKey, const Bytes& senderDisco, const Bytes& transaction,
                                            const DiscoveryEndpoint& from);
    void handlePong(const Bytes& nodeKey, const Bytes& transaction, const DiscoveryEndpoint& observed,
                    const std::optional<DiscoveryEndpoint>& from);
    boost::asio::awaitable<void> handleCallMeMaybe(const Bytes& nodeKey,
                                                   const std::vector<DiscoveryEndpoint>& endpoints);
    boost::asio::awaitable<void> handleSTUN(const UDPDatagram& datagram);
    boost::asio::awaitable<void> inviteAll();
    // Whether `nodeKey` is a peer whose last invitation is a second old (the guard).
    bool invitationAllowed(const Bytes& nodeKey) const;
    // The public half of one of this node's private keys, which never change:
    // derived on first use and kept in `kept` (under the lock). TransportError
    // invalidKey, nothing kept, unless the private key has 32 bytes.
    static const Bytes& keptPublicKey(std::optional<Bytes>& kept, const base::SecretBytes& privateKey);
    // A disco packet from this node to `peerKey`, with the kept disco public key.
    // The box key of the peer under nodeKey whose disco key is peerDisco: the
    // kept one, else derived (NaClBox::sharedKey, whose errors it throws) and
    // kept with the entry; derived and not kept when the entry is gone or has
    // another disco key. Under mutex_.
    std::shared_ptr<const base::SecretBytes> keptBoxKey(const Bytes& nodeKey, ByteView peerDisco);
    Bytes sealDisco(const DiscoveryMessage& message, const Bytes& nodeKey, ByteView peerDisco);
    std::uint64_t nextGeneration() noexcept { return ++generations_; }
    static bool addEndpoint(Peer& peer, const DiscoveryEndpoint& endpoint);

    boost::asio::any_io_executor executor_;
    Clock& clock_;
    Clock& sleepClock_;
    Dependencies dependencies_;
    base::SecretBytes privateKey_;
    base::SecretBytes discoPrivateKey_;
    std::vector<DERPNode> relayNodes_;
    std::shared_ptr<RelayLink> relay_;
    platform::async::StreamPair<TransportPacket> output_;

    mutable std::mutex mutex_;
    std::shared_ptr<DatagramChannel> udp_;
    std::optional<platform::async::StreamWriter<UDPDatagram>> udpIngress_;
    platform::async::Task<void> udpReader_;
    platform::async::Task<void> relayReader_;
    platform::async::Task<void> maintenance_;
    platform::async::Task<void> starting_;
    bool started_ = false;
    bool closed_ = false;
    std::map<Bytes, Peer, base::BytesLess> peers_;
    // Each peer's disco key (unique among the peers, as addPeer keeps them)
    // and the peer's node key: the owner of a disco packet is found without a
    // walk over every peer.
    std::map<Bytes, Bytes, base::BytesLess> discoOwners_;
    // For each endpoint, the peers whose `inbound` holds it: a datagram from
    // the endpoint is handed to those without a walk over every peer. The
    // set's order is that of peers_.
    std::unordered_map<DiscoveryEndpoint, std::set<Bytes, base::BytesLess>> inboundOwners_;
    std::map<Bytes, Probe, base::BytesLess> probes_;
    std::map<Bytes, STUNRequest, base::BytesLess> stun_;
    std::unordered_map<DiscoveryEndpoint, TimePoint> observed_;
    std::vector<DiscoveryEndpoint> stunServers_;
    TimePoint lastSTUN_;
    std::uint64_t stunDiscoveryGeneration_ = 0;
    std::unique_ptr<PathMonitor> pathMonitor_;
    std::optional<std::string> pathSignature_;
    std::uint64_t generations_ = 0;
    // The public halves of privateKey_ and discoPrivateKey_, once derived
    // (keptPublicKey): a start derives the disco key, the first probe sweep the
    // node key unless it was given.
    std::optional<Bytes> nodePublicKey_;
    std::optional<Bytes> discoPublicKey_;
};

}  // namespace velthor::fernhop
