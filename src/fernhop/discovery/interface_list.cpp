#include "fernhop/discovery/interface_list.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace velthor::fernhop {

InterfaceList& InterfaceList::shared() {
    // Never destroyed: a transport's thread may still read it while other
    // statics go at exit.
    static InterfaceList* const list = new InterfaceList();
    return *list;
}

InterfaceList::InterfaceList() {
    const int descriptor = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (descriptor < 0) {
        return;
    }
    // Links (up, running, loopback) and addresses are what getifaddrs reports.
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return;
    }
    socket_ = descriptor;
}

InterfaceList::~InterfaceList() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

bool InterfaceList::changed() {
    if (socket_ < 0) {
        return true;
    }
    bool any = false;
    std::array<std::uint8_t, 8192> buffer{};
    for (;;) {
        const ssize_t count = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count > 0) {
            any = true;
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return any;
        }
        // ENOBUFS: events were lost to an overrun. Anything else: the socket
        // no longer tells; the list is read again either way.
        return true;
    }
}

std::optional<InterfaceList::Snapshot> InterfaceList::current() {
    const std::lock_guard lock(mutex_);
    // Drained before the read, so that an event of a change that the read may
    // already show only causes one more read.
    if (changed() || !fresh_) {
        ifaddrs* list = nullptr;
        ++reads_;
        if (::getifaddrs(&list) != 0) {
            list_.reset();
            fresh_ = false;
            return std::nullopt;
        }
        list_ = Snapshot(list, [](const ifaddrs* held) { ::freeifaddrs(const_cast<ifaddrs*>(held)); });
        fresh_ = true;
    }
    return list_;
}

std::size_t InterfaceList::reads() const {
    const std::lock_guard lock(mutex_);
    return reads_;
}

}  // namespace velthor::fernhop
