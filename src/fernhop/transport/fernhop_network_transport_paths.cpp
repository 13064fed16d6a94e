// The network transport's path discovery: datagram intake (STUN, disco, data),
// probe sweeps, invitations, the maintenance step, the STUN servers, the path
// signature and the local endpoint list.

#include <algorithm>
#include <set>

#include "crypto/random.hpp"
#include "http/name_resolver.hpp"
#include "fernhop/discovery/discovery.hpp"
#include "fernhop/discovery/stun.hpp"
#include "fernhop/keys/nacl_box.hpp"
#include "fernhop/transport/fernhop_network_transport.hpp"
#include "fernhop/transport/quiet_failures.hpp"
#include "fernhop/transport_error.hpp"
#include "platform/async/errors.hpp"

namespace velthor::fernhop {

namespace asio = boost::asio;
namespace async = platform::async;

namespace {

// Matches a STUN binding success response: type bytes 0x01 0x01, then the magic cookie at offset
// 4. The length test comes first so that the later reads stay inside the payload. Another STUN
// type, such as a binding error, does not match and is handled like any other datagram.
bool isSTUNResponse(const Bytes& payload) {
    return payload.size() >= STUN::headerSize && payload[0] == 0x01 && payload[1] == 0x01 &&
           std::equal(STUN::magicCookie.begin(), STUN::magicCookie.end(), payload.begin() + 4);
}

Bytes transactionID() {
    return crypto::randomBytes(DiscoveryMessage::transactionSize);
}

// Relay node addresses may be left empty or hold the word "none"; both count as not given.
bool givenAddress(const std::string& field) {
    return !field.empty() && field != "none";
}

}  // namespace

// ---- Intake ----

asio::awaitable<void> FernhopNetworkTransport::handleDatagram(UDPDatagram datagram) {
    // True means the datagram is finished with. False is returned only for STUN and disco packets
    // on an open transport, and their payload is still intact for the awaiting handlers below.
    if (takeDatagramInPlace(datagram)) co_return;
    if (isSTUNResponse(datagram.payload)) {
        co_await handleSTUN(datagram);
        co_return;
    }
    co_await handleDisco(std::move(datagram.payload), std::move(datagram.source), std::nullopt);
}

// Handles without suspending whatever needs no await. A STUN or disco packet is finished here only
// when the transport is closed. Anything else is data and is finished here in every case: passed
// on for the peers that own the source address, or dropped when there are none.
bool FernhopNetworkTransport::takeDatagramInPlace(UDPDatagram& datagram) {
    if (isSTUNResponse(datagram.payload) || Discovery::isMessage(datagram.payload)) {
        Lock lock(mutex_);
        return closed_;
    }
    // Owners are gathered under the lock and the packets yielded after it is released, so the
    // reader's side never runs with mutex_ held.
    std::vector<Bytes> owners;
    {
        Lock lock(mutex_);
        if (closed_) return true;
        const TimePoint now = clock_.now();
        // One address can belong to several peers, so the index yields a set of keys. Each is
        // checked against the peer's own record, because entries past inboundWindow stay listed
        // until something erases them.
        if (const auto listed = inboundOwners_.find(datagram.source); listed != inboundOwners_.end()) {
            for (const Bytes& key : listed->second) {
                const auto peer = peers_.find(key);
                if (peer == peers_.end()) continue;
                const auto found = peer->second.inbound.find(datagram.source);
                if (found != peer->second.inbound.end() && now - found->second < inboundWindow) owners.push_back(key);
            }
        }
    }
    // A copy for each owner but the last, which takes the payload itself.
    for (std::size_t i = 0; i < owners.size(); ++i) {
        // With two owners, the first pass copies the payload and the second moves it. Moving any
        // earlier would leave later owners an empty packet.
        Bytes payload = i + 1 < owners.size() ? datagram.payload : std::move(datagram.payload);
        output_.writer.yield(TransportPacket{std::move(owners[i]), std::move(payload), false});
    }
    return true;
}

asio::awaitable<void> FernhopNetworkTransport::handleSTUN(const UDPDatagram& datagram) {
    // The transaction ID fills the header from offset 8 to its end. The caller must have checked
    // the payload with isSTUNResponse, which guarantees a full header.
    const Bytes transaction(datagram.payload.begin() + 8, datagram.payload.begin() + STUN::headerSize);
    {
        Lock lock(mutex_);
        const auto found = stun_.find(transaction);
        const TimePoint now = clock_.now();
        // An answer counts only if it comes from the very server that was asked and within
        // answerWindow. A mismatch, or a response that fails to parse, leaves the request in
        // place, so a proper answer can still match it.
        if (found == stun_.end() || found->second.endpoint != datagram.source ||
            now - found->second.sent >= answerWindow) {
            co_return;
        }
        const auto mapped =
            detail::unlessRefused([&] { return STUN::parseBindingResponse(datagram.payload, transaction); });
        if (!mapped) co_return;
        stun_.erase(found);
        // The mapped address becomes one of our own endpoints, which localEndpoints lists until
        // inboundWindow has passed.
        observed_[*mapped] = now;
    }
    // The lock is released by now. Peers are invited again because the address list they were
    // given may have changed.
    co_await inviteAll();
}

asio::awaitable<void> FernhopNetworkTransport::inviteAll() {
    // The keys are copied because peers_ can change while an invitation is awaited.
    std::vector<Bytes> keys;
    {
        Lock lock(mutex_);
        for (const auto& entry : peers_) keys.push_back(entry.first);
    }
    // The local endpoints are read once for all of them, when one is due.
    std::optional<std::vector<std::string>> local;
    for (auto& key : keys) {
        // Skips peers that are not due before the endpoints are read. invite checks again under
        // its own lock, since the answer may have changed in between.
        if (!invitationAllowed(key)) continue;
        if (!local) local = localEndpoints();
        co_await invite(std::move(key), *local);
    }
}

// A packet from UDP carries its source in from, while relaySender names the node a relayed one
// came from. The pair decides what is accepted: a ping needs from, a call-me-maybe needs a relay
// sender and no from, and a pong without from is consumed but proves no path.
asio::awaitable<void> FernhopNetworkTransport::handleDisco(Bytes packet, std::optional<DiscoveryEndpoint> from,
                                                           std::optional<Bytes> relaySender) {
    const auto sender = Discovery::sender(packet);
    if (!sender) co_return;
    Bytes nodeKey;
    std::optional<std::shared_ptr<const base::SecretBytes>> boxKey;
    {
        Lock lock(mutex_);
        // Only disco keys that belong to a known peer get further, so unknown senders are dropped
        // before any key derivation or decryption.
        const auto owner = discoOwners_.find(*sender);
        if (owner == discoOwners_.end()) co_return;
        nodeKey = owner->second;
        // A relayed packet must come from the same node that owns the disco key, otherwise one
        // node could speak with another's key.
        if (relaySender && *relaySender != nodeKey) co_return;
        // A sender key the box refuses drops the packet.
        boxKey = detail::unlessRefused([&] { return keptBoxKey(nodeKey, *sender); });
        if (!boxKey) co_return;
    }
    // A bad box or message drops the packet.
    const auto opened = detail::unlessRefused([&] { return Discovery::openWithKey(packet, **boxKey); });
    if (!opened) co_return;
    const DiscoveryMessage& message = opened->message;
    if (const auto* ping = message.asPing()) {
        if (from) co_await handlePing(nodeKey, opened->sender, ping->transaction, *from);
    } else if (const auto* pong = message.asPong()) {
        handlePong(nodeKey, pong->transaction, pong->observed, from);
    } else if (const auto* call = message.asCallMeMaybe()) {
        if (relaySender && !from) co_await handleCallMeMaybe(nodeKey, call->endpoints);
    }
}

// Keeps the peer's inbound map and the inboundOwners_ index in step; the caller holds mutex_. A
// new endpoint on a full map pushes out the one heard from longest ago, while refreshing a known
// endpoint pushes out nothing.
void FernhopNetworkTransport::recordInbound(const DiscoveryEndpoint& endpoint, const Bytes& nodeKey, TimePoint now) {
    const auto found = peers_.find(nodeKey);
    if (found == peers_.end()) return;
    eraseExpiredInbound(nodeKey, found->second, now);
    auto& inbound = found->second.inbound;
    if (!inbound.contains(endpoint) && inbound.size() >= maxEndpoints) {
        const auto oldest = std::min_element(inbound.begin(), inbound.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; });
        // The index entry goes first: oldest->first lives in the map node, so erasing the node
        // beforehand would leave a dangling reference.
        forgetInbound(nodeKey, oldest->first);
        inbound.erase(oldest);
    }
    inbound[endpoint] = now;
    inboundOwners_[endpoint].insert(nodeKey);
}

