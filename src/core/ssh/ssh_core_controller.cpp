/*
 * Serves the SSH requests of adapters and management clients on one actor and passes the key work
 * to the realm closures. An adapter reports its epoch and gets back a session made of that and the
 * core's own epoch, which later setup calls must present. Setups move from a queue to bindings,
 * and a binding's id then decides which key a request may list or sign with. Since other requests
 * run while a closure is awaited, handlers note revision_ first and compare it afterwards;
 * switching the service on or off advances it and so voids the work in progress.
 */
#include "core/ssh/ssh_core_controller.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <variant>

#include "protocol/ssh_management.hpp"
#include "platform/async/errors.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::ssh {

using platform::async::Continuation;
using platform::async::TaskCancelled;
namespace op = protocol::ssh_operation;

namespace {

// Wrapped as an exception_ptr because it is handed to a waiting continuation, not thrown here.
std::exception_ptr unavailable() { return std::make_exception_ptr(SSHCoreError(SSHCoreErrorCode::unavailable)); }

}  // namespace

// Refuses incomplete dependencies with std::invalid_argument, so the handlers can call the
// closures without checking them. realm refers into dependencies and must not be used after the
// move at the end.
std::shared_ptr<MacSSHCoreController> MacSSHCoreController::make(const asio::any_io_executor& executor,
                                                                 Dependencies dependencies) {
    const RealmSSHCoreAPI& realm = dependencies.realm;
    if (!realm.isEnrolled || !realm.identities || !realm.sign || !realm.resolveKey || !realm.invalidate ||
        !realm.retireBinding) {
        throw std::invalid_argument("MacSSHCoreController: a closure of realm is empty");
    }
    if (!dependencies.now) {
        throw std::invalid_argument("MacSSHCoreController: now is empty");
    }
    if (!dependencies.save) {
        throw std::invalid_argument("MacSSHCoreController: save is empty");
    }
    if (dependencies.setupSocketDirectory.empty()) {
        throw std::invalid_argument("MacSSHCoreController: setupSocketDirectory is empty");
    }
    return std::shared_ptr<MacSSHCoreController>(new MacSSHCoreController(executor, std::move(dependencies)));
}

// configuration_ is read from the member, as the parameter has been moved from by then;
// dependencies_ therefore has to be declared before configuration_.
MacSSHCoreController::MacSSHCoreController(const asio::any_io_executor& executor, Dependencies dependencies)
    : Actor(executor),
      dependencies_(std::move(dependencies)),
      configuration_(dependencies_.configuration),
      coreEpoch_(schema::Uuid::random()) {}

// Admission by role comes before the actor is entered. The admitted request lives in this frame,
// so the handlers may keep references to it while they wait.
asio::awaitable<Bytes> MacSSHCoreController::handleSSHCoreRequest(Bytes request, protocol::MacCoreClientRole role) {
    protocol::MacSSHCoreRequest admitted = protocol::admitSSHCoreRequest(role, request);
    co_return co_await onActor([&]() -> asio::awaitable<Bytes> { return handleOnActor(admitted); });
}

// Tries the operations one by one; whatever matches none of the tests is taken as a list request,
// so a new operation needs its own branch above the last line.
asio::awaitable<Bytes> MacSSHCoreController::handleOnActor(protocol::MacSSHCoreRequest& request) {
    auto& operation = request.operation;
    if (auto* ready = std::get_if<op::AdapterReady>(&operation)) {
        co_return co_await adapterReady(*ready);
    }
    if (auto* next = std::get_if<op::NextSetup>(&operation)) {
        if (!isCurrent(next->session)) {
            protocol::throwMacCoreIPCError(protocol::MacCoreIPCErrorCode::unauthorized);
        }
        const std::string id = co_await nextSetup();
        co_return schema::encodeJsonData(id);
    }
    if (auto* result = std::get_if<op::SetupResult>(&operation)) {
        // The session is tested first, so a result from an outdated adapter or core period
        // completes nothing and is answered with false, not an error.
        const bool answer = isCurrent(result->session) && completeSetup(result->requestID, result->socketPath);
        co_return schema::encodeJsonData(answer);
    }
    if (auto* enabled = std::get_if<op::Enabled>(&operation)) {
        co_return co_await enable(enabled->enabled);
    }
    if (auto* signing = std::get_if<op::Sign>(&operation)) {
        co_return co_await sign(*signing, request.requestID);
    }
    if (auto* preparing = std::get_if<op::Prepare>(&operation)) {
        co_return co_await prepareRequest(*preparing);
    }
    if (std::holds_alternative<op::Status>(operation)) {
        co_return co_await status(false);
    }
    if (std::holds_alternative<op::Vaults>(operation)) {
        co_return co_await status(true);
    }
    co_return co_await list(request.requestID);
}

