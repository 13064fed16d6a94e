// MacSSHAgentService: turning the SSH agent on and off, the status, and the
// re-registration after an update. Every step below follows the order that the
// header describes; `busy` is cleared on every way out of the operation that
// set it.

#include <exception>
#include <utility>

#include "app/settings/ssh_agent_client.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task.hpp"

namespace velthor::app::settings {

namespace async = platform::async;
using protocol::SSHCLIError;
using protocol::SSHCLIErrorCode;
using protocol::SSHManagementError;
using protocol::SSHManagementErrorCode;

// Status 0 and 3 both map to disabled, so turnOn registers the agent from either one. A number
// without a case of its own, such as 4 or -1, becomes unavailable instead of raising an error.
MacSSHRegistration macSSHRegistration(int systemStatus) noexcept {
    switch (systemStatus) {
    case 0:
    case 3:
        return MacSSHRegistration::disabled;
    case 1:
        return MacSSHRegistration::enabled;
    case 2:
        return MacSSHRegistration::requiresApproval;
    default:
        return MacSSHRegistration::unavailable;
    }
}

std::ostream& operator<<(std::ostream& out, const MacSSHSnapshot& snapshot) {
    // The registration's numeric value is the index here, so these names have to keep the order of
    // the enumerators.
    static constexpr const char* registrations[] = {"enabled", "requiresApproval", "disabled", "unavailable"};
    out << "{enabled ";
    if (snapshot.status.enabled) {
        out << *snapshot.status.enabled;
    } else {
        out << "none";
    }
    return out << ", running " << snapshot.status.running << ", socket " << snapshot.status.socketPath
               << ", registration " << registrations[static_cast<int>(snapshot.registration)]
               << ", updateNeedsRetry " << snapshot.updateNeedsRetry << "}";
}

MacSSHAgentService::MacSSHAgentService(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

// The operations call shared_from_this, which throws unless a shared_ptr already owns the object;
// an instance therefore has to be made here.
std::shared_ptr<MacSSHAgentService> MacSSHAgentService::make(Dependencies dependencies) {
    return std::shared_ptr<MacSSHAgentService>(new MacSSHAgentService(std::move(dependencies)));
}

// Keeps the applied identity and drops both pending fields: {old, half, true} becomes {old, none,
// none}. It saves even when nothing was pending.
void MacSSHAgentService::clearPending() {
    const MacSSHAgentUpdateRecord record = dependencies_.updates.load();
    dependencies_.updates.save(MacSSHAgentUpdateRecord{record.appliedIdentity, std::nullopt, std::nullopt});
}

asio::awaitable<protocol::SSHStatus> MacSSHAgentService::fetchStatus() {
    const protocol::SSHManagementRequest request{protocol::SSHCommand::status, std::nullopt, std::nullopt};
    const protocol::SSHManagementResponse response = co_await dependencies_.execute(request);
    // The error is looked at first, so a response that carries both an error and a status counts
    // as failed.
    if (response.error) {
        throw SSHCLIError(*response.error);
    }
    if (!response.status) {
        throw SSHManagementError(SSHManagementErrorCode::invalidResponse);
    }
    co_return *response.status;
}

asio::awaitable<MacSSHSnapshot> MacSSHAgentService::refresh() {
    // Holds the service alive across the suspensions below, even if the caller lets go of its
    // pointer.
    auto self = shared_from_this();
    // A running switch does not block the snapshot; it just goes without the reconciliation.
    if (!busy_) {
        co_await reconcileUpdate();
    }
    MacSSHSnapshot snapshot;
    snapshot.status = co_await fetchStatus();
    snapshot.registration = dependencies_.registration();
    // A pending identity asks for a retry even when no reconciliation has failed in this object,
    // for example after an update that was cut short. The record is read after the status request,
    // so it includes changes made while waiting.
    snapshot.updateNeedsRetry = updateFailed_ || dependencies_.updates.load().pendingIdentity.has_value();
    co_return snapshot;
}

asio::awaitable<void> MacSSHAgentService::setEnabled(bool enabled) {
    auto self = shared_from_this();
    if (busy_) {
        throw SSHCLIError(SSHCLIErrorCode::authentication_busy);
    }
    // No suspension lies between the check and this line, so two coroutines on one thread cannot
    // both get past it. turnOn and turnOff clear the flag themselves.
    busy_ = true;
    if (enabled) {
        co_await turnOn();
    } else {
        co_await turnOff();
    }
}

// Reads the status before changing anything, because the roll-back needs to know whether the core
// switch was on. Failures up to the first setCoreEnabled call have nothing to undo and just
// release busy_.
asio::awaitable<void> MacSSHAgentService::turnOn() {
    protocol::SSHStatus prior;
    std::exception_ptr failure;
    try {
        prior = co_await fetchStatus();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        busy_ = false;
        std::rethrow_exception(failure);
    }
    if (!prior.configured || prior.loginState != protocol::SSHLoginState::authenticated) {
        busy_ = false;
        throw SSHCLIError(SSHCLIErrorCode::login_required);
    }
    // Last look at cancellation before the core is touched; from here on, leaving early means
    // rolling back.
    const bool cancelled = co_await async::isCancelled();
    if (cancelled) {
        busy_ = false;
        throw async::TaskCancelled();
    }
    try {
        co_await dependencies_.setCoreEnabled(true);
        switch (dependencies_.registration()) {
        case MacSSHRegistration::disabled: {
            const std::string identity = co_await dependencies_.updates.identity();
            // Reading the identity may take a while, so a cancellation in that time is caught here
            // and goes through the roll-back. No suspension follows, so registering and saving are
            // not split by one.
            co_await async::throwIfCancelled();
            dependencies_.registerAgent();
            // Saved after registerAgent has returned, so a refused registration is never recorded
            // as applied. With this record the next reconciliation finds unchanged files up to
            // date.
            dependencies_.updates.save(MacSSHAgentUpdateRecord{identity, std::nullopt, std::nullopt});
            updateFailed_ = false;
            busy_ = false;
            co_return;
        }
        case MacSSHRegistration::unavailable:
            throw SSHManagementError(SSHManagementErrorCode::helperUnavailable);
        case MacSSHRegistration::enabled:
        case MacSSHRegistration::requiresApproval:
            break;
        }
        busy_ = false;
        co_return;
    } catch (...) {
        // A handler cannot contain co_await, so the exception is kept and the roll-back runs after
        // the block.
        failure = std::current_exception();
    }
    // Roll-back: the core switch goes off again unless it was on before. The
    // request runs as a task of its own, so that a cancelled turn-on still sends
    // it; the outcome of that task does not matter.
    if (prior.enabled != true) {
        // A prior switch state without a value also differs from true, so unknown is rolled back
        // just like off.
        clearPending();
        updateFailed_ = false;
        const auto executor = co_await asio::this_coro::executor;
        auto setCore = dependencies_.setCoreEnabled;
        auto rollBack = [setCore]() -> asio::awaitable<void> { co_await setCore(false); };
        async::Task<void> task = async::spawn(executor, std::move(rollBack));
        // Waiting keeps busy_ set until the off request has ended, so no other switch can overlap
        // it.
        co_await task.finished();
    }
    busy_ = false;
    std::rethrow_exception(failure);
}

asio::awaitable<void> MacSSHAgentService::turnOff() {
    // Goes first, so that a leftover pending identity cannot make a later reconciliation register
    // the agent again, even if the core refuses below.
    clearPending();
    updateFailed_ = false;
    std::exception_ptr coreFailure;
    try {
        co_await dependencies_.setCoreEnabled(false);
    } catch (...) {
        // Kept for later, since the unregistration is still tried when the core refuses.
        coreFailure = std::current_exception();
    }
    std::exception_ptr unregisterFailure;
    const MacSSHRegistration registration = dependencies_.registration();
    if (registration == MacSSHRegistration::enabled || registration == MacSSHRegistration::requiresApproval) {
        try {
            co_await dependencies_.unregisterAgent();
        } catch (...) {
            unregisterFailure = std::current_exception();
        }
    }
    busy_ = false;
    // When both steps failed, the unregistration error is the one reported and the core's is
    // dropped.
    if (unregisterFailure) std::rethrow_exception(unregisterFailure);
    if (coreFailure) std::rethrow_exception(coreFailure);
}

asio::awaitable<void> MacSSHAgentService::reconcileUpdate() {
    auto self = shared_from_this();
    // Unlike setEnabled, a busy service is no error here; the call returns without doing anything.
    if (busy_) {
        co_return;
    }
    busy_ = true;
    try {
        co_await reconcile();
    } catch (const std::exception&) {
        // Every step handles its own failure; one that escapes still only marks
        // the reconciliation as failed.
        updateFailed_ = true;
    }
    busy_ = false;
}

// Compares the helper's identity with the applied one and re-registers when they differ or an
// update was left pending. Registration and record are read again after the awaits, because both
// may have changed meanwhile.
asio::awaitable<void> MacSSHAgentService::reconcile() {
    auto& updates = dependencies_.updates;
    MacSSHRegistration registration = dependencies_.registration();
    if (registration == MacSSHRegistration::requiresApproval) {
        clearPending();
        updateFailed_ = false;
        co_return;
    }
    MacSSHAgentUpdateRecord record = updates.load();
    // Without a registration, a pending identity is the one sign that the agent should be put
    // back.
    if (registration != MacSSHRegistration::enabled && !record.pendingIdentity) {
        co_return;
    }
    // A pending identity not marked as coming from an update, whether false or absent, does not
    // prove that the agent is still wanted, so the core is asked first.
    if (record.pendingIdentity && record.pendingFromUpdate != true) {
        std::optional<protocol::SSHStatus> status;
        try {
            status = co_await fetchStatus();
        } catch (const std::exception&) {
            status.reset();
        }
        if (!status) {
            updateFailed_ = true;
            co_return;
        }
        const bool cancelled = co_await async::isCancelled();
        if (cancelled) {
            updateFailed_ = true;
            co_return;
        }
        if (status->enabled == false) {
            clearPending();
            updateFailed_ = false;
            co_return;
        }
        // An unknown switch decides nothing: record and failure flag stay as they are, and a later
        // call asks again.
        if (!status->enabled) {
            co_return;
        }
    }
    std::optional<std::string> identity;
    try {
        identity = co_await updates.identity();
    } catch (const std::exception&) {
        identity.reset();
    }
    const bool cancelledAfterIdentity = co_await async::isCancelled();
    if (!identity || cancelledAfterIdentity) {
        updateFailed_ = true;
        co_return;
    }
    registration = dependencies_.registration();
    if (registration == MacSSHRegistration::requiresApproval) {
        clearPending();
        updateFailed_ = false;
        co_return;
    }
    record = updates.load();
    if (registration != MacSSHRegistration::enabled && !record.pendingIdentity) {
        co_return;
    }
    if (record.appliedIdentity == *identity && !record.pendingIdentity) {
        updateFailed_ = false;
        co_return;
    }
    if (registration == MacSSHRegistration::unavailable) {
        updateFailed_ = true;
        co_return;
    }
    // Saved before unregistering. If the work stops between the two steps, the next call finds a
    // disabled agent with an identity pending from an update and goes on to register it, without
    // asking the core.
    updates.save(MacSSHAgentUpdateRecord{record.appliedIdentity, *identity, true});
    bool stepFailed = false;
    if (registration == MacSSHRegistration::enabled) {
        try {
            co_await dependencies_.unregisterAgent();
        } catch (const std::exception&) {
            stepFailed = true;
        }
    }
    const bool cancelledBeforeRegister = co_await async::isCancelled();
    if (stepFailed || cancelledBeforeRegister) {
        // The pending identity stays in the record here and in the failure below, which is what
        // lets a later call resume.
        updateFailed_ = true;
        co_return;
    }
    try {
        dependencies_.registerAgent();
    } catch (const std::exception&) {
        updateFailed_ = true;
        co_return;
    }
    updates.save(MacSSHAgentUpdateRecord{*identity, std::nullopt, std::nullopt});
    updateFailed_ = false;
}

}  // namespace velthor::app::settings
