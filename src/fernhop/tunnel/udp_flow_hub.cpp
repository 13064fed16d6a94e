// The UDP flow hub: one socket split by remote endpoint, its reader and
// expiry tasks, accept, routing, expiry, peer removal and close.

#include "fernhop/tunnel/udp_flows.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "fernhop/fernhop_error.hpp"
#include "fernhop/tunnel/fernhop_transport_error.hpp"
#include "fernhop/tunnel/packet.hpp"
#include "fernhop/tunnel/waiter_list.hpp"
#include "platform/async/detach.hpp"
#include "fernhop/fernhop_log.hpp"

namespace velthor::fernhop {

namespace asio = boost::asio;
using base::Bytes;
using platform::async::Continuation;

using detail::postToOwner;
using detail::takeWaiter;

// ---- UDPFlowHub ----

std::shared_ptr<UDPFlowHub> UDPFlowHub::make(FernhopUDPSocket socket, double idleTimeout, Dependencies dependencies) {
    // Methods of the hub call shared_from_this(), which needs a shared_ptr owner from the start,
    // so hubs are made here and not on the stack.
    return std::make_shared<UDPFlowHub>(std::move(socket), idleTimeout, std::move(dependencies));
}

UDPFlowHub::UDPFlowHub(FernhopUDPSocket socket, double idleTimeout, Dependencies dependencies)
    : Actor(dependencies.executor),
      socket_(std::move(socket)),
      idleTimeout_(idleTimeout),
      dependencies_(std::move(dependencies)) {}

// The checks and the two spawns form one step without a wait, so a second start() cannot slip in
// between and start a second reader on the same socket.
asio::awaitable<void> UDPFlowHub::start() {
    auto self = shared_from_this();
    auto step = [self] {
        if (self->started_ || self->closed_) return;
        self->started_ = true;
        // The hub owns both task handles, so a strong pointer inside the tasks would form a cycle
        // and keep the hub alive until close().
        std::weak_ptr<UDPFlowHub> weak = self;
        FernhopUDPSocket socket = self->socket_;
        platform::async::Clock* clock = &self->dependencies_.monotonicClock;
        auto reader = [weak, socket] { return readSocket(weak, socket); };
        auto timer = [weak, clock] { return expireEverySecond(weak, *clock); };
        self->reader_ = platform::async::spawn(self->strand(), std::move(reader));
        self->timer_ = platform::async::spawn(self->strand(), std::move(timer));
    };
    co_await isolated(std::move(step));
}

// Each datagram is routed to its end before the next receive(), so payloads of one endpoint reach
// its flow in arrival order. The hub is locked only after a datagram has come, so a quiet socket
// does not keep it alive.
asio::awaitable<void> UDPFlowHub::readSocket(std::weak_ptr<UDPFlowHub> weak, FernhopUDPSocket socket) {
    for (;;) {
        std::optional<FernhopDatagram> datagram;
        bool failed = false;
        try {
            datagram = co_await socket.receive();
        } catch (const platform::async::TaskCancelled&) {
            co_return;  // the hub's close
        } catch (const std::exception&) {
            failed = true;  // the socket was closed or expired
        }
        const auto hub = weak.lock();
        if (failed) {
            // The close cancels this task: it runs as a task of its own so
            // that it is not cut short.
            if (hub) {
                platform::async::detach(hub->strand(), fernhopLog(), "udp hub close", [hub] { return hub->close(); });
            }
            co_return;
        }
        if (hub) co_await hub->route(std::move(*datagram));  // a hub gone: the datagram is dropped
    }
}

// The sleep starts again after the pass has ended, so passes do not overlap and lie one second
// plus the pass's own time apart. The hub is not held while sleeping.
asio::awaitable<void> UDPFlowHub::expireEverySecond(std::weak_ptr<UDPFlowHub> weak, platform::async::Clock& clock) {
    for (;;) {
        co_await clock.sleepFor(kExpiryInterval);  // cancellation ends the task here
        const auto hub = weak.lock();
        if (!hub) co_return;
        co_await hub->expireIdleFlows();
    }
}

// Finds or makes the flow of the datagram's (address, port). With nothing open yet, a first
// datagram from port 1000 makes a flow and a connection, a second one joins that flow's queue, and
// one from port 1001 makes another flow. Each co_await lets other hub calls run, so state read
// before it must be read again.
asio::awaitable<void> UDPFlowHub::route(FernhopDatagram datagram) {
    auto self = shared_from_this();
    auto body = [self, datagram = std::move(datagram)]() mutable -> asio::awaitable<void> {
        if (self->closed_) co_return;
        Key key{{}, datagram.port};
        // The copy below writes as many bytes as the peer has into a fixed array, so the length
        // must match first.
        if (datagram.peer.size() != key.peer.size()) co_return;  // the stack hands over 16 bytes
        std::copy(datagram.peer.begin(), datagram.peer.end(), key.peer.begin());
        const auto found = self->flows_.find(key);
        if (found != self->flows_.end()) {
            // A copy of the pointer, since the map entry may be erased during the waits below.
            const auto flow = found->second;
            // The map can still hold a closed flow: closing a connection closes its flow without
            // telling the hub.
            const auto [closed, last] = co_await flow->idleState();
            (void)last;
            if (!closed) {
                co_await flow->deliver(std::move(datagram.data));
                co_return;
            }
        }
        if (self->closed_) co_return;  // read again after the waits
        // Both limits are tested before anything is made, so a refused endpoint leaves no trace
        // and its next datagram tries afresh.
        if (self->flows_.size() >= kFlowLimit || self->pending_.size() >= kPendingLimit) co_return;
        auto flow = std::make_shared<UDPFlow>(self->dependencies_.executor, self->dependencies_.wallClock);
        // Entered before the wait below, so another datagram of this endpoint routed meanwhile
        // finds this flow and makes no second one.
        self->flows_[key] = flow;  // replaces a closed flow
        FernhopUDPConnection connection(datagram.peer, datagram.port, self->socket_, flow);
        // The payload is in the flow before anyone gets the connection, so the first read() finds
        // it.
        co_await flow->deliver(std::move(datagram.data));
        // A close() during the wait has already emptied pending_ and failed the acceptors; the
        // connection must not be added after that.
        if (self->closed_) {
            co_await flow->close();
            co_return;
        }
        // The oldest acceptor goes first. One that was cancelled refuses the connection, which is
        // not moved from here and so is still whole for the next acceptor or for pending_.
        while (!self->accepts_.empty()) {
            auto acceptor = std::move(self->accepts_.front());
            self->accepts_.erase(self->accepts_.begin());
            if (acceptor.second.tryResume(connection)) co_return;
        }
        self->pending_.push_back(std::move(connection));
    };
    co_await onActor(std::move(body));
}

// Takes the oldest unaccepted connection, or waits in accepts_ until route() brings one.
asio::awaitable<FernhopUDPConnection> UDPFlowHub::accept() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<FernhopUDPConnection> {
        // Tested before the queue is touched, so a cancelled caller takes no connection away with
        // it.
        co_await platform::async::throwIfCancelled();
        if (self->closed_) throw FernhopError(FernhopErrorCode::closed);
        if (!self->pending_.empty()) {
            FernhopUDPConnection connection = std::move(self->pending_.front());
            self->pending_.pop_front();
            co_return connection;
        }
        // Positions in accepts_ shift as waiters leave, so cancellation finds its entry by this
        // ID.
        const SocketID waiter = SocketID::random();
        std::function<void(Continuation<FernhopUDPConnection>)> enter =
            [self, waiter](Continuation<FernhopUDPConnection> continuation) {
                self->accepts_.emplace_back(waiter, std::move(continuation));
            };
        auto onCancel = postToOwner<UDPFlowHub>(self, [waiter](UDPFlowHub& hub) { hub.cancelAccept(waiter); });
        co_return co_await platform::async::withCancellableContinuation<FernhopUDPConnection>(std::move(enter),
                                                                                               std::move(onCancel));
    };
    co_return co_await onActor(std::move(body));
}