// The caller holds mutex_. An entry aged exactly inboundWindow is expired, which agrees with the
// strict comparison in takeDatagramInPlace.
void FernhopNetworkTransport::eraseExpiredInbound(const Bytes& nodeKey, Peer& peer, TimePoint now) {
    std::erase_if(peer.inbound, [&](const auto& entry) {
        if (now - entry.second < inboundWindow) return false;
        forgetInbound(nodeKey, entry.first);
        return true;
    });
}

// Removes one peer from the address's owners and drops the address once its set is empty, so the
// index does not collect dead addresses. An address that is not listed is ignored.
void FernhopNetworkTransport::forgetInbound(const Bytes& nodeKey, const DiscoveryEndpoint& endpoint) {
    const auto listed = inboundOwners_.find(endpoint);
    if (listed == inboundOwners_.end()) return;
    listed->second.erase(nodeKey);
    if (listed->second.empty()) inboundOwners_.erase(listed);
}

// Clears only the index side. The peer's own inbound map is left as it is, so the caller has to
// clear it or discard the peer.
void FernhopNetworkTransport::forgetAllInbound(const Bytes& nodeKey, const Peer& peer) {
    for (const auto& entry : peer.inbound) forgetInbound(nodeKey, entry.first);
}

// Learns the source as an endpoint of the peer, answers with a pong, then may probe back so that
// this side verifies the path too.
asio::awaitable<void> FernhopNetworkTransport::handlePing(const Bytes& nodeKey, const Bytes& senderDisco,
                                                          const Bytes& transaction, const DiscoveryEndpoint& from) {
    std::shared_ptr<DatagramChannel> channel;
    {
        Lock lock(mutex_);
        if (!udp_) co_return;
        // The shared copy keeps the channel alive across the sends even if udp_ is replaced
        // meanwhile.
        channel = udp_;
        recordInbound(from, nodeKey, clock_.now());
        if (const auto found = peers_.find(nodeKey);
            found != peers_.end() && found->second.endpoints.size() < maxEndpoints) {
            addEndpoint(found->second, from);
        }
    }
    // The pong carries the address the ping came from, which is how the pinging side learns its
    // address as seen from outside.
    auto pong = detail::unlessRefused(
        [&] { return sealDisco(DiscoveryMessage::pong(transaction, from), nodeKey, senderDisco); });
    if (pong) {
        auto answer = detail::ignoringFailure(channel->send(std::move(*pong), from), "fernhop: pong");
        co_await std::move(answer);
    }
    bool due = false;
    {
        Lock lock(mutex_);
        const auto found = peers_.find(nodeKey);
        if (found == peers_.end()) {
            due = true;  // a peer that has gone counts as never probed
        } else {
            // The guard stops two peers from answering each other's pings with new sweeps without
            // end. A last sweep that had no endpoints lifts it: if the peer was probed a moment
            // ago with an empty list, the endpoint this ping just added is tried at once.
            due = clock_.now() - found->second.lastProbe >= reprobeGuard || found->second.sweptNothing;
        }
    }
    if (due) co_await probe(nodeKey);
}

