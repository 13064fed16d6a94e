#include "protocol/decision_failure.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "identity/errors.hpp"

namespace velthor::protocol {
namespace {

// The reason of a failed decision when the failure is none of the typed ones
// (the core's decide tests answer those through the "realm" dispatcher); an
// operation Asio aborted is a cancellation, thrown as it is.
TEST(RealmDecisionFailureReason, FailuresOfNoKnownTypeAreOtherAndAnAbortedOperationIsThrown) {
    using Failure = schema::RealmDecisionFailure;
    EXPECT_EQ(decisionFailureReason(nullptr), Failure::other);
    EXPECT_EQ(decisionFailureReason(std::make_exception_ptr(7)), Failure::other);
    EXPECT_EQ(decisionFailureReason(std::make_exception_ptr(
                  identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidToken))),
              Failure::other);
    const auto aborted =
        std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    EXPECT_THROW((void)decisionResultFor(aborted), boost::system::system_error);
}

}  // namespace
}  // namespace velthor::protocol
