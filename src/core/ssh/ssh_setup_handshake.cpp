// The setup handshake of the SSH core controller (ssh_core_controller.hpp):
// prepare parks a requester until the agent reports its socket, nextSetup
// long-polls for the oldest prepared setup, completeSetup and removeSetup.
#include <algorithm>
#include <chrono>
#include <utility>

#include "core/ssh/ssh_core_controller.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/detach.hpp"
#include "realm_presentation/core_log.hpp"

namespace velthor::core::ssh {

using platform::async::Continuation;
using platform::async::TaskCancelled;

namespace {

// The one error a requester sees both when its setup expires and when completeSetup refuses the
// report.
std::exception_ptr unavailable() { return std::make_exception_ptr(SSHCoreError(SSHCoreErrorCode::unavailable)); }

}  // namespace

// The result is the socket path completeSetup accepted. The wait can also end by expiry or by
// cancellation. Each of these first takes the setup out of the table with removeSetup, and only
// the one that gets it resumes the continuation, so it is not resumed twice.
asio::awaitable<std::string> MacSSHCoreController::prepare(RealmSSHSource source, schema::RealmContext context) {
    const std::string id = schema::Uuid::random().text();
    co_await platform::async::throwIfCancelled();  // nothing registered for a cancelled caller
    // registerSetup moves source and context out of this frame, so neither may be used after the
    // park.
    auto park = [&](Continuation<std::string> continuation) {
        registerSetup(id, source, context, std::move(continuation));
    };
    // Runs on the actor's strand when the caller is cancelled: the setup leaves
    // the table in a task of its own and its prepare ends with TaskCancelled.
    auto onCancel = [weak = weak_from_this(), id, strand = strand()] {
        auto body = [id](std::weak_ptr<MacSSHCoreController> owner) -> asio::awaitable<void> {
            if (const auto self = owner.lock()) {
                // Empty when the setup was completed or expired before this task ran; its
                // requester then has its answer already.
                if (std::optional<Setup> setup = self->removeSetup(id)) {
                    setup->continuation.resumeThrowing(std::make_exception_ptr(TaskCancelled()));
                }
            }
            co_return;
        };
        platform::async::detachWeak(strand, realm_presentation::coreLog(), "ssh setup cancellation", weak, std::move(body));
    };
    co_return co_await platform::async::withContinuation<std::string>(std::move(park), std::move(onCancel));
}

void MacSSHCoreController::registerSetup(const std::string& id, RealmSSHSource& source, schema::RealmContext& context,
                                         Continuation<std::string> continuation) {
    // The expiry task holds the clock and a weak owner, not the controller, so a sleeping timer
    // does not keep the controller alive.
    platform::async::Clock* clock = &dependencies_.monotonicClock;
    auto expiry = [clock, id](std::weak_ptr<MacSSHCoreController> owner) -> asio::awaitable<void> {
        try {
            co_await clock->sleepFor(std::chrono::seconds(30));
        } catch (const TaskCancelled&) {
            co_return;  // the setup left the table some other way
        }
        if (const auto self = owner.lock()) {
            if (std::optional<Setup> setup = self->removeSetup(id)) {
                setup->continuation.resumeThrowing(unavailable());
            }
        }
    };
    platform::async::Task<void> timeout = platform::async::spawnWeak(strand(), weak_from_this(), std::move(expiry));
    // The deadline comes from now(), while the timer runs on the monotonic clock. completeSetup
    // compares the deadline itself and does not depend on the timer having fired.
    preparing_.emplace(id, Setup{.binding = RealmSSHBinding{.id = id, .context = std::move(context), .source = std::move(source)},
                                 .continuation = std::move(continuation),
                                 .expiresAt = dependencies_.now() + setupLifetimeSeconds,
                                 .timeout = std::move(timeout)});
    queued_.push_back(id);
    // The id goes to a waiting poller but also stays in queued_. The waiter leaves its slot before
    // it is resumed, so code that runs on the resume finds the slot empty.
    if (setupWaiter_) {
        const Waiter waiter = std::move(*setupWaiter_);
        setupWaiter_.reset();
        waiter.continuation.resume(id);
    }
}

// Answers with the oldest id without taking it. With A and B queued, repeated calls return A until
// A is completed, cancelled or expired, and B after that.
asio::awaitable<std::string> MacSSHCoreController::nextSetup() {
    co_await platform::async::throwIfCancelled();
    if (!queued_.empty()) {
        co_return queued_.front();  // stays queued until its setup ends
    }
    cancelWaiter();  // the newer call takes the older one's place
    // Marks this call's waiter, so that a late cancellation of a replaced call does not end the
    // newer call now in the slot.
    const schema::Uuid token = schema::Uuid::random();
    auto park = [&](Continuation<std::string> continuation) {
        setupWaiter_ = Waiter{.token = token, .continuation = std::move(continuation)};
    };
    auto onCancel = [weak = weak_from_this(), token, strand = strand()] {
        auto body = [token](std::weak_ptr<MacSSHCoreController> owner) -> asio::awaitable<void> {
            if (const auto self = owner.lock(); self && self->setupWaiter_ && self->setupWaiter_->token == token) {
                self->cancelWaiter();
            }
            co_return;
        };
        platform::async::detachWeak(strand, realm_presentation::coreLog(), "ssh setup cancellation", weak, std::move(body));
    };
    co_return co_await platform::async::withContinuation<std::string>(std::move(park), std::move(onCancel));
}

// True when the path is bound to the request, now or by an earlier report of the same path. The
// first report for a prepared setup decides it: a missing, unacceptable or late path uses the
// setup up, and a later report finds nothing and gets false.
bool MacSSHCoreController::completeSetup(const std::string& requestID, const std::optional<std::string>& socketPath) {
    if (const auto bound = bindings_.find(requestID); bound != bindings_.end()) {
        return socketPath && *socketPath == bound->second.path;  // a repeated report changes nothing
    }
    std::optional<Setup> setup = removeSetup(requestID);
    if (!setup) {
        return false;
    }
    const bool acceptable = socketPath && isAgentSetupSocketPath(*socketPath, dependencies_.setupSocketDirectory);
    // A report at exactly expiresAt is already too late. The binding is stored before the
    // requester resumes, so that it exists when the requester goes on with the path.
    if (acceptable && dependencies_.now() < setup->expiresAt) {
        bindings_.emplace(requestID, Bound{.binding = std::move(setup->binding), .path = *socketPath});
        setup->continuation.resume(*socketPath);
        return true;
    }
    setup->continuation.resumeThrowing(unavailable());
    return false;
}

// Table, queue and timer are cleared together here; an id left in queued_ would be handed out by
// nextSetup for a setup that is gone. The caller owns the returned setup and must resume its
// continuation.
std::optional<MacSSHCoreController::Setup> MacSSHCoreController::removeSetup(const std::string& id) {
    const auto found = preparing_.find(id);
    if (found == preparing_.end()) {
        return std::nullopt;
    }
    Setup setup = std::move(found->second);
    preparing_.erase(found);
    std::erase(queued_, id);
    // When the expiry task itself is the caller, its sleep is over and it awaits nothing more.
    setup.timeout.cancel();
    return setup;
}

// Both epochs must match; while no adapter epoch is set, no session is current.
bool MacSSHCoreController::isCurrent(const protocol::MacSSHAdapterSession& session) const {
    return adapterEpoch_ && *adapterEpoch_ == session.adapter && coreEpoch_ == session.core;
}

void MacSSHCoreController::cancelWaiter() {
    if (setupWaiter_) {
        const Waiter waiter = std::move(*setupWaiter_);
        setupWaiter_.reset();
        waiter.continuation.resumeThrowing(std::make_exception_ptr(TaskCancelled()));
    }
}

}  // namespace velthor::core::ssh