// Does nothing when route() or close() took the entry first, so a waiter is not resumed from two
// sides.
void UDPFlowHub::cancelAccept(const SocketID& waiter) {
    if (auto acceptor = takeWaiter(accepts_, waiter)) {
        acceptor->second.resumeThrowing(std::make_exception_ptr(platform::async::TaskCancelled()));
    }
}

asio::awaitable<void> UDPFlowHub::expireIdleFlows() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<void> {
        // A copy, since flows_ may change during the waits below and break an iteration over it;
        // it also keeps the flows alive.
        const auto snapshot = self->flows_;
        const auto limit = std::chrono::duration_cast<platform::async::Clock::Duration>(
            std::chrono::duration<double>(self->idleTimeout_));
        for (const auto& entry : snapshot) {
            const Key& key = entry.first;  // named, not a binding: lambdas below capture it
            const std::shared_ptr<UDPFlow>& flow = entry.second;
            const auto [closed, last] = co_await flow->idleState();
            // With a timeout of 5 s, a flow last active 4.9 s ago stays and one at exactly 5 s
            // goes. A flow that is already closed goes whatever its age, which clears out those
            // closed through their connection.
            if (!closed && self->dependencies_.wallClock.now() - last < limit) continue;
            co_await flow->close();
            // A datagram may have replaced the flow meanwhile: only this one goes.
            if (const auto now = self->flows_.find(key); now != self->flows_.end() && now->second == flow) {
                self->flows_.erase(now);
            }
            std::erase_if(self->pending_, [&key](const FernhopUDPConnection& connection) {
                // The four-iterator form compares lengths too, which matters because the
                // connection holds a byte string and the key a fixed array.
                return std::equal(key.peer.begin(), key.peer.end(), connection.remoteAddress().begin(),
                                  connection.remoteAddress().end()) &&
                       connection.remotePort() == key.port;
            });
        }
    };
    co_await onActor(std::move(body));
}

