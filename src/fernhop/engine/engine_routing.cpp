// A server's inbound routing: the engine's own stack for its own tunnel
// address, a forward target (a stack made on demand with the destination's
// address) for any other; the served-port gates, the choice of a TCP handler
// at SYN time (refused with a reset when none takes it), the handler
// listeners and their accept tasks, and the dispatch of accepted
// connections to the chosen handlers.

#include "fernhop/engine/fernhop_engine.hpp"
#include "fernhop/fernhop_error.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"
#include "platform/async/detach.hpp"
#include "fernhop/fernhop_log.hpp"

namespace velthor::fernhop::engine {

namespace asio = boost::asio;
namespace async = platform::async;

namespace {

// IPv6 next-header numbers of the two transports that are routed. A header chain that ends in
// anything else, such as ICMPv6 (58), makes inboundFacts drop the packet.
constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;

// Network byte order: bytes 0x1f 0x90 give 31 * 256 + 144 = 8080. Nothing is checked here, so the
// caller must know that offset + 1 lies inside the packet.
std::uint16_t readPort(const Bytes& packet, std::size_t offset) {
    return static_cast<std::uint16_t>((packet[offset] << 8) | packet[offset + 1]);
}

// Used with offsets 8 (source) and 24 (destination) of the fixed IPv6 header. It reads without a
// bounds check, so it relies on the minimum-length test that opens inboundFacts.
TunnelAddress addressAt(const Bytes& packet, std::size_t offset) {
    TunnelAddress address{};
    std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(offset), address.size(), address.begin());
    return address;
}

// The transport offset after the extension headers, or none for a packet
// that is dropped (a ninth header, a real fragment, a truncated header).
std::optional<std::pair<std::uint8_t, std::size_t>> transportHeader(const Bytes& packet) {
    // Byte 6 is the fixed header's next-header field, and 40 is where that header ends. The caller
    // must have checked the minimum length already.
    std::uint8_t next = packet[6];
    std::size_t offset = 40;
    int headers = 0;
    // The headers that are stepped over: hop-by-hop options (0), routing (43), fragment (44) and
    // destination options (60). Any other number ends the walk and is returned as the protocol.
    while (next == 0 || next == 43 || next == 44 || next == 60) {
        // The count rises before it is compared, so a header at the limit still passes and the one
        // after it drops the packet. The size test covers the bytes read below, up to offset + 3.
        if (++headers > FernhopEngine::kExtensionHeaderLimit || packet.size() < offset + 8) return std::nullopt;
        const std::uint8_t following = packet[offset];
        std::size_t length = 8;
        if (next == 44) {
            // Bytes 2 and 3 hold the fragment offset and the "more fragments" flag. Both zero
            // means the packet is whole despite its fragment header, so its transport header can
            // be read like any other.
            if (packet[offset + 2] != 0 || packet[offset + 3] != 0) return std::nullopt;
        } else {
            // The length byte counts units of 8 bytes beyond the first 8: a value of 0 gives 8
            // bytes, 2 gives 24. A fragment header has no such byte and keeps the fixed 8.
            length = 8 * (std::size_t{packet[offset + 1]} + 1);
        }
        next = following;
        offset += length;
    }
    // The offset may lie past the end of the packet, because a header's stated length is not
    // compared with the packet's size. The caller must test the size before it reads there.
    return std::pair{next, offset};
}

// The facts routing reads from an inner packet; none for one it drops
// (short, a bad extension header chain, neither TCP nor UDP, a truncated
// transport header, destination port 0).
struct InboundFacts {
    TunnelAddress destination{};
    TunnelAddress source{};
    // Start of the TCP or UDP header in the packet: 40 without extension headers, 48 after one of
    // 8 bytes.
    std::size_t offset = 0;
    bool udp = false;
    std::uint16_t port = 0;
};

std::optional<InboundFacts> inboundFacts(const Bytes& packet) {
    if (packet.size() < FernhopEngine::kMinimumInnerPacket) return std::nullopt;
    const auto header = transportHeader(packet);
    if (!header) return std::nullopt;
    const auto [protocol, offset] = *header;
    if (protocol != kTCP && protocol != kUDP) return std::nullopt;
    const bool udp = protocol == kUDP;
    // The shortest UDP header has 8 bytes, the shortest TCP header 20. This is also what lets both
    // routing methods read the TCP flags at offset + 13 without another length check.
    if (packet.size() < offset + (udp ? 8 : 20)) return std::nullopt;
    const std::uint16_t port = readPort(packet, offset + 2);
    if (port == 0) return std::nullopt;
    return InboundFacts{addressAt(packet, 24), addressAt(packet, 8), offset, udp, port};
}

// The handler is taken by value so that the callable stays in this coroutine's frame while it
// runs; a lambda coroutine reads its captures from the callable, and these would dangle if it were
// destroyed earlier.
asio::awaitable<void> runConnectionHandler(ConnectionHandler handler, FernhopConnection connection) {
    try {
        co_await handler(std::move(connection));
    } catch (const std::exception&) {
        // What a handler does with its connection is its own affair.
    }
}

asio::awaitable<void> runUDPHandler(UDPConnectionHandler handler, FernhopUDPConnection connection) {
    try {
        co_await handler(std::move(connection));
    } catch (const std::exception&) {
    }
}

}  // namespace

