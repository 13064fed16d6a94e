/*
 * Puts a transport on a test loop's clock and lets a test play everything around it. SetUp makes
 * the keys and the transport; a test then usually adds peers, calls start() and feeds packets
 * straight into handleDatagram or handleDisco, past the channel's handler. What the transport
 * sends is recorded in the sent lists of channel_ and relay_, which helpers such as pingsTo and
 * callsTo search. channel_ stays null until the transport calls openChannel, so those lists can be
 * read only after that. Each call of make() replaces relay_.
 */
#pragma once
// The fixture of the network transport's unit tests: a scripted UDP channel, a
// scripted relay and a scripted path monitor under one transport, in virtual
// time, with helpers that seal disco messages as a peer would.

#include "fernhop/transport/fernhop_network_transport.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "crypto/random.hpp"
#include "fernhop/discovery/discovery.hpp"
#include "fernhop/discovery/stun.hpp"
#include "fernhop/keys/nacl_box.hpp"
#include "fernhop/transport_error.hpp"
#include "platform/async/test_loop.hpp"
#include "test_util.hpp"

namespace velthor::fernhop {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using namespace std::chrono_literals;
using Code = TransportErrorCode;

inline DiscoveryEndpoint ep(std::string_view text) { return DiscoveryEndpoint::parse(text); }

struct Sent {
    Bytes payload;
    DiscoveryEndpoint to;
};

// Records datagrams in place of a UDP socket. The public fields are switches that a test may
// change at any time, and each send reads them when it runs.
class ScriptedChannel final : public DatagramChannel {
public:
    explicit ScriptedChannel(Handler handler) : handler(std::move(handler)) {}
    std::uint16_t port() const override { return 41641; }
    asio::awaitable<void> send(Bytes payload, DiscoveryEndpoint to) override {
        // Closed wins over failSends, so a closed channel reports closed whatever else is set.
        if (closed) throw TransportError(Code::closed);
        if (failSends) throw TransportError(Code::connectionFailed, "UDP send: 101");
        // Recorded before the wait below, so a test can see a packet whose send is still under way
        // and change the transport's state at that moment.
        sent.push_back({std::move(payload), std::move(to)});
        // A send that takes a while: the sender waits in it.
        if (sendTime > async::Clock::Duration::zero()) co_await clock->sleepFor(sendTime);
    }
    // Without a wait, as the real channel's batch: all or, failing, none.
    std::size_t sendBatchNow(const std::vector<Bytes>& payloads, const DiscoveryEndpoint& to) override {
        if (closed) throw TransportError(Code::closed);
        // A failure is reported here by the count 0, where send() throws; sendTime has no effect
        // on a batch.
        if (failSends) return 0;
        for (const Bytes& payload : payloads) sent.push_back({payload, to});
        return payloads.size();
    }
    void close() override { closed = true; }
    std::vector<DiscoveryEndpoint> localInterfaceAddresses() const override { return interfaces; }

    Handler handler;
    std::vector<Sent> sent;
    std::vector<DiscoveryEndpoint> interfaces{ep("192.0.2.10:41641")};
    // Set by the openChannel dependency right after construction. send() uses it only when
    // sendTime is above zero.
    async::Clock* clock = nullptr;
    async::Clock::Duration sendTime{};
    bool failSends = false;
    bool closed = false;
};

class ScriptedRelay final : public RelayLink {
public:
    ScriptedRelay() : pair(async::makeStream<DERPPacket>()) {}
    asio::awaitable<void> ensureConnected() override {
        // Counts attempts, the failing ones included.
        ++connects;
        if (failConnect) throw TransportError(Code::connectionFailed, "DERP connect: refused");
        co_return;
    }
    asio::awaitable<void> send(Bytes packet, Bytes destination) override {
        if (closed) throw TransportError(Code::closed);
        // Counted after the closed check and before the failure, so sendsTried includes sends that
        // sendFailure stopped but not those on a closed relay; sent holds just the successful
        // ones.
        ++sendsTried;
        if (sendFailure) std::rethrow_exception(sendFailure);
        sent.push_back({std::move(packet), std::move(destination)});
        co_return;
    }
    asio::awaitable<void> close() override {
        closed = true;
        // Ends the packet stream, so that a reader waiting on it is released instead of waiting
        // for ever.
        pair.writer.finish();
        co_return;
    }
    async::AsyncStream<DERPPacket> packets() const override { return pair.stream; }

