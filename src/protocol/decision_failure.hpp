#pragma once
// What a failed decision answers, which the core's "realm" dispatcher replies
// and the app's decide reads the same way.

#include <exception>

#include "protocol/realm_reply.hpp"
#include "schema/failures.hpp"

namespace velthor::protocol {

// What decide answers for the failure of getting the session, reading the
// service-account token or deciding: a cancellation is rethrown;
// RealmRequestError.decided gives alreadyDecided; anything else
// failed(decisionFailureReason).
protocol::MacRealmDecisionResult decisionResultFor(const std::exception_ptr& failure);

// The reason of a failed decision: RealmRequestError expired and
// unsupportedWrite their own; OnePasswordError notFound itemNotFound,
// ambiguousReference itemAmbiguous, invalidResponse other, every other case
// onePasswordUnavailable; any ServiceAccountTokenError onePasswordUnavailable;
// anything else (the other RealmRequestError cases included) other.
schema::RealmDecisionFailure decisionFailureReason(const std::exception_ptr& failure) noexcept;

}  // namespace velthor::protocol
