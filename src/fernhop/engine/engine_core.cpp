// Engine core: tunnel addresses, the two start-ups, construction and start,
// the packet reader and the timer task, the client's wait for a session,
// explicit listeners, peer lookup and removal, and shutdown.

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>

#include "fernhop/engine/fernhop_client.hpp"
#include "fernhop/engine/fernhop_engine.hpp"
#include "fernhop/engine/run_to_end.hpp"
#include "fernhop/fernhop_error.hpp"
#include "platform/async/deadline.hpp"
#include "platform/async/errors.hpp"
#include "fernhop/fernhop_log.hpp"
#include "platform/failure.hpp"

namespace velthor::fernhop::engine {

namespace asio = boost::asio;
namespace async = platform::async;

// Builds, runs and shuts down the tunnel engine. A start-up settles the relay region, has make()
// construct the engine, starts it, and closes it again if a later step fails. Starting creates the
// engine's IP stack and the network transport's traffic, then a reader task that feeds inbound
// packets to the engine and a timer task that ticks it. Public calls reach the shared state
// (peers, handlers, stacks, the closed mark) through the engine's strand. Every await lets other
// work in there, so state is changed or copied before an await and checked again after it.
asio::awaitable<void> runToEnd(asio::any_io_executor executor, asio::awaitable<void> operation) {
    // An awaitable coroutine does nothing until it is awaited, but this is a plain function: the
    // operation is spawned at the call, and only the waiting is left to the caller.
    return awaitEnd(async::spawn(executor, std::move(operation)));
}

// The task is taken by value, so the coroutine frame holds it until the wait is over.
asio::awaitable<void> awaitEnd(async::Task<void> task) { co_await task.finished(); }

std::optional<NodeKeyBytes> nodeKeyBytes(ByteView bytes) noexcept {
    // A wrong length gives none rather than a cut or padded key, which could pass for another
    // peer's key in a table lookup.
    if (bytes.size() != kKeySize) return std::nullopt;
    NodeKeyBytes key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

TunnelAddress FernhopEngine::tunnelAddress(ByteView nodeKey) noexcept {
    TunnelAddress address{};
    std::copy(kTunnelAddressPrefix.begin(), kTunnelAddressPrefix.end(), address.begin());
    // Key bytes 0 to 9 land in address bytes 6 to 15, so keys that agree in their first ten bytes
    // share an address. A shorter key is copied as far as it goes and the rest stays zero.
    const std::size_t take = std::min<std::size_t>(10, nodeKey.size());
    std::copy_n(nodeKey.begin(), take, address.begin() + 6);
    return address;
}

// ---- start-ups ----

asio::awaitable<std::shared_ptr<FernhopEngine>> FernhopEngine::startServer(Configuration configuration,
                                                                           FernhopServices services) {
    NodePrivateKey key = configuration.privateKey ? *configuration.privateKey : NodePrivateKey::generate();
    std::optional<PresharedKey> presharedKey;
    if (!configuration.disablePresharedKey) {
        // Three outcomes: the disable flag wins over a configured key, a usable configured key is
        // taken as it is, and a missing or all-zero one is replaced by a generated key.
        if (configuration.presharedKey && !isAllZero(configuration.presharedKey->rawValue())) {
            presharedKey = *configuration.presharedKey;
        } else {
            presharedKey = PresharedKey::generate();
        }
    }
    Bytes disco = key.discoPublicKey();
    // Checked before the key is moved into the address on the next steps.
    if (disco.size() != kKeySize) throw FernhopError(FernhopErrorCode::invalidKey);
    std::vector<DERPRegion> regions;
    if (configuration.region) regions.push_back(*configuration.region);
    FernhopAddress address(key.publicKey(), std::move(disco), std::move(presharedKey), std::move(regions),
                           configuration.regionID);
    // make() takes its relay nodes from the address's first region, so the region has to be
    // settled first. The configuration is still read here, which is why it is moved only
    // afterwards.
    address = co_await resolvingRegion(std::move(address), configuration.mapURL, *configuration.mapCache,
                                       FernhopMode::server, services.relayMap, services.latencyProbe);
    // Cancellation noticed at this point can simply be thrown, because there is no engine to close
    // yet.
    co_await async::throwIfCancelled();
    auto engine = make(std::move(key), std::move(address), true, std::move(configuration), std::move(services));
    // C++ does not allow co_await inside a catch handler, so the exception is kept and the engine
    // is closed after the block.
    std::exception_ptr failure;
    try {
        co_await engine->start();
    } catch (...) {
        failure = std::current_exception();
    }
    // A start can succeed although the caller was cancelled meanwhile. That counts as a failure
    // too, so no running engine is handed to a caller that has given up.
    if (!failure && co_await async::isCancelled()) failure = std::make_exception_ptr(async::TaskCancelled());
    if (failure) {
        // close() runs as a task of its own, so it completes even when the failure is this task's
        // cancellation.
        co_await engine->close();
        std::rethrow_exception(failure);
    }
    co_return engine;
}

asio::awaitable<std::shared_ptr<FernhopClient>> FernhopEngine::startClient(FernhopAddress address,
                                                                          FernhopClientConfiguration configuration,
                                                                          FernhopServices services) {
    NodePrivateKey key = configuration.privateKey ? *configuration.privateKey : NodePrivateKey::generate();
    address = co_await resolvingRegion(std::move(address), configuration.mapURL, *configuration.mapCache,
                                       FernhopMode::client, services.relayMap, services.latencyProbe);
    const auto& disco = address.serverDiscoPublicKey;
    // Runs after the region step and before an engine exists. An all-zero key counts as missing,
    // and startOnStrand() relies on a key being present when it registers the server as a peer.
    if (!disco || disco->size() != kKeySize || isAllZero(*disco)) {
        throw FernhopError(FernhopErrorCode::invalidAddress, "server discovery key is required");
    }
    // The address is copied, not moved, because the returned client receives it as well. The
    // client engine gets a default Configuration; the caller's settings are used only in this
    // function.
    auto engine = make(key, address, false, Configuration{}, std::move(services));
    std::exception_ptr failure;
    try {
        co_await engine->start();
        // The caller gets a client only once there is a current session with the server. A timeout
        // here takes the same path as a failed start: close, then rethrow.
        co_await engine->waitForSession(configuration.connectTimeout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await engine->close();
        std::rethrow_exception(failure);
    }
    // The engine's public key is that of `key`, derived at construction.
    NodePublicKey publicKey = engine->publicKey();
    co_return std::make_shared<FernhopClient>(engine, std::move(address), std::move(publicKey));
}

// ---- construction and start ----

std::shared_ptr<FernhopEngine> FernhopEngine::make(NodePrivateKey key, FernhopAddress address, bool server,
                                                   Configuration configuration, FernhopServices services) {
    std::vector<DERPNode> relayNodes;
    if (!address.regions.empty()) {
        // Only the first region counts, and its STUN-only nodes are left out. A region with
        // nothing else ends in noRelay before an engine is constructed.
        for (const auto& node : address.regions.front().nodes) {
            if (!node.stunOnly) relayNodes.push_back(node);
        }
    }
    if (relayNodes.empty()) throw FernhopError(FernhopErrorCode::noRelay);
    // The engine must be owned by a shared_ptr from the beginning: makeStack() and the two tasks
    // take weak_from_this(), and close() calls shared_from_this(), which throws on an object that
    // has no such owner.
    return std::shared_ptr<FernhopEngine>(new FernhopEngine(std::move(key), std::move(address), server,
                                                            std::move(configuration), std::move(services),
                                                            std::move(relayNodes)));
}

// Members are initialised in the order the class declares them, not in the order written here. The
// public key is read from key before key is moved into key_, and handlerConnections_ uses the
// member services_, so the class must keep publicKey_ ahead of key_ and services_ ahead of
// handlerConnections_.
FernhopEngine::FernhopEngine(NodePrivateKey key, FernhopAddress address, bool server, Configuration configuration,
                             FernhopServices services, std::vector<DERPNode> relayNodes)
    : Actor(services.executor),
      address_(std::move(address)),
      publicKey_(key.publicKey()),
      key_(std::move(key)),
      server_(server),
      configuration_(std::move(configuration)),
      services_(std::move(services)),
      handlerConnections_(services_.executor, [](std::exception_ptr error) {
          platform::logUnexpected(fernhopLog(), "connection handler", error);
      }) {
    ownAddress_ = tunnelAddress(publicKey_.bytes());
    network_ = services_.makeTransport(key_.rawValue(), publicKey_.bytes(), key_.discoPrivateKey(),
                                       std::move(relayNodes));
}

// Nothing can be awaited in a destructor, so the tasks are only cancelled. The reader and the
// timer hold weak pointers and keep looping when the engine is gone, so this cancellation is what
// ends them.
FernhopEngine::~FernhopEngine() {
    reader_.cancel();
    timer_.cancel();
    for (auto& [key, admission] : admitting_) admission.task.cancel();
    for (auto& [key, task] : handlerTasks_) task.cancel();
}

// Seconds since the wall clock's epoch, used for the peers' time stamps. Waiting and deadlines go
// by sleepClock instead, and the two readings must not be mixed.
double FernhopEngine::now() const {
    return std::chrono::duration<double>(services_.wallClock->now().time_since_epoch()).count();
}

const Bytes& FernhopEngine::discoPublicKey() {
    if (!discoPublicKey_) {
        // The transport's kept key is preferred, and one is derived only when it has none. Either
        // way the result is stored, so later calls do no work.
        discoPublicKey_ = network_->keptDiscoPublicKey();
        if (!discoPublicKey_) discoPublicKey_ = key_.discoPublicKey();
    }
    return *discoPublicKey_;
}

// The stack's strand is made on the engine's strand: whatever runs on the
// stack's strand runs on the engine's too.
std::shared_ptr<IPStack> FernhopEngine::makeStack(const TunnelAddress& address) {
    // The stack keeps these callbacks and the engine keeps the stack, so a strong pointer here
    // would be a cycle that never lets the engine go.
    std::weak_ptr<FernhopEngine> weak = weak_from_this();
    IPStack::SendPacket send = [weak](Bytes packet) { return routeFromStack(weak, std::move(packet)); };
    // A packet of a peer with a session is encrypted and queued right in the
    // stack's output step while the sender's queue has room; the rest takes
    // the awaited road.
    IPStack::SendPacketInPlace inPlace = [weak](Bytes& packet) {
        auto engine = weak.lock();
        // queueOutbound() works on engine state, so it is tried only when the engine still exists
        // and this code already runs on its strand.
        return engine && engine->isCurrent() && engine->queueOutbound(packet);
    };
    return IPStack::make(Bytes(address.begin(), address.end()),
                         {.executor = strand(), .uptimeClock = *services_.uptimeClock,
                          .sendPacket = std::move(send), .sendPacketInPlace = std::move(inPlace)});
}

asio::awaitable<void> FernhopEngine::routeFromStack(std::weak_ptr<FernhopEngine> weak, Bytes packet) {
    // The strong pointer lives in the coroutine frame, so the engine stays alive until the packet
    // has been routed.
    auto engine = weak.lock();
    if (!engine) throw FernhopError(FernhopErrorCode::closed);
    co_await engine->routeOutbound(std::move(packet));
}

void FernhopEngine::receiveOn(const std::shared_ptr<IPStack>& stack, Bytes packet) {
    // The stack may only be entered on its own strand. When already there the packet goes in at
    // once; otherwise the posted handler holds the stack until it has run.
    if (stack->isCurrent()) {
        stack->receive(packet);
        return;
    }
    // Posted in order onto the stack's strand.
    asio::post(stack->strand(), [stack, packet = std::move(packet)] { stack->receive(packet); });
}

asio::awaitable<void> FernhopEngine::start() {
    return onActor([this] { return startOnStrand(); });
}

asio::awaitable<void> FernhopEngine::startOnStrand() {
    if (closed_) throw FernhopError(FernhopErrorCode::closed);
    // stack_ doubles as the mark of a start. It is set before the first await, so a second start()
    // is refused while the first is still suspended, and it is not reset on failure, so a failed
    // start cannot be repeated on the same engine.
    if (stack_) throw FernhopError(FernhopErrorCode::alreadyStarted);
    stack_ = makeStack(ownAddress_);
    if (server_) {
        co_await network_->start();
    } else {
        if (!address_.serverDiscoPublicKey) throw FernhopError(FernhopErrorCode::invalidKey);
        // The WireGuard object takes a preshared key in every case, so a missing one becomes a
        // zero-filled buffer of key size.
        const Bytes presharedKey = address_.presharedKey
                                       ? Bytes(address_.presharedKey->rawValue().span().begin(),
                                               address_.presharedKey->rawValue().span().end())
                                       : Bytes(kKeySize, 0);
        WireGuard wireguard(key_.rawValue(), publicKey_.bytes(), address_.serverPublicKey.bytes(), presharedKey);
        const double time = now();
        const NodeKeyBytes serverKey = address_.serverPublicKey.rawValue();
        // emplace() leaves an existing entry untouched, so an old one has to go first.
        peers_.erase(serverKey);
        // All three times come from one reading of the clock. The entry is in the table before the
        // awaits below, during which other strand work may already look for it.
        peers_.emplace(serverKey, Peer{.wireguard = std::move(wireguard),
                                       .disco = *address_.serverDiscoPublicKey,
                                       .lastSend = time,
                                       .admittedAt = time,
                                       .lastReceived = time});
        Bytes serverBytes(serverKey.begin(), serverKey.end());
        std::vector<std::string> noEndpoints;
        // The transport learns of the server before it starts, with no endpoints known yet.
        co_await network_->addPeer(std::move(serverBytes), *address_.serverDiscoPublicKey, std::move(noEndpoints));
        co_await network_->start();
    }
    // close() may have run during the awaits above. Without this second check the reader and timer
    // would be spawned after the shutdown had already cancelled its tasks.
    if (closed_) throw FernhopError(FernhopErrorCode::closed);
    // The reader on the stack's strand (inside the engine's): each inbound
    // packet reaches the engine and its own stack without a hop.
    reader_ = async::spawn(stack_->strand(), readPackets(weak_from_this(), network_));
    // The timer holds the clock by reference, so the clock has to outlive the task.
    timer_ = async::spawn(strand(), runTimer(weak_from_this(), *services_.sleepClock));
}

asio::awaitable<void> FernhopEngine::readPackets(std::weak_ptr<FernhopEngine> weak,
                                                 std::shared_ptr<NetworkTransport> network) {
    std::exception_ptr failure;
    // The reference points into the transport, which the shared_ptr parameter keeps alive for as
    // long as this coroutine exists.
    const auto& packets = network->packets();
    try {
        for (;;) {
            // What the transport buffered is taken without a step each; the
            // reader waits only on an empty stream.
            auto packet = packets.tryNext();
            // An empty result from next() means the stream has ended. The loop then stops without
            // a failure, and the engine is not closed on that account.
            if (!packet) packet = co_await packets.next();
            if (!packet) break;
            // On the own stack's strand, hence on the engine's: no hop, and
            // a data message of a current session without a wait.
            auto engine = weak.lock();
            // The strong pointer is taken anew for each packet, so a reader waiting on an empty
            // stream does not keep the engine alive. With the engine gone, packets are taken and
            // dropped until the task is cancelled or the stream ends.
            if (!engine) continue;
            // Three outcomes: not handled, so the packet goes down the full awaited path; handled
            // with something left to route, which is awaited; or handled completely, and the loop
            // goes on without suspending.
            auto inPlace = engine->handleInPlace(*packet);
            if (!inPlace.handled) {
                co_await engine->handleOnStrand(std::move(*packet));
            } else if (inPlace.route) {
                co_await engine->routeInboundOnStrand(std::move(*inPlace.route));
            }
        }
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // The reader's own cancellation ends it quietly; any other failure closes the engine.
    if (!failure) co_return;
    // A cancellation error can also come from some other operation while this task was not
    // cancelled. In that case it counts as a failure like any other and the engine is closed.
    if (platform::isCancellation(failure)) {
        const bool own = co_await async::isCancelled();
        if (own) co_return;
    }
    {
        // The shutdown cancels this very reader while it waits here. It still completes, because
        // close() has put it in a separate task.
        if (auto engine = weak.lock()) co_await engine->close();
    }
}

asio::awaitable<void> FernhopEngine::runTimer(std::weak_ptr<FernhopEngine> weak, async::Clock& clock) {
    for (;;) {
        bool due = false;
        try {
            // False means the sleep was cancelled, which ends the task; an exception means the
            // clock itself failed and ends it as well.
            due = co_await clock.sleepForUnlessCancelled(kTimerPause);
        } catch (const std::exception&) {
            co_return;  // the timer failed
        }
        if (!due) co_return;  // cancelled
        auto engine = weak.lock();
        // The engine is held only for the length of one tick, so the sleeping timer does not
        // prolong its life.
        if (!engine) continue;
        // A failed step is dropped: the next one runs a second later.
        co_await platform::failureOf(engine->tick());
    }
}

// ---- the client's wait ----

asio::awaitable<void> FernhopEngine::waitForSession(double timeout) {
    return onActor([this, timeout] { return waitOnStrand(timeout); });
}

asio::awaitable<void> FernhopEngine::waitOnStrand(double timeout) {
    auto& clock = *services_.sleepClock;
    // Infinity and NaN cannot be cast to a clock duration, so they become the largest wait
    // allowed, and negative values become zero: 15 stays 15, -1 gives 0 and infinity gives 9.2e9
    // seconds.
    const double bounded = std::isfinite(timeout) ? std::clamp(timeout, 0.0, 9.2e9) : 9.2e9;
    const auto deadline =
        clock.now() + std::chrono::duration_cast<async::Clock::Duration>(std::chrono::duration<double>(bounded));
    const NodeKeyBytes serverKey = address_.serverPublicKey.rawValue();
    for (;;) {
        // The order of the checks decides ties: closed and cancelled come first, and an existing
        // session wins over an expired deadline. With a timeout of 0 a session is still looked for
        // once, but no tick is made.
        if (closed_) throw FernhopError(FernhopErrorCode::closed);
        co_await async::throwIfCancelled();
        // The peer is looked up afresh in each round, since an iterator kept over the awaits below
        // could be left dangling by removePeer() or close().
        if (auto it = peers_.find(serverKey); it != peers_.end() && it->second.wireguard.current()) co_return;
        if (clock.now() >= deadline) throw FernhopError(FernhopErrorCode::timedOut);
        // The waiting client runs a tick itself in each round instead of relying on the timer
        // task's pace.
        co_await tickOnStrand();
        co_await pauseForSession();
    }
}

asio::awaitable<void> FernhopEngine::pauseForSession() {
    auto& clock = *services_.sleepClock;
    // A race of the pause's sleep with a wake-up: both on the strand, which
    // the waiter list belongs to. A pause that ends on its own is no failure.
    try {
        // The pause lasts until wakeSessionWaiters() runs or kWaitPause is over, and both look the
        // same to waitOnStrand(), which checks everything again. Only the expired deadline is
        // caught; a cancellation passes through to the caller.
        co_await async::withDeadline(strand(), clock, clock.now() + kWaitPause, [this]() -> asio::awaitable<void> {
            (void)co_await async::withCancellableWait(
                [this](async::Continuation<void> woken) {
                    // Those of pauses that ended on their own go first.
                    std::erase_if(sessionWaiters_, [](const auto& waiter) { return waiter.isResumed(); });
                    sessionWaiters_.push_back(std::move(woken));
                });
        });
    } catch (const async::DeadlineExceeded&) {
    }
}

void FernhopEngine::wakeSessionWaiters() {
    // The list is swapped out before anyone is resumed, so a waiter that registers meanwhile lands
    // in the new list and does not disturb this loop.
    for (const auto& waiter : std::exchange(sessionWaiters_, {})) waiter.resume();
}

// ---- explicit listeners ----

asio::awaitable<FernhopListener> FernhopEngine::listen(std::uint16_t port) {
    return onActor([this, port]() -> asio::awaitable<FernhopListener> {
        if (closed_) throw FernhopError(FernhopErrorCode::closed);
        if (!stack_) throw FernhopError(FernhopErrorCode::notStarted);
        // The last part of the key tells the protocols apart, false for TCP and true for UDP, so
        // the same port number can be in use for both.
        const HandlerKey key{ownAddress_, port, false};
        if (auto it = handlerTCP_.find(key); it != handlerTCP_.end()) {
            // An explicit listener takes the port over from a handler. The old listener is copied
            // and its entries erased before the await, because the iterators may not survive it.
            FernhopListener previous = it->second;
            handlerTCP_.erase(it);
            if (auto task = handlerTasks_.find(key); task != handlerTasks_.end()) {
                task->second.cancel();
                handlerTasks_.erase(task);
            }
            // Awaited before the new listen() on the same port, so the old listener has let go of
            // it first.
            co_await previous.close();
        }
        // The local copy keeps the stack alive over the await, and the lambda may refer to it
        // because this frame outlives the isolated call.
        auto stack = stack_;
        auto open = [&stack, port] { return stack->listen(port); };
        co_return co_await stack->isolated(std::move(open));
    });
}

asio::awaitable<FernhopUDPSocket> FernhopEngine::openUDP(std::uint16_t port, std::optional<double> idleTimeout) {
    return onActor([this, port, idleTimeout]() -> asio::awaitable<FernhopUDPSocket> {
        if (closed_) throw FernhopError(FernhopErrorCode::closed);
        if (!stack_) throw FernhopError(FernhopErrorCode::notStarted);
        // Only a server looks for a port handler to displace; a client goes straight to binding.
        if (server_) {
            const HandlerKey key{ownAddress_, port, true};
            if (auto it = handlerUDP_.find(key); it != handlerUDP_.end()) {
                // The same order as in listen(): copy, erase, cancel the task, and only then await
                // the close of the hub, ahead of the new bind.
                FernhopUDPListener previous = it->second;
                handlerUDP_.erase(it);
                if (auto task = handlerTasks_.find(key); task != handlerTasks_.end()) {
                    task->second.cancel();
                    handlerTasks_.erase(task);
                }
                co_await previous.hub()->close();
            }
        }
        auto stack = stack_;
        auto bind = [&stack, port, idleTimeout] { return stack->bindUDP(port, idleTimeout); };
        co_return co_await stack->isolated(std::move(bind));
    });
}

// ---- peers ----

std::optional<NodePublicKey> FernhopEngine::peerKey(const TunnelAddress& address) const {
    // An address is the prefix and the first ten bytes of the key: the keys
    // that have it start at the smallest key with those bytes, in table order.
    if (!std::equal(kTunnelAddressPrefix.begin(), kTunnelAddressPrefix.end(), address.begin())) return std::nullopt;
    // The ten key bytes from the address followed by zeros form the lowest key that could have
    // this address, so lower_bound() lands on the first match if there is one.
    NodeKeyBytes smallest{};
    std::copy_n(address.begin() + kTunnelAddressPrefix.size(), 10, smallest.begin());
    const auto first = peers_.lower_bound(smallest);
    // Without a match lower_bound() still returns the next larger key, so its address is compared
    // in full. If two peers share those ten bytes, the one with the smaller key is returned.
    if (first == peers_.end() || tunnelAddress(first->first) != address) return std::nullopt;
    return NodePublicKey(first->first);
}

asio::awaitable<std::optional<NodePublicKey>> FernhopEngine::lookupPeerKey(TunnelAddress address) {
    // The peer table belongs to the strand, so callers from elsewhere take this awaited route to
    // the plain lookup.
    return isolated([this, address] { return peerKey(address); });
}

asio::awaitable<void> FernhopEngine::removePeer(NodePublicKey key) {
    return onActor([this, key] { return removeOnStrand(key); });
}

asio::awaitable<void> FernhopEngine::removeOnStrand(NodePublicKey key) {
    const NodeKeyBytes bytes = key.rawValue();
    // An admission still in progress for this key is cancelled before the peer entry goes. Both
    // steps come ahead of the first await, so nothing can run between them, and an unknown key
    // simply passes through.
    if (auto it = admitting_.find(bytes); it != admitting_.end()) {
        it->second.task.cancel();
        admitting_.erase(it);
    }
    peers_.erase(bytes);
    const TunnelAddress address = tunnelAddress(bytes);
    // A copied list, because the table of target stacks may change while each stack is awaited;
    // the shared pointers keep the stacks alive meanwhile.
    std::vector<std::shared_ptr<IPStack>> stacks;
    if (stack_) stacks.push_back(stack_);
    for (const auto& [target, stack] : targets_) stacks.push_back(stack);
    for (const auto& stack : stacks) {
        co_await stack->isolated([&stack, &address] { stack->closeConnections(address); });
    }
    // The hubs are collected into a copy for the same reason, but only now, after the awaits on
    // the stacks, so the list is current.
    std::vector<std::shared_ptr<UDPFlowHub>> hubs;
    for (const auto& [handlerKey, listener] : handlerUDP_) hubs.push_back(listener.hub());
    for (const auto& hub : hubs) {
        Bytes peer(address.begin(), address.end());
        co_await hub->closeFlows(std::move(peer));
    }
    network_->removePeer(bytes);
}

// ---- shutdown ----

asio::awaitable<void> FernhopEngine::close() {
    // A task of its own, started at the call: the shutdown completes even
    // when the caller is cancelled (before its first step too), and its first
    // step (setting closed) runs on the strand.
    auto self = shared_from_this();
    // The strong pointer keeps the engine alive until the shutdown has ended, even if the caller
    // drops its own meanwhile.
    auto body = [self] { return self->closeOnStrand(); };
    return awaitEnd(async::spawn(strand(), std::move(body)));
}

asio::awaitable<void> FernhopEngine::closeOnStrand() {
    // A repeated close() returns here at once, possibly while the first one is still waiting for
    // its steps.
    if (closed_) co_return;
    // Set ahead of every await, so start(), listen(), openUDP() and a waiting client refuse to go
    // on while the shutdown is under way.
    closed_ = true;
    reader_.cancel();
    timer_.cancel();
    selectedTCPHandlers_.clear();
    for (auto& [key, admission] : admitting_) admission.task.cancel();
    admitting_.clear();
    for (auto& [key, task] : handlerTasks_) task.cancel();
    handlerTasks_.clear();
    handlerConnections_.cancelAll();
    // The table is moved to a local so that the awaited loop below walks something no other strand
    // work can change. A moved-from map is valid but its content is unspecified, hence the
    // clear().
    auto udp = std::move(handlerUDP_);
    handlerUDP_.clear();
    handlerTCP_.clear();
    for (auto& [key, listener] : udp) co_await listener.hub()->close();
    auto targets = std::move(targets_);
    targets_.clear();
    targetActivity_.clear();
    for (auto& target : targets) {
        auto& stack = target.second;
        co_await stack->isolated([&stack] { stack->close(); });
    }
    if (stack_) {
        auto stack = stack_;
        co_await stack->isolated([&stack] { stack->close(); });
    }
    // The queue is emptied after the stacks are closed, since they are what sends through the
    // engine, and the transport they send over is closed after that.
    outbound_.clear();
    co_await network_->close();
    peers_.clear();
    // The handlers were asked to stop near the top. Waiting for them comes last, so the close()
    // that does the work returns only when no connection handler is running any more.
    co_await handlerConnections_.waitAll();
}

}  // namespace velthor::fernhop::engine