asio::awaitable<void> FernhopEngine::routeInbound(Bytes packet) {
    return onActor([this, packet = std::move(packet)]() mutable { return routeInboundOnStrand(std::move(packet)); });
}

// The road of nearly every packet of an established connection to the own
// stack: a TCP segment without SYN, met on the own stack's strand, needs no
// handler choice and no hop, so it is decided here with the same gates as
// below. Anything else is left to routeInboundOnStrand.
bool FernhopEngine::routeInboundInPlace(Bytes& packet) {
    const auto facts = inboundFacts(packet);
    // True means the packet is dealt with, and that includes dropped; false leaves it untouched
    // for the other road.
    if (!facts) return true;
    if (facts->udp || facts->destination != ownAddress_ || !stack_ || !stack_->isCurrent()) return false;
    // The mask keeps FIN (0x01), SYN (0x02), RST (0x04) and ACK (0x10). A SYN with ECN bits, 0xc2,
    // still gives 0x02 and leaves here; a SYN+ACK, 0x12, does not match and goes on.
    if ((packet[facts->offset + 13] & 0x17) == 0x02) return false;  // a SYN
    // No set at all means every port is served; an empty set serves none.
    const auto& served = configuration_.servedTCPPorts;
    if (served && !served->contains(facts->port)) {
        // A listener installed for a handler also makes hasListener true. Its entry in handlerTCP_
        // tells it apart, so only a listener opened by other means overrides the served ports.
        const bool explicitListener = stack_->hasListener(facts->port) &&
                                      !handlerTCP_.contains(HandlerKey{facts->destination, facts->port, false});
        if (!explicitListener) return true;
    }
    if (!closed_) stack_->receive(packet);
    return true;
}

