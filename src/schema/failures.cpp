/*
 * Supplies the fixed sentences for decision and enrollment failures and builds RealmRequestError
 * objects. The two message overloads are lookups that return views of string literals, so a result
 * stays valid for the whole run and nothing is allocated. RealmRequestError takes the other route:
 * its constructor has describe compose a diagnostic name once, which std::runtime_error then keeps
 * for what().
 */
#include "schema/failures.hpp"

#include <string>

namespace velthor::schema {

std::string_view message(RealmDecisionFailure failure) noexcept {
    switch (failure) {
        case RealmDecisionFailure::expired:
            return "This request expired.";
        case RealmDecisionFailure::unsupportedWrite:
            return "Velthor V3 supports read and SSH approvals. Item writes are unavailable.";
        case RealmDecisionFailure::itemAmbiguous:
            return "More than one item matches. Choose the item, then approve.";
        case RealmDecisionFailure::itemNotFound:
            return "This device's 1Password copy has no matching item. Sync Now in Settings, choose another item, "
                   "or approve on another device.";
        case RealmDecisionFailure::onePasswordUnavailable:
            return "1Password did not accept this device's service account token. Import the token again in "
                   "Settings.";
        case RealmDecisionFailure::other:
            return "The request could not be completed. Retry while it is still valid.";
    }
    // Reached only by a value that is no enumerator, such as one made by a cast; it reads like
    // `other`. The switch has no default, so a compiler can still warn when a new case is left
    // out.
    return "The request could not be completed. Retry while it is still valid.";
}

std::string_view message(RealmEnrollmentFailure failure) noexcept {
    switch (failure) {
        case RealmEnrollmentFailure::forAnotherDevice:
            return "This enrollment was made for a different device. Copy this device's setup request again and "
                   "ask your agent to enroll it.";
        case RealmEnrollmentFailure::unreadable:
            return "Paste the whole enrollment JSON your agent returned.";
        case RealmEnrollmentFailure::macRequiresSeparateToken:
            return "Ask your agent for an enrollment of this computer without a service account token, then import the token in "
                   "Velthor.";
    }
    // A value outside the enumerators gets the text of `unreadable`.
    return "Paste the whole enrollment JSON your agent returned.";
}

namespace {

// Only publicationRejected uses the status: 409 gives
// "RealmRequestError.publicationRejected(409)", and an absent one prints as 0 instead of throwing.
std::string describe(RealmRequestError::Case kind, std::optional<std::int64_t> statusCode) {
    switch (kind) {
        case RealmRequestError::Case::publicationRejected:
            return "RealmRequestError.publicationRejected(" + std::to_string(statusCode.value_or(0)) + ")";
        case RealmRequestError::Case::expired: return "RealmRequestError.expired";
        case RealmRequestError::Case::decided: return "RealmRequestError.decided";
        case RealmRequestError::Case::decisionInProgress: return "RealmRequestError.decisionInProgress";
        case RealmRequestError::Case::unsupportedWrite: return "RealmRequestError.unsupportedWrite";
        case RealmRequestError::Case::unavailable: return "RealmRequestError.unavailable";
    }
    return "RealmRequestError";
}

}  // namespace

RealmRequestError RealmRequestError::publicationRejected(std::int64_t statusCode) {
    return RealmRequestError(Case::publicationRejected, statusCode);
}

// The base class is initialised before case_ and statusCode_, so describe has to work from the
// parameters, not from the members.
RealmRequestError::RealmRequestError(Case kind, std::optional<std::int64_t> statusCode)
    : std::runtime_error(describe(kind, statusCode)), case_(kind), statusCode_(statusCode) {}

}  // namespace velthor::schema
