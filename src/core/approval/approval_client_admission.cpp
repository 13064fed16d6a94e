// The approval client's admission of verified requests, the lookup of stored
// requests and the cancellation flows (a realm_cancellation or realm_completion
// that ends a request decided or withdrawn elsewhere).

#include <utility>

#include "core/approval/realm_approval_client.hpp"
#include "realm_presentation/core_log.hpp"
#include "identity/approval_request.hpp"
#include "identity/credentials.hpp"
#include "identity/errors.hpp"
#include "platform/async/errors.hpp"

namespace velthor::core::approval {

using identity::RealmCancellation;
using identity::VerifiedRealmRequest;
using schema::RealmRequestFinality;
using schema::RealmStoredRequest;

namespace {

// Never returning lets the callers below dereference an optional straight after the check that
// rejects its empty state.
[[noreturn]] void invalidToken() {
    identity::throwInvalidToken();
}

}  // namespace

// ---- public entries: each hops onto the strand ----

asio::awaitable<std::optional<RealmRequestAdmission>> RealmApprovalClient::admit(
    VerifiedRealmRequest request, Bytes publicationDigest, std::optional<RealmCancellation> cancellation) {
    // The lambda holds a shared pointer, so the client cannot be destroyed while the queued lambda
    // exists. Arguments are taken by value and moved along because the caller's frame may be gone
    // by the time the strand runs them.
    auto self = shared_from_this();
    return onActor([self, request = std::move(request), publicationDigest = std::move(publicationDigest),
                    cancellation = std::move(cancellation)]() mutable {
        return self->admission(std::move(request), std::move(publicationDigest), std::move(cancellation));
    });
}

asio::awaitable<std::optional<VerifiedRealmRequest>> RealmApprovalClient::admitToken(
    Bytes token, Bytes publicationDigest, std::optional<RealmCancellation> cancellation) {
    auto self = shared_from_this();
    return onActor([self, token = std::move(token), publicationDigest = std::move(publicationDigest),
                    cancellation = std::move(cancellation)]() mutable {
        return self->admitTokenHere(std::move(token), std::move(publicationDigest), std::move(cancellation));
    });
}

// Verifies the raw token against the configured root key, realm and origin before any table or the
// store is touched, so a token that fails verification leaves no trace in either.
asio::awaitable<std::optional<VerifiedRealmRequest>> RealmApprovalClient::admitTokenHere(
    Bytes token, Bytes publicationDigest, std::optional<RealmCancellation> cancellation) {
    VerifiedRealmRequest request = identity::VelthorIdentity::verifyRealmRequest(
        token, configuration_.rootPublicKey, configuration_.realm, configuration_.origin, now_());
    // The request is copied into the admission, not moved, because it is returned below.
    const std::optional<RealmRequestAdmission> admitted =
        co_await admission(request, std::move(publicationDigest), std::move(cancellation));
    // An empty admission means the request has already ended, which is a normal outcome; rejected
    // input leaves by exception instead.
    if (!admitted) {
        co_return std::nullopt;
    }
    co_return request;
}

asio::awaitable<std::optional<RealmRequestPair>> RealmApprovalClient::storedRequest(Bytes requestID,
                                                                                    std::optional<Bytes> digest) {
    auto self = shared_from_this();
    return onActor([self, requestID = std::move(requestID), digest = std::move(digest)]() mutable {
        return self->lookupStored(std::move(requestID), std::move(digest));
    });
}

asio::awaitable<bool> RealmApprovalClient::applyCancellation(RealmCancellation cancellation, Lookup lookup) {
    auto self = shared_from_this();
    return onActor([self, cancellation = std::move(cancellation), lookup = std::move(lookup)]() mutable {
        // The empty Save tests false in the flow, so a cancellation that has to wait is kept in
        // memory without a call to persist it.
        return self->cancellationFlow(std::move(cancellation), std::move(lookup), std::nullopt, Save{});
    });
}

asio::awaitable<bool> RealmApprovalClient::applyCancellation(RealmCancellation cancellation, Lookup lookup, Save save) {
    auto self = shared_from_this();
    return onActor(
        [self, cancellation = std::move(cancellation), lookup = std::move(lookup), save = std::move(save)]() mutable {
            return self->cancellationFlow(std::move(cancellation), std::move(lookup), std::nullopt, std::move(save));
        });
}

asio::awaitable<bool> RealmApprovalClient::acceptCancellation(RealmCancellation cancellation, RealmRequestPair cached) {
    auto self = shared_from_this();
    return onActor([self, cancellation = std::move(cancellation), cached = std::move(cached)]() mutable {
        return self->cancellationFlow(std::move(cancellation), Lookup{}, std::move(cached), Save{});
    });
}

// Does not hop, so it is for code already running on the strand, such as the admission. With
// neither a lookup nor a cached pair, a request missing from the store only leaves the
// cancellation waiting.
asio::awaitable<bool> RealmApprovalClient::applyCancellationHere(RealmCancellation cancellation) {
    return cancellationFlow(std::move(cancellation), Lookup{}, std::nullopt, Save{});
}

// ---- admission ----

asio::awaitable<std::optional<RealmRequestAdmission>> RealmApprovalClient::admission(
    VerifiedRealmRequest request, Bytes publicationDigest, std::optional<RealmCancellation> cancellation) {
    throwIfClosed();
    // Expiry is exclusive: a request whose expiresAt equals the current time is already refused.
    if (publicationDigest.size() != digestBytes || request.input.realm != configuration_.realm ||
        request.input.origin != configuration_.origin || now_() >= request.expiresAt()) {
        invalidToken();
    }
    // The client's own credential is verified again at each admission with the current time, so
    // one that was valid at configuration does not count as valid from then on.
    const identity::RealmCredential credential = identity::VelthorIdentity::verifyRealmCredential(
        configuration_.credential, configuration_.rootPublicKey, configuration_.realm, now_());
    if (!identity::VelthorIdentity::realmCredentialPermits(credential, request.operation(),
                                                           identity::RealmRole::approver)) {
        invalidToken();
    }
    dropExpiredCancellations();
    const Bytes id = request.input.requestID;
    // A cancellation for another request is ignored and the admission goes on; the cancellation
    // flow treats the same mismatch as an invalid token.
    if (cancellation && cancellation->matches(request)) {
        cancellations_.put(*cancellation);
    }

    // Lives until the coroutine ends, across every suspension. The nested applyCancellationHere
    // creates a second one for the same client, so the type has to tolerate nesting.
    RequestMutation mutation(*this);
    // With a cancellation held, the record is written as already ended, so the store never shows
    // it open in between. Otherwise the finality stays empty.
    std::optional<RealmRequestFinality> finality;
    if (validCancellation(request)) {
        finality = remoteFinality();
    }
    const RealmStoredRequest record = admittedRecord(request, publicationDigest, finality);
    std::optional<RealmRequestAdmission> admitted = co_await store_->admitRequest(record, id, now_());
    if (!admitted) {
        invalidToken();
    }
    // The client can be closed while the store write is awaited, so this is checked again after
    // each such suspension.
    throwIfClosed();

    // The tables as they are after the write.
    if (std::optional<RealmCancellation> held = validCancellation(request)) {
        const std::optional<RealmRequestFinality> confirmed = admitted->record.confirmedFinality();
        if (!confirmed) {
            // The store kept an earlier open record: end it now.
            co_await applyCancellationHere(std::move(*held));
        } else if (record.finality && admitted->inserted && confirmed == record.finality) {
            // Only when this admission stored the ended record: a repeated
            // admission within the same second would otherwise compare equal
            // and announce the end twice.
            didFinalize_(request, *record.finality);
        }
        // A cancelled request is never handed to the caller, whichever branch above ran.
        co_return std::nullopt;
    }
    if (admitted->record.preparedDecision) {
        // A stored decision (for example after a restart) resumes its delivery in
        // the background, owned by the client; its outcome reaches nobody.
        auto self = shared_from_this();
        // The closure owns the client and a copy of the record because the delivery outlives this
        // call. Its captures live in the closure, not in the coroutine frame, so the closure must
        // stay alive until the coroutine finishes.
        auto resume = [self, stored = admitted->record]() -> asio::awaitable<void> {
            auto resuming = platform::recoverFromAsync<realm_presentation::RealmCheckErrors, realm_presentation::RealmServiceErrors>(
                realm_presentation::coreLog(), "stored decision delivery", self->resumeStoredHere(stored));
            co_await std::move(resuming);
        };
        deliveries_.spawn(std::move(resume));
    }
    // Checked after the delivery is spawned, so a finished record with a prepared decision still
    // resumes while the caller gets nothing.
    if (admitted->record.confirmedFinality()) {
        co_return std::nullopt;
    }
    co_return admitted;
}

// ---- lookup ----

asio::awaitable<std::optional<RealmRequestPair>> RealmApprovalClient::lookupStored(Bytes requestID,
                                                                                   std::optional<Bytes> digest) {
    // A closed client answers as if nothing were stored, where the admission and cancellation
    // flows throw.
    if (closed_) {
        co_return std::nullopt;
    }
    const std::optional<RealmStoredRequest> stored = co_await store_->unexpiredRequest(requestID, now_());
    if (closed_ || !stored) {
        co_return std::nullopt;
    }
    // Passing a digest narrows the lookup to that exact request while it is still open. Without
    // one, an ended record is returned too.
    if (digest && (stored->digest != *digest || stored->confirmedFinality())) {
        co_return std::nullopt;
    }
    std::optional<VerifiedRealmRequest> request;
    try {
        request = verifyStoredToken(*stored);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    // The stored columns must agree with what the verified token itself says, so a row whose id,
    // digest or expiry differs from its token counts as absent.
    if (request->input.requestID != requestID || request->digest != stored->digest ||
        request->expiresAt() != stored->expiresAt) {
        co_return std::nullopt;
    }
    co_return RealmRequestPair{std::move(*request), stored->publicationDigest};
}

// ---- the cancellation flow of all four entries ----

asio::awaitable<bool> RealmApprovalClient::cancellationFlow(RealmCancellation cancellation, Lookup lookup,
                                                            std::optional<RealmRequestPair> cached, Save save) {
    // Returns true when there is nothing left to wait for, and false when the cancellation is kept
    // for later. Save runs only on the two paths that return false.
    throwIfClosed();
    dropExpiredCancellations();
    RequestMutation mutation(*this);
    const Bytes id = cancellation.requestID();
    // The store is searched by id alone, while running work is keyed by id and request digest
    // together.
    const Bytes key = decisionKey(id, cancellation.requestDigest());

    std::optional<RealmStoredRequest> stored = co_await store_->unexpiredRequest(id, now_());
    throwIfClosed();
    // A stored record takes precedence; the lookup or cached pair is consulted only when the store
    // has none.
    if (!stored && (lookup || cached)) {
        std::optional<RealmRequestPair> pair;
        if (lookup) {
            pair = co_await lookup(id);
            throwIfClosed();
        } else {
            pair = std::move(cached);
        }
        if (pair) {
            // The pair comes from outside the store, so it has to match the cancellation before a
            // record is built from it.
            if (pair->publicationDigest.size() != digestBytes || !cancellation.matches(pair->request)) {
                invalidToken();
            }
            const RealmRequestFinality remote = remoteFinality();
            const RealmStoredRequest record = admittedRecord(pair->request, pair->publicationDigest, remote);
            std::optional<RealmRequestAdmission> admitted = co_await store_->admitRequest(record, id, now_());
            if (!admitted) {
                invalidToken();
            }
            throwIfClosed();
            // Only a fresh insert announces the end here. If the store already had a record by
            // now, that one is taken over and goes through the same steps as a record found at the
            // start.
            if (admitted->inserted) {
                didFinalize_(pair->request, remote);
                co_return true;
            }
            stored = std::move(admitted->record);
        }
    }
    // Reached when no source was given or the lookup found nothing.
    if (!stored) {
        // The request may still arrive: its admission finds the cancellation.
        cancellations_.put(cancellation);
        if (save) {
            co_await save();
        }
        co_return false;
    }
    // Unlike in the lookup, a stored token that fails verification raises its error to the caller.
    const VerifiedRealmRequest request = verifyStoredToken(*stored);
    if (!cancellation.matches(request)) {
        invalidToken();
    }
    // The end was recorded before, so it is not announced a second time.
    if (stored->confirmedFinality()) {
        co_return true;
    }
    cancellations_.put(cancellation);
    const std::vector<ApprovalTransition::Command> commands = applyEvent(key, ApprovalTransition::RemoteCompletion{});
    if (!commands.empty() && std::holds_alternative<ApprovalTransition::FinalizeRemote>(commands.front())) {
        // Work for this request may not exist. If it does, it is cancelled before the finalization
        // can suspend.
        if (const auto found = work_.find(key); found != work_.end()) {
            found->second.task.cancel();
        }
        co_await finalizeCancelled(std::move(cancellation), request, key);
        co_return true;
    }
    // The transition postpones the remote end, so the cancellation stays in the table and is saved
    // if the caller asked for that.
    if (!commands.empty() && std::holds_alternative<ApprovalTransition::DeferRemoteCompletion>(commands.front())) {
        if (save) {
            co_await save();
        }
        co_return false;
    }
    // Any other command, or none, needs no action here and counts as settled.
    co_return true;
}

}  // namespace velthor::core::approval
