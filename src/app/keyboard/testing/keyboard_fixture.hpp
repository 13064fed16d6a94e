/*
 * Runs a real MacApprovalKeyboardSession over fakes and recorded calls. The fixture's constructor
 * fills the session's environment with lambdas over its own members, so a change to state,
 * keyWindow, hidden or down shows at the session's next query. A test typically calls select() for
 * a grant, card() and show() for a surface, then key() and press() for input. press() hands the
 * event to the registered handlers and drains the loop, after which sent and lines can be checked.
 */
#pragma once
// Fakes for the keyboard approval tests: windows and views whose properties a
// test sets, an event source that hands events to the session's handlers, a
// scripted global hotkey client, and a fixture that builds a started session
// over a plain approver state on a TestLoop (its ManualClock is the wall and
// the monotonic clock; decision tasks are posted to the loop). Sent actions and
// printed lines are recorded.

#include <boost/asio/post.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/approver/testing/approver_fixtures.hpp"
#include "app/keyboard/keyboard_session.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::app::keyboard::testing {

// The defaults describe a window ready for input. The getters read the public fields at each call,
// so a test can change one between two events.
class FakeKeyboardWindow final : public KeyboardWindow {
public:
    explicit FakeKeyboardWindow(std::uint64_t number) : number(number) {}
    bool isVisible() const override { return visible; }
    bool isKeyWindow() const override { return key; }
    bool hasAttachedSheet() const override { return sheet; }
    std::uint64_t windowNumber() const override { return number; }
    TextFocus textFocus() const override { return focus; }

    std::uint64_t number;
    bool visible = true;
    bool key = true;
    bool sheet = false;
    TextFocus focus;
};

class FakeKeyboardView final : public KeyboardView {
public:
    std::shared_ptr<KeyboardWindow> window() const override { return in.lock(); }
    bool isHiddenOrHasHiddenAncestor() const override { return hidden; }

    // Weak, so the view does not keep its window alive: window() returns null before show() has
    // set it and again once the last owner of the window is gone.
    std::weak_ptr<KeyboardWindow> in;
    bool hidden = false;
};

class FakeKeyboardEvents final : public KeyboardEventSource {
public:
    // Handlers are stored by id: adding under an id already present replaces the old handler, and
    // removing an unknown id does nothing.
    void addKeyHandler(const std::string& id, KeyHandler handler) override { keys[id] = std::move(handler); }
    void removeKeyHandler(const std::string& id) override { keys.erase(id); }
    void addMonitor(const std::string& id, MonitorHandler handler) override { monitors[id] = std::move(handler); }
    void removeMonitor(const std::string& id) override { monitors.erase(id); }

    // The monitors see every event; key-downs then go to the key handlers.
    keystrel::ShortcutMatchResult deliver(const KeyboardEvent& event) {
        for (auto& [id, monitor] : monitors) monitor(event);
        auto result = keystrel::ShortcutMatchResult::ignored();
        if (event.event.type != keystrel::EventType::keyDown) return result;
        // Each handler is asked even after one has consumed the event, in id order since the map
        // is sorted. The last consuming answer wins: if "a" consumes and "b" ignores, the result
        // is a's; if both consume, it is b's.
        for (auto& [id, handler] : keys) {
            const auto answer = handler(event);
            if (answer.consumes()) result = answer;
        }
        return result;
    }

    std::map<std::string, KeyHandler> keys;
    std::map<std::string, MonitorHandler> monitors;
};

struct FakeHUDHotkeys {
    bool answer = true;
    int registrations = 0;
    int unregistrations = 0;
    std::set<MacHUDShortcut> pressed;
    MacHUDShortcutHandler handler;

    MacHUDGlobalShortcutClient client() {
        return MacHUDGlobalShortcutClient{
            .supported = true,
            .registerShortcuts =
                [this](MacHUDShortcutHandler h) {
                    ++registrations;
                    if (!answer) return false;
                    handler = std::move(h);
                    return true;
                },
            .unregister =
                [this] {
                    ++unregistrations;
                    handler = nullptr;
                },
            .isPressed = [this](MacHUDShortcut shortcut) { return pressed.contains(shortcut); },
        };
    }
    bool registered() const { return static_cast<bool>(handler); }
    // Does nothing while no handler is registered. It does not touch pressed, so a test that needs
    // isPressed to agree sets that itself.
    void fire(MacHUDShortcut shortcut, MacHUDShortcutPhase phase) {
        auto copy = handler;  // the handler may unregister
        if (copy) copy(shortcut, phase);
    }
};

inline constexpr keystrel::ModifierFlags kFixtureCommand = 0x100000;
inline constexpr keystrel::ModifierFlags kFixtureShift = 0x20000;

// One surface: its owner, its window and a decision view in it.
struct FixtureCard {
    std::shared_ptr<MacApprovalKeyboardOwner> owner;
    std::shared_ptr<FakeKeyboardWindow> window;
    std::shared_ptr<FakeKeyboardView> view = std::make_shared<FakeKeyboardView>();
    // Declared last so that it is destroyed first, while the view and owner it was given are still
    // held here.
    std::unique_ptr<MacRenderedDecisionView> route;

