#include "fernhop/discovery/udp_channel.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>
#include <span>

#include "fernhop/discovery/interface_list.hpp"
#include "http/name_resolver.hpp"
#include "fernhop/transport_error.hpp"
#include "platform/async/task.hpp"
#include "platform/memory.hpp"

namespace velthor::fernhop {

namespace asio = boost::asio;

namespace {

TransportError systemFailure(const char* step, int error) {
    return TransportError(TransportErrorCode::connectionFailed, std::string(step) + std::to_string(error));
}

}  // namespace

std::optional<DiscoveryEndpoint> endpointFromSocketAddress(const sockaddr* address, socklen_t length) {
    char host[1025];
    char service[32];
    if (::getnameinfo(address, length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return std::nullopt;
    }
    const std::string_view serviceText(service);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(serviceText.data(), serviceText.data() + serviceText.size(), port);
    if (error != std::errc() || end != serviceText.data() + serviceText.size() || serviceText.empty()) {
        return std::nullopt;
    }
    // A scoped address ("fe80::1%eth0", every link-local interface address) is no
    // literal the wire form holds: told here, before the conversion fails on it.
    if (std::strchr(host, '%') != nullptr) {
        return std::nullopt;
    }
    try {
        return DiscoveryEndpoint::fromWireBytes(DiscoveryEndpoint{host, port}.wireBytes());
    } catch (const TransportError&) {
        return std::nullopt;
    }
}

std::vector<DiscoveryEndpoint> interfaceEndpoints(const ifaddrs* list, std::uint16_t port) {
    std::set<std::string> seen;
    std::vector<DiscoveryEndpoint> endpoints;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0 || entry->ifa_addr == nullptr) {
            continue;
        }
        socklen_t length = 0;
        if (entry->ifa_addr->sa_family == AF_INET) {
            length = sizeof(sockaddr_in);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            length = sizeof(sockaddr_in6);
        } else {
            continue;
        }
        const auto converted = endpointFromSocketAddress(entry->ifa_addr, length);
        if (!converted) {
            continue;
        }
        const std::string& host = converted->host;
        if (host.find('%') != std::string::npos || host.starts_with("fe80:") || host == "0.0.0.0" || host == "::") {
            continue;
        }
        DiscoveryEndpoint endpoint{host, port};
        if (seen.insert(endpoint.description()).second) {
            endpoints.push_back(std::move(endpoint));
        }
    }
    std::sort(endpoints.begin(), endpoints.end(),
              [](const DiscoveryEndpoint& a, const DiscoveryEndpoint& b) { return a.description() < b.description(); });
    return endpoints;
}

asio::awaitable<std::vector<DiscoveryEndpoint>> resolveEndpoints(http::NameResolver& resolver,
                                                                 std::string host, std::uint16_t port) {
    auto [error, found] = co_await http::resolveName(resolver, std::move(host), port, false);
    if (error) {
        throw systemFailure("UDP DNS: ", error.value());
    }
    std::vector<DiscoveryEndpoint> endpoints;
    for (const auto& entry : found) {
        if (entry.size() > 128) {
            continue;
        }
        if (auto endpoint = endpointFromSocketAddress(entry.data(), static_cast<socklen_t>(entry.size()))) {
            endpoint->port = port;
            endpoints.push_back(std::move(*endpoint));
        }
    }
    co_return endpoints;
}

std::vector<std::string> endpointTexts(const std::vector<DiscoveryEndpoint>& endpoints) {
    std::vector<std::string> texts;
    texts.reserve(endpoints.size());
    for (const auto& endpoint : endpoints) {
        texts.push_back(endpoint.description());
    }
    return texts;
}

// The socket and what its reads need. Receive batches hold it, not the channel,
// so dropping the channel closes the socket and the pending wait ends.
struct UDPChannel::Core : std::enable_shared_from_this<UDPChannel::Core> {
    Core(const asio::any_io_executor& executor, int descriptor, Handler givenHandler)
        : strand(asio::make_strand(platform::async::detail::unboundExecutor(executor))),
          socket(strand, asio::ip::udp::v6(), descriptor),
          handler(std::move(givenHandler)) {}

