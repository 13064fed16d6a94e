// Keyboard owners: activation and generations, orders, the front-most rendered
// decision per window and the binding description.

#include "app/keyboard/keyboard_owner.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "app/keyboard/testing/keyboard_fixture.hpp"

namespace velthor::app::keyboard {
namespace {
namespace keyboard_owner_test {

using testing::FakeKeyboardView;
using testing::FakeKeyboardWindow;
using testing::fixtureGrant;
using Snapshot = MacApprovalKeyboardOwner::Snapshot;

struct OwnerScene {
    int changes = 0;
    std::shared_ptr<MacApprovalKeyboardOwner> owner =
        std::make_shared<MacApprovalKeyboardOwner>(true, [this] { ++changes; });
    std::shared_ptr<FakeKeyboardWindow> a = std::make_shared<FakeKeyboardWindow>(1);
    std::shared_ptr<FakeKeyboardWindow> b = std::make_shared<FakeKeyboardWindow>(2);

    struct Placed {
        std::shared_ptr<FakeKeyboardView> view = std::make_shared<FakeKeyboardView>();
        std::unique_ptr<MacRenderedDecisionView> route;
    };
    Placed place(const std::shared_ptr<FakeKeyboardWindow>& window, std::uint8_t grant) {
        Placed placed;
        placed.view->in = window;
        placed.route = std::make_unique<MacRenderedDecisionView>(placed.view, owner);
        placed.route->update(owner, Snapshot{fixtureGrant(grant), true});
        return placed;
    }
};

TEST(KeyboardOwnerTest, ActivationIssuesGenerations) {
    OwnerScene s;
    s.owner->activate(s.a);
    const auto first = s.owner->generation();
    EXPECT_EQ(s.changes, 1);
    s.owner->activate(s.a);  // same window: nothing
    EXPECT_EQ(s.changes, 1);
    EXPECT_EQ(s.owner->generation(), first);
    s.owner->activate(s.b);
    EXPECT_EQ(s.changes, 2);
    EXPECT_NE(s.owner->generation(), first);
    const auto second = s.owner->generation();
    const auto shift = s.owner->shiftGeneration();
    s.owner->deactivate();
    s.owner->deactivate();  // even when inactive
    EXPECT_EQ(s.changes, 4);
    EXPECT_FALSE(s.owner->isActive());
    EXPECT_EQ(s.owner->window(), s.b);  // kept
    EXPECT_NE(s.owner->generation(), second);
    EXPECT_NE(s.owner->shiftGeneration(), shift);
}

TEST(KeyboardOwnerTest, TheLatestVisibleViewOfAWindowIsFrontmost) {
    OwnerScene s;
    auto first = s.place(s.a, 1);
    auto second = s.place(s.a, 2);
    EXPECT_EQ(first.route->order(), 1u);
    EXPECT_EQ(second.route->order(), 2u);
    ASSERT_TRUE(s.owner->frontmostRendered(s.a));
    EXPECT_EQ(s.owner->frontmostRendered(s.a)->token, second.route->token());
    EXPECT_FALSE(s.owner->frontmostRendered(s.b));

    second.view->hidden = true;  // hidden: nobody is front-most, not the older one either
    EXPECT_FALSE(s.owner->frontmostRendered(s.a));
    EXPECT_EQ(s.owner->describeBindings(s.a), "bindings=2 latestBound=true visibleBindings=1");
    second.view->hidden = false;

    second.route->detach();  // left the window: none until a newer view attaches
    EXPECT_FALSE(s.owner->frontmostRendered(s.a));
    EXPECT_EQ(s.owner->describeBindings(s.a), "bindings=1 latestBound=false visibleBindings=1");
    second.view->in = s.b;  // moved to window b, keeping its order
    second.route->attach(s.b);
    EXPECT_EQ(s.owner->frontmostRendered(s.b)->token, second.route->token());
    auto third = s.place(s.a, 3);
    EXPECT_EQ(s.owner->frontmostRendered(s.a)->token, third.route->token());

    // A window that is gone takes its bindings with it.
    third.route.reset();
    first.route.reset();
    s.a.reset();
    auto fourth = s.place(s.b, 4);
    EXPECT_EQ(s.owner->bindingCount(), 2u);
}

TEST(KeyboardOwnerTest, SnapshotsAndOwnerChanges) {
    OwnerScene s;
    auto placed = s.place(s.a, 1);
    const auto shift = s.owner->shiftGeneration();
    placed.route->update(s.owner, Snapshot{fixtureGrant(1), true});  // unchanged
    EXPECT_EQ(s.owner->shiftGeneration(), shift);
    placed.route->update(s.owner, Snapshot{fixtureGrant(1), false});  // allowsDecisions alone
    EXPECT_NE(s.owner->shiftGeneration(), shift);
    EXPECT_FALSE(s.owner->frontmostRendered(s.a)->snapshot.allowsDecisions);

    // Another owner in the environment: detached here, next order there.
    auto other = std::make_shared<MacApprovalKeyboardOwner>(false, [] {});
    other->takeOrder();
    placed.route->update(other, Snapshot{fixtureGrant(1), true});
    EXPECT_EQ(s.owner->bindingCount(), 0u);
    EXPECT_EQ(placed.route->order(), 2u);
    EXPECT_EQ(other->frontmostRendered(s.a)->token, placed.route->token());

    // Without a snapshot, or in no window, nothing registers.
    auto view = std::make_shared<FakeKeyboardView>();
    MacRenderedDecisionView bare(view, s.owner);
    bare.attach(s.a);
    EXPECT_EQ(s.owner->bindingCount(), 0u);

    // An exhausted counter offers no front-most decision.
    auto full = std::make_shared<MacApprovalKeyboardOwner>(false, [] {});
    full->setNextOrderForTesting(std::numeric_limits<std::uint64_t>::max());
    view->in = s.a;
    MacRenderedDecisionView late(view, full);
    late.update(full, Snapshot{fixtureGrant(1), true});
    EXPECT_FALSE(late.order().has_value());
    EXPECT_FALSE(full->frontmostRendered(s.a));
}

}  // namespace keyboard_owner_test
}  // namespace
}  // namespace velthor::app::keyboard
