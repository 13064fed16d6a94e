#pragma once
// The one place where the realm parts plug into the core: the environment of
// the session assembly (the HTTPS clients of the broker and of 1Password, the
// relay services), the SSH side's view of the runtime's current session and
// the dispatcher of the "realm" request domain.
//
// The clients trust the system's trust store. The session assembly posts its
// notices on platform::AppNotificationCenter::defaultCenter(): each request reaching its
// final state becomes host::runtimeFinalizedNotification (core_host), which the
// host turns into one state notification for the app.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string_view>

#include "protocol/mac_core_identity.hpp"
#include "core/runtime/realm_runtime.hpp"
#include "core/runtime/realm_session_factory.hpp"
#include "core/ssh/realm_ssh.hpp"

namespace velthor::core::assembly {

struct CoreEnvironment;

// The bundle setting of a demo bundle whose 1Password server runs on this
// machine: true admits service-account tokens that name "localhost:<port>" as
// their sign-in address. Installed bundles carry no such setting, and their
// tokens must name a host of the service.
inline constexpr std::string_view kInfoDemoLocalSignInKey = "VelthorDemoLocalSignIn";

struct CoreRealmPlugins {
    // What every session of the process is built with (the runtime's clock,
    // keychain and folders are filled in by the runtime's construction).
    runtime::RealmSessionEnvironment sessions;
    // The SSH side's session: the runtime's current realm session; no
    // runtime, or its session's failure: that failure (unavailable).
    std::function<boost::asio::awaitable<std::shared_ptr<core::ssh::RealmSSHSession>>(
        std::shared_ptr<runtime::RealmRuntime> runtime)>
        sshSession;
    // The "realm" domain: (runtime, role, request bytes) -> reply bytes.
    std::function<boost::asio::awaitable<base::Bytes>(std::shared_ptr<runtime::RealmRuntime> runtime,
                                                      protocol::MacCoreClientRole role, base::Bytes request)>
        dispatch;
    // The clients the members above refer to.
    std::shared_ptr<void> parts;
};

CoreRealmPlugins coreRealmPlugins(const CoreEnvironment& environment);

// The SSH side's reads and requests over one realm session: its vault
// access's reads and its requester.
std::shared_ptr<core::ssh::RealmSSHSession> realmSSHSessionOver(runtime::RealmSession session);

}  // namespace velthor::core::assembly
