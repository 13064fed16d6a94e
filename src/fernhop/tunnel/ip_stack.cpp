// The stack's tables and synchronous operations: validation, ports, the
// output queue, terminal errors, shutdown and peer teardown, inbound
// dispatch, and the table side of connections, listeners and UDP sockets.
// The stack's coroutines are in ip_stack_tasks.cpp.

#include "fernhop/tunnel/ip_stack.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

#include <cmath>

#include "crypto/random.hpp"
#include "fernhop/tunnel/packet.hpp"
#include "fernhop/tunnel/waiter_list.hpp"

namespace velthor::fernhop {

namespace {

using Code = FernhopTransportErrorCode;

[[noreturn]] void fail(Code code) {
    throw FernhopTransportError(code);
}

// Copies at most 16 bytes: a shorter input is padded with zeros and a longer one is cut. Callers
// that must refuse a wrong length, such as hasConnection and receive, check it beforehand.
TunnelAddress toTunnelAddress(ByteView bytes) noexcept {
    TunnelAddress address{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), address.size()), address.begin());
    return address;
}

}  // namespace

SocketID SocketID::random() {
    // Every read, write and accept that waits names itself with a fresh id,
    // so ids are drawn often. They name handles and guard nothing: each
    // thread takes them from the generator a batch at a time instead of one
    // call (with its lock and fork check) per id.
    constexpr std::size_t kBatch = 256;
    thread_local std::array<std::uint8_t, kBatch * sizeof(SocketID::bytes)> pool;
    // Starting at kBatch marks the pool as used up, so a thread's first call fills it. The index
    // goes back to zero only after the fill, so a fill that throws is tried again by the next
    // call.
    thread_local std::size_t next = kBatch;
    if (next == kBatch) {
        crypto::fillRandom(pool);
        next = 0;
    }
    SocketID id;
    std::memcpy(id.bytes.data(), pool.data() + next * sizeof id.bytes, sizeof id.bytes);
    ++next;
    return id;
}

std::size_t IPStack::FlowKeyHash::operator()(const FlowKey& key) const noexcept {
    return hashAddressAndPorts(key.peer, {key.localPort, key.remotePort});
}

// The stack must be owned by a shared_ptr, since its methods call shared_from_this and
// weak_from_this.
std::shared_ptr<IPStack> IPStack::make(Bytes address, Dependencies dependencies) {
    return std::shared_ptr<IPStack>(new IPStack(std::move(address), std::move(dependencies)));
}

IPStack::IPStack(Bytes address, Dependencies dependencies)
    : Actor(dependencies.executor),
      address_(std::move(address)),
      clock_(dependencies.uptimeClock),
      sendPacket_(std::move(dependencies.sendPacket)),
      sendPacketInPlace_(std::move(dependencies.sendPacketInPlace)) {
    std::uint8_t random[2];
    crypto::fillRandom(random);
    // The mask limits the random offset to 0 through 16383. Bytes C1 and 02 form 0xC102, which
    // masks to 0x0102, so the search starts 258 ports above the first ephemeral one.
    nextPort_ = static_cast<std::uint16_t>(kFirstEphemeralPort + ((random[0] << 8 | random[1]) & 0x3FFF));
    ownAddress_ = toTunnelAddress(address_);
}

IPStack::~IPStack() {
    timer_.cancel();
}

bool IPStack::hasConnection(ByteView peer, std::uint16_t localPort, std::uint16_t remotePort) const {
    if (peer.size() != 16) return false;
    return flows_.contains(FlowKey{toTunnelAddress(peer), localPort, remotePort});
}

// The order decides which error a caller sees: a closed stack reports closed even when the address
// and port are bad too.
void IPStack::validateEndpoint(ByteView address, std::uint16_t port) const {
    if (closed_) fail(Code::closed);
    if (address_.size() != 16) fail(Code::invalidAddress);
    if (address.size() != 16) fail(Code::invalidAddress);
    if (port == 0) fail(Code::invalidPort);
}

// Walks the ephemeral range round-robin from where the last search stopped, so a port just given
// up is not handed out again at once. After 65535 it wraps to the first ephemeral port. The result
// is not reserved; the caller has to enter it in its table. UDP and TCP ports are checked
// separately, so both may use the same number.
std::uint16_t IPStack::allocatePort(bool udp) {
    for (int attempt = 0; attempt < kEphemeralPorts; ++attempt) {
        const std::uint16_t candidate = nextPort_;
        nextPort_ = candidate == 65535 ? kFirstEphemeralPort : static_cast<std::uint16_t>(candidate + 1);
        if (udp) {
            if (!udpPorts_.contains(candidate)) return candidate;
            continue;
        }
        // The flow table is keyed by peer and both ports, so finding a local port alone takes a
        // scan of its entries.
        const bool usedByFlow = std::any_of(flows_.begin(), flows_.end(), [candidate](const auto& entry) {
            return entry.first.localPort == candidate;
        });
        if (!listenPorts_.contains(candidate) && !usedByFlow) return candidate;
    }
    fail(Code::addressInUse);
}

