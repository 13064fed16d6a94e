// The controller's store client: woken by the fields its update reads only.

#include <gtest/gtest.h>

#include "app/approver/testing/approver_fixtures.hpp"
#include "app/notch/notch_store.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::app::notch {
namespace {
namespace notch_store_test {

TEST(NotchStoreTest, ObservationFollowsTheFieldsTheUpdateReads) {
    platform::async::TestLoop loop;
    // A reducer that applies grantSelected and, for an alert dismissal, edits a
    // field the card's update does not read.
    store::Store<approver::ApproverState, approver::ApproverAction> store(
        loop.executor(), approver::ApproverState{},
        [](approver::ApproverState& state, const approver::ApproverAction& action) {
            if (const auto* selected = std::get_if<approver::approver_action::GrantSelected>(&action)) {
                state.setSelectedGrantID(selected->id);
            } else if (std::holds_alternative<approver::approver_action::AlertDismissed>(action)) {
                state.referenceMessage = "typing";
            }
            return store::Effect<approver::ApproverAction>{};
        });
    const NotchStore client = notchStore(store);
    int wakes = 0;
    auto handle = client.observe([&wakes] { ++wakes; });
    client.send(approver::approver_action::AlertDismissed{});
    EXPECT_EQ(wakes, 0);
    client.send(approver::approver_action::GrantSelected{"a"});
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(client.state().selectedGrantID(), "a");
    handle.reset();
    client.send(approver::approver_action::GrantSelected{"b"});
    EXPECT_EQ(wakes, 1);
}

}  // namespace notch_store_test
}  // namespace
}  // namespace velthor::app::notch
