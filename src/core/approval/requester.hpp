#pragma once
// The requesting side of one realm session. `request` turns an operation (read
// access to vault items, or one SSH signature) into a signed approval request
// with a fresh one-time reply key and a fresh 32-byte request id, has it
// published, and waits until the first reply that opens, verifies and passes
// the session's checks arrives, the request expires (900 s on the monotonic
// clock), the caller is cancelled, or the requester is closed.
//
//   auto requester = RealmRequester::make(executor, configuration,
//                                         {.monotonicClock = continuousClock, .now = now,
//                                          .startListener = startListener, .publish = publish,
//                                          .reportCompletion = reportCompletion, .didComplete = didComplete,
//                                          .validateResponse = validateResponse});
//   VerifiedRealmResponse response = co_await requester->request(operation, context, std::nullopt);
//
// Every path that ends a waiting request removes its entry, cancels its publish
// and timeout tasks and resumes the caller, in one turn of the actor, so each
// caller is answered exactly once. Replies that fail any check are dropped
// silently and the request goes on waiting.
//
// An actor owned by a shared_ptr (create it with make()). The publish, timeout,
// cancellation and completion-report tasks hold it weakly and do nothing once it
// is gone; a call in progress keeps it alive until it returns. The clock must
// outlive the requester's tasks. The publish and timeout tasks belong to their
// request's entry; the cancellation tasks to the requester, whose close() waits
// for them and whose release cancels what still runs. A completion report that
// has started runs in the scope of `Dependencies::completionReports`, which
// outlives the requester: close() neither cancels nor waits for it.
//
// Time follows the core's convention (service_dependencies.hpp): `monotonicClock`
// times each request's lifetime, `now` gives the protocol seconds.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/approval/core_records.hpp"
#include "identity/protocol_values.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_scope.hpp"

namespace velthor::core::approval {

class RealmRequester : public platform::async::Actor, public std::enable_shared_from_this<RealmRequester> {
public:
    // Handles the bytes of one received realm message; never fails.
    using ReplyHandler = std::function<asio::awaitable<void>(Bytes)>;
    // Makes sure the session's reply listener runs with this handler; answers the
    // reply address text.
    using StartListener = std::function<asio::awaitable<std::string>(ReplyHandler)>;
    // Publishes the signed request at the realm's broker.
    using Publish = std::function<asio::awaitable<void>(identity::VerifiedRealmRequest)>;
    // Posts a response's cleanup proof to the broker.
    using ReportCompletion = std::function<asio::awaitable<void>(Bytes)>;
    // Tells the session that a request was answered, with the response's
    // completion record; never fails.
    using DidComplete = std::function<asio::awaitable<void>(identity::RealmCancellation)>;
    // The session's check that a verified response fits the operation asked for;
    // throwing rejects the response.
    using ValidateResponse =
        std::function<void(const identity::RealmOperation&, const identity::VerifiedRealmResponse&)>;
    // Whole seconds since 1970.
    using Now = std::function<Seconds()>;

    // Everything the requester works with; all members are required.
    struct Dependencies {
        // Times the 900-second lifetime of each request.
        platform::async::Clock& monotonicClock;
        Now now;
        StartListener startListener;
        Publish publish;
        ReportCompletion reportCompletion;
        DidComplete didComplete;
        ValidateResponse validateResponse;
        // Where started completion reports run: a scope that outlives the
        // requester. None: one of the requester's own, which closing leaves running.
        std::shared_ptr<platform::async::TaskScope> completionReports = nullptr;
    };

    // `executor` is the shared executor (the actor makes its strand on it).
    // Throws std::invalid_argument naming the first empty member of `dependencies`.
    static std::shared_ptr<RealmRequester> make(const asio::any_io_executor& executor,
                                                RealmDeviceConfiguration configuration, Dependencies dependencies);

    RealmRequester(const RealmRequester&) = delete;
    RealmRequester& operator=(const RealmRequester&) = delete;

    // The response of the first reply that passes every check; a denied or
    // failed outcome is a result. Errors, in the order they can occur:
    // TaskCancelled (closed), the credential check's error, invalidToken (the
    // credential does not permit the operation to a requester), startListener's
    // error, TaskCancelled (caller cancelled, or closed meanwhile),
    // RealmRequestError::unavailable (no secure random bytes), the signing error,
    // publish's error, RealmRequestError::expired, TaskCancelled (caller
    // cancelled or close() while waiting).
    asio::awaitable<identity::VerifiedRealmResponse> request(identity::RealmOperation operation,
                                                             identity::RealmContext context,
                                                             std::optional<identity::RealmScope> expectedResolvedScope);

    // Fails every waiting request with TaskCancelled and refuses later ones, then
    // waits for the cancellation and completion-report tasks still running. The
    // listener is left running (the session closes its transport itself).
    asio::awaitable<void> close();
    // The cancellation and completion-report tasks that have not ended.
    std::size_t backgroundTasks() const { return background_.runningCount(); }
    std::size_t completionReports() const { return reports_->runningCount(); }
    asio::awaitable<std::size_t> pendingCount();
    // Whether a caller waits for the request of this id.
    asio::awaitable<bool> isPending(Bytes requestID);
    // The body of the reply handler given to startListener.
    asio::awaitable<void> receiveReply(Bytes bytes);
    // Fails the waiting request with `error`; nothing when it no longer waits.
    asio::awaitable<void> failPending(Bytes requestID, std::exception_ptr error);

private:
    // Orders request ids (all 32 bytes) without the library's three-way vector
    // comparison, which g++ 12 misreads at -O3 as an unbounded memcmp.
    struct RequestIDOrder {
        bool operator()(const Bytes& a, const Bytes& b) const noexcept;
    };

    struct Pending {
        identity::VerifiedRealmRequest request;
        identity::RealmReplyKey key;
        std::optional<identity::RealmScope> expectedResolvedScope;
        platform::async::Continuation<identity::VerifiedRealmResponse> continuation;
        platform::async::Task<void> publish;
        platform::async::Task<void> timeout;
    };

    RealmRequester(const asio::any_io_executor& executor, RealmDeviceConfiguration configuration,
                   Dependencies dependencies);

    // On the actor.
    asio::awaitable<identity::VerifiedRealmResponse> requestOnActor(
        identity::RealmOperation& operation, identity::RealmContext& context,
        std::optional<identity::RealmScope>& expectedResolvedScope);
    void startWaiting(identity::VerifiedRealmRequest request, identity::RealmReplyKey key,
                      std::optional<identity::RealmScope> expectedResolvedScope,
                      platform::async::Continuation<identity::VerifiedRealmResponse> continuation);
    // Steps that cannot suspend: the accepted response of a reply, or none.
    std::optional<identity::VerifiedRealmResponse> acceptReply(const Bytes& bytes);
    void failPendingNow(const Bytes& requestID, std::exception_ptr error);
    void closeNow();

    asio::any_io_executor executor_;
    platform::async::Clock* clock_;
    RealmDeviceConfiguration configuration_;
    StartListener startListener_;
    Publish publish_;
    ReportCompletion reportCompletion_;
    DidComplete didComplete_;
    ValidateResponse validateResponse_;
    Now now_;
    bool closed_ = false;
    std::map<Bytes, Pending, RequestIDOrder> pending_;
    // The cancellation tasks.
    platform::async::TaskScope background_;
    // The completion reports: closing neither cancels nor awaits them.
    const std::shared_ptr<platform::async::TaskScope> reports_;
};

}  // namespace velthor::core::approval
