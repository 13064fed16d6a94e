#pragma once
// The adapter of the SSH agent: it serves the wire bridge's list and sign
// requests by asking the core, and keeps the standing exchange with the core's
// SSH core controller (handshake with epochs, reports of staged sockets, the
// long poll for setups) through which the core asks for per-setup sockets (at
// most 16, each in a directory of its own beside the main socket).
//
// One actor owns all state. The wire bridge's callbacks (arrive, cancelArrived)
// may come from any thread: they copy what they need and start a task on the
// actor. The adapter holds no keys and checks nothing of the core's replies;
// the wire bridge verifies them before a client sees them.
//
// Calls to the core: adapterReady and setupResult 5 s, nextSetup 10 s, list and
// sign 905 s. After a deadline the exchange shakes hands again at once; after
// any other failure it pauses 2 s on the continuous clock first.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/ssh_request.hpp"
#include "base/secret_bytes.hpp"
#include "sshagent/bridge/velthor_ssh_wire.h"
#include "platform/async/actor.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"

namespace velthor::sshagent {

namespace asio = boost::asio;
using base::Bytes;
using base::SecretBytes;
using protocol::MacSSHAdapterSession;

inline constexpr std::size_t maximumSetupSockets = 16;
inline constexpr std::size_t maximumRememberedCancellations = 1024;
inline constexpr std::size_t maximumRequestBody = 1048576;

// The wire bridge's C functions (the real ones by default; tests put fakes).
struct WireFunctions {
    std::uint64_t (*start)(const std::uint8_t*, std::int64_t, std::uintptr_t, VelthorWireRequestCallback,
                           VelthorWireCancelCallback) = &VelthorWireStart;
    void (*stop)(std::uint64_t) = &VelthorWireStop;
    std::int32_t (*complete)(std::uint64_t, std::int32_t, const std::uint8_t*, std::int64_t) = &VelthorWireComplete;
};

// One call to the core with the sshAgent role: request bytes and a time limit
// to the reply bytes; throws MacCoreIPCError (deadline when the limit passed)
// or TaskCancelled.
using CorePerform = std::function<asio::awaitable<Bytes>(Bytes request, platform::async::Clock::Duration timeout)>;

class SSHAdapterRuntime : public platform::async::Actor {
public:
    struct Dependencies {
        CorePerform perform;
        platform::async::Clock& clock;  // the continuous clock: the 2 s pause
        WireFunctions wire;
    };

    SSHAdapterRuntime(const asio::any_io_executor& executor, Dependencies dependencies);

    // The process's instance, which the wire callbacks reach; set by the entry.
    static SSHAdapterRuntime*& shared() noexcept;
    // The callbacks given to VelthorWireStart; they forward to shared().
    static void handleWireRequest(std::uintptr_t context, std::uint64_t id, std::int32_t kind,
                                  const std::uint8_t* bytes, std::int64_t length);
    static void handleWireCancel(std::uintptr_t context, std::uint64_t id);

    // The exchange with the core; returns only when its task is cancelled.
    asio::awaitable<void> run(std::string mainSocketPath);

    // One request from the wire bridge (any thread): over 1 MiB, or a null
    // pointer with a length, is completed with status 1 at once; otherwise the
    // body is copied and `accept` runs on the actor.
    void arrive(std::uintptr_t context, std::uint64_t id, std::int32_t kind, const std::uint8_t* bytes,
                std::int64_t length);
    // A cancellation from the wire bridge (any thread).
    void cancelArrived(std::uint64_t id);

    // For tests, read on the actor's thread while it is idle.
    std::vector<std::string> setupSocketRequestIDs() const;
    std::size_t rememberedCancellations() const noexcept { return cancelled_.size(); }
    std::size_t pendingRequests() const noexcept { return pending_.size(); }
    const std::vector<std::string>& retired() const noexcept { return retired_; }
    const schema::Uuid& adapterEpoch() const noexcept { return adapterEpoch_; }

private:
    struct Endpoint {
        std::string requestID;
        std::filesystem::path directory;
        std::uint64_t handle = 0;
    };
    struct Staged {
        std::string requestID;
        std::optional<std::string> path;
    };
    struct Pending {
        std::size_t context = 0;
        platform::async::Task<void> task;
    };

    asio::awaitable<MacSSHAdapterSession> ready();
    asio::awaitable<void> reportStaged(const MacSSHAdapterSession& session);
    asio::awaitable<std::string> nextSetup(const MacSSHAdapterSession& session);
    std::string stage(const std::string& requestID, const std::string& mainSocketPath);
    void retire(std::size_t context);
    void accept(std::uint64_t id, std::size_t context, std::int32_t kind, SecretBytes body);
    asio::awaitable<void> forward(std::int32_t kind, SecretBytes body, std::optional<std::string> setupID,
                                  std::uint64_t id);
    void cancel(std::uint64_t id);
    void fail(std::uint64_t id) const;

    Dependencies dependencies_;
    std::map<std::size_t, Endpoint> endpoints_;
    std::size_t nextContext_ = 0;
    schema::Uuid adapterEpoch_;
    std::optional<schema::Uuid> coreEpoch_;
    std::vector<std::string> retired_;
    std::optional<Staged> staged_;
    std::map<std::uint64_t, Pending> pending_;
    std::set<std::uint64_t> cancelled_;
};

// The per-setup directory name: the 16 bytes of a fresh random UUID in base64
// with "+" -> "-", "/" -> "_" and no "=" (22 characters).
std::string setupDirectoryName();

// The process: no core files, standard streams on /dev/null, the main socket
// (see keyporterSocketPath) served through the wire bridge, the exchange with
// the core on the main thread's loop. Returns only with the exit status 1 of a
// failed start.
int runKeyporter();

// Where the main agent socket lives on this platform: "keyporter/agent.sock"
// in our private runtime directory, the directory in which the core accepts
// per-setup sockets (sshAgentSetupDirectory).
std::filesystem::path keyporterSocketPath(const std::filesystem::path& runtimeDirectory);

}  // namespace velthor::sshagent