// With an unchanged epoch, the bindings the adapter names are retired; with a new one, all of them
// are.
asio::awaitable<Bytes> MacSSHCoreController::adapterReady(op::AdapterReady& operation) {
    lastSeen_ = dependencies_.now();
    std::vector<std::string> retired;
    if (adapterEpoch_ && *adapterEpoch_ == operation.epoch) {
        for (const std::string& id : operation.retired) {
            // Erasing tells whether the id was bound. Unknown ids and repeats within the list are
            // skipped, so the realm is asked once for each binding.
            if (bindings_.erase(id) > 0) {
                retired.push_back(id);
            }
        }
    } else {
        // A new adapter: its predecessor's bindings and waiter end; prepared
        // setups wait for the new one.
        adapterEpoch_ = operation.epoch;
        cancelWaiter();
        for (const auto& [id, bound] : bindings_) {
            retired.push_back(id);
        }
        bindings_.clear();
    }
    // All bindings left the map before this first wait, so a request that runs in between no
    // longer finds them, and a signature already under way notices on its return.
    for (std::string& id : retired) {
        co_await dependencies_.realm.retireBinding(std::move(id));
    }
    const protocol::MacSSHAdapterSession session{.adapter = operation.epoch, .core = coreEpoch_};
    co_return schema::encodeJsonData(session);
}

// Setting the value it already has changes nothing and leaves setups and bindings alone; the
// caller just gets the status.
asio::awaitable<Bytes> MacSSHCoreController::enable(bool value) {
    if (value != configuration_.enabled) {
        // The new setting is saved first: a setting that cannot be saved fails
        // the call with nothing changed, so the switch in memory never parts
        // from the saved one that the next start reads.
        SSHCoreConfiguration changed = configuration_;
        changed.enabled = value;
        dependencies_.save(changed);
        // One uninterrupted step: a new period, every setup failed, the waiter
        // cancelled, the bindings forgotten.
        ++revision_;
        coreEpoch_ = schema::Uuid::random();
        cancelWaiter();
        // A copy, so that removing setups cannot disturb the loop.
        const std::vector<std::string> prepared = queued_;
        for (const std::string& id : prepared) {
            if (std::optional<Setup> setup = removeSetup(id)) {
                setup->continuation.resumeThrowing(unavailable());
            }
        }
        bindings_.clear();
        configuration_ = changed;
        // Comes last because it waits: requests that run meanwhile already see the new period. It
        // drops every lease, so the forgotten bindings need no retirement of their own.
        co_await dependencies_.realm.invalidate();
    }
    co_return co_await status(false);
}

// A request id must name a binding and ask for exactly that binding's key; without an id, the
// realm looks the key up among all it offers.
asio::awaitable<Bytes> MacSSHCoreController::sign(op::Sign& operation, const std::optional<std::string>& requestID) {
    lastSeen_ = dependencies_.now();
    const std::int64_t revision = revision_;
    if (!configuration_.enabled) {
        throw SSHCoreError(SSHCoreErrorCode::unavailable);
    }
    std::optional<RealmSSHBinding> binding;
    if (requestID) {
        const auto bound = bindings_.find(*requestID);
        if (bound == bindings_.end() || bound->second.binding.source.identity.blob != operation.publicKey) {
            throw SSHCoreError(SSHCoreErrorCode::rejected);
        }
        // A copy, as the map entry may be erased while the signature is made.
        binding = bound->second.binding;
    }
    std::optional<std::string> boundID = requestID;
    Bytes signature = co_await dependencies_.realm.sign(std::move(operation.publicKey), std::move(operation.payload),
                                                        operation.flags, std::move(binding));
    // The lease may have been stored after the binding's first retirement, so the binding is
    // retired once more and the finished signature is thrown away. Switching off clears the
    // bindings too, so a bound request ends here as rejected and one without a binding below as
    // unavailable.
    if (boundID && !bindings_.contains(*boundID)) {
        // Retired or switched off while the signature was made.
        co_await dependencies_.realm.retireBinding(std::move(*boundID));
        throw SSHCoreError(SSHCoreErrorCode::rejected);
    }
    if (revision_ != revision) {
        throw SSHCoreError(SSHCoreErrorCode::unavailable);
    }
    co_return signature;
}