    void waitReadable() {
        socket.async_wait(asio::ip::udp::socket::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& error) {
                              if (!error) {
                                  self->readBatch();
                              }
                          });
    }

    void readBatch() {
        // Pages of their own: the system backs only the pages a datagram
        // reached, so each channel (one per realm message) keeps a few of its
        // MiB resident and returns them all when it goes. From the heap, the
        // MiB could take pages that earlier buffers had touched, and leave
        // them touched for the buffers that come after it.
        if (!buffers) {
            buffers = platform::MappedPages(std::size_t{datagramsPerCall} * receiveBufferSize);
        }
        // Not zeroed as a whole: each call sets every field it reads, and
        // the system fills the senders.
        std::array<mmsghdr, datagramsPerCall> headers;
        std::array<iovec, datagramsPerCall> vectors;
        std::array<sockaddr_storage, datagramsPerCall> senders;
        std::array<Control, datagramsPerCall> controls;
        int taken = 0;
        bool drained = false;
        while (taken < datagramsPerEvent && !drained) {
            for (std::size_t i = 0; i < datagramsPerCall; ++i) {
                vectors[i] = {buffers.data() + i * receiveBufferSize, receiveBufferSize};
                headers[i] = {};
                headers[i].msg_hdr.msg_name = &senders[i];
                headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
                headers[i].msg_hdr.msg_iov = &vectors[i];
                headers[i].msg_hdr.msg_iovlen = 1;
                headers[i].msg_hdr.msg_control = controls[i].data();
                headers[i].msg_hdr.msg_controllen = controls[i].size();
            }
            const int wanted = std::min(datagramsPerCall, datagramsPerEvent - taken);
            int received = -1;
            {
                std::lock_guard guard(lock);
                if (closed) {
                    return;
                }
                received = ::recvmmsg(socket.native_handle(), headers.data(), static_cast<unsigned>(wanted),
                                      MSG_DONTWAIT, nullptr);
            }
            if (received <= 0) {
                drained = true;
                break;
            }
            drained = received < wanted;
            for (int i = 0; i < received; ++i) {
                auto& header = headers[static_cast<std::size_t>(i)];
                const auto* data = buffers.data() + static_cast<std::size_t>(i) * receiveBufferSize;
                const std::size_t length = std::min<std::size_t>(header.msg_len, receiveBufferSize);
                const std::size_t segment = coalescedSegment(header.msg_hdr, length);
                taken += static_cast<int>(segment == 0 ? 1 : (length + segment - 1) / segment);
                const auto* sender = reinterpret_cast<const sockaddr*>(&senders[static_cast<std::size_t>(i)]);
                const auto* source = sourceOf(sender, header.msg_hdr.msg_namelen);
                if (!source) continue;
                if (segment == 0) {
                    handler(Bytes(data, data + length), *source);
                    continue;
                }
                // Datagrams of one sender that the system handed over
                // together: each segment is one of them, the last one may
                // be shorter.
                for (std::size_t offset = 0; offset < length; offset += segment) {
                    const std::size_t size = std::min(segment, length - offset);
                    handler(Bytes(data + offset, data + offset + size), *source);
                }
            }
        }
        if (taken > 0) {
            events.fetch_add(1, std::memory_order_relaxed);
        }
        if (drained) {
            waitReadable();
        } else {
            asio::post(strand, [self = shared_from_this()] { self->readBatch(); });
        }
    }

    using Control = std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>;

    // The segment size of a message that carries several datagrams (the
    // system's receive offload), else 0 for a single datagram.
    static std::size_t coalescedSegment(const msghdr& message, std::size_t length) {
        for (const cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
             control = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(control))) {
            if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO ||
                control->cmsg_len < CMSG_LEN(sizeof(int))) {
                continue;
            }
            int size = 0;
            std::memcpy(&size, CMSG_DATA(control), sizeof size);
            return size > 0 && static_cast<std::size_t>(size) < length ? static_cast<std::size_t>(size) : 0;
        }
        return 0;
    }

    // The endpoint of a sender, converted once per new socket address; none
    // for one the conversion refuses.
    const DiscoveryEndpoint* sourceOf(const sockaddr* sender, socklen_t length) {
        if (length > sizeof(sockaddr_storage)) {
            return nullptr;
        }
        if (lastSource && length == lastSenderLength && std::memcmp(sender, &lastSender, length) == 0) {
            return &*lastSource;
        }
        lastSource = endpointFromSocketAddress(sender, length);
        std::memcpy(&lastSender, sender, length);
        lastSenderLength = length;
        return lastSource ? &*lastSource : nullptr;
    }

    // The socket address of a destination; the caller holds the lock.
    // invalidEndpoint for a host that is no literal.
    const sockaddr_in6& addressOf(const DiscoveryEndpoint& to) {
        if (lastDestination && *lastDestination == to) {
            return lastAddress;
        }
        const Bytes wire = to.wireBytes();
        lastAddress = {};
        lastAddress.sin6_family = AF_INET6;
        lastAddress.sin6_port = htons(to.port);
        std::memcpy(&lastAddress.sin6_addr, wire.data(), 16);
        lastDestination = to;
        return lastAddress;
    }

    void shut() {
        std::lock_guard guard(lock);
        if (closed) {
            return;
        }
        closed = true;
        asio::post(strand, [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->socket.close(ignored);
        });
    }

    asio::strand<asio::any_io_executor> strand;
    asio::ip::udp::socket socket;
    Handler handler;
    std::mutex lock;
    bool closed = false;
    // Cleared for good when the kernel refuses segmentation offload.
    bool segmentation = true;
    std::atomic<std::uint64_t> events{0};
    // Receiving, on the strand only.
    platform::MappedPages buffers;
    sockaddr_storage lastSender{};
    socklen_t lastSenderLength = 0;
    std::optional<DiscoveryEndpoint> lastSource;
    // Sending, under the lock.
    std::optional<DiscoveryEndpoint> lastDestination;
    sockaddr_in6 lastAddress{};
};

