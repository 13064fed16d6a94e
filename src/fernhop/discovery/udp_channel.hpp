#pragma once
// The one UDP socket of a network transport, and the address helpers that go
// with it: host lookups turned into endpoints, this machine's candidate
// endpoints, and their texts.
//
//   auto channel = UDPChannel::open(executor, [](Bytes payload, DiscoveryEndpoint from) { ... });
//   co_await channel->send(bytes, DiscoveryEndpoint::parse("192.0.2.7:3478"));
//   channel->close();
//
// - open(): a dual-stack IPv6 datagram socket (IPV6_V6ONLY off, O_NONBLOCK),
//   bound to [::]:0; `port()` is the port the system chose. Failures are
//   TransportError connectionFailed with "UDP socket: ", "UDP configure: ",
//   "UDP bind: " or "UDP port: " and the errno; no descriptor is left open.
// - Receiving runs on the channel's own strand. Each readiness event drains at
//   most 64 datagrams, 16 per recvmmsg into 16 buffers of 65,536 bytes that the
//   channel keeps; when all 64 were there, the
//   next batch is queued behind other work of the executor at once (as a
//   level-triggered source would raise the next event), else the channel waits
//   for the socket to become readable again. The socket takes receive offload
//   (UDP_GRO) where the system has it: a run of equal-sized datagrams of one
//   sender (the last one may be shorter) then arrives as one message with its
//   segment size, is cut into those datagrams again and counts as that many
//   towards the 64 (the read that reaches them ends the event). The handler gets a copy of each
//   payload (possibly empty) and the sender; a sender that the socket-address
//   conversion refuses (a zoned link-local IPv6 address) is dropped, counting
//   against the 64. The last sender's socket address and endpoint are kept, so
//   a stream of datagrams from one peer is converted to text once. The handler
//   runs on the strand and must not block.
// - send(): the host must be an IP literal (invalidEndpoint; no lookup), the
//   payload at most 65,507 bytes (oversizedPacket). One non-blocking sendto to
//   the IPv4-mapped or IPv6 address: a refusal or a short send fails with
//   connectionFailed "UDP send: " and the errno; after close(), closed.
//   Sends, receive batches and the close are serialised by one lock, so a send
//   never meets a half-closed socket. The last destination's socket address is
//   kept, so repeated sends to one endpoint skip the text conversion.
// - sendBatch(): the same checks for every payload before anything is sent,
//   then sendmmsg in groups of up to 64 under one lock each; returns how many
//   of the leading payloads went out (fewer when the socket refused one, e.g.
//   a full send buffer); closed after close().
// - close(): at once; later sends fail with closed, the socket closes on the
//   strand. Destroying the channel closes it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ifaddrs.h>
#include <sys/socket.h>

#include "crypto/bytes.hpp"
#include "fernhop/discovery/discovery_endpoint.hpp"

namespace velthor::http {
class NameResolver;
}

namespace velthor::fernhop {

// What the network transport needs of its UDP socket; the real one is
// UDPChannel, tests put a scripted one in its place.
class DatagramChannel {
public:
    using Handler = std::function<void(Bytes payload, DiscoveryEndpoint source)>;

    static constexpr std::size_t maxPayload = 65'507;

    virtual ~DatagramChannel() = default;
    virtual std::uint16_t port() const = 0;
    virtual boost::asio::awaitable<void> send(Bytes payload, DiscoveryEndpoint to) = 0;
    // Sends the payloads in order to one endpoint and returns how many of the
    // leading ones were sent. This default sends them one by one and stops at
    // the first TransportError; a channel with a batched system call does
    // better. Other failures (closed, invalidEndpoint) may be thrown. The
    // payloads are the caller's, read in place: they stay alive and unchanged
    // until the returned operation completes (a caller that awaits it at once
    // keeps them for a fallback of the rest without a copy of each).
    virtual boost::asio::awaitable<std::size_t> sendBatch(const std::vector<Bytes>& payloads, DiscoveryEndpoint to);
    // sendBatch() without a wait, for a channel whose system call never
    // blocks: the same checks and result. This default sends nothing (0): the
    // caller then uses sendBatch().
    virtual std::size_t sendBatchNow(const std::vector<Bytes>& payloads, const DiscoveryEndpoint& to);
    virtual void close() = 0;
    // The addresses of the active interfaces, each with port(); see
    // interfaceEndpoints(). UDPChannel reads them from the process's
    // InterfaceList.
    virtual std::vector<DiscoveryEndpoint> localInterfaceAddresses() const = 0;
};

class UDPChannel final : public DatagramChannel {
public:
    static constexpr std::size_t receiveBufferSize = 65'536;
    static constexpr int datagramsPerEvent = 64;
    static constexpr int datagramsPerCall = 16;
    static constexpr std::size_t datagramsPerSend = 64;

    static std::shared_ptr<UDPChannel> open(const boost::asio::any_io_executor& executor, Handler handler);
    ~UDPChannel() override;
    UDPChannel(const UDPChannel&) = delete;
    UDPChannel& operator=(const UDPChannel&) = delete;

    std::uint16_t port() const override { return port_; }
    boost::asio::awaitable<void> send(Bytes payload, DiscoveryEndpoint to) override;
    boost::asio::awaitable<std::size_t> sendBatch(const std::vector<Bytes>& payloads, DiscoveryEndpoint to) override;
    std::size_t sendBatchNow(const std::vector<Bytes>& payloads, const DiscoveryEndpoint& to) override;
    void close() override;
    std::vector<DiscoveryEndpoint> localInterfaceAddresses() const override;

    // Read events that found datagrams (a batch of up to 64 each); a wake-up
    // that finds the socket empty does not count.
    std::uint64_t readEvents() const;

    struct Core;

private:
    UDPChannel(std::shared_ptr<Core> core, std::uint16_t port) : core_(std::move(core)), port_(port) {}
    std::shared_ptr<Core> core_;
    std::uint16_t port_;
};

// The socket-address conversion: numeric host and service through getnameinfo,
// then through the 18-byte wire form, so an IPv4-mapped address comes out as
// dotted IPv4 text and an IPv6 address in its standard text. None for anything
// else (a "%" zone, a family other than IPv4 and IPv6).
std::optional<DiscoveryEndpoint> endpointFromSocketAddress(const sockaddr* address, socklen_t length);

// The entries of an interface list that are up, not loopback, IPv4 or IPv6,
// not zoned, not link-local (fe80:) and not unspecified, each with `port`;
// duplicates once; sorted by text (so IPv4 before IPv6).
std::vector<DiscoveryEndpoint> interfaceEndpoints(const ifaddrs* list, std::uint16_t port);

// A host lookup through the resolver, as endpoints with `port`, in the
// resolver's order (duplicates kept). TransportError connectionFailed
// "UDP DNS: " and the resolver's code when it fails; TaskCancelled when the
// awaiting task is cancelled.
boost::asio::awaitable<std::vector<DiscoveryEndpoint>> resolveEndpoints(http::NameResolver& resolver,
                                                                        std::string host, std::uint16_t port);

// The text form of each endpoint, in the given order.
std::vector<std::string> endpointTexts(const std::vector<DiscoveryEndpoint>& endpoints);

}  // namespace velthor::fernhop
