#pragma once
// UDP over the tunnel in the shape of connections.
//
// Serving side: one stack UDP socket is split by a UDPFlowHub into flows, one
// per remote (address, port). The first datagram of an endpoint makes a flow
// and a FernhopUDPConnection that FernhopUDPListener::accept() hands out;
// later datagrams queue on that flow; a flow idle for the hub's idle timeout
// is closed by the expiry pass (every second). Client side: a
// FernhopUDPConnection owns a socket of its own and reads only what its one
// remote endpoint sends.
//
// Bounds: 1,024 flows and 128 unaccepted connections per hub, 256 payloads
// and 262,144 bytes queued per flow; whatever does not fit is dropped without
// a report. A closed hub or flow fails with FernhopError(closed); the stack's
// own failures (FernhopTransportError) pass through unchanged.
//
// The hub and each flow are actors; the hub awaits a flow's actor, so other
// hub calls may run in between. The hub's reader and expiry tasks hold it
// weakly and end with close().

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "fernhop/tunnel/socket_handles.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/task.hpp"

namespace velthor::fernhop {

class UDPFlow;
class UDPFlowHub;

namespace detail {
// FernhopError(closed): what waiters of a closed hub or flow get.
std::exception_ptr flowClosed();
}  // namespace detail

class FernhopUDPConnection final {
public:
    FernhopUDPConnection(base::Bytes remoteAddress, std::uint16_t remotePort, FernhopUDPSocket socket,
                         std::shared_ptr<UDPFlow> flow = nullptr);

    const base::Bytes& remoteAddress() const noexcept { return remoteAddress_; }
    std::uint16_t remotePort() const noexcept { return remotePort_; }
    std::uint16_t localPort() const noexcept { return socket_.port(); }

    // One datagram to the remote endpoint: datagramTooLarge over 1,232 bytes
    // (before anything else), FernhopError(closed) on a closed flow.
    boost::asio::awaitable<void> send(base::Bytes payload) const;
    // The next payload from the remote endpoint; without a flow, datagrams
    // of the own socket from any other endpoint are dropped.
    boost::asio::awaitable<base::Bytes> read() const;
    // Closes the flow (the hub and its socket stay), or the own socket.
    boost::asio::awaitable<void> close() const;

private:
    base::Bytes remoteAddress_;
    std::uint16_t remotePort_;
    FernhopUDPSocket socket_;
    std::shared_ptr<UDPFlow> flow_;
};

// The queue of one remote endpoint of a hub.
class UDPFlow final : public platform::async::Actor, public std::enable_shared_from_this<UDPFlow> {
public:
    static constexpr std::size_t kQueueLimit = 256;
    static constexpr std::size_t kQueuedBytesLimit = 262144;

    UDPFlow(const boost::asio::any_io_executor& executor, platform::async::Clock& wallClock);

    boost::asio::awaitable<void> deliver(base::Bytes payload);
    boost::asio::awaitable<base::Bytes> read();
    // Waiting readers fail with FernhopError(closed); repeatable.
    boost::asio::awaitable<void> close();
    // For a send: FernhopError(closed) when closed, else the idle clock moves.
    boost::asio::awaitable<void> touchForSend();
    // (closed, lastActivity), read on the flow's actor.
    boost::asio::awaitable<std::pair<bool, platform::async::Clock::TimePoint>> idleState() const;

private:
    void deliverNow(base::Bytes payload);
    void closeNow();
    void cancelRead(const SocketID& reader);

    platform::async::Clock& clock_;
    std::deque<base::Bytes> queue_;
    std::size_t queuedBytes_ = 0;
    std::vector<std::pair<SocketID, platform::async::Continuation<base::Bytes>>> readers_;
    bool closed_ = false;
    platform::async::Clock::TimePoint lastActivity_;
};

class UDPFlowHub final : public platform::async::Actor, public std::enable_shared_from_this<UDPFlowHub> {
public:
    static constexpr std::size_t kFlowLimit = 1024;
    static constexpr std::size_t kPendingLimit = 128;
    static constexpr std::chrono::seconds kExpiryInterval{1};

    struct Dependencies {
        boost::asio::any_io_executor executor;
        // The flows' idle clock (wall-clock time points).
        platform::async::Clock& wallClock;
        // The expiry task's one-second sleeps.
        platform::async::Clock& monotonicClock;
    };

    // The remote tunnel address as a fixed array: ordered without the
    // length checks of a byte string.
    struct Key {
        TunnelAddress peer{};
        std::uint16_t port = 0;
        friend auto operator<=>(const Key&, const Key&) = default;
    };

    // Owns socket; idleTimeout in seconds, above 0. No tasks until start().
    static std::shared_ptr<UDPFlowHub> make(FernhopUDPSocket socket, double idleTimeout, Dependencies dependencies);
    UDPFlowHub(FernhopUDPSocket socket, double idleTimeout, Dependencies dependencies);

    // Starts the socket reader and the expiry timer once (nothing when
    // closed or started).
    boost::asio::awaitable<void> start();
    boost::asio::awaitable<FernhopUDPConnection> accept();
    boost::asio::awaitable<void> route(FernhopDatagram datagram);
    boost::asio::awaitable<void> expireIdleFlows();
    // Closes the flows of every port of the address and drops their
    // unaccepted connections.
    boost::asio::awaitable<void> closeFlows(base::Bytes peer);
    // Acceptors and readers fail with FernhopError(closed); the socket is
    // closed and its port free. Repeatable.
    boost::asio::awaitable<void> close();

    const FernhopUDPSocket& socket() const noexcept { return socket_; }
    std::size_t flowCount() const noexcept { return flows_.size(); }
    std::size_t pendingCount() const noexcept { return pending_.size(); }

private:
    void cancelAccept(const SocketID& waiter);
    static boost::asio::awaitable<void> readSocket(std::weak_ptr<UDPFlowHub> weak, FernhopUDPSocket socket);
    static boost::asio::awaitable<void> expireEverySecond(std::weak_ptr<UDPFlowHub> weak,
                                                          platform::async::Clock& clock);

    FernhopUDPSocket socket_;
    double idleTimeout_;
    Dependencies dependencies_;
    std::map<Key, std::shared_ptr<UDPFlow>> flows_;
    std::deque<FernhopUDPConnection> pending_;
    std::vector<std::pair<SocketID, platform::async::Continuation<FernhopUDPConnection>>> accepts_;
    platform::async::Task<void> reader_;
    platform::async::Task<void> timer_;
    bool started_ = false;
    bool closed_ = false;
};

class FernhopUDPListener final {
public:
    FernhopUDPListener(std::uint16_t port, std::shared_ptr<UDPFlowHub> hub) : port_(port), hub_(std::move(hub)) {}

    std::uint16_t port() const noexcept { return port_; }
    const std::shared_ptr<UDPFlowHub>& hub() const noexcept { return hub_; }
    boost::asio::awaitable<FernhopUDPConnection> accept() const;
    boost::asio::awaitable<void> close() const;

private:
    std::uint16_t port_;
    std::shared_ptr<UDPFlowHub> hub_;
};

}  // namespace velthor::fernhop