asio::awaitable<Bytes> MacSSHCoreController::prepareRequest(op::Prepare& operation) {
    const std::int64_t revision = revision_;
    if (!configuration_.enabled) {
        throw SSHCoreError(SSHCoreErrorCode::unavailable);
    }
    RealmSSHSource source =
        co_await dependencies_.realm.resolveKey(std::move(operation.vault), std::move(operation.item));
    // Testing enabled again would not do: if the service was switched off and on during the
    // lookup, it is enabled as before, but revision_ has grown by two.
    if (revision_ != revision) {
        throw SSHCoreError(SSHCoreErrorCode::unavailable);
    }
    const std::string path = co_await prepare(std::move(source), std::move(operation.context));
    co_return schema::encodeJsonData(path);
}

// Answers with an empty list where sign would throw: when switched off, for an unknown id, and
// when the binding or the period ended during the lookup.
asio::awaitable<Bytes> MacSSHCoreController::list(const std::optional<std::string>& requestID) {
    lastSeen_ = dependencies_.now();
    const std::int64_t revision = revision_;
    const std::vector<SSHCoreIdentity> none;
    if (!configuration_.enabled) {
        co_return schema::encodeJsonData(none);
    }
    std::optional<RealmSSHSource> source;
    if (requestID) {
        const auto bound = bindings_.find(*requestID);
        if (bound == bindings_.end()) {
            co_return schema::encodeJsonData(none);
        }
        source = bound->second.binding.source;
    }
    const std::vector<SSHCoreIdentity> identities = co_await dependencies_.realm.identities(std::move(source));
    if ((requestID && !bindings_.contains(*requestID)) || revision_ != revision) {
        co_return schema::encodeJsonData(none);
    }
    co_return schema::encodeJsonData(identities);
}

// The wait comes first, so the time and the settings below are read together in one step.
asio::awaitable<Bytes> MacSSHCoreController::status(bool withVaults) {
    const bool enrolled = co_await dependencies_.realm.isEnrolled();
    const double now = dependencies_.now();
    // Running needs a sign of life from an adapter: with none yet, with one that is
    // heartbeatWindowSeconds old or older, or with a clock set back to before it, the answer is
    // false.
    const bool running = enrolled && configuration_.enabled && lastSeen_ && now >= *lastSeen_ &&
                         now - *lastSeen_ < heartbeatWindowSeconds;
    protocol::SSHStatus status{
        .loginState = enrolled ? protocol::SSHLoginState::authenticated : protocol::SSHLoginState::login_required,
        .configured = true,
        .enabled = configuration_.enabled,
        .running = running,
        .vaultID = "",
        .leaseSeconds = 0,
        .socketPath = dependencies_.socketPath,
        .configPath = dependencies_.configPath};
    protocol::SSHManagementResponse reply{.error = std::nullopt, .status = std::move(status), .vaults = std::nullopt};
    // Makes the field present but empty, which sets this reply apart from a plain status, where it
    // is absent.
    if (withVaults) {
        reply.vaults.emplace();
    }
    co_return schema::encodeJsonData(reply);
}

// Takes a copy on the actor, so the caller gets a snapshot that may be out of date as soon as it
// arrives.
asio::awaitable<std::vector<std::string>> MacSSHCoreController::queuedSetups() {
    co_return co_await isolated([this] { return queued_; });
}

// Collects the ids in one step on the actor, so a retirement cannot change the map during the
// loop.
asio::awaitable<std::vector<std::string>> MacSSHCoreController::boundSetups() {
    co_return co_await isolated([this] {
        std::vector<std::string> ids;
        for (const auto& [id, bound] : bindings_) {
            ids.push_back(id);
        }
        return ids;
    });
}

}  // namespace velthor::core::ssh
