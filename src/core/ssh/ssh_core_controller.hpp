#pragma once
// The core's server of the "ssh" request domain. The SSH agent announces its
// epoch, learns of new setups, reports the socket it opened for each, lists
// identities and asks for signatures; the requester prepares a setup for one
// SSH key item and receives the socket path that serves it; the app's settings
// switch the SSH core on or off and read its status. Identities and signatures
// come from the realm side through RealmSSHCoreAPI.
//
// Admission, in this order: more than 1,048,576 bytes: SSHCoreError
// (invalidRequest); the JSON decoder's error; a domain other than exactly
// "ssh": SSHCoreError(invalidRequest); an operation from another role than its
// own: MacCoreIPCError(unauthorized). Replies are compact JSON, except sign,
// whose reply is the signature bytes themselves.
//
// One actor for the life of the core. Requests interleave only where they
// await the realm closures or a setup; every step between runs without
// interruption, so switching the SSH core and an adapter reset are atomic.
// Operations that await the realm note `revision` (raised by every switch) and
// look their binding up again afterwards, so a stale result never crosses a
// switch.
//
// The setup handshake: prepare parks the requester with a 30-second lifetime
// (on the continuous clock) until the agent reports a socket path through
// setupResult; nextSetup long-polls for the oldest prepared setup (one waiter;
// a newer call cancels the older). Each prepare is answered exactly once: every
// way out of the prepared table goes through removeSetup, and only the path
// that took the setup out resumes it. The socket path the agent reports is
// checked (isAgentSetupSocketPath) before a requester receives it; a path that
// fails the check counts as a refused setup.
//
// Cancellation: a cancelled prepare leaves the table and ends with
// TaskCancelled; a cancelled nextSetup clears its waiter only while it is still
// the parked one. Timeout and cancellation tasks hold the controller weakly.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/mac_core_identity.hpp"
#include "protocol/ssh_request.hpp"
#include "core/ssh/realm_ssh_core_api.hpp"
#include "core/ssh/ssh_core_values.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/task.hpp"
#include "schema/uuid.hpp"

namespace velthor::core::ssh {

class MacSSHCoreController : public platform::async::Actor,
                             public std::enable_shared_from_this<MacSSHCoreController> {
public:
    struct Dependencies {
        SSHCoreConfiguration configuration;  // the saved setting (absent or undecodable: off)
        std::string socketPath;              // the SSH agent's main socket; only reported in the status
        RealmSSHCoreAPI realm;
        std::function<double()> now;  // monotonic seconds (SSHCoreMonotonicClock::now)
        // Persists the setting; a setting it cannot save fails with the
        // error the enabled call then fails with (nothing changed).
        std::function<void(const SSHCoreConfiguration&)> save;
        // Times the 30-second life of a prepared setup; the same clock as `now`.
        platform::async::Clock& monotonicClock;
        // Where the agent's per-setup sockets must lie (sshAgentSetupDirectory).
        std::filesystem::path setupSocketDirectory;
        // The file that keeps the saved configuration, as the status shows it.
        std::string configPath;
    };

    static constexpr double setupLifetimeSeconds = 30.0;
    static constexpr double heartbeatWindowSeconds = 30.0;

    // Throws std::invalid_argument naming the first empty member.
    static std::shared_ptr<MacSSHCoreController> make(const asio::any_io_executor& executor,
                                                      Dependencies dependencies);

    MacSSHCoreController(const MacSSHCoreController&) = delete;
    MacSSHCoreController& operator=(const MacSSHCoreController&) = delete;

    // The reply bytes of one request of the "ssh" domain from a peer of `role`.
    asio::awaitable<Bytes> handleSSHCoreRequest(Bytes request, protocol::MacCoreClientRole role);

    // For tests and diagnostics: the prepared setup ids, oldest first, and the
    // bound setup ids.
    asio::awaitable<std::vector<std::string>> queuedSetups();
    asio::awaitable<std::vector<std::string>> boundSetups();

private:
    struct Setup {
        RealmSSHBinding binding;
        platform::async::Continuation<std::string> continuation;  // the parked prepare
        double expiresAt = 0;                                      // `now` at registration + 30
        platform::async::Task<void> timeout;
    };
    struct Bound {
        RealmSSHBinding binding;
        std::string path;
    };
    struct Waiter {
        schema::Uuid token;
        platform::async::Continuation<std::string> continuation;
    };

    MacSSHCoreController(const asio::any_io_executor& executor, Dependencies dependencies);

    // On the actor.
    asio::awaitable<Bytes> handleOnActor(protocol::MacSSHCoreRequest& request);
    asio::awaitable<Bytes> adapterReady(protocol::ssh_operation::AdapterReady& operation);
    asio::awaitable<Bytes> enable(bool value);
    asio::awaitable<Bytes> sign(protocol::ssh_operation::Sign& operation, const std::optional<std::string>& requestID);
    asio::awaitable<Bytes> prepareRequest(protocol::ssh_operation::Prepare& operation);
    asio::awaitable<Bytes> list(const std::optional<std::string>& requestID);
    asio::awaitable<Bytes> status(bool withVaults);

    // The setup handshake.
    asio::awaitable<std::string> prepare(RealmSSHSource source, schema::RealmContext context);
    asio::awaitable<std::string> nextSetup();
    void registerSetup(const std::string& id, RealmSSHSource& source, schema::RealmContext& context,
                       platform::async::Continuation<std::string> continuation);
    bool completeSetup(const std::string& requestID, const std::optional<std::string>& socketPath);
    std::optional<Setup> removeSetup(const std::string& id);
    bool isCurrent(const protocol::MacSSHAdapterSession& session) const;
    // Resumes a parked nextSetup with TaskCancelled and clears it.
    void cancelWaiter();

    Dependencies dependencies_;
    SSHCoreConfiguration configuration_;
    std::int64_t revision_ = 0;
    std::optional<double> lastSeen_;
    schema::Uuid coreEpoch_;
    std::optional<schema::Uuid> adapterEpoch_;
    std::map<std::string, Bound> bindings_;
    std::map<std::string, Setup> preparing_;
    std::vector<std::string> queued_;
    std::optional<Waiter> setupWaiter_;
};

}  // namespace velthor::core::ssh
