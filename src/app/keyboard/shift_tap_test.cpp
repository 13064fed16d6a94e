// The lone Shift tap through the session's monitor: what toggles SSH approval
// reuse and what breaks the tap.

#include "app/keyboard/shift_tap.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/keyboard/testing/keyboard_fixture.hpp"

namespace velthor::app::keyboard {
namespace {
namespace shift_tap_test {

using testing::FixtureCard;
using testing::KeyboardFixture;

KeyboardEvent shiftFlags(std::uint16_t code, keystrel::ModifierFlags flags, double at) {
    KeyboardEvent event;
    event.event.type = keystrel::EventType::flagsChanged;
    event.event.keyCode = code;
    event.event.modifierFlags = flags;
    event.timestamp = at;
    return event;
}

struct ShiftScene {
    KeyboardFixture f;
    FixtureCard card;
    approver::ApproverGrantDetail grant;

    explicit ShiftScene(bool sshExport = true, bool global = true) {
        auto request = app::approver::testing::accessRequest(1);
        request.operation = sshExport ? "ssh_sign" : "access";
        request.allowExport = true;
        grant = approver::ApproverGrantDetail{request};
        f.session->start();
        f.select(grant);
        card = f.card(global);
        card.show(grant);
    }
    std::size_t toggles() const {
        return std::count_if(f.sent.begin(), f.sent.end(), [](const approver::ApproverAction& action) {
            return std::holds_alternative<approver::approver_action::SSHApprovalReuseToggled>(action);
        });
    }
};

TEST(ShiftTapTest, ALoneTapWithinHalfASecondToggles) {
    struct Case {
        const char* name;
        std::vector<KeyboardEvent> events;
        std::function<void(ShiftScene&)> between;  // after the first event
        std::size_t toggles;
    };
    const auto down = shiftFlags(56, 0x20000, 10.0);
    KeyboardEvent click;
    click.event.type = keystrel::EventType::leftMouseDown;
    click.timestamp = 10.1;
    const std::vector<Case> cases{
        {"up at 0.5 s", {down, shiftFlags(56, 0, 10.5)}, {}, 1},
        {"up at 0.51 s", {down, shiftFlags(56, 0, 10.51)}, {}, 0},
        {"right shift", {shiftFlags(60, 0x20000, 1.0), shiftFlags(60, 0, 1.2)}, {}, 1},
        {"other shift key comes up", {down, shiftFlags(60, 0, 10.2)}, {}, 0},
        {"command joins", {down, shiftFlags(55, 0x120000, 10.1), shiftFlags(56, 0, 10.2)}, {}, 0},
        {"command already held", {shiftFlags(56, 0x120000, 10.0), shiftFlags(56, 0x100000, 10.2)}, {}, 0},
        {"a click between", {down, click, shiftFlags(56, 0, 10.2)}, {}, 0},
        {"earlier timestamp", {down, shiftFlags(56, 0, 9.9)}, {}, 0},
        {"reuse toggled with the mouse", {down, shiftFlags(56, 0, 10.2)},
         [](ShiftScene& s) { ++s.f.state.sshApprovalInteractionRevision; }, 0},
        {"card re-rendered", {down, shiftFlags(56, 0, 10.2)},
         [](ShiftScene& s) { s.card.show(s.grant, false); }, 0},
        {"menu opened", {down, shiftFlags(56, 0, 10.2)}, [](ShiftScene& s) { s.f.session->menuTrackingChanged(true); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShiftScene scene;
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            scene.f.events.deliver(c.events[i]);
            if (i == 0 && c.between) c.between(scene);
        }
        EXPECT_EQ(scene.toggles(), c.toggles);
        EXPECT_FALSE(scene.f.session->hasShiftPress());
    }
}

TEST(ShiftTapTest, OnlyForACurrentSSHRequestOnACardWithGlobalShortcuts) {
    const auto tap = [](ShiftScene& scene) {
        scene.f.events.deliver(shiftFlags(56, 0x20000, 1.0));
        const bool recorded = scene.f.session->hasShiftPress();
        scene.f.events.deliver(shiftFlags(56, 0, 1.1));
        return recorded;
    };
    {
        ShiftScene scene(false);  // not an SSH request
        EXPECT_FALSE(tap(scene));
        EXPECT_EQ(scene.toggles(), 0u);
    }
    {
        ShiftScene scene(true, false);  // the approver window
        EXPECT_FALSE(tap(scene));
        EXPECT_EQ(scene.toggles(), 0u);
    }
    {
        ShiftScene scene;
        scene.f.state.macDismissedGrants.insert(scene.grant);  // not current
        EXPECT_FALSE(tap(scene));
    }
    {
        ShiftScene scene;
        scene.card.owner->focusTaken();  // the card just took the focus
        EXPECT_FALSE(tap(scene));
        scene.f.loop.advance(std::chrono::milliseconds(500));
        EXPECT_TRUE(tap(scene));
        EXPECT_EQ(scene.toggles(), 1u);
    }
}

}  // namespace shift_tap_test
}  // namespace
}  // namespace velthor::app::keyboard
