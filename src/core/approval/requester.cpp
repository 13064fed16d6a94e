/*
 * Signs approval requests, publishes them and pairs each reply with the caller waiting for it. The
 * listener has to be up before signing, because its reply address is part of the signed input. The
 * signed request then enters the pending map with its reply key and continuation, while one task
 * publishes it and another times it out. A valid reply, a failed publication, expiry, cancellation
 * or closing takes the entry out of the map before resuming the caller, so the first of them to
 * run decides the outcome. The map is touched only in turns of the actor.
 */
#include "core/approval/requester.hpp"
#include "realm_presentation/core_log.hpp"

#include <chrono>
#include <cstring>
#include <limits>

#include "core/approval/completion_reports.hpp"
#include "core/approval/service_dependencies.hpp"
#include "crypto/random.hpp"
#include "identity/approval_request.hpp"
#include "identity/approval_response.hpp"
#include "identity/credentials.hpp"
#include "identity/errors.hpp"
#include "identity/reply_envelope.hpp"
#include "platform/async/errors.hpp"
#include "schema/failures.hpp"

namespace velthor::core::approval {

namespace async = platform::async;
using identity::RealmOperation;
using identity::RealmReplyKey;
using identity::VerifiedRealmRequest;
using identity::VerifiedRealmResponse;
namespace VelthorIdentity = identity::VelthorIdentity;

namespace {

// The task bodies below take everything by value, so that no coroutine frame
// refers to a lambda's captures or to the requester itself.

// Hands a received message to the requester while it exists.
asio::awaitable<void> deliverReply(std::weak_ptr<RealmRequester> weak, Bytes bytes) {
    // The weak pointer keeps the listener from holding the requester alive; once locked, the
    // requester lasts until the reply is handled. A message that arrives after its destruction is
    // dropped.
    if (auto self = weak.lock()) {
        co_await self->receiveReply(std::move(bytes));
    }
}

asio::awaitable<void> failWhileAlive(std::weak_ptr<RealmRequester> weak, Bytes requestID, std::exception_ptr error) {
    // The strong pointer is held across the await, so the requester cannot be destroyed while it
    // is failing the request.
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    // A cancellation of this task (the request has ended already) ends it here.
    auto failing =
        platform::recoverFromAsync(realm_presentation::coreLog(), "request failure", self->failPending(std::move(requestID), std::move(error)));
    co_await std::move(failing);
}

// The publish task: a failure of the publication fails the request with that
// same error.
asio::awaitable<void> runPublish(std::weak_ptr<RealmRequester> weak, RealmRequester::Publish publish,
                                 VerifiedRealmRequest request, Bytes requestID) {
    std::exception_ptr failure;
    try {
        // A successful publication does not end the request: its entry stays pending until a reply
        // arrives or something else ends it.
        co_await publish(std::move(request));
    } catch (...) {  // not dropped: the request fails with it (a cancellation included)
        failure = std::current_exception();
    }
    // The error is carried out of the handler because co_await is not allowed inside a catch
    // block.
    if (failure) {
        co_await failWhileAlive(std::move(weak), std::move(requestID), std::move(failure));
    }
}

// The timeout task: sleeps the request's lifetime on the monotonic clock, then
// fails it as expired; a cancelled sleep ends quietly.
asio::awaitable<void> runTimeout(std::weak_ptr<RealmRequester> weak, async::Clock* clock, Seconds lifetime,
                                 Bytes requestID) {
    const bool expired = co_await clock->sleepForUnlessCancelled(std::chrono::seconds(lifetime));
    if (!expired) co_return;  // cancelled: the request ended otherwise
    std::exception_ptr failure = std::make_exception_ptr(schema::RealmRequestError::expired());
    co_await failWhileAlive(std::move(weak), std::move(requestID), std::move(failure));
}

}  // namespace

// Orders ids by length first and by bytes only when the lengths are equal, so the one-byte id 02
// sorts before the two-byte id 01 00. This is a strict order, as a map key needs.
bool RealmRequester::RequestIDOrder::operator()(const Bytes& a, const Bytes& b) const noexcept {
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    // Two empty ids compare as equal, and memcmp is not called with the possibly null data pointer
    // of an empty vector.
    return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
}

// The callbacks are checked before anything is built. completionReports is not in the list because
// the constructor makes a default for it. The object must be owned by a shared_ptr, since its
// methods rely on shared_from_this and weak_from_this.
std::shared_ptr<RealmRequester> RealmRequester::make(const asio::any_io_executor& executor,
                                                     RealmDeviceConfiguration configuration,
                                                     Dependencies dependencies) {
    const Dependencies& d = dependencies;
    requireDependencies("RealmRequester", {{"now", bool(d.now)},
                                           {"startListener", bool(d.startListener)},
                                           {"publish", bool(d.publish)},
                                           {"reportCompletion", bool(d.reportCompletion)},
                                           {"didComplete", bool(d.didComplete)},
                                           {"validateResponse", bool(d.validateResponse)}});
    return std::shared_ptr<RealmRequester>(
        new RealmRequester(executor, std::move(configuration), std::move(dependencies)));
}

// Nobody awaits the individual tasks in background_, so an error that escapes one of them goes to
// the log.
RealmRequester::RealmRequester(const asio::any_io_executor& executor, RealmDeviceConfiguration configuration,
                               Dependencies dependencies)
    : Actor(executor),
      executor_(executor),
      clock_(&dependencies.monotonicClock),
      configuration_(std::move(configuration)),
      startListener_(std::move(dependencies.startListener)),
      publish_(std::move(dependencies.publish)),
      reportCompletion_(std::move(dependencies.reportCompletion)),
      didComplete_(std::move(dependencies.didComplete)),
      validateResponse_(std::move(dependencies.validateResponse)),
      now_(std::move(dependencies.now)),
      background_(executor,
                  [](std::exception_ptr error) { platform::logUnexpected(realm_presentation::coreLog(), "requester task", error); }),
      reports_(dependencies.completionReports ? std::move(dependencies.completionReports)
                                              : makeCompletionReports(executor)) {}

asio::awaitable<VerifiedRealmResponse> RealmRequester::request(RealmOperation operation,
                                                               identity::RealmContext context,
                                                               std::optional<identity::RealmScope> expectedResolvedScope) {
    // Keeps the requester alive until the caller has its answer. The body may refer to the
    // parameters because they live in this frame, which lasts until the await below ends.
    auto self = shared_from_this();
    auto body = [this, &operation, &context, &expectedResolvedScope] {
        return requestOnActor(operation, context, expectedResolvedScope);
    };
    co_return co_await onActor(std::move(body));
}

asio::awaitable<VerifiedRealmResponse> RealmRequester::requestOnActor(
    RealmOperation& operation, identity::RealmContext& context,
    std::optional<identity::RealmScope>& expectedResolvedScope) {
    if (closed_) {
        throw async::TaskCancelled();
    }
    // The credential is verified anew for each request against the current time, so an earlier
    // success does not carry over.
    const identity::RealmCredential credential = VelthorIdentity::verifyRealmCredential(
        configuration_.credential, configuration_.rootPublicKey, configuration_.realm, now_());
    if (!VelthorIdentity::realmCredentialPermits(credential, operation, identity::RealmRole::requester)) {
        identity::throwInvalidToken();
    }

    // The handler holds a weak pointer; a strong one would let the listener keep its requester
    // alive.
    ReplyHandler handler = [weak = weak_from_this()](Bytes bytes) { return deliverReply(weak, std::move(bytes)); };
    const std::string replyAddress = co_await startListener_(handler);
    // close() may have run while the listener was starting, so closed_ is read a second time.
    // Without this the request could enter the map after close() had already emptied it.
    const bool cancelledWhileListening = co_await async::isCancelled();
    if (cancelledWhileListening || closed_) {
        throw async::TaskCancelled();  // the listener stays up
    }

    // Each request gets its own key pair: the public half travels in the signed request, and the
    // key itself stays in the pending entry to open the reply.
    RealmReplyKey key;
    Bytes requestID;
    try {
        requestID = crypto::randomBytes(requestIDBytes);
    } catch (...) {  // not dropped: any failure of the random source is the caller's "unavailable"
        throw schema::RealmRequestError::unavailable();
    }
    // Read after the listener is up, so the time spent starting it does not use up the request's
    // lifetime.
    const Seconds issuedAt = now_();
    Seconds expiresAt = 0;
    // The builtin reports a sum that does not fit instead of wrapping to an early time. With
    // issuedAt already at the maximum, any positive lifetime takes this branch.
    if (__builtin_add_overflow(issuedAt, identity::maximumRealmRequestLifetime, &expiresAt)) {
        expiresAt = std::numeric_limits<Seconds>::max();  // refused by the signer below
    }
    const identity::RealmRequestInput input(configuration_.realm, configuration_.origin, requestID,
                                            std::move(operation), std::move(context), key.publicKey(), replyAddress,
                                            issuedAt, expiresAt);
    VerifiedRealmRequest signedRequest = VelthorIdentity::createRealmRequest(
        configuration_.credential, configuration_.signer, configuration_.rootPublicKey, input);

    // The last check before the entry exists. From here on a cancellation has to go through
    // onCancel, which finds the request by its id.
    const bool cancelledBeforeWaiting = co_await async::isCancelled();
    if (cancelledBeforeWaiting) {
        throw async::TaskCancelled();
    }
    // The entry and both tasks are in place within this turn of the actor; the
    // cancellation handler only starts a task that fails the request.
    auto setup = [this, &signedRequest, &key, &expectedResolvedScope](
                     async::Continuation<VerifiedRealmResponse> continuation) {
        startWaiting(std::move(signedRequest), std::move(key), std::move(expectedResolvedScope),
                     std::move(continuation));
    };
    // If the request has ended by the time this task runs, its id is no longer in the map and the
    // cancellation has no effect.
    auto onCancel = [weak = weak_from_this(), requestID] {
        if (auto self = weak.lock()) {
            self->background_.spawn(
                failWhileAlive(weak, requestID, std::make_exception_ptr(async::TaskCancelled())));
        }
    };
    co_return co_await async::withContinuation<VerifiedRealmResponse>(std::move(setup), std::move(onCancel));
}

void RealmRequester::startWaiting(VerifiedRealmRequest request, RealmReplyKey key,
                                  std::optional<identity::RealmScope> expectedResolvedScope,
                                  async::Continuation<VerifiedRealmResponse> continuation) {
    // The id and the lifetime are read before the request is moved into its entry. With issuedAt
    // 1000 and expiresAt 1120, the timeout task sleeps 120 seconds.
    const Bytes requestID = request.input.requestID;
    const Seconds lifetime = request.input.expiresAt - request.input.issuedAt;
    // The continuation is copied, not moved, because the branch for a duplicate id still needs it
    // to answer the caller.
    auto [entry, inserted] = pending_.try_emplace(requestID, Pending{std::move(request), std::move(key),
                                                                      std::move(expectedResolvedScope), continuation,
                                                                      {}, {}});
    if (!inserted) {
        // Two draws of 32 random bytes collided: refuse rather than replace.
        continuation.resumeThrowing(std::make_exception_ptr(schema::RealmRequestError::unavailable()));
        return;
    }
    const std::weak_ptr<RealmRequester> weak = weak_from_this();
    // The tasks start after the entry is in place, since a failure finds its request through the
    // map. Their handles are kept in the entry so that whatever ends the request can cancel both.
    entry->second.publish = async::spawn(executor_, runPublish(weak, publish_, entry->second.request, requestID));
    entry->second.timeout = async::spawn(executor_, runTimeout(weak, clock_, lifetime, requestID));
}

// Handles one incoming reply. A reply that fails any check leaves the entry untouched, so the
// request goes on waiting and a later good reply can still be accepted.
asio::awaitable<void> RealmRequester::receiveReply(Bytes bytes) {
    auto self = shared_from_this();
    auto body = [this, &bytes]() -> asio::awaitable<void> {
        // Checks and acceptance in one turn of the actor.
        // A reply that does not open is dropped.
        const std::optional<Bytes> requestID = platform::recoverFrom<realm_presentation::RealmCheckErrors>(
            realm_presentation::coreLog(), "reply request id", std::optional<Bytes>(),
            [&bytes] { return VelthorIdentity::realmReplyRequestID(bytes); });
        if (!requestID) {
            co_return;
        }
        // A reply to a request that has already ended, such as a second copy of an accepted one,
        // finds no entry and is ignored.
        const auto found = pending_.find(*requestID);
        if (found == pending_.end()) {
            co_return;
        }
        // The steps build on each other: the token is opened with this request's own key, the
        // response is verified against the request, and validateResponse_ then sees only a
        // verified response.
        std::optional<VerifiedRealmResponse> response = platform::recoverFrom<realm_presentation::RealmCheckErrors, schema::RealmRequestError>(
            realm_presentation::coreLog(), "reply check", std::optional<VerifiedRealmResponse>(),
            [&]() -> std::optional<VerifiedRealmResponse> {
                const identity::RealmReplyEnvelope envelope(bytes);
                const base::SecretBytes token = found->second.key.open(envelope, found->second.request);
                VerifiedRealmResponse verified = VelthorIdentity::verifyRealmResponse(
                    token.span(), found->second.request, configuration_.rootPublicKey, now_());
                validateResponse_(found->second.request.operation(), verified);
                return verified;
            });
        if (!response) {
            co_return;
        }
        const auto& expected = found->second.expectedResolvedScope;
        // Without an expected scope any resolved scope passes. With one, a response that has a
        // different scope or none at all is ignored.
        if (expected && response->resolvedScope != expected) {
            co_return;
        }
        // The entry leaves the map before the continuation is resumed, so a timeout or second
        // reply that comes later cannot resume it again.
        Pending accepted = std::move(found->second);
        pending_.erase(found);
        accepted.publish.cancel();
        accepted.timeout.cancel();
        // Both values are copied out first, because the response is moved into the continuation
        // just below.
        identity::RealmCancellation completion = response->completion;
        std::optional<Bytes> cleanupProof = response->cleanupProof;
        accepted.continuation.resume(std::move(*response));

        // The session's notice has no failure of its own; the reply was handled.
        auto noticing = platform::recoverFromAsync(realm_presentation::coreLog(), "completion notice", didComplete_(std::move(completion)));
        co_await std::move(noticing);
        // Only a response that carries a cleanup proof leads to a completion report.
        if (cleanupProof) {
            // Nothing waits for it: it runs in the scope that outlives the requester.
            reports_->spawn(realm_presentation::reportCompletionOnce(reportCompletion_, std::move(*cleanupProof)));
        }
    };
    co_await onActor(std::move(body));
}

asio::awaitable<void> RealmRequester::failPending(Bytes requestID, std::exception_ptr error) {
    auto self = shared_from_this();
    // Runs the removal as a turn of the actor, because the publish, timeout and cancellation tasks
    // call in from outside it.
    co_await isolated([this, &requestID, &error] { failPendingNow(requestID, std::move(error)); });
}

// Needs to be called within a turn of the actor, as it changes the map without any locking of its
// own. If the request has already ended, the error is dropped, so racing failures are harmless to
// the caller's result.
void RealmRequester::failPendingNow(const Bytes& requestID, std::exception_ptr error) {
    const auto found = pending_.find(requestID);
    if (found == pending_.end()) {
        return;
    }
    // As with an accepted reply, the entry is removed first and the continuation resumed last. The
    // cancelled tasks may still report a failure, which then finds nothing to end.
    Pending ended = std::move(found->second);
    pending_.erase(found);
    ended.publish.cancel();
    ended.timeout.cancel();
    ended.continuation.resumeThrowing(std::move(error));
}

// Waits for the background tasks outside the isolated turn, because those tasks need a turn of
// their own to finish.
asio::awaitable<void> RealmRequester::close() {
    auto self = shared_from_this();
    co_await isolated([this] { closeNow(); });
    co_await background_.waitAll();
}

void RealmRequester::closeNow() {
    // Set before the waiting requests are failed, so a request still starting its listener sees it
    // and stops instead of adding an entry.
    closed_ = true;
    // The ids are copied out first because failPendingNow erases from the map, which would
    // invalidate the iterator of a loop over it.
    std::vector<Bytes> waiting;
    waiting.reserve(pending_.size());
    for (const auto& entry : pending_) {
        waiting.push_back(entry.first);
    }
    for (const auto& requestID : waiting) {
        failPendingNow(requestID, std::make_exception_ptr(async::TaskCancelled()));
    }
}

// The count holds for the turn in which it is read; replies and timeouts may change it before the
// caller looks at it.
asio::awaitable<std::size_t> RealmRequester::pendingCount() {
    auto self = shared_from_this();
    co_return co_await isolated([this] { return pending_.size(); });
}

// False covers both an id that was never registered and a request that has already ended.
asio::awaitable<bool> RealmRequester::isPending(Bytes requestID) {
    auto self = shared_from_this();
    co_return co_await isolated([this, &requestID] { return pending_.contains(requestID); });
}

}  // namespace velthor::core::approval