asio::awaitable<void> FernhopEngine::routeInboundOnStrand(Bytes packet) {
    const auto facts = inboundFacts(packet);
    if (!facts) co_return;
    const TunnelAddress destination = facts->destination;
    const TunnelAddress source = facts->source;
    const bool local = destination == ownAddress_;
    const std::size_t offset = facts->offset;
    const bool udp = facts->udp;
    const std::uint16_t port = facts->port;
    const FernhopEndpoint endpoint(destination, port);

    std::shared_ptr<IPStack> stack;
    if (local) {
        stack = stack_;
    } else {
        // The veto and the missing-handler test come before any target is looked up or made, so a
        // refused packet uses up no place among the targets.
        if (configuration_.allowProxy && !configuration_.allowProxy(endpoint)) co_return;
        if (udp ? !configuration_.onUDPForward : !configuration_.onTCPForward) co_return;
        if (auto target = targets_.find(destination); target != targets_.end()) {
            stack = target->second;
        } else {
            // Only a new address is turned away at the limit. Packets for an address that already
            // has its target took the branch above and still pass.
            if (targets_.size() > kTargetLimit - 1) co_return;
            stack = makeStack(destination);
            targets_.emplace(destination, stack);
        }
        // Renewed by each packet that gets this far, even if it is refused further down.
        // outboundPeer renews the same entry for packets that leave from the target's address.
        targetActivity_[destination] = now();
    }
    if (!stack) co_return;

    // The references stay valid because the lambda has run by the time the co_await below ends,
    // and the locals live in this coroutine's frame.
    auto listens = [&stack, udp, port] { return udp ? stack->hasUDPSocket(port) : stack->hasListener(port); };
    // In place for the own stack when the packet reader brings the packet
    // (it runs on that stack's strand); a hop otherwise.
    bool listening = false;
    if (stack->isCurrent()) {
        listening = listens();
    } else {
        listening = co_await stack->isolated(std::move(listens));
    }
    // The udp flag is part of the key, so a TCP and a UDP handler on the same address and port
    // have separate entries.
    const HandlerKey key{destination, port, udp};
    const bool explicitListener = listening && !(udp ? handlerUDP_.contains(key) : handlerTCP_.contains(key));
    if (local) {
        const auto& served = udp ? configuration_.servedUDPPorts : configuration_.servedTCPPorts;
        // The gate holds for the engine's own address only; forwarded traffic has passed
        // allowProxy instead.
        if (served && !served->contains(port) && !explicitListener) co_return;
    }

    const bool syn = !udp && (packet[offset + 13] & 0x17) == 0x02;
    if (syn && !explicitListener) {
        const std::uint16_t sourcePort = readPort(packet, offset);
        // A repeated SYN belongs to a connection the stack already has. Without this question it
        // would ask for a handler again and overwrite the stored choice.
        auto connected = [&stack, &source, port, sourcePort] { return stack->hasConnection(source, port, sourcePort); };
        const bool known = co_await stack->isolated(std::move(connected));
        if (!known) {
            ConnectionHandler handler;
            if (local) {
                if (configuration_.onTCP) handler = configuration_.onTCP(port);
            } else if (configuration_.onTCPForward) {
                handler = configuration_.onTCPForward(endpoint);
            }
            if (handler && selectedTCPHandlers_.size() <= kSelectedHandlerLimit - 1) {
                // The choice waits here until the connection is accepted, when dispatchOnStrand
                // looks it up by the same four values. The time stored with it gives the choice an
                // age.
                selectedTCPHandlers_[HandlerFlowKey{destination, source, port, sourcePort}] =
                    SelectedHandler{std::move(handler), now()};
            } else {
                // Starts at the TCP header, with the IPv6 and extension headers cut off. The SYN
                // ends here and never reaches receiveOn.
                const Bytes segment(packet.begin() + static_cast<std::ptrdiff_t>(offset), packet.end());
                co_await stack->isolated([&stack, &source, &segment] { stack->refuseSegment(source, segment); });
                co_return;
            }
        }
    }

    // The listener must exist before the packet is handed over, so that this first datagram or SYN
    // already finds it. At the limit none is installed and the packet goes to the stack as things
    // are.
    if (!listening && handlerTasks_.size() <= kHandlerListenerLimit - 1) {
        if (udp && (local ? static_cast<bool>(configuration_.onUDP) : static_cast<bool>(configuration_.onUDPForward))) {
            if (!co_await installUDPHandler(stack, key)) co_return;
        } else if (syn &&
                   (local ? static_cast<bool>(configuration_.onTCP) : static_cast<bool>(configuration_.onTCPForward))) {
            if (!co_await installTCPHandler(stack, key)) co_return;
        }
    }

    // The engine may have closed during one of the awaits above, so the flag is read again just
    // before the packet is handed over.
    if (closed_) co_return;
    receiveOn(stack, std::move(packet));
}

asio::awaitable<bool> FernhopEngine::installUDPHandler(const std::shared_ptr<IPStack>& stack, const HandlerKey& key) {
    std::optional<FernhopUDPSocket> socket;
    // A catch block cannot contain co_await, so the exception is kept and dealt with after it. A
    // cancellation of this task is passed on; another failure to bind returns false, and the
    // caller drops the packet.
    std::exception_ptr refused;
    try {
        socket.emplace(co_await stack->isolated([&stack, &key] { return stack->bindUDP(key.port, std::nullopt); }));
    } catch (const std::exception&) {
        refused = std::current_exception();
    }
    if (refused) {
        co_await platform::rethrowIfOwnCancellation(refused);
        co_return false;
    }
    auto hub = UDPFlowHub::make(*socket, configuration_.udpIdleTimeout,
                                {.executor = services_.executor,
                                 .wallClock = *services_.wallClock,
                                 .monotonicClock = *services_.sleepClock});
    FernhopUDPListener listener(socket->port(), hub);
    auto startHub = [hub] { return hub->start(); };
    async::detach(services_.executor, fernhopLog(), "udp hub start", std::move(startHub));
    handlerUDP_.insert_or_assign(key, listener);
    // The accept task gets a weak pointer, so it does not keep the engine alive while it waits for
    // flows.
    handlerTasks_.insert_or_assign(key, async::spawn(strand(), acceptUDP(weak_from_this(), listener, key)));
    co_return !closed_;
}

