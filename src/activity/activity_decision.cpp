/*
 * Carries one approve or reject from the activity surface to the caller's decide callback. perform
 * first gets a usable request from resolve, then stops approvals that cannot be settled here, and
 * only then awaits decide. Nothing is remembered between calls: the outcome is a normal return or
 * an exception.
 */
#include "activity/activity_decision.hpp"

#include "activity/activity_content.hpp"
#include "schema/failures.hpp"

namespace velthor::activity::RealmActivityDecision {

namespace {

using schema::RealmDecisionFailure;
using schema::RealmDecisionFailureError;

}  // namespace

std::optional<Request> resolve(const std::optional<Request>& matched, bool finalized) {
    if (matched) {
        return matched;
    }
    if (finalized) {
        activityLogger().info("decision-skipped matched=false finalized=true");
        return std::nullopt;
    }
    activityLogger().error("decision-skipped matched=false finalized=false");
    throw schema::RealmRequestError::unavailable();
}

boost::asio::awaitable<void> perform(std::optional<Request> matched, bool finalized, bool approve, Review review,
                                     Decide decide) {
    const std::optional<Request> request = resolve(matched, finalized);
    if (!request) {
        co_return;
    }
    if (request->isDecisionPending()) {
        throw RealmDecisionFailureError(RealmDecisionFailure::other);
    }
    // A reject skips both checks, so it reaches decide even with two accesses or no chosen item.
    if (approve) {
        if (request->access.size() >= 2) {
            throw RealmDecisionFailureError(RealmDecisionFailure::other);
        }
        if (request->needsItemChoice()) {
            co_await review(*request);
            throw RealmDecisionFailureError(RealmDecisionFailure::itemAmbiguous);
        }
    }
    // co_await is not allowed inside a catch handler, so the handler only records the failure and
    // the review is awaited after it. Failed rejects and failures unrelated to the item are
    // rethrown without a review.
    std::optional<RealmDecisionFailure> reviewFor;
    try {
        co_await decide(*request, approve);
        co_return;
    } catch (const RealmDecisionFailureError& failure) {
        const bool itemProblem = failure.failure() == RealmDecisionFailure::itemAmbiguous ||
                                 failure.failure() == RealmDecisionFailure::itemNotFound;
        if (!approve || !itemProblem) {
            throw;
        }
        reviewFor = failure.failure();
    }
    co_await review(*request);
    throw RealmDecisionFailureError(*reviewFor);
}

}  // namespace velthor::activity::RealmActivityDecision
