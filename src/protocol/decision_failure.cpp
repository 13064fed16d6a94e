/*
 * Turns a caught exception into the answer for a failed decision by testing its type in a fixed
 * order. decisionResultFor takes out cancellations and already decided requests, then leaves the
 * rest to decisionFailureReason. That function tries one known error type after another and ends
 * in other when none gives a reason of its own.
 */
#include "protocol/decision_failure.hpp"

#include "platform/async/errors.hpp"
#include "platform/failure.hpp"
#include "protocol/onepassword_error.hpp"
#include "protocol/service_account_token_error.hpp"

namespace velthor::protocol {

protocol::MacRealmDecisionResult decisionResultFor(const std::exception_ptr& failure) {
    // Tested first so that a cancelled decision leaves as an exception and is not reported as a
    // Failed result.
    if (platform::async::isCancellation(failure)) {
        std::rethrow_exception(failure);
    }
    if (platform::codeOf<schema::RealmRequestError>(failure) == schema::RealmRequestError::Case::decided) {
        return protocol::decision_result::AlreadyDecided{};
    }
    return protocol::decision_result::Failed{decisionFailureReason(failure)};
}

schema::RealmDecisionFailure decisionFailureReason(const std::exception_ptr& failure) noexcept {
    using schema::RealmDecisionFailure;
    using Request = schema::RealmRequestError;
    if (!failure) {
        return RealmDecisionFailure::other;
    }
    if (const auto kind = platform::codeOf<Request>(failure)) {
        // There is no default label: a break, or a value not listed, leaves the switch and reaches
        // the final return.
        switch (*kind) {
        case Request::Case::expired:
            return RealmDecisionFailure::expired;
        case Request::Case::unsupportedWrite:
            return RealmDecisionFailure::unsupportedWrite;
        case Request::Case::publicationRejected:
        // decided gets here only through a direct call of decisionFailureReason, as
        // decisionResultFor has already answered it with AlreadyDecided.
        case Request::Case::decided:
        case Request::Case::decisionInProgress:
        case Request::Case::unavailable:
            break;
        }
    } else if (const auto code = platform::codeOf<protocol::OnePasswordError>(failure)) {
        using Code = protocol::OnePasswordErrorCode;
        switch (*code) {
        case Code::notFound:
            return RealmDecisionFailure::itemNotFound;
        case Code::ambiguousReference:
            return RealmDecisionFailure::itemAmbiguous;
        case Code::invalidResponse:
            break;
        case Code::invalidToken:
        case Code::authenticationFailed:
        case Code::locked:
        case Code::sessionRejected:
            return RealmDecisionFailure::onePasswordUnavailable;
        }
    } else if (platform::failureIs<ServiceAccountTokenError>(failure)) {
        return RealmDecisionFailure::onePasswordUnavailable;
    }
    return RealmDecisionFailure::other;  // every other failure
}

}  // namespace velthor::protocol
