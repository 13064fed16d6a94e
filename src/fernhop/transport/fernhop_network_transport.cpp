// The network transport's lifecycle, its peers and sending; intake, probing and
// maintenance are in fernhop_network_transport_paths.cpp.

#include "fernhop/transport/fernhop_network_transport.hpp"

#include <algorithm>
#include <atomic>

#include "http/name_resolver.hpp"
#include "fernhop/discovery/discovery.hpp"
#include "fernhop/keys/nacl_box.hpp"
#include "fernhop/keys/node_keys.hpp"
#include "fernhop/transport/quiet_failures.hpp"
#include "fernhop/transport_error.hpp"
#include "platform/async/errors.hpp"
#include "fernhop/fernhop_log.hpp"
#include "platform/async/detach.hpp"
#include "platform/failure.hpp"

namespace velthor::fernhop {

namespace asio = boost::asio;
namespace async = platform::async;

namespace {

// Carries payloads to peers over a direct UDP path while that path is verified, and through the
// relay otherwise. performStart() opens the UDP channel and its reader, waits for the relay, and
// only then spawns the relay reader and the maintenance loop. Incoming data ends in output_, while
// disco packets go to handlers that change the peer tables. mutex_ guards those tables and is
// released before each wait, so a decision taken before a co_await is checked again after it.
// peers_, discoOwners_ and inboundOwners_ describe the same peers and have to change under one
// lock.
bool beginsWithMeow(ByteView payload) {
    static constexpr std::uint8_t meow[4] = {'m', 'e', 'o', 'w'};
    // The length test comes first because std::equal reads four bytes of the payload unchecked. A
    // three-byte "meo" is therefore false, and so is an empty payload.
    return payload.size() >= 4 && std::equal(std::begin(meow), std::end(meow), payload.begin());
}

TransportError transportClosed() {
    return TransportError(TransportErrorCode::closed);
}

// Leaves the count of queued datagrams however the reader's step ends.
struct LeavesQueue {
    explicit LeavesQueue(std::atomic<std::size_t>& count) : queued(count) {}
    // Each object stands for one count that the channel's handler has already added, so the
    // constructor adds nothing. A copy would subtract the same count twice and could wrap the
    // unsigned counter below zero; it would then not read 0, and datagrams would stop being taken
    // in place.
    LeavesQueue(const LeavesQueue&) = delete;
    LeavesQueue& operator=(const LeavesQueue&) = delete;
    ~LeavesQueue() { queued.fetch_sub(1, std::memory_order_acq_rel); }
    std::atomic<std::size_t>& queued;
};

}  // namespace

namespace detail {

// Awaits one step of a background loop so that an expected failure ends that step alone. The three
// error types caught here vanish without a log entry; other exceptions leave the inner coroutine
// and are left to platform::recoverFromAsync, with `what` naming the step.
asio::awaitable<void> ignoringFailure(asio::awaitable<void> work, std::string_view what) {
    auto quiet = [](asio::awaitable<void> inner) -> asio::awaitable<void> {
        try {
            co_await std::move(inner);
        } catch (const TransportError&) {
        } catch (const FernhopCrypto::Error&) {
        } catch (const crypto::CryptoError&) {
        }
    };
    static const platform::Logger logger("fernhop");
    auto guarded = platform::recoverFromAsync<>(logger, what, quiet(std::move(work)));
    co_await std::move(guarded);
}

}  // namespace detail

// Used as the "never happened" stamp, so that interval tests need no separate flag. A clock still
// at its epoch sees an age of 36,500 days, which is past every interval in the header, so a fresh
// peer is due for a probe and an invitation at once.
FernhopNetworkTransport::TimePoint FernhopNetworkTransport::distantPast() noexcept {
    // A century before the clock's epoch: ages from it stay far from overflow.
    return TimePoint{} - std::chrono::hours(24 * 365 * 100);
}

std::shared_ptr<FernhopNetworkTransport> FernhopNetworkTransport::make(base::SecretBytes privateKey,
                                                                       base::SecretBytes discoPrivateKey,
                                                                       std::vector<DERPNode> relayNodes,
                                                                       Dependencies dependencies) {
    return std::make_shared<FernhopNetworkTransport>(std::move(privateKey), std::nullopt, std::move(discoPrivateKey),
                                                     std::move(relayNodes), std::move(dependencies));
}

std::shared_ptr<FernhopNetworkTransport> FernhopNetworkTransport::make(base::SecretBytes privateKey, Bytes publicKey,
                                                                       base::SecretBytes discoPrivateKey,
                                                                       std::vector<DERPNode> relayNodes,
                                                                       Dependencies dependencies) {
    return std::make_shared<FernhopNetworkTransport>(std::move(privateKey), std::move(publicKey),
                                                     std::move(discoPrivateKey), std::move(relayNodes),
                                                     std::move(dependencies));
}

namespace {

// Fills in the sleep clock before the dependencies are stored, because makeRelay() reads it from
// there as the default clock of the relay client.
FernhopNetworkTransport::Dependencies withSleepClock(FernhopNetworkTransport::Dependencies dependencies) {
    if (dependencies.sleepClock == nullptr) dependencies.sleepClock = dependencies.clock;
    return dependencies;
}

// A relay given in the dependencies is used as it is, and the nodes and keys are then not looked
// at. Otherwise the relay client gets a clone of the private key, since the transport keeps its
// own, and only those settings that relayDependencies left empty are filled in.
std::shared_ptr<RelayLink> makeRelay(const std::vector<DERPNode>& nodes, const base::SecretBytes& privateKey,
                                     const std::optional<Bytes>& publicKey,
                                     FernhopNetworkTransport::Dependencies& dependencies) {
    if (dependencies.relay) {
        return dependencies.relay;
    }
    auto relayDependencies = dependencies.relayDependencies;
    if (!relayDependencies.executor) relayDependencies.executor = dependencies.executor;
    if (relayDependencies.clock == nullptr) relayDependencies.clock = dependencies.sleepClock;
    return relayLink(DERPTransport::make(nodes, privateKey.clone(), std::move(relayDependencies), publicKey));
}

}  // namespace

// The order of initialization matters and follows the member declarations in the header. The
// executor and both clocks are read before `dependencies` is moved away; relay_ needs relayNodes_,
// privateKey_ and dependencies_ already in place; and publicKey is moved into nodePublicKey_ last,
// after makeRelay() has read it. dependencies.clock must not be null, as it is dereferenced here.
FernhopNetworkTransport::FernhopNetworkTransport(base::SecretBytes privateKey, std::optional<Bytes> publicKey,
                                                 base::SecretBytes discoPrivateKey, std::vector<DERPNode> relayNodes,
                                                 Dependencies dependencies)
    : executor_(dependencies.executor),
      clock_(*dependencies.clock),
      sleepClock_(dependencies.sleepClock != nullptr ? *dependencies.sleepClock : *dependencies.clock),
      dependencies_(withSleepClock(std::move(dependencies))),
      privateKey_(std::move(privateKey)),
      discoPrivateKey_(std::move(discoPrivateKey)),
      relayNodes_(std::move(relayNodes)),
      relay_(makeRelay(relayNodes_, privateKey_, publicKey, dependencies_)),
      output_(async::makeStream<TransportPacket>(async::StreamBuffering::keepingNewest(kPacketBuffer))),
      lastSTUN_(distantPast()),
      nodePublicKey_(std::move(publicKey)) {}

// Closing the relay has to be awaited, which a destructor cannot do, so only the steps that need
// no wait are taken here. An owner that wants the relay closed and the packet stream finished must
// await close() first.
FernhopNetworkTransport::~FernhopNetworkTransport() {
    // close() is the owner's; what is left here must not outlive us.
    if (pathMonitor_) pathMonitor_->cancel();
    if (udp_) udp_->close();
    udpReader_.cancel();
    relayReader_.cancel();
    maintenance_.cancel();
    starting_.cancel();
}

// ---- Lifecycle ----

asio::awaitable<void> FernhopNetworkTransport::start() {
    co_await async::throwIfCancelled();
    async::Task<void> task;
    {
        Lock lock(mutex_);
        if (closed_) throw transportClosed();
        // starting_ is tested before started_, because performStart() sets started_ a little
        // before its task clears starting_. A caller arriving in between joins the task that is
        // ending and gets its result.
        if (starting_) {
            task = starting_;
        } else if (started_) {
            co_return;
        } else {
            // The task holds the transport strongly, unlike the long-running loops, so the object
            // lives until the start has finished.
            auto run = [self = shared_from_this()]() -> asio::awaitable<void> {
                std::exception_ptr failure;
                try {
                    co_await self->performStart();
                } catch (...) {
                    failure = std::current_exception();
                }
                {
                    Lock lock(self->mutex_);
                    // Cleared on failure as well as success, before the exception goes on, so that
                    // a later start() spawns a new attempt instead of joining the failed one.
                    // After a success started_ is already true, so no caller finds both unset and
                    // starts twice.
                    self->starting_ = {};
                }
                if (failure) std::rethrow_exception(failure);
            };
            task = async::spawn(executor_, std::move(run));
            // Stored under the same lock that the task needs to clear starting_. A start that
            // finishes very quickly therefore cannot clear the field before it is set and leave a
            // finished task behind.
            starting_ = task;
        }
    }
    // C++ allows no co_await inside a catch handler, so the handler only records the cancellation
    // and the question of who was cancelled is asked after it.
    bool waiterCancelled = false;
    try {
        co_await task.value();
    } catch (const async::TaskCancelled&) {
        waiterCancelled = true;
    }
    if (waiterCancelled) {
        // Either this caller was cancelled (which cancels the shared start) or
        // the start itself was.
        if (co_await async::isCancelled()) task.cancel();
        throw async::TaskCancelled();
    }
    co_await async::throwIfCancelled();
}

asio::awaitable<void> FernhopNetworkTransport::performStart() {
    co_await async::throwIfCancelled();
    {
        Lock lock(mutex_);
        // Done before anything is opened, so a bad disco key fails the start with nothing to undo.
        keptPublicKey(discoPublicKey_, discoPrivateKey_);  // invalidKey unless 32 bytes
    }

    auto ingress = async::makeStream<UDPDatagram>(async::StreamBuffering::keepingNewest(datagramBuffer));
    // A datagram that needs no wait (a payload for a peer) is handed on where
    // it arrives, without the reader's step, while nothing is queued before
    // it; anything else, and everything behind it, goes through the reader,
    // so datagrams are still handled in the order they arrived (a payload
    // behind a ping stays behind the ping that lets its endpoint in).
    // `queued` counts the datagrams in the stream or in the reader's hands.
    auto queued = std::make_shared<std::atomic<std::size_t>>(0);
    // The handler holds the transport weakly, because the transport owns the channel, and a strong
    // pointer kept by the channel would keep its own owner alive.
    auto handler = [writer = ingress.writer, queued, weak = weak_from_this()](Bytes payload, DiscoveryEndpoint source) {
        if (payload.size() > maxDirectPayload) return;
        UDPDatagram datagram{std::move(payload), std::move(source)};
        if (queued->load(std::memory_order_acquire) == 0) {
            if (const auto self = weak.lock(); self && self->takeDatagramInPlace(datagram)) return;
        }
        // Counted before the datagram enters the stream, or the reader could take it and subtract
        // first. With 256 waiting, one more raises the count to 257; the stream drops the oldest,
        // yield reports something other than enqueued, and the count returns to 256.
        queued->fetch_add(1, std::memory_order_acq_rel);
        // A datagram the stream drops or discards leaves the count with it.
        if (writer.yield(std::move(datagram)) != async::YieldResult::enqueued) {
            queued->fetch_sub(1, std::memory_order_acq_rel);
        }
    };
    std::shared_ptr<DatagramChannel> channel;
    {
        Lock lock(mutex_);
        udpIngress_.emplace(ingress.writer);
        try {
            channel = dependencies_.openChannel ? dependencies_.openChannel(std::move(handler))
                                                : UDPChannel::open(executor_, std::move(handler));
        } catch (...) {
            undoStart(lock);
            throw;
        }
        udp_ = channel;
        auto read = [stream = ingress.stream, queued](std::weak_ptr<FernhopNetworkTransport> weak) -> asio::awaitable<void> {
            try {
                for (;;) {
                    // Buffered datagrams without a coroutine step each, and
                    // payloads for peers without one either.
                    auto datagram = stream.tryNext();
                    if (!datagram) datagram = co_await stream.next();
                    if (!datagram) break;
                    // Lives to the end of the loop body, across the wait for handleDatagram(). The
                    // count thus reaches 0 only when this datagram has been dealt with, and until
                    // then the handler queues newcomers instead of letting them overtake it.
                    const LeavesQueue leaves(*queued);
                    auto self = weak.lock();
                    if (self && !self->takeDatagramInPlace(*datagram)) {
                        // One datagram's failure is that datagram's end, not the reader's.
                        auto step = detail::ignoringFailure(self->handleDatagram(std::move(*datagram)),
                                                            "fernhop: UDP datagram");
                        co_await std::move(step);
                    }
                }
            } catch (const async::TaskCancelled&) {
            }
        };
        udpReader_ = async::spawnWeak(executor_, weak_from_this(), std::move(read));
    }

    std::exception_ptr relayFailure;
    try {
        co_await relay_->ensureConnected();
    } catch (...) {
        relayFailure = std::current_exception();
    }
    // The wait for the relay ran without the lock, so close() or a cancellation may have come
    // meanwhile. Both are checked again before started_ is set, and each of the three outcomes
    // takes the UDP side down first; a relay error is the one reported when several apply.
    const bool cancelled = co_await async::isCancelled();
    Lock lock(mutex_);
    if (relayFailure || cancelled || closed_) {
        undoStart(lock);
        if (relayFailure) std::rethrow_exception(relayFailure);
        if (cancelled) throw async::TaskCancelled();
        throw transportClosed();
    }
    started_ = true;
    auto readRelay = [packets = relay_->packets()](std::weak_ptr<FernhopNetworkTransport> weak) -> asio::awaitable<void> {
        try {
            while (auto packet = co_await packets.next()) {
                auto self = weak.lock();
                if (!self) continue;
                // Relay disco packets are passed on with the sender's node key and no UDP
                // endpoint. This is how handleDisco() can tell them from those that came over UDP.
                if (Discovery::isMessage(packet->payload)) {
                    auto step = detail::ignoringFailure(
                        self->handleDisco(std::move(packet->payload), std::nullopt, std::move(packet->source)),
                        "fernhop: relay disco packet");
                    co_await std::move(step);
                } else {
                    self->output_.writer.yield(TransportPacket{std::move(packet->source), std::move(packet->payload), true});
                }
            }
        } catch (const async::TaskCancelled&) {
        }
    };
    relayReader_ = async::spawnWeak(executor_, weak_from_this(), std::move(readRelay));
    startPathMonitor();
    // sleepClock_ is a reference, so its address is that of the clock itself and not of a member.
    // The loop may thus sleep on it after the transport is gone, as long as the clock lives.
    auto maintain = [clock = &sleepClock_](std::weak_ptr<FernhopNetworkTransport> weak) -> asio::awaitable<void> {
        try {
            if (auto self = weak.lock()) {
                auto discovery = detail::ignoringFailure(self->discoverSTUNServers(), "fernhop: STUN discovery");
                co_await std::move(discovery);
            }
            for (;;) {
                if (co_await async::isCancelled()) co_return;
                // `self` ends with this block, before the sleep. Held across it, it would keep the
                // transport alive for as long as the loop runs.
                if (auto self = weak.lock()) {
                    auto step = detail::ignoringFailure(self->maintain(), "fernhop: maintenance step");
                    co_await std::move(step);
                }
                const bool due = co_await clock->sleepForUnlessCancelled(maintenanceInterval);
                if (!due) co_return;
            }
        } catch (const async::TaskCancelled&) {
        }
    };
    maintenance_ = async::spawnWeak(executor_, weak_from_this(), std::move(maintain));
}

// The unused parameter makes the caller show that it holds the mutex. Every member is tested or
// replaced by an empty one, so this also works after a failed open, when udp_ is still empty, and
// after close() has already cleared the same members.
void FernhopNetworkTransport::undoStart(Lock&) {
    if (udpIngress_) udpIngress_->finish();
    udpIngress_.reset();
    udpReader_.cancel();
    udpReader_ = {};
    if (udp_) udp_->close();
    udp_.reset();
}

void FernhopNetworkTransport::startPathMonitor() {
    try {
        pathMonitor_ = dependencies_.pathMonitor ? dependencies_.pathMonitor() : makeNetlinkPathMonitor(executor_);
    } catch (const TransportError&) {
        // Without a monitor the paths are only refreshed by maintenance.
        return;
    }
    // The monitor's callback only hands a coroutine to the executor, as applyPathSignature() has
    // to be awaited and a plain callback cannot do that. performStart() holds mutex_ while this
    // function runs.
    auto update = [weak = weak_from_this(), executor = executor_](std::string signature) {
        auto apply = [weak, signature]() -> asio::awaitable<void> {
            if (auto self = weak.lock()) co_await self->applyPathSignature(signature);
        };
        async::detach(executor, fernhopLog(), "path signature", std::move(apply));
    };
    pathMonitor_->start(std::move(update));
}

asio::awaitable<void> FernhopNetworkTransport::close() {
    {
        Lock lock(mutex_);
        if (closed_) co_return;
        // Set before the first wait, so that a start still connecting sees it when it takes the
        // lock again. A second close() returns at once, possibly while the first is still waiting
        // for the relay.
        closed_ = true;
        started_ = false;
        starting_.cancel();
        relayReader_.cancel();
        maintenance_.cancel();
        if (udpIngress_) udpIngress_->finish();
        udpIngress_.reset();
        udpReader_.cancel();
        udpReader_ = {};
        if (pathMonitor_) pathMonitor_->cancel();
        pathMonitor_.reset();
        if (udp_) udp_->close();
        udp_.reset();
    }
    // Awaited outside the lock. The packet stream is finished after it, so a reader of packets()
    // sees the end once the relay has closed.
    co_await relay_->close();
    output_.writer.finish();
}

// ---- Peers and paths ----

FernhopNetworkTransport::Peer FernhopNetworkTransport::freshPeer(Bytes discoKey) {
    Peer peer;
    peer.discoKey = std::move(discoKey);
    peer.verified = peer.lastProbe = peer.lastCall = peer.lastInvitation = distantPast();
    // A number not used before lets a sweep begun for an earlier entry under the same node key
    // notice that the entry was replaced.
    peer.generation = nextGeneration();
    return peer;
}

bool FernhopNetworkTransport::addEndpoint(Peer& peer, const DiscoveryEndpoint& endpoint) {
    if (std::find(peer.endpoints.begin(), peer.endpoints.end(), endpoint) != peer.endpoints.end()) return false;
    peer.endpoints.push_back(endpoint);
    return true;
}

asio::awaitable<void> FernhopNetworkTransport::addPeer(Bytes nodeKey, Bytes discoKey,
                                                       std::vector<std::string> endpointTexts) {
    bool discover = false;
    {
        // The checks in their order (each failure names the first rule broken),
        // then the store; nothing waits in between.
        Lock lock(mutex_);
        if (nodeKey.size() != 32 || isAllZero(nodeKey) || discoKey.size() != 32 || isAllZero(discoKey)) {
            throw TransportError(TransportErrorCode::invalidKey);
        }
        // A disco key may belong to one node key only, since discoOwners_ maps it to a single
        // peer. Adding the same pair again passes.
        if (const auto owner = discoOwners_.find(discoKey); owner != discoOwners_.end() && owner->second != nodeKey) {
            throw TransportError(TransportErrorCode::invalidKey);
        }
        std::vector<DiscoveryEndpoint> given;
        for (const auto& text : endpointTexts) {
            auto endpoint = DiscoveryEndpoint::parse(text);  // invalidEndpoint
            // Repeats are dropped before the limit is tested: 129 texts of which two parse to
            // equal endpoints leave 128 and pass.
            if (std::find(given.begin(), given.end(), endpoint) == given.end()) given.push_back(std::move(endpoint));
        }
        if (given.size() > maxEndpoints) throw TransportError(TransportErrorCode::oversizedPacket);
        const auto found = peers_.find(nodeKey);
        if (found != peers_.end() && found->second.discoKey == discoKey) {
            // Merged in a copy, so that going over the limit leaves the stored peer as it was.
            // With 127 endpoints known and two new ones, the copy reaches 129, the call throws and
            // the entry keeps its 127. The verified path and the time stamps survive a merge.
            Peer merged = found->second;
            for (const auto& endpoint : given) addEndpoint(merged, endpoint);
            if (merged.endpoints.size() > maxEndpoints) throw TransportError(TransportErrorCode::oversizedPacket);
            found->second = std::move(merged);
        } else {
            Peer peer = freshPeer(discoKey);
            peer.endpoints = std::move(given);
            if (found != peers_.end()) {
                // A changed disco key replaces the whole entry. The old inbound endpoints and the
                // old disco key are taken out of the two owner maps while the old entry can still
                // be read; left there, they would go on naming this node.
                forgetAllInbound(nodeKey, found->second);
                discoOwners_.erase(found->second.discoKey);
            }
            discoOwners_.insert_or_assign(discoKey, nodeKey);
            peers_[nodeKey] = std::move(peer);
        }
        discover = started_;
    }
    if (discover) {
        co_await probe(nodeKey);
        co_await invite(nodeKey);
    }
}

void FernhopNetworkTransport::removePeer(ByteView nodeKey) {
    const Bytes key(nodeKey.begin(), nodeKey.end());
    Lock lock(mutex_);
    if (const auto found = peers_.find(key); found != peers_.end()) {
        forgetAllInbound(key, found->second);
        discoOwners_.erase(found->second.discoKey);
        peers_.erase(found);
    }
    // Pending probes go too, so a late pong finds no probe of the removed peer to match.
    std::erase_if(probes_, [&](const auto& entry) { return entry.second.peer == key; });
}

std::optional<std::string> FernhopNetworkTransport::directEndpoint(ByteView nodeKey) const {
    const Bytes key(nodeKey.begin(), nodeKey.end());
    Lock lock(mutex_);
    const auto found = peers_.find(key);
    if (found == peers_.end() || !found->second.direct || !udp_ ||
        clock_.now() - found->second.verified >= directLifetime) {
        return std::nullopt;
    }
    return found->second.direct->description();
}

void FernhopNetworkTransport::forgetDirectPath(ByteView nodeKey) {
    const Bytes key(nodeKey.begin(), nodeKey.end());
    Lock lock(mutex_);
    if (const auto found = peers_.find(key); found != peers_.end()) {
        // The known endpoints stay, so a later sweep can verify one of them again; the new
        // generation fences a sweep that is already running.
        found->second.direct.reset();
        found->second.generation = nextGeneration();
    }
    std::erase_if(probes_, [&](const auto& entry) { return entry.second.peer == key; });
}

void FernhopNetworkTransport::resetPaths() {
    Lock lock(mutex_);
    for (auto& [key, peer] : peers_) {
        // Endpoints and disco keys are kept, and only what was learned about reachability goes.
        // The stamps return to the distant past, so probes, invitations and STUN requests are due
        // at the next step. Clearing each `inbound` directly is right only because inboundOwners_
        // is emptied whole under the same lock.
        peer.direct.reset();
        peer.lastProbe = peer.lastCall = peer.lastInvitation = distantPast();
        peer.generation = nextGeneration();
        peer.inbound.clear();
    }
    inboundOwners_.clear();
    probes_.clear();
    stun_.clear();
    observed_.clear();
    lastSTUN_ = distantPast();
}

// The verified direct path of a batch for `to`, when every payload may take
// it (none over 2,048 bytes, none a control message); else none.
std::optional<FernhopNetworkTransport::DirectRoute> FernhopNetworkTransport::directRouteOf(
    const std::vector<Bytes>& payloads, const Bytes& to) const {
    // One unfit payload rules out the batch, not its neighbours: with one of 2,049 bytes among
    // ten, sendBatch() passes all ten to send(), where the other nine can still go direct.
    const bool eligible = std::all_of(payloads.begin(), payloads.end(), [](const Bytes& payload) {
        return payload.size() <= maxDirectPayload && !beginsWithMeow(payload);
    });
    if (!eligible) return std::nullopt;
    Lock lock(mutex_);
    const auto found = peers_.find(to);
    if (started_ && !closed_ && found != peers_.end() && found->second.direct &&
        clock_.now() - found->second.verified < directLifetime && udp_) {
        // The route shares ownership of the channel, so the object outlives a close() that comes
        // while a batch is being sent.
        return DirectRoute{*found->second.direct, udp_};
    }
    return std::nullopt;
}

// Returns how many payloads, counted from the front, were taken without waiting. Zero also covers
// a missing route and a failed send, and the path is not forgotten here.
std::size_t FernhopNetworkTransport::sendBatchInPlace(const std::vector<Bytes>& payloads, const Bytes& to) {
    const auto route = directRouteOf(payloads, to);
    if (!route) return 0;
    try {
        return route->channel->sendBatchNow(payloads, route->endpoint);
    } catch (const TransportError&) {
        return 0;  // the awaitable path tries these again, and their fallback
    }
}

asio::awaitable<void> FernhopNetworkTransport::sendBatch(std::vector<Bytes> payloads, Bytes to) {
    std::size_t sent = 0;
    if (const auto route = directRouteOf(payloads, to)) {
        try {
            sent = co_await route->channel->sendBatch(payloads, route->endpoint);
        } catch (const TransportError&) {
        }
    }
    // If the channel took 6 of 10 payloads, the loop sends those at index 6 to 9; if it threw,
    // `sent` is still 0 and all ten are tried.
    for (std::size_t i = sent; i < payloads.size(); ++i) {
        std::exception_ptr lost;
        try {
            co_await send(std::move(payloads[i]), to);
        } catch (const std::exception&) {
            lost = std::current_exception();
        }
        // This payload is lost; the next one is tried.
        if (lost) co_await platform::rethrowIfOwnCancellation(lost);
    }
}

asio::awaitable<void> FernhopNetworkTransport::send(Bytes payload, Bytes to) {
    bool needsStart = false;
    {
        Lock lock(mutex_);
        if (closed_) throw transportClosed();
        if (to.size() != 32) throw TransportError(TransportErrorCode::invalidKey);
        // Only noted here, as start() takes the same lock and has to be awaited.
        needsStart = !started_;
    }
    if (needsStart) co_await start();
    if (beginsWithMeow(payload)) {
        co_await relay_->send(std::move(payload), std::move(to));
        co_return;
    }
    std::optional<DiscoveryEndpoint> direct;
    std::shared_ptr<DatagramChannel> channel;
    {
        // The peer is looked up after the possible start, which may have changed the tables. A
        // path verified 29 s ago is used, and one of exactly 30 s is not.
        Lock lock(mutex_);
        const auto found = peers_.find(to);
        if (payload.size() <= maxDirectPayload && found != peers_.end() && found->second.direct &&
            clock_.now() - found->second.verified < directLifetime && udp_) {
            direct = found->second.direct;
            channel = udp_;
        }
    }
    if (direct) {
        bool sent = false;
        try {
            // The payload is not moved, because the relay needs it if this send fails.
            co_await channel->send(payload, *direct);
            sent = true;
        } catch (const TransportError&) {
        }
        if (sent) co_return;
        forgetDirectPath(to);
    }
    co_await relay_->send(std::move(payload), to);
    bool due = false;
    {
        Lock lock(mutex_);
        const auto found = peers_.find(to);
        // A key that is not in the table is still served by the relay but never probed. For a
        // known peer a sweep 3 s ago is too recent, while one 5 s ago is due.
        due = found != peers_.end() && clock_.now() - found->second.lastProbe >= relayProbeInterval;
    }
    if (due) {
        co_await probe(to);
        co_await invite(to);
    }
}

// ---- View ----

FernhopNetworkTransport::View FernhopNetworkTransport::view() const {
    // One lock covers the whole copy, so the tables in a view agree with each other.
    Lock lock(mutex_);
    View view;
    view.started = started_;
    view.closed = closed_;
    view.udpOpen = udp_ != nullptr;
    view.probes = probes_.size();
    view.stunRequests = stun_.size();
    for (const auto& [endpoint, time] : observed_) view.observed[endpoint.description()] = time;
    view.stunServers = stunServers_;
    view.lastSTUN = lastSTUN_;
    view.pathSignature = pathSignature_;
    for (const auto& [key, peer] : peers_) {
        PeerView& out = view.peers[key];
        out.discoKey = peer.discoKey;
        out.endpoints = peer.endpoints;
        out.direct = peer.direct;
        out.verified = peer.verified;
        out.lastProbe = peer.lastProbe;
        out.lastCall = peer.lastCall;
        out.lastInvitation = peer.lastInvitation;
        for (const auto& [endpoint, time] : peer.inbound) out.inbound[endpoint.description()] = time;
    }
    return view;
}

}  // namespace velthor::fernhop
