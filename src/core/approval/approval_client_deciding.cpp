// The approval client's entry for a user's decision and the decision task that
// carries it out: one task per request, joined by repeated calls with the same
// choice, refused for another choice.

#include <exception>
#include <utility>

#include "core/approval/realm_approval_client.hpp"
#include "realm_presentation/core_log.hpp"
#include "identity/errors.hpp"
#include "platform/async/continuation.hpp"

namespace velthor::core::approval {

using identity::VerifiedRealmRequest;
using schema::RealmRequestError;
using schema::RealmStoredRequest;
using Choice = ApprovalTransition::Choice;

// Carries a user's choice from the public call down to one task per request. The public entries
// pack their arguments and go through onActor to a twin ending in "Here", which does the work.
// work_ is the shared state: performDecision looks there for a running task, startDecision adds
// the entry, and awaitStartedDecision takes it out once the task has ended. Inside the task,
// runDecision loads the record, feeds events to the transition machine by the same key, and passes
// a stored reply on to deliver. Failures travel back to decideHere, which drops them if the
// request has turned out to be final.
asio::awaitable<void> RealmApprovalClient::decide(Bytes requestID, Bytes requestDigest, schema::RealmDecision decision,
                                                  std::optional<std::int64_t> reuseSeconds,
                                                  std::vector<schema::RealmItemSelection> selections) {
    // The closure holds this shared pointer, so the client lives until the decision has ended,
    // even if the caller drops its own reference.
    auto self = shared_from_this();
    Choice choice{decision, reuseSeconds, std::move(selections)};
    return onActor([self, requestID = std::move(requestID), requestDigest = std::move(requestDigest),
                    choice = std::move(choice)]() mutable {
        return self->decideHere(std::move(requestID), std::move(requestDigest), std::move(choice));
    });
}

asio::awaitable<bool> RealmApprovalClient::isFinalized(Bytes requestID, Bytes requestDigest) {
    auto self = shared_from_this();
    return onActor([self, requestID = std::move(requestID), requestDigest = std::move(requestDigest)]() mutable {
        return self->isFinalizedHere(std::move(requestID), std::move(requestDigest));
    });
}

asio::awaitable<void> RealmApprovalClient::decideHere(Bytes requestID, Bytes requestDigest, Choice choice) {
    std::exception_ptr failure;
    try {
        co_await performDecision(requestID, requestDigest, std::move(choice));
        co_return;
    } catch (const RealmRequestError& error) {
        // These two pass straight through, because the finality check below would swallow them: a
        // deny after a delivered approval must answer "decided", although the request is final.
        if (error.kind() == RealmRequestError::Case::decided ||
            error.kind() == RealmRequestError::Case::unsupportedWrite) {
            throw;
        }
        failure = std::current_exception();
    } catch (...) {  // kept for the check below (a realm cancellation cancels the decision's own work)
        failure = std::current_exception();
    }
    // A cancellation here may belong to the decision's task instead of this caller. Only the
    // caller's own ends the call at once; the other kind goes on to the finality check.
    if (platform::async::isCancellation(failure)) {
        const bool callerCancelled = co_await platform::async::isCancelled();
        if (callerCancelled) {
            std::rethrow_exception(failure);  // the caller itself was cancelled
        }
    }
    // A late or repeated decision on a request that has ended is no failure; a
    // failing check counts as not ended, so the decision's own failure stands.
    auto checking = platform::recoverFromAsync(realm_presentation::coreLog(), "decision finality check", false,
                                               isFinalizedHere(std::move(requestID), std::move(requestDigest)));
    const bool finalized = co_await std::move(checking);
    if (!finalized) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> RealmApprovalClient::performDecision(Bytes requestID, Bytes requestDigest, Choice choice) {
    throwIfClosed();
    if (requestID.size() != requestIDBytes || requestDigest.size() != digestBytes) {
        identity::throwInvalidToken();
    }
    Bytes key = decisionKey(requestID, requestDigest);
    if (const auto found = work_.find(key); found != work_.end()) {
        if (found->second.choice != choice) {
            throw RealmRequestError::decisionInProgress();
        }
        // Join the running task; a joiner never removes the entry.
        const platform::async::Task<void> task = found->second.task;
        // The task handle was copied out of the entry first, since the starter may erase the entry
        // while this caller waits, and found would then dangle.
        co_await task.finished();
        co_await task.value();
        co_return;
    }
    platform::async::Task<void> task =
        startDecision(std::move(requestID), std::move(requestDigest), key, std::move(choice), false);
    co_await awaitStartedDecision(std::move(key), std::move(task));
}

// Needs a key without an entry in work_, because insert_or_assign would replace a running one.
// Both callers look the key up first and do not suspend in between, so two calls cannot start the
// same decision.
platform::async::Task<void> RealmApprovalClient::startDecision(Bytes requestID, Bytes requestDigest, Bytes key,
                                                               Choice choice, bool recovering) {
    auto self = shared_from_this();
    // Posted, isolated to the client: it cannot run before the entry below exists.
    platform::async::Task<void> task =
        platform::async::spawn(strand(), [self, requestID, requestDigest, key, choice, recovering]() {
            return self->runDecision(requestID, requestDigest, key, choice, recovering);
        });
    work_.insert_or_assign(std::move(key), InFlightDecision{std::move(choice), ApprovalTransition::initial(), task});
    return task;
}

asio::awaitable<void> RealmApprovalClient::awaitStartedDecision(Bytes key, platform::async::Task<void> task) {
    // The caller waits for the task's end even if it is cancelled itself: joins
    // never cancel the decision.
    co_await task.finished();
    // Only the entry of this very task is removed, as the key may hold a newer one after the wait.
    // This comes before value(), which may throw and would leave an ended task for later calls to
    // join.
    if (const auto found = work_.find(key); found != work_.end() && found->second.task == task) {
        work_.erase(found);
    }
    co_await task.value();
}

// False for an unknown request, another digest or a missing finality alike; the caller cannot tell
// these apart.
asio::awaitable<bool> RealmApprovalClient::isFinalizedHere(Bytes requestID, Bytes requestDigest) {
    const std::optional<RealmStoredRequest> stored = co_await store_->unexpiredRequest(requestID, now_());
    co_return stored && stored->digest == requestDigest && stored->confirmedFinality().has_value();
}

asio::awaitable<void> RealmApprovalClient::runDecision(Bytes requestID, Bytes requestDigest, Bytes key, Choice choice,
                                                       bool recovering) {
    const std::optional<RealmStoredRequest> stored = co_await store_->unexpiredRequest(requestID, now_());
    // An unknown ID ends here too, so it is reported as expired.
    if (!stored) {
        throw RealmRequestError::expired();
    }
    const VerifiedRealmRequest request = verifyStoredToken(*stored);
    // The ID and digest are compared with the verified token as well as the record, so a record
    // stored under the same ID with another digest is refused.
    if (request.input.requestID != requestID || request.digest != requestDigest || stored->digest != requestDigest) {
        identity::throwInvalidToken();
    }
    const bool cancelled = validCancellation(request).has_value();
    const std::vector<ApprovalTransition::Command> commands =
        applyEvent(key, ApprovalTransition::Loaded{*stored, request.operation(), choice, recovering, cancelled});
    if (commands.empty()) {
        co_return;
    }
    const ApprovalTransition::Command& command = commands.front();
    if (const auto* prepare = std::get_if<ApprovalTransition::Prepare>(&command)) {
        schema::RealmPreparedDecision decision =
            co_await prepareDecision(request, stored->publicationDigest, prepare->choice);
        // The save comes before any send, so that a failed send can be repeated later with the
        // same reply bytes, without resolving or reading again.
        co_await store_->savePreparedDecision(decision, requestID, requestDigest, now_());
        const std::vector<ApprovalTransition::Command> next =
            applyEvent(key, ApprovalTransition::Saved{std::move(decision)});
        if (!next.empty()) {
            if (const auto* reject = std::get_if<ApprovalTransition::Reject>(&next.front())) {
                throw reject->error;
            }
        }
        co_await deliver(request, stored->publicationDigest, key);
    } else if (std::holds_alternative<ApprovalTransition::UsePrepared>(command)) {
        // The reply is already stored from an earlier attempt, so preparing and saving are
        // skipped.
        co_await deliver(request, stored->publicationDigest, key);
    } else if (const auto* reject = std::get_if<ApprovalTransition::Reject>(&command)) {
        throw reject->error;
    } else if (std::holds_alternative<ApprovalTransition::InvalidChoice>(command)) {
        identity::throwInvalidToken();
    }
}

}  // namespace velthor::core::approval
