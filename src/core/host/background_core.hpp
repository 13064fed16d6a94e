#pragma once
// The host of the background core: it routes every core request to the
// service of its domain, serves the four role sockets and the events socket,
// and tells the app when to read the core's state again.
//
// Routing (routeCoreRequest), in this order:
//  1. read the routing header {"domain": text}; a decoding failure is thrown
//     unchanged (the listener answers it as `unavailable`);
//  2. "realm", "ssh", "token" (exact, case-sensitive) go to their service with
//     the caller's role and the request bytes unchanged;
//  3. any other domain: MacCoreIPCError(invalidRequest).
// The service's reply or error passes through unchanged; the router gates no
// role (each service gates its own operations).
//
// start(), in this order:
//  1. observe the runtime's finalisation on the in-process centre: each one
//     publishes MacRealmRequest::stateChanged on the events socket, once, at
//     once, on the posting thread. The host does not reconcile the user's
//     notifications itself: on Linux they belong to the app's D-Bus session,
//     which the core has no part in, so the app reconciles them (through the
//     core's reconcileNotifications) when it receives that stateChanged
//     (AppDelegate::realmCoreStateChanged);
//  2. listen on the four role sockets and the events socket (each taken from
//     the service manager's sockets by its service name when handed over, else
//     bound in the runtime directory); a binding failure is thrown and nothing
//     listens then;
//  3. in a task of the host: the realm side's reply recovery, then its push
//     refresh, then the push statuses: one MacRealmRequest::pushStatusChanged
//     per status (the current one first). A failure of a step is logged by
//     type and the later steps still run; the loop ends with the stream.
//
// Requests can arrive from step 2 on, before the reply recovery has run.
// stop() ends the listener, the subscribers and the task; stopped() waits for
// them. The host never ends by itself.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "protocol/mac_core_listener.hpp"
#include "platform/async/task_scope.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/ipc/events.hpp"
#include "platform/ipc/unix_socket.hpp"
#include "platform/logger.hpp"
#include "platform/notification_center.hpp"

namespace velthor::core::host {

namespace asio = boost::asio;

// The in-process notification by which the realm side says that a request
// reached its final state (observed by the host, never sent out).
inline constexpr std::string_view runtimeFinalizedNotification = "me.qlx.velthor.realm.runtimeFinalized.v3";

// The service of each domain: (role, request bytes) -> reply bytes.
struct CoreDomainHandlers {
    protocol::MacCoreRequestHandler realm;
    protocol::MacCoreRequestHandler ssh;
    protocol::MacCoreRequestHandler token;
};

asio::awaitable<base::Bytes> routeCoreRequest(const CoreDomainHandlers& handlers, protocol::MacCoreClientRole role,
                                              base::Bytes request);

class MacBackgroundCore {
public:
    struct Dependencies {
        CoreDomainHandlers handlers;
        std::shared_ptr<const platform::ipc::PeerPolicy> policy;
        std::filesystem::path runtimeDirectory;
        // The service manager's sockets by name (inheritedServiceSockets); may be empty.
        std::map<std::string, platform::FileDescriptor> inherited;
        std::shared_ptr<platform::AppNotificationCenter> notifications;
        std::function<asio::awaitable<void>()> startReplyRecovery;
        std::function<asio::awaitable<void>()> refreshPush;
        // Runs `onStatus` once per push status, the current one first; returns
        // when the status stream ends.
        std::function<asio::awaitable<void>(std::function<void()> onStatus)> pushStatuses;
        platform::Logger logger = platform::Logger("core");
    };

    // Throws std::invalid_argument naming the first missing member, or the
    // socket binding's error.
    static std::unique_ptr<MacBackgroundCore> start(const asio::any_io_executor& executor,
                                                    Dependencies dependencies);

    MacBackgroundCore(const MacBackgroundCore&) = delete;
    MacBackgroundCore& operator=(const MacBackgroundCore&) = delete;
    ~MacBackgroundCore();

    // Subscribers of the events socket (for tests and diagnostics).
    std::size_t subscriberCount() const noexcept { return events_->subscriberCount(); }

    void stop();
    asio::awaitable<void> stopped();

private:
    MacBackgroundCore(const asio::any_io_executor& executor, Dependencies dependencies);

    Dependencies dependencies_;
    std::shared_ptr<const CoreDomainHandlers> handlers_;
    protocol::MacCoreListener listener_;
    std::shared_ptr<platform::ipc::EventPublisher> events_;
    platform::AppNotificationCenter::Token finalized_;
    platform::async::TaskScope work_;
};

}  // namespace velthor::core::host
