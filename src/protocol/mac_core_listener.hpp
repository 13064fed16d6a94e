#pragma once
// The core's side of the protocol: one socket per role's service, each peer
// checked as that role's bundle executable before it may send anything, the
// handshake first, then one request at a time per connection, handed to the core's
// handler with the connection's role.
//
// Failures reach the peer only in their wire form (wireError): an enrollment
// failure keeps its kind, everything else is `unavailable`. The core's own
// refusals are, inside the core: a request while busy, over 1,048,576 bytes, after
// the connection ended, or a reply over the role's limit: `invalidRequest`; a
// first request that is not the handshake: `unauthorized`. Every failure but a
// cancellation leaves one line "VelthorCoreRequest failed role=<role> code=<n>"
// (for a failure with no code of its own, "failure=<type and case>" instead).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "protocol/mac_core_identity.hpp"
#include "platform/bundle.hpp"
#include "platform/ipc/server.hpp"
#include "platform/logger.hpp"

namespace velthor::protocol {

namespace asio = boost::asio;

// (role, request bytes) -> reply bytes; see platform::ipc::RequestHandler.
using MacCoreRequestHandler = std::function<asio::awaitable<Bytes>(MacCoreClientRole role, Bytes request)>;

// The bundle setting of a demo bundle that names the approver stand-in (a
// path relative to the bundle's root, inside it) as a second program of the
// ui role. Installed bundles carry no such setting.
inline constexpr std::string_view kInfoDemoApproverKey = "VelthorDemoApprover";

// The peer check of the installed core: a peer of each role's service must be that
// role's executable in `bundle` (peerExecutable), of our uid and not traced; a
// subscriber of the events service is checked as the ui role. The bundle's
// demo approver setting, when it names a path inside the bundle, admits that
// program too for the ui role and the events; any other value is ignored.
std::shared_ptr<const platform::ipc::PeerPolicy> bundlePeerPolicy(const platform::Bundle& bundle);

// The core error a refusal of the server stands for.
MacCoreIPCError macCoreError(const platform::ipc::RequestRefused& refusal) noexcept;

class MacCoreListener {
public:
    MacCoreListener(asio::any_io_executor executor, MacCoreRequestHandler handler,
                    std::shared_ptr<const platform::ipc::PeerPolicy> policy,
                    platform::Logger logger = platform::Logger("core"));

    // Starts listening on the four services in the order ui, sshAgent, requester,
    // notificationService: a socket in `inherited` under the service's identifier is
    // used as it is, any other is bound in `runtimeDirectory`. Throws the binding's
    // errors (nothing is listening then).
    void resume(const std::filesystem::path& runtimeDirectory,
                std::map<std::string, platform::FileDescriptor> inherited = {});

    // Stops accepting and cancels every connection; stopped() waits for them.
    void invalidate() { server_.stop(); }
    asio::awaitable<void> stopped() { return server_.stopped(); }

private:
    platform::ipc::SocketServer server_;
};

}  // namespace velthor::protocol