asio::awaitable<bool> FernhopEngine::installTCPHandler(const std::shared_ptr<IPStack>& stack, const HandlerKey& key) {
    std::optional<FernhopListener> listener;
    std::exception_ptr refused;
    try {
        listener.emplace(co_await stack->isolated([&stack, &key] { return stack->listen(key.port); }));
    } catch (const std::exception&) {
        refused = std::current_exception();
    }
    if (refused) {
        co_await platform::rethrowIfOwnCancellation(refused);
        co_return false;
    }
    // Without this entry the next SYN would take the listener for an explicit one and skip the
    // handler choice, and dispatchOnStrand would then abort the connection.
    handlerTCP_.insert_or_assign(key, *listener);
    handlerTasks_.insert_or_assign(key, async::spawn(strand(), acceptTCP(weak_from_this(), *listener)));
    co_return !closed_;
}

asio::awaitable<void> FernhopEngine::acceptTCP(std::weak_ptr<FernhopEngine> weak, FernhopListener listener) {
    for (;;) {
        if (co_await async::isCancelled()) co_return;
        std::optional<FernhopConnection> connection;
        try {
            connection.emplace(co_await listener.accept());
        } catch (const std::exception&) {
            co_return;
        }
        // The engine is held only for the dispatch, not while accept waits.
        if (auto engine = weak.lock()) co_await engine->dispatchHandlerConnection(*connection);
    }
}

asio::awaitable<void> FernhopEngine::acceptUDP(std::weak_ptr<FernhopEngine> weak, FernhopUDPListener listener,
                                               HandlerKey key) {
    for (;;) {
        if (co_await async::isCancelled()) co_return;
        std::optional<FernhopUDPConnection> connection;
        try {
            connection.emplace(co_await listener.accept());
        } catch (const std::exception&) {
            co_return;
        }
        auto engine = weak.lock();
        if (!engine) continue;
        // UDP picks its handler here, when a flow is accepted, whereas TCP picked it at the SYN.
        // The choice runs through isolated because it reads the engine's own state, and a closed
        // engine yields no handler.
        auto choose = [&engine, &key]() -> UDPConnectionHandler {
            if (engine->closed_) return {};
            const auto& configuration = engine->configuration_;
            if (key.address == engine->ownAddress_) {
                return configuration.onUDP ? configuration.onUDP(key.port) : UDPConnectionHandler{};
            }
            return configuration.onUDPForward ? configuration.onUDPForward(FernhopEndpoint(key.address, key.port))
                                              : UDPConnectionHandler{};
        };
        UDPConnectionHandler handler = co_await engine->isolated(std::move(choose));
        if (!handler) {
            co_await connection->close();
            continue;
        }
        // Spawned rather than awaited, so a long-running handler does not hold up the next flow.
        engine->handlerConnections_.spawn(runUDPHandler(std::move(handler), std::move(*connection)));
    }
}

asio::awaitable<void> FernhopEngine::dispatchHandlerConnection(FernhopConnection connection) {
    return onActor([this, connection]() { return dispatchOnStrand(connection); });
}

asio::awaitable<void> FernhopEngine::dispatchOnStrand(FernhopConnection connection) {
    // Seen from the server, local is the SYN's destination and remote its source, so these values
    // match the key that routeInboundOnStrand stored.
    const HandlerFlowKey key{connection.localAddress(), connection.remoteAddress(), connection.localPort(),
                             connection.remotePort()};
    if (!closed_) {
        if (auto it = selectedTCPHandlers_.find(key); it != selectedTCPHandlers_.end()) {
            ConnectionHandler handler = std::move(it->second.handler);
            // One choice serves one connection: it is removed before the handler starts, which
            // also frees its place under the limit.
            selectedTCPHandlers_.erase(it);
            handlerConnections_.spawn(runConnectionHandler(std::move(handler), std::move(connection)));
            co_return;
        }
    }
    // Reached when the engine is closed or no choice is stored any more, for instance because it
    // grew too old before the handshake ended.
    co_await connection.abort();
}

}  // namespace velthor::fernhop::engine