std::exception_ptr IPStack::Failure::exception() const {
    if (cancelled) return std::make_exception_ptr(platform::async::TaskCancelled());
    return std::make_exception_ptr(FernhopTransportError(code));
}

// Remembers why a handle ended, so that later calls on it can still report the reason. The map and
// the order queue hold the same ids, each once, and when kTerminalMemory is exceeded the oldest id
// leaves both. A forgotten id then reads as closed in terminalError and terminalFailure.
void IPStack::recordTerminal(const SocketID& id, Failure failure) {
    if (const auto known = terminalErrors_.find(id); known != terminalErrors_.end()) {
        // Ids are never reused; a second record keeps one entry.
        known->second = failure;
        return;
    }
    terminalErrors_.emplace(id, failure);
    terminalOrder_.push_back(id);
    if (terminalOrder_.size() > kTerminalMemory) {
        terminalErrors_.erase(terminalOrder_.front());
        terminalOrder_.pop_front();
    }
}

FernhopTransportErrorCode IPStack::terminalError(const SocketID& id) const {
    const auto found = terminalErrors_.find(id);
    return found == terminalErrors_.end() ? Code::closed : found->second.code;
}

std::exception_ptr IPStack::terminalFailure(const SocketID& id) const {
    const auto found = terminalErrors_.find(id);
    return found == terminalErrors_.end() ? Failure(Code::closed).exception() : found->second.exception();
}

// Hands over a weak reference, so a pending cancellation does not have to keep the stack alive.
std::function<void()> IPStack::cancelStep(std::function<void(IPStack&)> step) {
    return detail::postToOwner<IPStack>(weak_from_this(), std::move(step));
}

void IPStack::close() {
    if (closed_) return;
    // Set before the teardown, so that receive, bindUDP and validateEndpoint already refuse work
    // while handles are being ended, and a repeated close() returns at once.
    closed_ = true;
    timer_.cancel();
    timer_ = {};
    // The ids are copied first because closeUDP erases from the map being walked, which would
    // invalidate the loop's iterator. The connection and listener loops follow the same pattern.
    std::vector<SocketID> ids;
    for (const auto& [id, state] : connections_) ids.push_back(id);
    for (const SocketID& id : ids) abort(id, Code::closed, true);
    ids.clear();
    for (const auto& [id, state] : listeners_) ids.push_back(id);
    for (const SocketID& id : ids) closeListener(id);
    ids.clear();
    for (const auto& [id, state] : udpSockets_) ids.push_back(id);
    for (const SocketID& id : ids) closeUDP(id, Code::closed);
}

void IPStack::closeConnections(ByteView peer) {
    // Bytes 24 to 39 of an IPv6 header are the destination address, hence the minimum of 40 bytes.
    // This runs before the aborts below, so packets queued by them are not removed here.
    std::erase_if(output_, [peer](const Bytes& packet) {
        return packet.size() >= 40 && std::equal(peer.begin(), peer.end(), packet.begin() + 24, packet.begin() + 40);
    });
    std::vector<SocketID> ids;
    for (const auto& [id, state] : connections_) {
        if (std::equal(peer.begin(), peer.end(), state.key.peer.begin(), state.key.peer.end())) ids.push_back(id);
    }
    for (const SocketID& id : ids) abort(id, Code::closed, true);
    // UDP sockets are not tied to one peer, so they stay open and lose only the queued datagrams
    // that came from this one.
    for (auto& [id, socket] : udpSockets_) {
        std::erase_if(socket.pending, [peer](const FernhopDatagram& datagram) {
            return std::equal(peer.begin(), peer.end(), datagram.peer.begin(), datagram.peer.end());
        });
    }
}

void IPStack::enqueueOutput(Bytes packet) {
    // A full queue silently drops the new packet and keeps the older ones.
    if (output_.size() >= kOutputLimit) return;
    output_.push_back(std::move(packet));
    if (outputRunning_) return;
    // While the flag is set, further packets just join the queue, so no second drain is posted
    // beside the first.
    outputRunning_ = true;
    asio::post(strand(), [self = shared_from_this()] { self->drainOutput(); });
}

void IPStack::startTimer() {
    if (timer_) return;
    // A strong reference would let the timer task keep the stack alive, and the destructor that
    // cancels it would never run. The clock is captured by address and must outlive the task.
    std::weak_ptr<IPStack> weak = weak_from_this();
    platform::async::Clock* clock = &clock_;
    auto body = [weak, clock] { return runTimer(weak, *clock); };
    timer_ = platform::async::spawn(strand(), std::move(body));
}

Bytes IPStack::makePacket(ByteView destination, std::uint8_t protocol, ByteView payload) const {
    return packet::makePacket(toTunnelAddress(address_), toTunnelAddress(destination), protocol, payload);
}