    struct Frame {
        Bytes payload;
        Bytes to;
    };
    async::StreamPair<DERPPacket> pair;
    std::vector<Frame> sent;
    // Thrown by every send while set.
    std::exception_ptr sendFailure;
    int sendsTried = 0;
    int connects = 0;
    bool failConnect = false;
    bool closed = false;
};

// Hands the transport's callback to the test: start() stores it in the slot, here the fixture's
// pathUpdate_, and calling that plays a path change. cancel() empties the slot, so a test can also
// check whether monitoring is on. The slot is borrowed, and all monitors of one fixture share it.
class ScriptedMonitor final : public PathMonitor {
public:
    explicit ScriptedMonitor(Update* slot) : slot_(slot) {}
    void start(Update update) override { *slot_ = std::move(update); }
    void cancel() override { *slot_ = nullptr; }

private:
    Update* slot_;
};

// A peer as this node sees it. node is 32 random bytes with no private half, enough to name the
// peer; the disco pair is real, because messages are sealed and opened with it.
struct Keys {
    Bytes node;
    Bytes discoPrivate;
    Bytes disco;
    static Keys make() {
        Keys keys;
        keys.node = crypto::randomBytes(32);
        keys.discoPrivate = crypto::randomBytes(32);
        keys.disco = NaClBox::publicKey(keys.discoPrivate);
        return keys;
    }
};

class NetworkTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        nodePrivate_ = crypto::randomBytes(32);
        discoPrivate_ = crypto::randomBytes(32);
        discoPublic_ = NaClBox::publicKey(discoPrivate_);
        relayNode_.hostName = "relay.fernhop.test";
        relayNode_.ipv4 = "192.0.2.1";
        relayNode_.stunPort = 3478;
        transport_ = make({relayNode_});
    }
    void TearDown() override {
        // Closing must work a second time, since some tests have already closed the transport. The
        // loop then runs until idle so that no task is left that still uses the fixture. Further
        // transports from make() are not closed here.
        loop_.run(transport_->close());
        loop_.runUntilIdle();
    }

    std::shared_ptr<FernhopNetworkTransport> make(std::vector<DERPNode> nodes) {
        // Every transport made here has the same two private keys. After a second call relay_
        // belongs to the newer transport, no longer to transport_.
        return FernhopNetworkTransport::make(base::SecretBytes(std::span<const std::uint8_t>(nodePrivate_)),
                                             base::SecretBytes(std::span<const std::uint8_t>(discoPrivate_)),
                                             std::move(nodes), scriptedDependencies());
    }
    // A new scripted relay, channel, resolver and path monitor on the loop's clock.
    FernhopNetworkTransport::Dependencies scriptedDependencies() {
        relay_ = std::make_shared<ScriptedRelay>();
        FernhopNetworkTransport::Dependencies dependencies;
        dependencies.executor = loop_.executor();
        dependencies.clock = &loop_.clock();
        dependencies.relay = relay_;
        dependencies.openChannel = [this](DatagramChannel::Handler handler) {
            // Counted before the failure, so channelsOpened_ includes refused attempts; channel_
            // then keeps its earlier value.
            ++channelsOpened_;
            if (failOpen_) throw TransportError(Code::connectionFailed, "UDP bind: 98");
            channel_ = std::make_shared<ScriptedChannel>(std::move(handler));
            channel_->clock = &loop_.clock();
            return channel_;
        };
        dependencies.resolve = [this](std::string host, std::uint16_t port) -> asio::awaitable<std::vector<DiscoveryEndpoint>> {
            // Logged as "host port" before any wait, so lookups_ shows the order in which lookups
            // started, including those cancelled later.
            lookups_.push_back(host + " " + std::to_string(port));
            // Copied before the wait: a test that changes resolvedAs_ during a lookup affects the
            // next one only. Two overlapping lookups can thus give different answers, which shows
            // whose result was kept.
            const std::optional<std::string> answer = resolvedAs_;  // as the lookup starts
            if (resolveTime_ > async::Clock::Duration::zero()) co_await loop_.clock().sleepFor(resolveTime_);
            if (answer) co_return std::vector{DiscoveryEndpoint{*answer, port}};
            // A host with a colon counts as an IPv6 literal and one starting with a digit as IPv4;
            // both come back unchanged. Any other name gets one fixed address. The host must not
            // be empty, as front() reads its first character.
            if (host.find(':') != std::string::npos) co_return std::vector{DiscoveryEndpoint{host, port}};
            if (host.front() >= '0' && host.front() <= '9') co_return std::vector{DiscoveryEndpoint{host, port}};
            co_return std::vector{DiscoveryEndpoint{"198.51.100.9", port}};
        };
        dependencies.pathMonitor = [this] { return std::make_unique<ScriptedMonitor>(&pathUpdate_); };
        return dependencies;
    }

    void start() { loop_.run(transport_->start()); }
    void addPeer(const Keys& peer, std::vector<std::string> endpoints = {}) {
        // Runs to the end before returning, and an error from the transport reaches the test from
        // here.
        loop_.run(transport_->addPeer(peer.node, peer.disco, std::move(endpoints)));
    }
    // Throws std::out_of_range for a node that is not registered. The result is a snapshot, so ask
    // again after each step.
    FernhopNetworkTransport::PeerView peerView(const Keys& peer) { return transport_->view().peers.at(peer.node); }
    void datagram(Bytes payload, std::string_view from) {
        loop_.run(transport_->handleDatagram(UDPDatagram{std::move(payload), ep(from)}));
    }
    // A disco message from `peer` to this node, sealed as the peer would.
    Bytes disco(const Keys& peer, const DiscoveryMessage& message) {
        return Discovery::seal(message, discoPublic_, peer.discoPrivate);
    }
    // Each call draws a new 12-byte transaction id, so two pings are never taken for one repeated
    // message.
    Bytes pingTo(const Keys& peer) { return disco(peer, DiscoveryMessage::ping(crypto::randomBytes(12))); }
    void fromRelay(const Keys& peer, Bytes payload) {
        // The missing source endpoint marks the message as relayed, and peer.node stands for the
        // sender the relay named.
        loop_.run(transport_->handleDisco(std::move(payload), std::nullopt, peer.node));
    }
    // The transaction ids of the pings this node sent to `peer`, by endpoint text.
    std::vector<std::pair<std::string, Bytes>> pingsTo(const Keys& peer) {
        std::vector<std::pair<std::string, Bytes>> pings;
        for (const auto& sent : channel_->sent) {
            // Passes over STUN requests and plain data, which share the same list.
            if (!Discovery::isMessage(sent.payload)) continue;
            std::optional<Discovery::Opened> opened;
            try {
                // The packet does not show whom it was sealed to, so opening it with the peer's
                // private key is the test: a box for another peer fails its tag.
                opened.emplace(Discovery::open(sent.payload, peer.discoPrivate));
            } catch (const TransportError&) {
                continue;  // sealed to another peer
            }
            if (const auto* ping = opened->message.asPing()) pings.emplace_back(sent.to.description(), ping->transaction);
        }
        return pings;
    }
    // Verifies a direct path to `peer` at `endpoint` through a probe and its pong.
    void verify(const Keys& peer, std::string_view endpoint) {
        loop_.run(transport_->probe(peer.node));
        const auto pings = pingsTo(peer);
        // Searches from the back for the newest ping to this endpoint, since an older one may have
        // expired or been answered already.
        const auto last = std::find_if(pings.rbegin(), pings.rend(), [&](const auto& ping) { return ping.first == endpoint; });
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_NE(last, pings.rend());
        // The pong must come from the endpoint that was pinged. The address inside it is what the
        // peer claims to have seen, and need not match anything.
        datagram(disco(peer, DiscoveryMessage::pong(last->second, ep("203.0.113.5:41641"))), endpoint);
        ASSERT_EQ(transport_->directEndpoint(peer.node), endpoint);
    }
    // A success response to the STUN binding request `request` carrying
    // XOR-MAPPED-ADDRESS 203.0.113.9:4242.
    static Bytes stunAnswerTo(const Bytes& request) {
        // Skips type, length and cookie. The remaining 12 bytes of the 20-byte request are the
        // transaction id, which the answer must repeat to be matched.
        const Bytes transaction(request.begin() + 8, request.end());
        // Type 0x0101, then length 0x000C: 12 bytes follow the 20-byte header, 4 of attribute
        // header and 8 of value.
        Bytes response = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
        response.insert(response.end(), transaction.begin(), transaction.end());
        // The port is masked with the top half of the magic cookie: 0x1092 ^ 0x2112 = 0x3180, sent
        // as 0x31 0x80. The address is masked with the whole cookie, so 203 becomes 0xEA.
        const std::uint16_t port = 4242 ^ 0x2112;
        const Bytes attribute = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(port >> 8),
                                 static_cast<std::uint8_t>(port), 203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4, 9 ^ 0x42};
        response.insert(response.end(), attribute.begin(), attribute.end());
        return response;
    }
    // The STUN binding requests sent so far.
    std::size_t stunRequestsSent() const {
        std::size_t requests = 0;
        for (const auto& sent : channel_->sent) {
            // A binding request without attributes is just the 20-byte header with type 0x0001.
            // The conditional covers the whole && chain, so each packet adds 0 or 1.
            requests += sent.payload.size() == 20 && sent.payload[0] == 0x00 && sent.payload[1] == 0x01 ? 1 : 0;
        }
        return requests;
    }
    std::size_t callsTo(const Keys& peer) {
        std::size_t calls = 0;
        for (const auto& frame : relay_->sent) {
            // Counts every disco message relayed to the peer without opening it, so it does not
            // tell an invitation from another kind.
            if (frame.to == peer.node && Discovery::isMessage(frame.payload)) ++calls;
        }
        return calls;
    }
    std::vector<TransportPacket> drain() {
        std::vector<TransportPacket> packets;
        while (transport_->packets().bufferedCount() > 0) packets.push_back(*loop_.run(transport_->packets().next()));
        return packets;
    }

    // Declared first and so destroyed last: the transport, relay and channel below use its
    // executor and clock.
    async::TestLoop loop_;
    Bytes nodePrivate_, discoPrivate_, discoPublic_;
    DERPNode relayNode_;
    std::shared_ptr<ScriptedRelay> relay_;
    std::shared_ptr<ScriptedChannel> channel_;
    std::shared_ptr<FernhopNetworkTransport> transport_;
    PathMonitor::Update pathUpdate_;
    std::vector<std::string> lookups_;
    async::Clock::Duration resolveTime_{};  // how long each lookup takes
    std::optional<std::string> resolvedAs_;  // when set, the address every lookup started then answers
    int channelsOpened_ = 0;
    bool failOpen_ = false;
};

// The TransportError code that `body` fails with.
template <class F>
Code transportCode(F body) {
    return fernhop::testing::codeOf<TransportError>(body);
}

}  // namespace
}  // namespace velthor::fernhop
