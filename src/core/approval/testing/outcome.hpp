/*
 * Turns the way an operation ended into a single enum value, so that a test can compare success
 * and several unrelated exception types with one equality check. A finished task goes through the
 * template overload of outcomeOf, which captures whatever its result throws and hands it to the
 * exception_ptr overload for sorting by type. The stream operator prints the value by name.
 */
#pragma once
// How an operation of the approval core ended, as one value that tests compare
// (included by *_test.cpp only).

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

#include "core/approval/testing/approval_harness.hpp"
#include "http/types.hpp"
#include "identity/errors.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task.hpp"
#include "schema/failures.hpp"

namespace velthor::core::approval::testing {

// A new value also needs its case in outcomeName and a branch in outcomeOf, or it prints as "?"
// and is never returned.
enum class Outcome {
    ok,
    expired,
    decided,
    decisionInProgress,
    unsupportedWrite,
    unavailable,
    publicationRejected,
    invalidToken,
    cancelled,
    timedOut,
    storeFailure,
    other,
};

// The views point at string literals, so they stay valid for the whole run.
inline std::string_view outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::ok:
            return "ok";
        case Outcome::expired:
            return "expired";
        case Outcome::decided:
            return "decided";
        case Outcome::decisionInProgress:
            return "decisionInProgress";
        case Outcome::unsupportedWrite:
            return "unsupportedWrite";
        case Outcome::unavailable:
            return "unavailable";
        case Outcome::publicationRejected:
            return "publicationRejected";
        case Outcome::invalidToken:
            return "invalidToken";
        case Outcome::cancelled:
            return "cancelled";
        case Outcome::timedOut:
            return "timedOut";
        case Outcome::storeFailure:
            return "storeFailure";
        case Outcome::other:
            return "other";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "?";
}

inline std::ostream& operator<<(std::ostream& out, Outcome outcome) {
    return out << outcomeName(outcome);
}

// A null pointer means no error. Otherwise the exception is rethrown here, since its type can only
// be examined by catching it.
inline Outcome outcomeOf(const std::exception_ptr& error) {
    if (!error) {
        return Outcome::ok;
    }
    try {
        std::rethrow_exception(error);
    } catch (const schema::RealmRequestError& failure) {
        switch (failure.kind()) {
            case schema::RealmRequestError::Case::publicationRejected:
                return Outcome::publicationRejected;
            case schema::RealmRequestError::Case::expired:
                return Outcome::expired;
            case schema::RealmRequestError::Case::decided:
                return Outcome::decided;
            case schema::RealmRequestError::Case::decisionInProgress:
                return Outcome::decisionInProgress;
            case schema::RealmRequestError::Case::unsupportedWrite:
                return Outcome::unsupportedWrite;
            case schema::RealmRequestError::Case::unavailable:
                return Outcome::unavailable;
        }
    } catch (const identity::RealmProtocolError& failure) {
        // Any other protocol code becomes other, so a test cannot tell those codes apart.
        return failure.code() == identity::RealmProtocolErrorCode::invalidToken ? Outcome::invalidToken
                                                                                : Outcome::other;
    } catch (const platform::async::TaskCancelled&) {
        return Outcome::cancelled;
    } catch (const http::HTTPError& failure) {
        return failure.code() == http::HTTPErrorCode::timedOut ? Outcome::timedOut : Outcome::other;
    } catch (const StoreFailure&) {
        return Outcome::storeFailure;
    } catch (...) {
        return Outcome::other;
    }
    // Reached when a RealmRequestError has a kind the switch does not list, because the switch has
    // no default.
    return Outcome::other;
}

// The outcome of a finished task (its value is dropped).
template <class T>
Outcome outcomeOf(const platform::async::Task<T>& task) {
    if (!task.isFinished()) {
        // Records a non-fatal failure, so the test fails even if it expected other, and the caller
        // still gets a value.
        ADD_FAILURE() << "the task has not finished";
        return Outcome::other;
    }
    try {
        task.result();
    } catch (...) {
        return outcomeOf(std::current_exception());
    }
    return Outcome::ok;
}

}  // namespace velthor::core::approval::testing
