#pragma once
// The network path monitor of a transport: it condenses the machine's view of
// its network into a signature text and reports it at start and after every
// change. Only equality of two signatures matters.
//
// The signature joins with ":": the status ("satisfied" when an interface other
// than loopback is up, running and holds an address, else "unsatisfied"),
// "false" (expensive) and "false" (constrained), both always false on Linux,
// which does not say; the names of the interface types in use, in the order
// wifi, cellular, wiredEthernet, loopback, other; then the names of the
// interfaces in use, sorted.
//
// The Linux monitor listens on a netlink route socket (links, IPv4 and IPv6
// addresses and routes) and rebuilds the signature from the interface list
// (the process's InterfaceList) on each burst of events. The update handler
// runs on the monitor's own strand and must only start work elsewhere.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ifaddrs.h>

namespace velthor::fernhop {

class PathMonitor {
public:
    using Update = std::function<void(std::string signature)>;
    virtual ~PathMonitor() = default;
    // Delivers the current signature soon, then one per change.
    virtual void start(Update update) = 0;
    // No update is delivered after it returns (from the monitor's strand: none
    // after the one running).
    virtual void cancel() = 0;
};

// The signature of an interface list.
std::string pathSignature(const ifaddrs* list);

// Throws TransportError connectionFailed "netlink: " and the errno when the
// socket cannot be made.
std::unique_ptr<PathMonitor> makeNetlinkPathMonitor(const boost::asio::any_io_executor& executor);

}  // namespace velthor::fernhop
