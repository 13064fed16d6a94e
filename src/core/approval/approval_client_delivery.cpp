// The approval client's delivery of a stored reply: permission from the
// request's machine, the send within the earlier of 30 seconds and the expiry,
// the finality after a successful send, and the background completion report.

#include <algorithm>
#include <exception>
#include <utility>

#include "core/approval/approval_deadline.hpp"
#include "realm_presentation/core_log.hpp"
#include "core/approval/realm_approval_client.hpp"
#include "http/types.hpp"
#include "platform/async/continuation.hpp"
#include "platform/failure.hpp"

namespace velthor::core::approval {

using identity::VerifiedRealmRequest;
using schema::RealmRequestError;
using schema::RealmRequestFinality;
using T = ApprovalTransition;

namespace {

bool isExpired(const std::exception_ptr& error) {
    return platform::codeOf<RealmRequestError>(error) == RealmRequestError::Case::expired;
}

}  // namespace

asio::awaitable<void> RealmApprovalClient::deliver(VerifiedRealmRequest request, Bytes publicationDigest, Bytes key) {
    co_await platform::async::throwIfCancelled();
    const Seconds expiresAt = request.expiresAt();
    const Seconds t1 = now_();
    const std::vector<T::Command> begin =
        applyEvent(key, T::BeginSend{t1, expiresAt, validCancellation(request).has_value()});
    if (begin.empty()) {
        co_return;
    }
    if (const auto* reject = std::get_if<T::Reject>(&begin.front())) {
        throw reject->error;
    }
    const auto* deliverCommand = std::get_if<T::Deliver>(&begin.front());
    if (deliverCommand == nullptr) {
        co_return;
    }
    const schema::RealmPreparedDecision decision = deliverCommand->decision;

    const Seconds sendDeadline = std::min(now_() + sendWindow, expiresAt);
    auto sendReply = [send = send_, reply = decision.reply, address = request.replyAddress()]() {
        return send(reply, address);
    };
    std::exception_ptr failure;
    try {
        co_await raceDeadline(sharedExecutor(), clock_, now_, sendDeadline, std::move(sendReply));
    } catch (...) {  // recorded: the machine learns of it below, then it is rethrown
        failure = std::current_exception();
    }

    if (failure) {
        // A cancellation may have been recorded while the send ran.
        const std::vector<T::Command> failed = applyEvent(key, T::SendFailed{validCancellation(request).has_value()});
        co_await platform::rethrowIfOwnCancellation(failure);  // a cancelled caller ends with its cancellation
        const bool finalizeRemote = std::any_of(failed.begin(), failed.end(), [](const T::Command& command) {
            return std::holds_alternative<T::FinalizeRemote>(command);
        });
        if (finalizeRemote) {
            if (std::optional<RealmCancellation> held = validCancellation(request)) {
                co_await finalizeCancelled(std::move(*held), request, key);
                throw RealmRequestError::decided();
            }
        }
        if (isExpired(failure) && now_() < expiresAt) {
            // The send window ran out while the request was still valid.
            throw http::HTTPError(http::HTTPErrorCode::timedOut);
        }
        std::rethrow_exception(failure);
    }

    const Seconds t3 = now_();
    const std::vector<T::Command> succeeded = applyEvent(key, T::SendSucceeded{t3});
    if (!succeeded.empty()) {
        if (const auto* local = std::get_if<T::FinalizeLocal>(&succeeded.front())) {
            std::optional<RealmRequestFinality> confirmed;
            std::exception_ptr storeFailure;
            try {
                confirmed =
                    co_await store_->finalizeRequest(local->finality, request.input.requestID, request.digest, t3);
            } catch (...) {  // rethrown below after the report is scheduled
                storeFailure = std::current_exception();
            }
            if (storeFailure) {
                scheduleCompletionReport(decision, request, publicationDigest);
                std::rethrow_exception(storeFailure);
            }
            if (confirmed) {
                applyEvent(key, T::Finalized{*confirmed});
                didFinalize_(request, *confirmed);
            }
        }
    }
    scheduleCompletionReport(decision, request, publicationDigest);
}

void RealmApprovalClient::scheduleCompletionReport(const schema::RealmPreparedDecision& decision,
                                                   const VerifiedRealmRequest& request,
                                                   const Bytes& publicationDigest) {
    std::optional<Bytes> proof = decision.cleanupProof;
    if (!proof) {
        proof = completionProof(request, publicationDigest, now_());
    }
    if (!proof) {
        return;
    }
    // Owns its closure and proof; runs off the strand, and close() waits for it
    // without cancelling it.
    reports_->spawn(realm_presentation::reportCompletionOnce(reportCompletion_, std::move(*proof)));
}

}  // namespace velthor::core::approval
