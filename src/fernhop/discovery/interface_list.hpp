#pragma once
// The machine's interface list (getifaddrs), shared by every transport of the
// process and read again only when the kernel has announced a change.
//
// Reading the list is a netlink dump of every link and address (about 50 us
// on a small VM), and a transport wants it for each invitation it sends and
// each path check. The list keeps a netlink route socket subscribed to link
// and address events; each read first drains that socket without waiting, and
// reads the interfaces again when anything arrived on it (or it overflowed).
// The kernel queues the event when it applies the change, so a read after a
// change sees it, as a getifaddrs of its own would. Where the socket cannot be
// made, every read is a getifaddrs of its own.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <ifaddrs.h>

namespace velthor::fernhop {

class InterfaceList {
public:
    // The list as getifaddrs gave it (its head; null for a machine without
    // interfaces), unchanged while held.
    using Snapshot = std::shared_ptr<const ifaddrs>;

    // The process's one list.
    static InterfaceList& shared();

    InterfaceList();
    ~InterfaceList();
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;

    // The current list (see above); none when getifaddrs fails, which the
    // next call tries again. Thread-safe.
    std::optional<Snapshot> current();

    // How many times the list was read from the kernel.
    std::size_t reads() const;
    // Whether changes are followed on a netlink socket.
    bool follows() const noexcept { return socket_ >= 0; }

private:
    // Drains the socket; true when anything was queued or it failed.
    bool changed();

    int socket_ = -1;
    mutable std::mutex mutex_;
    Snapshot list_;
    bool fresh_ = false;
    std::size_t reads_ = 0;
};

}  // namespace velthor::fernhop