// Turns a matching pong into the peer's verified direct path. The transaction leads back to the
// one endpoint that was pinged.
void FernhopNetworkTransport::handlePong(const Bytes& nodeKey, const Bytes& transaction,
                                         const DiscoveryEndpoint& observed,
                                         const std::optional<DiscoveryEndpoint>& from) {
    Lock lock(mutex_);
    const auto found = probes_.find(transaction);
    if (found == probes_.end()) return;
    // Copied, because a reference into probes_ would dangle after the erase.
    const Probe probe = found->second;
    probes_.erase(found);  // consumed whatever follows
    const TimePoint now = clock_.now();
    // The pong must come from the probed peer, from the exact endpoint pinged and inside
    // answerWindow. A relayed pong has no source address and so verifies nothing.
    if (probe.peer != nodeKey || !from || probe.endpoint != *from || now - probe.sent >= answerWindow) return;
    recordInbound(*from, nodeKey, now);
    if (const auto peer = peers_.find(nodeKey); peer != peers_.end()) {
        peer->second.direct = *from;
        peer->second.verified = now;
    }
    observed_[observed] = now;
}

// Stores the endpoints a peer offers through the relay and sweeps them, at most once per
// reprobeGuard. Endpoints that arrive while the guard holds are still stored and wait for a later
// sweep.
asio::awaitable<void> FernhopNetworkTransport::handleCallMeMaybe(const Bytes& nodeKey,
                                                                 const std::vector<DiscoveryEndpoint>& endpoints) {
    bool due = false;
    {
        Lock lock(mutex_);
        const auto found = peers_.find(nodeKey);
        if (found == peers_.end()) co_return;
        Peer& peer = found->second;
        // The limit counts entries looked at, not entries taken, so ones with port 0 use it up
        // too. This bounds the work a long list can cause.
        const std::size_t scanned = std::min(endpoints.size(), maxEndpoints);
        for (std::size_t index = 0; index < scanned; ++index) {
            if (endpoints[index].port == 0) continue;
            if (peer.endpoints.size() < maxEndpoints) addEndpoint(peer, endpoints[index]);
        }
        const TimePoint now = clock_.now();
        // lastInvitation times invitations received; lastCall, used by invite, times those sent.
        if (now - peer.lastInvitation >= reprobeGuard) {
            peer.lastInvitation = now;
            due = true;
        }
    }
    if (due) co_await probe(nodeKey);
}

