#pragma once
// The one place where the realm parts built elsewhere plug into the core:
// the session assembly (the factory the realm runtime builds its session
// with, and the SSH side's view of that session) and the dispatcher of the
// "realm" request domain.
//
// Until they are linked in, the stand-ins here keep the core serving with a
// realm side that cannot open a session: every session and SSH session fails
// with RealmRequestError(unavailable) and every "realm" request with
// MacCoreIPCError(unavailable), so clients see `unavailable` and the token and
// SSH domains still work.
//
// The session assembly posts runtimeFinalizedNotification (core_host) on
// AppNotificationCenter::defaultCenter() each time a request reaches its final
// state; the host turns each post into one state notification for the app.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "VelthorMacIPC/mac_core_identity.hpp"
#include "VelthorRuntime/realm_runtime.hpp"
#include "VelthorSSHCore/realm_ssh.hpp"

namespace velthor::app {

struct CoreEnvironment;

struct CoreRealmPlugins {
    std::shared_ptr<runtime::RealmSessionFactory> sessions;
    // The SSH side's session over the runtime's current realm session.
    std::function<boost::asio::awaitable<std::shared_ptr<runtime::RealmSSHSession>>(
        std::shared_ptr<runtime::RealmRuntime> runtime)>
        sshSession;
    // The "realm" domain: (runtime, role, request bytes) -> reply bytes.
    std::function<boost::asio::awaitable<base::Bytes>(std::shared_ptr<runtime::RealmRuntime> runtime,
                                                      ipc::MacCoreClientRole role, base::Bytes request)>
        dispatch;
};

CoreRealmPlugins coreRealmPlugins(const CoreEnvironment& environment);

}  // namespace velthor::app