    // Shows `grant` in the card's window (the route registers it).
    void show(const approver::ApproverGrantDetail& grant, bool allowsDecisions = true) {
        // The view gets its window before the route sees it. The route is built on the first call
        // and reused later, so showing a second grant updates the same route instead of building
        // another.
        view->in = window;
        if (!route) route = std::make_unique<MacRenderedDecisionView>(view, owner);
        route->update(owner, MacApprovalKeyboardOwner::Snapshot{grant, allowsDecisions});
    }
};

struct KeyboardFixture {
    platform::async::TestLoop loop;
    approver::ApproverState state;
    std::vector<approver::ApproverAction> sent;
    std::vector<std::string> lines;
    FakeKeyboardEvents events;
    FakeHUDHotkeys hotkeys;
    std::shared_ptr<FakeKeyboardWindow> keyWindow;
    std::set<std::uint16_t> down;
    bool hidden = false;
    int preferencesOpened = 0;
    // Counts up, so windows are numbered 100, 101 and so on and stay clear of the 0 that key()
    // gives an event without a window.
    std::uint64_t nextWindowNumber = 100;
    // Declared last so that it is destroyed first: its environment refers to the members above.
    std::unique_ptr<MacApprovalKeyboardSession> session;

    // The lambdas and the events pointer hold addresses inside this fixture, so it must stay in
    // place for as long as the session lives.
    KeyboardFixture() {
        MacApprovalKeyboardEnvironment env;
        env.state = [this]() -> const approver::ApproverState& { return state; };
        env.send = [this](approver::ApproverAction action) { sent.push_back(std::move(action)); };
        env.post = [this](std::function<void()> call) { boost::asio::post(loop.executor(), std::move(call)); };
        env.openPreferences = [this] { ++preferencesOpened; };
        env.globalHUDShortcuts = hotkeys.client();
        env.events = &events;
        env.keyWindowLookup = [this]() -> std::shared_ptr<KeyboardWindow> { return keyWindow; };
        env.applicationIsHidden = [this] { return hidden; };
        env.applicationIsActive = [] { return true; };
        env.hasModalWindow = [] { return false; };
        env.nowSeconds = [this] { return loop.clock().nowSeconds(); };
        env.monotonicNow = [this] { return loop.clock().now().time_since_epoch(); };
        env.keysDown = [this] { return down; };
        env.isKeyDown = [this](std::uint16_t key) { return down.contains(key); };
        env.print = [this](const std::string& line) { lines.push_back(line); };
        session = std::make_unique<MacApprovalKeyboardSession>(std::move(env));
    }

    std::shared_ptr<FakeKeyboardWindow> window() { return std::make_shared<FakeKeyboardWindow>(nextWindowNumber++); }

    // An active card in a new window that is the key window.
    FixtureCard card(bool usesGlobalShortcuts, bool makeKey = true) {
        FixtureCard made;
        made.owner = session->makeOwner(usesGlobalShortcuts);
        made.window = window();
        made.window->key = makeKey;
        if (makeKey) keyWindow = made.window;
        made.owner->activate(made.window);
        return made;
    }

    // Ready with `grant` pending and selected.
    void select(const approver::ApproverGrantDetail& grant) {
        // Writes the state directly rather than through an action. The list is replaced, so after
        // selecting A and then B only B is pending.
        state.session = approver::ApproverState::Session::ready("realm");
        state.realmDetails = {grant};
        state.setSelectedGrantID(grant.id());
        state.setSelectedGrant(grant);
    }

    KeyboardEvent key(std::uint16_t code, keystrel::ModifierFlags flags,
                      const std::shared_ptr<KeyboardWindow>& in = nullptr) const {
        KeyboardEvent event;
        event.event.type = keystrel::EventType::keyDown;
        event.event.keyCode = code;
        event.event.modifierFlags = flags;
        event.window = in;
        event.windowNumber = in ? in->windowNumber() : 0;
        return event;
    }

    // Delivers, then runs the posted tasks.
    keystrel::ShortcutMatchResult press(const KeyboardEvent& event) {
        // The handlers answer at once, but a decision may still wait on the loop; draining it here
        // lets a test read decisions() right after. A test that calls events.deliver() itself must
        // run the loop.
        auto result = events.deliver(event);
        loop.runUntilIdle();
        return result;
    }

    std::vector<approver::approver_action::DecisionTapped> decisions() const {
        std::vector<approver::approver_action::DecisionTapped> out;
        for (const auto& action : sent) {
            if (const auto* tapped = std::get_if<approver::approver_action::DecisionTapped>(&action))
                out.push_back(*tapped);
        }
        return out;
    }
    bool printed(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

inline approver::ApproverGrantDetail fixtureGrant(std::uint8_t id,
                                                  std::vector<schema::RealmPresentationAccess> access = {}) {
    return approver::ApproverGrantDetail{app::approver::testing::accessRequest(id, std::move(access))};
}

}  // namespace velthor::app::keyboard::testing