// ---- Probing and invitations ----

const Bytes& FernhopNetworkTransport::keptPublicKey(std::optional<Bytes>& kept, const base::SecretBytes& privateKey) {
    // Derived on first use and kept. The result refers to the shared optional, so the callers here
    // copy it while holding mutex_.
    if (!kept) kept = NaClBox::publicKey(privateKey.span());
    return *kept;
}

// Never derives the key, so the result is empty until one has been kept.
std::optional<Bytes> FernhopNetworkTransport::keptDiscoPublicKey() const {
    Lock lock(mutex_);
    return discoPublicKey_;
}

// The caller holds mutex_. The derived key is cached on the peer only if peerDisco is its current
// disco key; for another key or an unknown peer it is derived for this call alone. Returning a
// shared pointer lets the caller go on using the key after unlocking. The derivation can throw, so
// callers wrap it in unlessRefused.
std::shared_ptr<const base::SecretBytes> FernhopNetworkTransport::keptBoxKey(const Bytes& nodeKey, ByteView peerDisco) {
    const auto found = peers_.find(nodeKey);
    const bool kept = found != peers_.end() && std::ranges::equal(found->second.discoKey, peerDisco);
    if (kept && found->second.boxKey) return found->second.boxKey;
    auto key = std::make_shared<const base::SecretBytes>(NaClBox::sharedKey(peerDisco, discoPrivateKey_.span()));
    if (kept) found->second.boxKey = key;
    return key;
}