// Input that cannot be used is dropped without an error to the caller: on a closed stack, without
// a 16-byte own address, or when parseInbound yields nothing.
void IPStack::receive(ByteView packetBytes) {
    if (closed_ || address_.size() != 16) return;
    const auto inbound = packet::parseInbound(packetBytes, toTunnelAddress(address_));
    if (!inbound) return;
    if (inbound->protocol == packet::kProtocolTCP) {
        deliverTCP(inbound->upperLayer, inbound->source);
    } else if (inbound->protocol == packet::kProtocolUDP) {
        deliverUDP(inbound->upperLayer, inbound->source);
    }
    // Anything else, ICMPv6 included, is dropped; the stack never answers ICMP.
}

FernhopListener IPStack::listen(std::uint16_t port) {
    validateEndpoint(address_, port);
    if (listenPorts_.contains(port)) fail(Code::addressInUse);
    ListenerState listener;
    listener.id = SocketID::random();
    listener.port = port;
    // Copied out before the state is moved into the map, as it is needed for the port table and
    // the handle.
    const SocketID id = listener.id;
    listeners_.emplace(id, std::move(listener));
    listenPorts_[port] = id;
    return FernhopListener(port, address_, shared_from_this(), id);
}

FernhopUDPSocket IPStack::bindUDP(std::uint16_t port, std::optional<double> idleTimeout) {
    if (closed_) fail(Code::closed);
    if (address_.size() != 16) fail(Code::invalidAddress);
    // NaN, infinity, zero and negative values are refused; no value at all is accepted.
    if (idleTimeout && !(std::isfinite(*idleTimeout) && *idleTimeout > 0)) fail(Code::invalidTimeout);
    // Port 0 asks for an ephemeral port here, while listen refuses it through validateEndpoint.
    if (port == 0) port = allocatePort(true);
    if (udpPorts_.contains(port)) fail(Code::addressInUse);
    UDPState socket;
    socket.id = SocketID::random();
    socket.port = port;
    socket.idleTimeout = idleTimeout;
    // Idle time counts from binding, even if no datagram ever arrives.
    socket.activity = clock_.now();
    const SocketID id = socket.id;
    udpSockets_.emplace(id, std::move(socket));
    udpPorts_[port] = id;
    startTimer();
    return FernhopUDPSocket(port, shared_from_this(), id);
}

// The socket leaves both tables and its error is recorded before a waiter is resumed, so resumed
// code finds a consistent stack. A second call finds no entry and leaves the first error in place.
void IPStack::closeUDP(const SocketID& id, FernhopTransportErrorCode error) {
    const auto found = udpSockets_.find(id);
    if (found == udpSockets_.end()) return;
    UDPState socket = std::move(found->second);
    udpSockets_.erase(found);
    recordTerminal(id, error);
    udpPorts_.erase(socket.port);
    for (auto& [waiter, continuation] : socket.waiters) {
        continuation.resumeThrowing(std::make_exception_ptr(FernhopTransportError(error)));
    }
}

void IPStack::deliverUDP(ByteView segment, const TunnelAddress& source) {
    if (segment.size() > kMaximumUDPSegment) return;
    const auto header = packet::parseUDPHeader(segment);
    if (!header) return;
    const auto port = udpPorts_.find(header->destinationPort);
    if (port == udpPorts_.end()) return;
    // at() relies on udpPorts_ and udpSockets_ changing together, as bindUDP and closeUDP do.
    UDPState& socket = udpSockets_.at(port->second);
    // The idle clock moves also for a datagram dropped below.
    socket.activity = clock_.now();
    FernhopDatagram datagram{Bytes(header->payload.begin(), header->payload.end()), Bytes(source.begin(), source.end()),
                             header->sourcePort};
    // A waiter whose task was cancelled meanwhile is passed over; the
    // datagram then goes to the next one or to the queue.
    while (!socket.waiters.empty()) {
        auto waiter = std::move(socket.waiters.front());
        // Taken off the list before the attempt, so a waiter is never tried twice. The datagram is
        // passed without a move because a refused attempt still needs it.
        socket.waiters.erase(socket.waiters.begin());
        if (waiter.second.tryResume(datagram)) return;
    }
    // When the queue is full the newest datagram is lost, not the oldest.
    if (socket.pending.size() >= kUDPPendingLimit) return;
    socket.pending.push_back(std::move(datagram));
}

// The socket may have closed or the waiter may have been served before this runs; then there is
// nothing to resume.
void IPStack::cancelUDPReceive(const SocketID& socketID, const SocketID& waiterID) {
    const auto found = udpSockets_.find(socketID);
    if (found == udpSockets_.end()) return;
    if (auto waiter = detail::takeWaiter(found->second.waiters, waiterID)) {
        waiter->second.resumeThrowing(std::make_exception_ptr(platform::async::TaskCancelled()));
    }
}

double IPStack::secondsSince(platform::async::Clock::TimePoint then) const {
    // Fractions are kept: 1500 milliseconds give 1.5.
    return std::chrono::duration<double>(clock_.now() - then).count();
}

}  // namespace velthor::fernhop