std::shared_ptr<UDPChannel> UDPChannel::open(const asio::any_io_executor& executor, Handler handler) {
    const int descriptor = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (descriptor < 0) {
        throw systemFailure("UDP socket: ", errno);
    }
    auto failAndClose = [descriptor](const char* step) {
        const int error = errno;
        ::close(descriptor);
        return systemFailure(step, error);
    };
    const int off = 0;
    if (::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        ::fcntl(descriptor, F_SETFL, O_NONBLOCK) != 0) {
        throw failAndClose("UDP configure: ");
    }
    // Runs of equal datagrams from one sender may arrive as one message (the
    // receive side of segmentation offload), which the reads cut up again.
    // Without it every datagram arrives on its own, as before.
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        throw failAndClose("UDP bind: ");
    }
    sockaddr_in6 bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
        throw failAndClose("UDP port: ");
    }
    std::shared_ptr<Core> core;
    try {
        core = std::make_shared<Core>(executor, descriptor, std::move(handler));
    } catch (const boost::system::system_error& error) {
        ::close(descriptor);
        throw systemFailure("UDP configure: ", error.code().value());
    }
    auto start = [core] { core->waitReadable(); };
    asio::post(core->strand, std::move(start));
    return std::shared_ptr<UDPChannel>(new UDPChannel(std::move(core), ntohs(bound.sin6_port)));
}

UDPChannel::~UDPChannel() { close(); }

void UDPChannel::close() { core_->shut(); }

std::uint64_t UDPChannel::readEvents() const { return core_->events.load(std::memory_order_relaxed); }

std::vector<DiscoveryEndpoint> UDPChannel::localInterfaceAddresses() const {
    const std::optional<InterfaceList::Snapshot> list = InterfaceList::shared().current();
    if (!list) {
        return {};
    }
    return interfaceEndpoints(list->get(), port_);
}

asio::awaitable<std::size_t> DatagramChannel::sendBatch(const std::vector<Bytes>& payloads, DiscoveryEndpoint to) {
    std::size_t sent = 0;
    for (const auto& payload : payloads) {
        try {
            co_await send(payload, to);
        } catch (const TransportError& error) {
            if (error.code() == TransportErrorCode::closed || error.code() == TransportErrorCode::invalidEndpoint) {
                throw;
            }
            break;
        }
        ++sent;
    }
    co_return sent;
}

std::size_t DatagramChannel::sendBatchNow(const std::vector<Bytes>&, const DiscoveryEndpoint&) {
    return 0;
}

asio::awaitable<void> UDPChannel::send(Bytes payload, DiscoveryEndpoint to) {
    if (payload.size() > maxPayload) {
        to.wireBytes();  // invalidEndpoint comes first
        throw TransportError(TransportErrorCode::oversizedPacket);
    }
    ssize_t sent = -1;
    int error = 0;
    {
        std::lock_guard guard(core_->lock);
        const sockaddr_in6& address = core_->addressOf(to);  // invalidEndpoint
        if (core_->closed) {
            throw TransportError(TransportErrorCode::closed);
        }
        sent = ::sendto(core_->socket.native_handle(), payload.data(), payload.size(), 0,
                        reinterpret_cast<const sockaddr*>(&address), sizeof address);
        error = errno;
    }
    if (sent < 0 || static_cast<std::size_t>(sent) != payload.size()) {
        throw systemFailure("UDP send: ", sent < 0 ? error : 0);
    }
    co_return;
}

