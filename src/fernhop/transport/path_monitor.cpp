/*
 * Turns the machine's interface list into a signature text and delivers that text whenever the
 * kernel announces a network change. The factory opens and binds a netlink socket, and a shared
 * Core then waits on it: each wake-up empties the socket, rebuilds the signature through
 * pathSignature and waits again. Reports, waits and the update handler run on one strand. The
 * cancelled flag is the one piece of state that cancel() touches from the calling thread; the rest
 * of the shutdown is posted to that strand.
 */
#include "fernhop/transport/path_monitor.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>

#include "fernhop/discovery/interface_list.hpp"
#include "fernhop/transport_error.hpp"
#include "platform/async/task.hpp"

namespace velthor::fernhop {

namespace asio = boost::asio;

namespace {

enum class InterfaceType { wifi, cellular, wiredEthernet, loopback, other };

const char* typeName(InterfaceType type) {
    switch (type) {
        case InterfaceType::wifi: return "wifi";
        case InterfaceType::cellular: return "cellular";
        case InterfaceType::wiredEthernet: return "wiredEthernet";
        case InterfaceType::loopback: return "loopback";
        case InterfaceType::other: break;
    }
    return "other";
}

// Linux names its interfaces by kind (predictable names and the classic ones).
InterfaceType typeOf(const std::string& name, unsigned flags) {
    // The loopback flag is tested before the name, so a loopback device called "eth9" still counts
    // as loopback.
    if ((flags & IFF_LOOPBACK) != 0) return InterfaceType::loopback;
    if (name.starts_with("wl")) return InterfaceType::wifi;
    if (name.starts_with("ww")) return InterfaceType::cellular;
    if (name.starts_with("en") || name.starts_with("eth")) return InterfaceType::wiredEthernet;
    return InterfaceType::other;
}

}  // namespace

// An entry list of lo and eth0, both up with an IPv4 address, gives
// "satisfied:false:false:wiredEthernet:loopback:eth0:lo". An empty or null list gives
// "unsatisfied:false:false".
std::string pathSignature(const ifaddrs* list) {
    std::map<std::string, InterfaceType> used;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6)) {
            continue;
        }
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0 || entry->ifa_name == nullptr) {
            continue;
        }
        // The list has one entry per address, so an interface with IPv4 and IPv6 turns up twice;
        // emplace keeps the first and ignores the repeat.
        used.emplace(entry->ifa_name, typeOf(entry->ifa_name, entry->ifa_flags));
    }
    std::set<InterfaceType> types;
    bool satisfied = false;
    for (const auto& [name, type] : used) {
        types.insert(type);
        satisfied = satisfied || type != InterfaceType::loopback;
    }
    std::string signature = satisfied ? "satisfied" : "unsatisfied";
    signature += ":false:false";
    for (const InterfaceType type : types) {  // declaration order is the fixed order
        signature += ":";
        signature += typeName(type);
    }
    for (const auto& entry : used) {  // a map: sorted by name
        signature += ":" + entry.first;
    }
    return signature;
}

namespace {

class NetlinkPathMonitor final : public PathMonitor {
public:
    struct Core : std::enable_shared_from_this<Core> {
        Core(const asio::any_io_executor& executor, int descriptor)
            : strand(asio::make_strand(platform::async::detail::unboundExecutor(executor))), socket(strand, descriptor) {}

        // A missing snapshot skips this report and leaves the monitor waiting for the next event.
        // Nothing is compared with the last signature, so equal texts can follow each other.
        void report() {
            if (cancelled) return;
            const std::optional<InterfaceList::Snapshot> list = InterfaceList::shared().current();
            if (!list) return;
            update(pathSignature(list->get()));
        }
        // The handler holds a shared pointer to the Core, which keeps socket and strand alive
        // while a wait is pending, even after the monitor object is gone.
        void wait() {
            socket.async_wait(asio::posix::stream_descriptor::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& error) {
                                  if (error || self->cancelled) return;
                                  // Drain the burst, then look at the interfaces once.
                                  std::array<std::uint8_t, 8192> buffer{};
                                  // The messages are only a wake-up signal and their content is
                                  // ignored. Draining comes before reading the interfaces: a
                                  // change that arrives after the drain leaves the socket readable
                                  // and causes another round, whereas draining afterwards could
                                  // swallow it.
                                  while (::recv(self->socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
                                  }
                                  self->report();
                                  self->wait();
                              });
        }

        // Must stay declared before the socket, whose constructor takes it; members are built in
        // declaration order.
        asio::strand<asio::any_io_executor> strand;
        asio::posix::stream_descriptor socket;
        Update update;
        std::atomic<bool> cancelled{false};
    };

    explicit NetlinkPathMonitor(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~NetlinkPathMonitor() override { cancel(); }

    // The socket was bound in the factory, so a change between the first report and the first wait
    // is queued and wakes that wait.
    void start(Update update) override {
        auto begin = [core = core_, update = std::move(update)]() mutable {
            core->update = std::move(update);
            core->report();
            core->wait();
        };
        asio::post(core_->strand, std::move(begin));
    }
    void cancel() override {
        // The exchange lets only the first call go on, so the destructor may follow an explicit
        // cancel().
        if (core_->cancelled.exchange(true)) return;
        asio::post(core_->strand, [core = core_] {
            boost::system::error_code ignored;
            core->socket.close(ignored);
            // Dropping the handler releases whatever it captured.
            core->update = nullptr;
        });
    }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<PathMonitor> makeNetlinkPathMonitor(const asio::any_io_executor& executor) {
    const int descriptor = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (descriptor < 0) {
        throw TransportError(TransportErrorCode::connectionFailed, "netlink: " + std::to_string(errno));
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(descriptor);
        throw TransportError(TransportErrorCode::connectionFailed, "netlink: " + std::to_string(error));
    }
    return std::make_unique<NetlinkPathMonitor>(std::make_shared<NetlinkPathMonitor::Core>(executor, descriptor));
}

}  // namespace velthor::fernhop
