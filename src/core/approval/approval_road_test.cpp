// Both sides of one realm in one process with real tokens: the requester
// publishes through the loopback broker stand-in, the approver fetches, admits
// and approves, and its sealed reply reaches the requester through a loopback
// send.

#include <gtest/gtest.h>

#include <typeinfo>

#include "core/approval/approval_road_test_support.hpp"

namespace velthor::core::approval {
namespace {

using testing::road::ApprovalRoad;
using testing::road::roadItems;

TEST(ApprovalRoadTest, TheRequesterReceivesTheApprovedItems) {
    ApprovalRoad road;
    const auto outcome = road.runOnce();
    ASSERT_TRUE(outcome->done);
    if (outcome->error) {
        try {
            std::rethrow_exception(outcome->error);
        } catch (const std::exception& error) {
            FAIL() << "the request failed: " << typeid(error).name() << " " << error.what();
        }
    }
    ASSERT_TRUE(outcome->response);
    const auto& response = *outcome->response;
    EXPECT_EQ(response.outcome, identity::RealmOutcome::approved);
    EXPECT_EQ(response.resultKind, identity::RealmResultKind::items);
    EXPECT_EQ(response.result.view(), roadItems);
    ASSERT_TRUE(response.resolved);
    ASSERT_EQ(response.resolved->size(), 1u);
    EXPECT_EQ(response.resolved->at(0).requestedItem, "db-password");
    EXPECT_TRUE(response.cleanupProof);

    ASSERT_EQ(road.published.size(), 1u);
    EXPECT_EQ(road.broker.posts("requests").size(), 1u);
    ASSERT_EQ(road.completions.size(), 1u);
    EXPECT_EQ(road.completions[0].requestID(), road.published[0]);
    ASSERT_EQ(road.approvals.size(), 1u);
    ASSERT_TRUE(road.drive([&] { return road.approvals[0].isFinished(); }));
    EXPECT_NO_THROW(road.approvals[0].result());
    // The approver's completion report and the requester's cleanup report.
    EXPECT_TRUE(road.awaitCompletions(2));
}

}  // namespace
}  // namespace velthor::core::approval
