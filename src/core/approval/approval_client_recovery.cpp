// The approval client's reply recovery: decisions that were prepared and stored
// but not delivered (the core stopped in between) are delivered again.

#include <utility>

#include "core/approval/realm_approval_client.hpp"
#include "realm_presentation/core_log.hpp"
#include "identity/errors.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task_group.hpp"

namespace velthor::core::approval {

using identity::RealmCancellation;
using identity::VerifiedRealmRequest;
using schema::RealmDecisionDelivery;
using schema::RealmRequestError;
using schema::RealmRequestHistoryStatus;
using schema::RealmStoredRequest;

namespace {

// Finds stored replies that still have to go out and brings each one back into the normal delivery
// path. A pass over the store starts one child per request, and each child enters the client again
// through resumeReply, as a call for a single request does. Before anything is sent,
// resumeStoredHere verifies the token and looks for a cancellation, first in the client and then
// through the closure. What remains either joins a task in work_ or starts one with the recovering
// flag set, so recovery and a user's decision share one entry per request.
bool awaitsDelivery(const RealmStoredRequest& stored) {
    return stored.preparedDecision && stored.decisionDelivery != RealmDecisionDelivery::delivered;
}

// One child of recoverReplies: resumes one request on the client and drops the
// outcome. A named type (the child owns the client and the request).
struct ResumeOne {
    std::shared_ptr<RealmApprovalClient> client;
    RealmStoredRequest stored;

    asio::awaitable<void> operator()() {
        // One request that cannot be resumed does not stop the others.
        auto resuming = platform::recoverFromAsync<realm_presentation::RealmCheckErrors, realm_presentation::RealmServiceErrors>(
            realm_presentation::coreLog(), "reply recovery", client->resumeReply(stored));
        co_await std::move(resuming);
    }
};

}  // namespace

asio::awaitable<void> RealmApprovalClient::recoverReplies() {
    auto self = shared_from_this();
    return onActor([self]() { return self->recoverHere(); });
}

asio::awaitable<void> RealmApprovalClient::resumeReply(Bytes requestID, Bytes requestDigest) {
    auto self = shared_from_this();
    return onActor([self, requestID = std::move(requestID), requestDigest = std::move(requestDigest)]() mutable {
        return self->resumeByIDHere(std::move(requestID), std::move(requestDigest));
    });
}

asio::awaitable<void> RealmApprovalClient::resumeReply(RealmStoredRequest stored) {
    auto self = shared_from_this();
    return onActor([self, stored = std::move(stored)]() mutable { return self->resumeStoredHere(std::move(stored)); });
}

asio::awaitable<void> RealmApprovalClient::recoverHere() {
    // Recovery on a closed client is no error here, whereas resuming a single undelivered request
    // ends in throwIfClosed.
    if (closed_) {
        co_return;
    }
    const std::vector<RealmStoredRequest> requests = co_await store_->unexpiredRequests(now_());
    {
        // Children are not bound to the client; each hops onto it for its steps.
        platform::async::TaskGroup<void> group(sharedExecutor());
        // If the caller was cancelled during the store read, no child is started; the empty group
        // is still awaited, and the cancellation is thrown after it.
        if (!co_await platform::async::isCancelled()) {
            for (const RealmStoredRequest& stored : requests) {
                if (awaitsDelivery(stored)) {
                    group.spawn(ResumeOne{shared_from_this(), stored});
                }
            }
        }
        co_await group.waitAll();
    }
    co_await platform::async::throwIfCancelled();
}

asio::awaitable<void> RealmApprovalClient::resumeByIDHere(Bytes requestID, Bytes requestDigest) {
    const std::optional<RealmStoredRequest> stored = co_await store_->unexpiredRequest(requestID, now_());
    if (!stored) {
        throw RealmRequestError::expired();
    }
    if (stored->digest != requestDigest) {
        identity::throwInvalidToken();
    }
    // Nothing was decided yet, so there is no reply to resume. A request with a confirmed finality
    // but no prepared decision passes and returns quietly from resumeStoredHere.
    if (!stored->preparedDecision && !stored->confirmedFinality()) {
        throw RealmRequestError::unavailable();
    }
    co_await resumeStoredHere(*stored);
}

asio::awaitable<void> RealmApprovalClient::resumeStoredHere(RealmStoredRequest stored) {
    const std::optional<schema::RealmRequestFinality> confirmed = stored.confirmedFinality();
    // Returns before the token is verified, as a resolved request has no reply to send.
    if (confirmed && confirmed->status == RealmRequestHistoryStatus::resolved) {
        co_return;
    }
    if (!awaitsDelivery(stored)) {
        co_return;
    }
    const VerifiedRealmRequest request = verifyStoredToken(stored);
    if (request.digest != stored.digest || request.expiresAt() != stored.expiresAt) {
        identity::throwInvalidToken();
    }
    // A cancellation the client already holds ends the request without asking the closure.
    if (std::optional<RealmCancellation> held = validCancellation(request)) {
        co_await applyCancellationHere(std::move(*held));
        co_return;
    }
    // The closure's own error is logged, not passed on: the caller sees "unavailable".
    auto lookup = platform::recoverFromAsync(realm_presentation::coreLog(), "stored cancellation lookup",
                                             std::optional<std::optional<RealmCancellation>>(),
                                             storedCancellation_(request));
    // The outer optional is empty if the lookup failed, the inner one if it found nothing. A
    // failed lookup must not count as "no cancellation", or a cancelled request could still be
    // answered.
    const std::optional<std::optional<RealmCancellation>> looked = co_await std::move(lookup);
    if (!looked) {
        throw RealmRequestError::unavailable();
    }
    const std::optional<RealmCancellation>& found = *looked;
    if (found && found->matches(request)) {
        co_await applyCancellationHere(std::move(*found));
        co_return;
    }
    // The client may have been closed during the lookup, and no new task may start after that.
    throwIfClosed();
    const Bytes& requestID = request.input.requestID;
    if (requestID.size() != requestIDBytes || request.digest.size() != digestBytes) {
        identity::throwInvalidToken();
    }
    Bytes key = decisionKey(requestID, request.digest);
    // Present for certain, because awaitsDelivery returned true for this record above.
    const schema::RealmPreparedDecision& prepared = *stored.preparedDecision;
    if (const auto entry = work_.find(key); entry != work_.end()) {
        // Selections are left out of the comparison, since a resumed choice carries none. A record
        // with a reuse time of 60 is refused while 300 is being decided.
        if (entry->second.choice.decision != prepared.decision ||
            entry->second.choice.reuseSeconds != prepared.reuseSeconds) {
            throw RealmRequestError::decisionInProgress();
        }
        const platform::async::Task<void> task = entry->second.task;
        co_await task.finished();
        co_await task.value();
        co_return;
    }
    ApprovalTransition::Choice choice{prepared.decision, prepared.reuseSeconds, {}};
    // With recovering set and the reply already stored, the task sends that reply and does not
    // resolve the items again.
    platform::async::Task<void> task = startDecision(requestID, request.digest, key, std::move(choice), true);
    co_await awaitStartedDecision(std::move(key), std::move(task));
}

}  // namespace velthor::core::approval