// Takes mutex_ itself to fetch both keys and seals after releasing it, so encryption does not hold
// up other users of the lock.
Bytes FernhopNetworkTransport::sealDisco(const DiscoveryMessage& message, const Bytes& nodeKey, ByteView peerDisco) {
    Bytes ownKey;
    std::shared_ptr<const base::SecretBytes> boxKey;
    {
        Lock lock(mutex_);
        ownKey = keptPublicKey(discoPublicKey_, discoPrivateKey_);
        boxKey = keptBoxKey(nodeKey, peerDisco);
    }
    return Discovery::sealWithKey(message, *boxKey, ownKey);
}

// Pings each known endpoint of the peer, one after the other. It works on copies taken under the
// lock and does not check reprobeGuard, so limiting the rate is up to the callers.
asio::awaitable<void> FernhopNetworkTransport::probe(Bytes nodeKey) {
    Bytes discoKey;
    std::vector<DiscoveryEndpoint> endpoints;
    std::uint64_t generation = 0;
    std::shared_ptr<DatagramChannel> channel;
    Bytes nodePublicKey;
    {
        Lock lock(mutex_);
        const auto found = peers_.find(nodeKey);
        if (found == peers_.end() || !udp_) co_return;
        auto derived = detail::unlessRefused([&] { return keptPublicKey(nodePublicKey_, privateKey_); });
        if (!derived) co_return;
        nodePublicKey = std::move(*derived);
        discoKey = found->second.discoKey;
        endpoints = found->second.endpoints;
        generation = found->second.generation;
        channel = udp_;
        // Stamped before the first send, so a ping handled during the sweep already sees it as
        // recent and does not start another.
        found->second.lastProbe = clock_.now();
        // Tells handlePing that this sweep tried nothing and need not delay the next one.
        found->second.sweptNothing = endpoints.empty();
    }
    if (endpoints.size() > maxEndpoints) endpoints.resize(maxEndpoints);
    for (const auto& endpoint : endpoints) {
        // Each endpoint gets its own transaction, which lets handlePong tell which of them
        // answered.
        Bytes transaction = transactionID();
        {
            Lock lock(mutex_);
            const auto found = peers_.find(nodeKey);
            // Each send can suspend, so the peer may have been removed or given a new generation
            // since the copies were made. The rest of the sweep would then use stale endpoints.
            if (closed_ || found == peers_.end() || found->second.generation != generation) co_return;
        }
        auto ping = detail::unlessRefused(
            [&] { return sealDisco(DiscoveryMessage::ping(transaction, nodePublicKey), nodeKey, discoKey); });
        if (!ping) continue;
        {
            Lock lock(mutex_);
            // Recorded before the send, since a quick pong could otherwise arrive and find no
            // matching probe.
            probes_[transaction] = Probe{nodeKey, endpoint, clock_.now()};
        }
        auto sent = detail::ignoringFailure(channel->send(std::move(*ping), endpoint), "fernhop: disco ping");
        co_await std::move(sent);
    }
}

bool FernhopNetworkTransport::invitationAllowed(const Bytes& nodeKey) const {
    Lock lock(mutex_);
    const auto found = peers_.find(nodeKey);
    return found != peers_.end() && clock_.now() - found->second.lastCall >= reprobeGuard;
}

asio::awaitable<void> FernhopNetworkTransport::invite(Bytes nodeKey) {
    // Checked ahead of time to spare reading the interface addresses when no invitation is due.
    if (!invitationAllowed(nodeKey)) co_return;
    co_await invite(std::move(nodeKey), localEndpoints());
}

