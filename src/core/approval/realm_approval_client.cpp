// The approval client's construction, shared helpers, the cancellation finality
// and the close protocol.

#include "core/approval/realm_approval_client.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

#include "realm_presentation/core_log.hpp"
#include "core/approval/completion_reports.hpp"
#include "core/approval/service_dependencies.hpp"
#include "identity/approval_request.hpp"
#include "identity/errors.hpp"
#include "platform/async/errors.hpp"

namespace velthor::core::approval {

using identity::VerifiedRealmRequest;
using schema::RealmRequestFinality;
using schema::RealmRequestHistoryStatus;
using schema::RealmStoredRequest;

// Defined in this file alone, so code elsewhere cannot create one and has to go through make(),
// although make_shared needs the constructor to be public.
struct RealmApprovalClient::Private {};

std::shared_ptr<RealmApprovalClient> RealmApprovalClient::make(const asio::any_io_executor& executor,
                                                               RealmDeviceConfiguration configuration,
                                                               Dependencies dependencies) {
    // The checks read through this reference and must come before the move below, which empties
    // the closures. completionReports is not listed because the constructor supplies a scope when
    // it is null.
    const Dependencies& d = dependencies;
    requireDependencies("RealmApprovalClient", {{"now", bool(d.now)},
                                                {"store", bool(d.store)},
                                                {"resolve", bool(d.resolve)},
                                                {"execute", bool(d.execute)},
                                                {"prepareCompletion", bool(d.prepareCompletion)},
                                                {"reportCompletion", bool(d.reportCompletion)},
                                                {"send", bool(d.send)},
                                                {"didFinalize", bool(d.didFinalize)},
                                                {"storedCancellation", bool(d.storedCancellation)}});
    return std::make_shared<RealmApprovalClient>(Private{}, executor, std::move(configuration),
                                                 std::move(dependencies));
}

// Failures of background deliveries have no caller to reach, so the scope's handler logs them.
// Deliveries run on the strand, while a report scope made here runs on the shared executor, which
// keeps reports independent of closing.
RealmApprovalClient::RealmApprovalClient(Private, const asio::any_io_executor& executor,
                                         RealmDeviceConfiguration configuration, Dependencies dependencies)
    : Actor(executor),
      configuration_(std::move(configuration)),
      store_(std::move(dependencies.store)),
      resolve_(std::move(dependencies.resolve)),
      execute_(std::move(dependencies.execute)),
      send_(std::move(dependencies.send)),
      now_(std::move(dependencies.now)),
      prepareCompletion_(std::move(dependencies.prepareCompletion)),
      reportCompletion_(std::move(dependencies.reportCompletion)),
      didFinalize_(std::move(dependencies.didFinalize)),
      storedCancellation_(std::move(dependencies.storedCancellation)),
      clock_(dependencies.monotonicClock),
      deliveries_(strand(),
                  [](std::exception_ptr error) { platform::logUnexpected(realm_presentation::coreLog(), "stored decision delivery", error); }),
      reports_(dependencies.completionReports ? std::move(dependencies.completionReports)
                                              : makeCompletionReports(sharedExecutor())) {}

// Both parts count: the same request id with another digest gets its own entry in the decision
// table. An id of 01 02 and a digest of 03 give 01 02 03.
Bytes RealmApprovalClient::decisionKey(const Bytes& requestID, const Bytes& requestDigest) {
    Bytes key;
    key.reserve(requestID.size() + requestDigest.size());
    key.insert(key.end(), requestID.begin(), requestID.end());
    key.insert(key.end(), requestDigest.begin(), requestDigest.end());
    return key;
}

std::optional<ApprovalTransition::State> RealmApprovalClient::decisionState(const Bytes& key) const {
    if (const auto found = work_.find(key); found != work_.end()) {
        return found->second.state;
    }
    return std::nullopt;
}

// ---- shared helpers ----

RealmApprovalClient::RequestMutation::RequestMutation(RealmApprovalClient& client) : client_(client) {
    // Pairs with the destructor, so the count also falls when a flow leaves by an exception. The
    // type cannot be copied, which keeps it to one decrement per increment.
    ++client_.requestMutations_;
}

RealmApprovalClient::RequestMutation::~RequestMutation() {
    client_.endRequestMutation();
}

// Flows call this after a suspension, since the client may have closed meanwhile. Closing thus
// looks like cancellation to the caller.
void RealmApprovalClient::throwIfClosed() const {
    if (closed_) {
        throw platform::async::TaskCancelled();
    }
}

void HeldCancellations::put(const identity::RealmCancellation& cancellation) {
    if (const auto held = byID_.find(cancellation.requestID()); held != byID_.end()) {
        // The old pair must go before the value is overwritten, as it is found by the old expiry.
        // If an entry moves from 50 to 80 and the pair for 50 stayed, dropping at 50 would remove
        // the cancellation 30 seconds early.
        byExpiry_.erase({held->second.expiresAt(), held->first});
        held->second = cancellation;
    } else {
        byID_.emplace(cancellation.requestID(), cancellation);
    }
    byExpiry_.emplace(cancellation.expiresAt(), cancellation.requestID());
}

// The pointer refers into the map and holds until the entry is dropped; a put for the same id
// changes the value behind it. Copy the value before suspending.
const identity::RealmCancellation* HeldCancellations::find(const Bytes& requestID) const {
    const auto found = byID_.find(requestID);
    return found == byID_.end() ? nullptr : &found->second;
}

void HeldCancellations::dropExpired(Seconds now) {
    // The set is ordered by expiry, so the loop stops at the first later one. With expiries 10, 20
    // and 30 and now at 20, the first two go, because the limit is inclusive.
    for (auto due = byExpiry_.begin(); due != byExpiry_.end() && due->first <= now; due = byExpiry_.erase(due)) {
        byID_.erase(due->second);
    }
}

void RealmApprovalClient::dropExpiredCancellations() { cancellations_.dropExpired(now_()); }

std::optional<identity::RealmCancellation> RealmApprovalClient::validCancellation(
    const VerifiedRealmRequest& request) const {
    // The table is keyed by request id alone, so matches() must still confirm that the
    // cancellation belongs to this very request. The result is a copy and stays valid when the
    // table changes.
    if (const RealmCancellation* found = cancellations_.find(request.input.requestID);
        found != nullptr && found->matches(request)) {
        return *found;
    }
    return std::nullopt;
}

// Stored records keep the token and not the parsed request, so the request is obtained by
// verifying the token again, against the current time.
VerifiedRealmRequest RealmApprovalClient::verifyStoredToken(const RealmStoredRequest& stored) const {
    return identity::VelthorIdentity::verifyRealmRequest(stored.token, configuration_.rootPublicKey,
                                                         configuration_.realm, configuration_.origin, now_());
}

RealmStoredRequest RealmApprovalClient::admittedRecord(const VerifiedRealmRequest& request,
                                                       const Bytes& publicationDigest,
                                                       std::optional<RealmRequestFinality> finality) const {
    RealmStoredRequest record;
    record.token = request.token;
    record.digest = request.digest;
    record.expiresAt = request.expiresAt();
    record.publicationDigest = publicationDigest;
    record.finality = std::move(finality);
    return record;
}

// The end time is this device's clock at the moment of the call.
RealmRequestFinality RealmApprovalClient::remoteFinality() const {
    RealmRequestFinality finality;
    finality.status = RealmRequestHistoryStatus::resolved;
    finality.endedAt = now_();
    return finality;
}

std::vector<ApprovalTransition::Command> RealmApprovalClient::applyEvent(const Bytes& key,
                                                                         ApprovalTransition::Event event) {
    const auto found = work_.find(key);
    // Without an entry the event runs against a fresh initial state. The commands are still
    // returned, but the resulting state is dropped and no entry is created.
    ApprovalTransition::State state = found != work_.end() ? found->second.state : ApprovalTransition::initial();
    std::vector<ApprovalTransition::Command> commands = ApprovalTransition::reduce(state, std::move(event));
    // The new state is stored after reduce returns, so an exception there leaves the entry as it
    // was. Nothing suspends in between, so the iterator still holds.
    if (found != work_.end()) {
        found->second.state = std::move(state);
    }
    return commands;
}

// ---- cancellation finality ----

asio::awaitable<void> RealmApprovalClient::finalizeCancelled(RealmCancellation cancellation,
                                                             VerifiedRealmRequest request, Bytes key) {
    // Held before the first suspension, so flows that run while the store works already find it
    // through validCancellation.
    cancellations_.put(cancellation);
    const RealmRequestFinality resolved = remoteFinality();
    const std::optional<RealmRequestFinality> confirmed =
        co_await store_->finalizeRequest(resolved, cancellation.requestID(), cancellation.requestDigest(), now_());
    // Without a finality from the store there is no end to announce, so neither the transition nor
    // didFinalize hears of it.
    if (!confirmed) {
        co_return;
    }
    // The client may have closed during the store call. The stored finality remains, but a closed
    // client gives no notice.
    throwIfClosed();
    // Passes on the finality the store returned, which need not be the one proposed above.
    applyEvent(key, ApprovalTransition::Finalized{*confirmed});
    didFinalize_(request, *confirmed);
}

// ---- closing ----

void RealmApprovalClient::closeNow() {
    // Off the strand the call is queued and returns before the client is closed. The posted lambda
    // holds the client alive until it has run.
    if (!isCurrent()) {
        auto self = shared_from_this();
        asio::post(strand(), [self] { self->closeNow(); });
        return;
    }
    // Set before the tasks are cancelled, so a flow that wakes up from the cancellation already
    // sees the client as closed.
    closed_ = true;
    for (auto& entry : work_) {
        entry.second.task.cancel();
    }
    deliveries_.cancelAll();
}

asio::awaitable<void> RealmApprovalClient::close() {
    // Captured by the lambda so that the client outlives the whole close, even if the caller lets
    // go of it.
    auto self = shared_from_this();
    return onActor([self]() { return self->closeHere(); });
}

// Cancels first, then waits for decision tasks, background deliveries and store writes in turn.
// All of it runs on the strand, which is free for the ending flows at each suspension.
asio::awaitable<void> RealmApprovalClient::closeHere() {
    closeNow();
    // The tasks are copied out because the table can change while this coroutine waits, and that
    // would invalidate an iterator into it.
    std::vector<platform::async::Task<void>> tasks;
    for (const auto& entry : work_) {
        tasks.push_back(entry.second.task);
    }
    for (const auto& task : tasks) {
        co_await task.finished();
    }
    // Cleared after every copied task has ended, so a task that is still winding down finds its
    // entry.
    work_.clear();
    // Cancelled by closeNow(); each ends at its next closed check.
    co_await deliveries_.waitAll();
    // Waiting at zero would hang, since waiters are resumed when the count drops to zero and no
    // drop would follow.
    if (requestMutations_ > 0) {
        // Named: g++ 12 destroys lambda temporaries of a co_await expression twice.
        auto wait = [this](platform::async::Continuation<void> resume) { closeWaiters_.push_back(std::move(resume)); };
        co_await platform::async::withContinuation<void>(std::move(wait));
    }
    // A report already started runs on in its own scope and still reaches the broker.
}

void RealmApprovalClient::endRequestMutation() {
    --requestMutations_;
    // With two writes in progress the first to end brings the count to 1 and wakes nobody; the
    // second brings it to 0 and resumes every waiting close().
    if (requestMutations_ == 0) {
        std::vector<platform::async::Continuation<void>> waiters;
        // The list is taken over before anyone is resumed, so a waiter added meanwhile does not
        // disturb the loop and each continuation is resumed once.
        waiters.swap(closeWaiters_);
        for (const auto& waiter : waiters) {
            waiter.resume();
        }
    }
}

}  // namespace velthor::core::approval