// Matches on the address alone, whatever the port. A peer that is not as long as a key's address
// matches no flow.
asio::awaitable<void> UDPFlowHub::closeFlows(Bytes peer) {
    auto self = shared_from_this();
    auto body = [self, peer = std::move(peer)]() -> asio::awaitable<void> {
        const auto snapshot = self->flows_;
        for (const auto& [key, flow] : snapshot) {
            if (!std::equal(key.peer.begin(), key.peer.end(), peer.begin(), peer.end())) continue;
            co_await flow->close();
            if (const auto now = self->flows_.find(key); now != self->flows_.end() && now->second == flow) {
                self->flows_.erase(now);
            }
        }
        std::erase_if(self->pending_,
                      [&peer](const FernhopUDPConnection& connection) { return connection.remoteAddress() == peer; });
    };
    co_await onActor(std::move(body));
}

asio::awaitable<void> UDPFlowHub::close() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<void> {
        if (self->closed_) co_return;
        // Set before the first wait, so an accept() or route() that runs during the waits below
        // sees a closed hub. A repeated close() returns at once and may do so before the first has
        // finished.
        self->closed_ = true;
        self->reader_.cancel();
        self->timer_.cancel();
        // The list is moved out before anyone is resumed, so a late cancelAccept() finds nothing
        // to resume again.
        auto accepts = std::move(self->accepts_);
        self->accepts_.clear();
        for (auto& [id, acceptor] : accepts) acceptor.resumeThrowing(detail::flowClosed());
        // The loop below waits for each flow; working on a local map keeps other hub calls from
        // changing it meanwhile.
        auto flows = std::move(self->flows_);
        self->flows_.clear();
        self->pending_.clear();
        // Accepted connections share these flows, so their waiting readers fail here as well.
        for (const auto& [key, flow] : flows) co_await flow->close();
        co_await self->socket_.close();
    };
    co_await onActor(std::move(body));
}

}  // namespace velthor::fernhop