// Sends the given addresses to the peer through the relay, so that it can probe them.
asio::awaitable<void> FernhopNetworkTransport::invite(Bytes nodeKey, std::vector<std::string> texts) {
    Bytes discoKey;
    {
        Lock lock(mutex_);
        const auto found = peers_.find(nodeKey);
        if (found == peers_.end()) co_return;
        const TimePoint now = clock_.now();
        // Check and stamp happen under one lock, so of two concurrent calls only one goes on. The
        // stamp stays even if sealing or sending fails, and the next attempt then waits for
        // reprobeGuard as well.
        if (now - found->second.lastCall < reprobeGuard) co_return;
        found->second.lastCall = now;
        discoKey = found->second.discoKey;
    }
    std::vector<DiscoveryEndpoint> listed;
    // The limit counts texts read, not endpoints kept: of three texts with an unparsable second
    // one, two are listed.
    for (std::size_t index = 0; index < texts.size() && index < DiscoveryMessage::maxEndpoints; ++index) {
        if (auto endpoint = detail::unlessRefused([&] { return DiscoveryEndpoint::parse(texts[index]); })) {
            listed.push_back(std::move(*endpoint));
        }
    }
    auto call = detail::unlessRefused(
        [&] { return sealDisco(DiscoveryMessage::callMeMaybe(std::move(listed)), nodeKey, discoKey); });
    if (!call) co_return;
    // Any failure of the relay (its handshake's JSON and crypto included) only
    // loses this invitation.
    auto sent = detail::ignoringFailure(relay_->send(std::move(*call), std::move(nodeKey)), "fernhop: invitation");
    co_await std::move(sent);
}

// ---- Maintenance ----

asio::awaitable<void> FernhopNetworkTransport::maintain() {
    // One time is taken for the whole step and reused after the awaits, so every interval below is
    // measured from the start of the step.
    TimePoint now;
    std::vector<DiscoveryEndpoint> servers;
    std::shared_ptr<DatagramChannel> channel;
    {
        Lock lock(mutex_);
        if (closed_) co_return;
        now = clock_.now();
        std::erase_if(probes_, [&](const auto& entry) { return now - entry.second.sent >= answerWindow; });
        std::erase_if(stun_, [&](const auto& entry) { return now - entry.second.sent >= answerWindow; });
        std::erase_if(observed_, [&](const auto& entry) { return now - entry.second >= inboundWindow; });
        for (auto& [key, peer] : peers_) eraseExpiredInbound(key, peer, now);
        // Without a UDP channel lastSTUN_ is left alone, so the round stays due until a channel
        // exists.
        if (now - lastSTUN_ >= stunInterval && udp_) {
            lastSTUN_ = now;
            servers = stunServers_;
            channel = udp_;
        }
    }
    for (const auto& server : servers) {
        Bytes transaction = transactionID();
        {
            Lock lock(mutex_);
            // Stored before sending so that the answer finds its request in handleSTUN. Its time
            // is the start of the step, so slow sends to earlier servers shorten the answer window
            // of later ones.
            stun_[transaction] = STUNRequest{server, now};
        }
        auto request = detail::unlessRefused([&] { return STUN::bindingRequest(transaction); });
        if (!request) continue;
        auto sent = detail::ignoringFailure(channel->send(std::move(*request), server), "fernhop: STUN request");
        co_await std::move(sent);
    }
    // A copy of what the loop below needs, because peers_ may change whenever a probe or
    // invitation suspends. A peer removed meanwhile is harmless: probe and invite look it up again
    // and return.
    struct Due {
        Bytes key;
        TimePoint lastProbe;
        TimePoint lastCall;
    };
    std::vector<Due> snapshot;
    {
        Lock lock(mutex_);
        for (const auto& [key, peer] : peers_) snapshot.push_back(Due{key, peer.lastProbe, peer.lastCall});
    }
    // Read once for every invitation of this step, not once a peer.
    std::optional<std::vector<std::string>> local;
    for (auto& peer : snapshot) {
        if (now - peer.lastProbe >= probeInterval) co_await probe(peer.key);
        if (now - peer.lastCall >= invitationInterval) {
            if (!local) local = localEndpoints();
            co_await invite(peer.key, *local);
        }
    }
}

// ---- STUN servers, path signature, local endpoints ----

