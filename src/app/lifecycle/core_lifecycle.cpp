/*
 * Decides whether the background core must be registered, registered again or left alone, and
 * turns a failed attempt into one diagnostic line. ensureStarted moves onto the actor and spawns a
 * task around start, unless one is already running that it can join. start collects the agent and
 * the artifact lists and hands them to registration, which compares the installed identity with
 * the stored one. An error travels back through start, which logs it, and through the task to its
 * waiters. The flags in State change only on the actor, so they need no lock.
 */
#include "app/lifecycle/core_lifecycle.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "protocol/mac_core_identity.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task.hpp"
#include "platform/failure.hpp"
#include "platform/service_manager/artifact_identity.hpp"

namespace velthor::app::lifecycle {

namespace async = platform::async;

const char* errorText(MacCoreLifecycleErrorCode code) noexcept {
    switch (code) {
        case MacCoreLifecycleErrorCode::requiresApproval:
            return "The background core waits for your approval in the system settings. Allow it, then try again.";
    }
    // Reached only for a value that is no enumerator. With no default label above, compilers that
    // check enum switches can point out a new code that has no text.
    return "The background core could not be started.";
}

// executableName must be a bare file name because it is placed under bin/: "Velthor" gives
// "bin/Velthor" and "bin/Velthor.debug".
MacCoreArtifact macCoreArtifact(std::filesystem::path bundleRoot, const std::string& executableName) {
    return MacCoreArtifact{
        .bundleRoot = std::move(bundleRoot),
        .required = {"bin/" + executableName, "share/velthor/systemd/velthor-core.service"},
        .optional = {"bin/" + executableName + ".debug"},
    };
}

namespace {

struct DomainAndCode {
    std::string domain;
    std::int64_t code;
};

// Tries the known error types in turn and falls through to the unknown domain. Where 1 is added,
// the first enumerator (value 0) is reported as 1, so requiresApproval becomes code 1 and does not
// look like the 0 of an unknown error.
DomainAndCode domainAndCode(const std::exception_ptr& error) {
    if (const auto code = platform::codeOf<MacCoreLifecycleError>(error)) {
        return {"me.qlx.velthor.core.lifecycle", static_cast<std::int64_t>(*code) + 1};
    }
    if (const auto code = platform::codeOf<protocol::MacCoreIPCError>(error)) {
        return {std::string(protocol::MacCoreIdentity::errorDomain), static_cast<std::int64_t>(*code)};
    }
    if (const auto code = platform::codeOf<platform::ServiceManagerError>(error)) {
        return {"me.qlx.velthor.service-manager", static_cast<std::int64_t>(*code) + 1};
    }
    if (const auto* failure = platform::failureAs<platform::ArtifactIdentityError>(error)) {
        return {"me.qlx.velthor.artifact", failure->systemError()};
    }
    if (const auto code = platform::codeOf<platform::UserDefaultsError>(error)) {
        return {"me.qlx.velthor.defaults", static_cast<std::int64_t>(*code) + 1};
    }
    if (platform::isCancellation(error)) {
        return {"me.qlx.velthor.cancellation", 1};
    }
    return {"me.qlx.velthor.unknown", 0};
}

// A missing or non-string value counts as different, which leads to a new registration rather than
// an error. The type test must come first, since get_ref throws on a mismatch.
bool equalsStored(const std::optional<nlohmann::json>& stored, const std::string& identity) {
    return stored && stored->is_string() && stored->get_ref<const std::string&>() == identity;
}

constexpr int statusEnabled = static_cast<int>(platform::ServiceStatus::enabled);
constexpr int statusRequiresApproval = static_cast<int>(platform::ServiceStatus::requiresApproval);
constexpr int statusNotRegistered = static_cast<int>(platform::ServiceStatus::notRegistered);
constexpr int statusNotFound = static_cast<int>(platform::ServiceStatus::notFound);

// Both references must outlive the coroutine; start keeps them valid by awaiting it directly.
// Example: with "A" stored, "B" installed and the service enabled, "B" goes to pendingKey, the
// service is unregistered and registered, then "B" replaces "A" and pendingKey is removed.
asio::awaitable<void> registration(const MacCoreLifecycleDependencies& dependencies, const MacCoreAgent& agent,
                                   MacCoreArtifact artifact) {
    // Tested before the identity is computed, so a service waiting for approval costs no work on
    // the files.
    if (agent.status() == statusRequiresApproval) {
        throw MacCoreLifecycleError(MacCoreLifecycleErrorCode::requiresApproval);
    }
    const std::string identity = co_await dependencies.identity(std::move(artifact));
    co_await async::throwIfCancelled();
    // The status may have changed while the coroutine was suspended, so the earlier reading cannot
    // be reused.
    int status = agent.status();
    if (status == statusRequiresApproval) {
        throw MacCoreLifecycleError(MacCoreLifecycleErrorCode::requiresApproval);
    }
    if (status == statusEnabled) {
        if (equalsStored(dependencies.defaults->get(MacCoreLifecycleKeys::artifactKey), identity)) {
            co_return;
        }
        // artifactKey still holds the old identity here. If unregistering throws and the service
        // stays enabled, the next start sees the same mismatch and tries again.
        dependencies.defaults->set(MacCoreLifecycleKeys::pendingKey, identity);
        co_await agent.unregisterAgent();
    }
    co_await async::throwIfCancelled();
    status = agent.status();
    // Also reached without an unregister, when the service was not registered at first; the stored
    // identity plays no part then.
    if (status == statusNotRegistered || status == statusNotFound) {
        agent.registerAgent();
    }
    // A return from registerAgent is not taken as proof. If approval is now required, this start
    // ends as unavailable and the next one reports requiresApproval at its first test.
    if (agent.status() != statusEnabled) {
        protocol::throwMacCoreIPCError(protocol::MacCoreIPCErrorCode::unavailable);
    }
    // Recorded only after enabled was seen, so a failed registration cannot make the new program
    // look registered.
    dependencies.defaults->set(MacCoreLifecycleKeys::artifactKey, identity);
    dependencies.defaults->remove(MacCoreLifecycleKeys::pendingKey);
}

}  // namespace

std::string macCoreStartupDiagnostic(const std::exception_ptr& error, int status) {
    auto [domain, code] = domainAndCode(error);
    return "VelthorCoreStartup phase=failed domain=" + domain + " code=" + std::to_string(code) +
           " status=" + std::to_string(status);
}

// started and inFlight are touched only on the actor; dependencies stays unchanged after
// construction.
struct MacCoreLifecycle::State {
    State(const asio::any_io_executor& executor, MacCoreLifecycleDependencies deps)
        : actor(executor), dependencies(std::move(deps)) {}
    async::Actor actor;
    MacCoreLifecycleDependencies dependencies;
    bool started = false;
    // Empty while no start is running.
    async::Task<void> inFlight;
};

MacCoreLifecycle::MacCoreLifecycle(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
MacCoreLifecycle::~MacCoreLifecycle() = default;

std::shared_ptr<MacCoreLifecycle> MacCoreLifecycle::make(const asio::any_io_executor& mainActor,
                                                         MacCoreLifecycleDependencies dependencies) {
    // The constructor is private, so make_shared could not call it. Shared ownership is required:
    // the public coroutines call shared_from_this.
    return std::shared_ptr<MacCoreLifecycle>(
        new MacCoreLifecycle(std::make_unique<State>(mainActor, std::move(dependencies))));
}

asio::awaitable<void> MacCoreLifecycle::ensureStarted() {
    auto self = shared_from_this();
    auto step = [self]() -> asio::awaitable<void> {
        State& state = *self->state_;
        if (state.started) co_return;
        if (!state.inFlight) {
            // No suspension lies between the test of inFlight and this assignment, so two callers
            // on the actor cannot both spawn a start. The task holds its own reference to the
            // component and does not rely on a waiter to keep it alive.
            state.inFlight = async::spawn(state.actor.strand(), [self]() -> asio::awaitable<void> {
                State& owner = *self->state_;
                std::exception_ptr failure;
                try {
                    co_await self->start();
                } catch (...) {
                    failure = std::current_exception();
                }
                // Cleared before the error is rethrown, so a caller that sees the failure and
                // calls again gets a new start instead of the finished one.
                owner.inFlight = {};
                if (failure) std::rethrow_exception(failure);
                owner.started = true;
            });
        }
        // Awaits a copy of the handle, because the task empties state.inFlight before it ends.
        auto shared = state.inFlight;
        co_await shared.value();
    };
    co_await state_->actor.onActor(std::move(step));
}

asio::awaitable<void> MacCoreLifecycle::coreUnreachable() {
    auto self = shared_from_this();
    // inFlight is left as it is: a start still running sets started again when it succeeds.
    auto forget = [self] { self->state_->started = false; };
    co_await state_->actor.isolated(std::move(forget));
}

asio::awaitable<bool> MacCoreLifecycle::started() {
    auto self = shared_from_this();
    auto read = [self] { return self->state_->started; };
    co_return co_await state_->actor.isolated(std::move(read));
}

asio::awaitable<void> MacCoreLifecycle::start() {
    const MacCoreLifecycleDependencies& dependencies = state_->dependencies;
    MacCoreAgent agent = dependencies.agent();
    std::optional<std::filesystem::path> executable = dependencies.executable();
    // An empty path is refused too, as its file name would yield the artifact entry "bin/". This
    // throws ahead of the try block and so writes no diagnostic.
    if (!executable || executable->empty()) {
        protocol::throwMacCoreIPCError(protocol::MacCoreIPCErrorCode::unavailable);
    }
    MacCoreArtifact artifact = macCoreArtifact(dependencies.bundleRoot, executable->filename().string());
    std::exception_ptr failure;
    try {
        co_await registration(dependencies, agent, std::move(artifact));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The status is read after the failure and can differ from the one registration acted on.
        dependencies.diagnostic(macCoreStartupDiagnostic(failure, agent.status()));
        std::rethrow_exception(failure);
    }
}

}  // namespace velthor::app::lifecycle