namespace {

// The datagrams of one sendmmsg call. With segmentation offload a run of
// payloads of one size (the last of the run may be shorter) is handed over
// as one message that the kernel cuts into those datagrams again (UDP_SEGMENT,
// at most 64 of them and 65,507 bytes together), which spares the route
// lookup and the buffers of every datagram but the first; each payload still
// leaves as its own datagram.
struct SendGroups {
    static constexpr std::size_t kMost = UDPChannel::datagramsPerSend;
    static constexpr std::size_t kSegmentsPerMessage = 64;

    std::array<mmsghdr, kMost> headers{};
    std::array<iovec, kMost> vectors{};
    std::array<std::size_t, kMost> sizes{};  // payloads in each message
    std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))>, kMost> controls{};
    std::size_t count = 0;
    bool segmented = false;

    void build(std::span<const Bytes> payloads, sockaddr_in6& address, bool segmentation) {
        count = 0;
        segmented = false;
        for (std::size_t i = 0; i < payloads.size();) {
            const std::size_t size = payloads[i].size();
            std::size_t end = i + 1;
            std::size_t total = size;
            if (segmentation && size > 0) {
                while (end < payloads.size() && end - i < kSegmentsPerMessage &&
                       total + payloads[end].size() <= DatagramChannel::maxPayload && payloads[end].size() <= size &&
                       payloads[end].size() > 0) {
                    total += payloads[end].size();
                    const bool shorter = payloads[end].size() < size;
                    ++end;
                    if (shorter) break;  // a shorter one ends the run
                }
            }
            // The system only reads what a vector points to.
            for (std::size_t k = i; k < end; ++k) {
                vectors[k] = {const_cast<std::uint8_t*>(payloads[k].data()), payloads[k].size()};
            }
            mmsghdr& header = headers[count];
            header = {};
            header.msg_hdr.msg_name = &address;
            header.msg_hdr.msg_namelen = sizeof address;
            header.msg_hdr.msg_iov = &vectors[i];
            header.msg_hdr.msg_iovlen = end - i;
            if (end - i > 1) {
                auto& control = controls[count];
                header.msg_hdr.msg_control = control.data();
                header.msg_hdr.msg_controllen = control.size();
                cmsghdr* message = CMSG_FIRSTHDR(&header.msg_hdr);
                message->cmsg_level = SOL_UDP;
                message->cmsg_type = UDP_SEGMENT;
                message->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto segment = static_cast<std::uint16_t>(size);
                std::memcpy(CMSG_DATA(message), &segment, sizeof segment);
                segmented = true;
            }
            sizes[count] = end - i;
            ++count;
            i = end;
        }
    }

    // Payloads carried by the first `messages` messages.
    std::size_t payloadsIn(std::size_t messages) const {
        std::size_t total = 0;
        for (std::size_t m = 0; m < std::min(messages, count); ++m) total += sizes[m];
        return total;
    }
};

}  // namespace

asio::awaitable<std::size_t> UDPChannel::sendBatch(const std::vector<Bytes>& payloads, DiscoveryEndpoint to) {
    co_return sendBatchNow(payloads, to);
}

std::size_t UDPChannel::sendBatchNow(const std::vector<Bytes>& payloads, const DiscoveryEndpoint& to) {
    {
        std::lock_guard guard(core_->lock);
        core_->addressOf(to);  // invalidEndpoint
    }
    for (const auto& payload : payloads) {
        if (payload.size() > maxPayload) {
            throw TransportError(TransportErrorCode::oversizedPacket);
        }
    }
    SendGroups groups;
    std::size_t done = 0;
    while (done < payloads.size()) {
        const std::size_t count = std::min(datagramsPerSend, payloads.size() - done);
        std::lock_guard guard(core_->lock);
        if (core_->closed) {
            throw TransportError(TransportErrorCode::closed);
        }
        sockaddr_in6 address = core_->addressOf(to);
        groups.build(std::span<const Bytes>(payloads).subspan(done, count), address, core_->segmentation);
        int sent = ::sendmmsg(core_->socket.native_handle(), groups.headers.data(),
                              static_cast<unsigned>(groups.count), 0);
        if (sent < 0 && groups.segmented) {
            // No segmentation offload on this kernel or path: one datagram
            // per payload from now on.
            core_->segmentation = false;
            groups.build(std::span<const Bytes>(payloads).subspan(done, count), address, false);
            sent = ::sendmmsg(core_->socket.native_handle(), groups.headers.data(),
                              static_cast<unsigned>(groups.count), 0);
        }
        if (sent <= 0) {
            break;
        }
        const std::size_t payloadsSent = groups.payloadsIn(static_cast<std::size_t>(sent));
        done += payloadsSent;
        if (payloadsSent < count) {
            break;
        }
    }
    return done;
}

}  // namespace velthor::fernhop