asio::awaitable<void> FernhopNetworkTransport::discoverSTUNServers() {
    // Looks up the STUN addresses of the relay nodes and replaces the server list at the end. A
    // run that stops early leaves the previous list untouched.
    std::uint64_t generation = 0;
    {
        Lock lock(mutex_);
        // Taking a new generation makes any run still in progress see itself as superseded, so its
        // older results are given up.
        generation = stunDiscoveryGeneration_ = nextGeneration();
    }
    auto superseded = [this, generation] {
        Lock lock(mutex_);
        return closed_ || stunDiscoveryGeneration_ != generation;
    };
    auto lookUp = [this](std::string host, std::uint16_t port) -> asio::awaitable<std::vector<DiscoveryEndpoint>> {
        try {
            if (dependencies_.resolve) co_return co_await dependencies_.resolve(std::move(host), port);
            co_return co_await resolveEndpoints(*http::systemNameResolver(), std::move(host), port);
        } catch (const std::exception&) {
            co_return std::vector<DiscoveryEndpoint>{};  // a name that does not resolve adds nothing
        }
    };
    std::vector<DiscoveryEndpoint> found;
    auto add = [&found](const std::vector<DiscoveryEndpoint>& endpoints) {
        for (const auto& endpoint : endpoints) {
            // Keeps the first occurrence and the order of discovery, so a server shared by two
            // nodes is asked once per round.
            if (std::find(found.begin(), found.end(), endpoint) == found.end()) found.push_back(endpoint);
        }
    };
    for (const auto& node : relayNodes_) {
        // A negative port means the node offers no STUN.
        if (node.stunPort < 0) continue;
        if (superseded() || co_await async::isCancelled()) co_return;
        // Ports outside 1 to 65535 fall back to the default: 0 and 70000 both do, while 5000 is
        // used as it is.
        const auto port = node.stunPort >= 1 && node.stunPort <= 65'535 ? static_cast<std::uint16_t>(node.stunPort)
                                                                         : defaultSTUNPort;
        // A given IPv4 address takes the place of the host name; an IPv6 address is looked up in
        // addition.
        const std::string host = givenAddress(node.ipv4) ? node.ipv4 : node.hostName;
        const auto first = co_await lookUp(host, port);
        // Checked again after each lookup, because a newer run or a cancellation can come in while
        // it is awaited.
        if (superseded() || co_await async::isCancelled()) co_return;
        add(first);
        if (givenAddress(node.ipv6)) {
            const auto second = co_await lookUp(node.ipv6, port);
            if (superseded() || co_await async::isCancelled()) co_return;
            add(second);
        }
    }
    Lock lock(mutex_);
    stunServers_ = std::move(found);
}

// Reacts to a changed network path by resetting the paths, finding the STUN servers again and
// running a maintenance step at once.
asio::awaitable<void> FernhopNetworkTransport::applyPathSignature(std::string signature) {
    {
        Lock lock(mutex_);
        if (closed_ || !started_) co_return;
        const auto old = std::exchange(pathSignature_, signature);
        // The first signature is only remembered, as there is nothing to compare it with, and an
        // unchanged one needs no work.
        if (!old || *old == signature) co_return;
    }
    resetPaths();
    co_await discoverSTUNServers();
    {
        Lock lock(mutex_);
        // If the signature changed again during the lookups, the call that set the newer one does
        // its own maintenance.
        if (closed_ || pathSignature_ != signature) co_return;
    }
    co_await maintain();
}

// Joins the interface addresses with those seen from outside by STUN servers and peers. Without a
// UDP channel only the latter are listed.
std::vector<std::string> FernhopNetworkTransport::localEndpoints() const {
    Lock lock(mutex_);
    std::vector<DiscoveryEndpoint> endpoints;
    if (udp_) endpoints = udp_->localInterfaceAddresses();
    const TimePoint now = clock_.now();
    for (const auto& [endpoint, time] : observed_) {
        // The age is tested here too, since maintain removes old entries only when it runs.
        if (now - time < inboundWindow) endpoints.push_back(endpoint);
    }
    auto texts = endpointTexts(endpoints);
    std::sort(texts.begin(), texts.end());
    // unique removes only neighbouring duplicates, so the sort must come first. An address can
    // appear twice when a host without address translation sees its interface address reported
    // back.
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

}  // namespace velthor::fernhop
