// The decision buttons as widgets: enabling follows the decision rules and the
// clock, a press prints its line and sends only when allowed, and the route
// behind the buttons registers the shown request with the session's owner of
// the window, so Ctrl+Return through the keyboard session decides it.

#include "app/surfaces/qt/decision_buttons.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/approver/testing/approver_fixtures.hpp"
#include "app/keyboard/keyboard_session.hpp"
#include "app/surfaces/approver_intents_actions.hpp"
#include "app/surfaces/qt/grant_detail_view.hpp"
#include "app/surfaces/qt/keyboard_route.hpp"

namespace velthor::app::surfaces::qt {
namespace {
namespace decision_buttons_test {

// Plays the store around the buttons: a state the test edits by hand, a fake clock, and lists of
// what was sent and printed. Sent actions are recorded but never applied, so the state changes
// only where a test changes it. Its callbacks capture this, so the harness must stay in place and
// outlive the buttons.
struct ButtonsHarness {
    approver::ApproverState state;
    std::vector<approver::ApproverAction> sent;
    std::vector<std::string> lines;
    std::int64_t now = 1'000;
    std::unique_ptr<ApproverIntents> intents =
        approverActionIntents([this](approver::ApproverAction action) { sent.push_back(std::move(action)); });

    ApproverRead read() {
        // Returns a reference to the live state, so an edit made by a test is seen at the next
        // read without a new callback.
        return [this]() -> const approver::ApproverState& { return state; };
    }
    // Makes the grant both a known request of a ready session and the selected one; the expected
    // press line below checks for pending=true and selectedMatches=true.
    void select(const approver::ApproverGrantDetail& grant) {
        state.session = approver::ApproverState::Session::ready("realm");
        state.realmDetails = {grant};
        state.setSelectedGrantID(grant.id());
        state.setSelectedGrant(grant);
    }
    std::unique_ptr<GrantDecisionButtons> buttons(const approver::ApproverGrantDetail& grant, bool keys) {
        auto made = std::make_unique<GrantDecisionButtons>(grant, read(), *intents, keys);
        // The clock, the printer and the permission are set before the first render, so that no
        // result rests on the real time and the pair doesn't start out with decisions forbidden.
        made->setClock([this] { return now; });
        made->setPrint([this](const std::string& line) { lines.push_back(line); });
        made->setAllowsDecisions(true);
        made->render(state);
        return made;
    }
};

QPushButton* decisionButton(QWidget* root, const char* name) {
    return root->findChild<QPushButton*>(QString::fromLatin1(name));
}

// Walks one request through three stages: an open item choice, a resolved one, and expiry. The
// window is never shown and no event loop runs, so the timer can't fire and each render is the
// test's own.
TEST(DecisionButtonsTest, EnablingFollowsTheRulesAndTheClock) {
    ButtonsHarness h;
    const approver::ApproverGrantDetail grant{
        approver::testing::accessRequest(1, {approver::testing::unresolved("Vault", "Item")})};
    h.select(grant);
    auto buttons = h.buttons(grant, true);
    auto* approve = decisionButton(buttons.get(), "mac.approve-request");
    auto* reject = decisionButton(buttons.get(), "mac.reject-request");
    ASSERT_TRUE(approve && reject);
    EXPECT_FALSE(approve->isEnabled());  // the item choice is open
    EXPECT_TRUE(reject->isEnabled());
    EXPECT_EQ(reject->toolTip(), "Reject request (Ctrl+Backspace)");
    // The hint is there although Approve is disabled. isVisibleTo() is used because nothing is on
    // screen, which would make isVisible() false.
    EXPECT_TRUE(buttons->findChild<QWidget*>(QStringLiteral("mac.approve-request.keys"))->isVisibleTo(buttons.get()));

    // Picks a candidate for the request's one open reference, which is all that kept Approve
    // disabled.
    h.state.referenceSelections[h.state.referenceGroups().front().references.front().reference] =
        approver::testing::candidate("Vault", "Item");
    buttons->render(h.state);
    EXPECT_TRUE(approve->isEnabled());
    approve->click();
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0], approver::ApproverAction(
                             approver::approver_action::DecisionTapped{approver::ApprovalDecision::approve, grant}));
    // The state still holds no decision in flight, as the press was only recorded; hence
    // busy=false.
    EXPECT_EQ(h.lines.back(),
              "VelthorMacDiagnostic component=approve stage=button-entry allowed=true busy=false pending=true "
              "unexpired=true selectedMatches=true");

    // Expired before the next tick: the press refuses; the tick disables both.
    h.now = grant.expiresAt();
    // Reject still looks enabled, since nothing was rendered after the clock moved. The click
    // therefore reaches press(), and the rules refuse it there: the count of sent actions stays at
    // 1 and the line says why.
    reject->click();
    EXPECT_EQ(h.sent.size(), 1u);
    EXPECT_NE(h.lines.back().find("unexpired=false"), std::string::npos);
    // Stands in for the one-second tick.
    buttons->render(h.state);
    EXPECT_FALSE(reject->isEnabled());
    EXPECT_FALSE(approve->isEnabled());
}

// A key window holding a request detail: its buttons registered the request
// with the session's owner, and Ctrl+Return through the session approves it.
// The colour table, light and dark: the scheme is the window colour's, and a
// window turned dark recolours the pair.
TEST(DecisionButtonsTest, ColoursFollowTheTableInLightAndDark) {
    ButtonsHarness h;
    const approver::ApproverGrantDetail grant{approver::testing::accessRequest(1)};
    h.select(grant);
    // Declared before the buttons and so destroyed after them. They leave the window's list of
    // children first and are not deleted twice.
    QWidget window;
    QPalette light = window.palette();
    light.setColor(QPalette::Window, QColor(236, 236, 236));
    window.setPalette(light);
    auto buttons = h.buttons(grant, true);
    // The pair is made without a parent and moved afterwards, so the light colours are checked
    // after a change of parent, not just after construction.
    buttons->setParent(&window);
    // One row per button, colour group and role, with the expected colour under each scheme.
    struct Case {
        const char* button;
        QPalette::ColorGroup group;
        QPalette::ColorRole role;
        QColor light;
        QColor dark;
    };
    const auto at = [](Qt::GlobalColor colour, double opacity) {
        QColor faded(colour);
        faded.setAlphaF(static_cast<float>(opacity));
        return faded;
    };
    const Case cases[] = {
        {"mac.approve-request", QPalette::Active, QPalette::Button, Qt::black, Qt::white},
        {"mac.approve-request", QPalette::Active, QPalette::ButtonText, Qt::white, Qt::black},
        {"mac.approve-request", QPalette::Disabled, QPalette::Button, at(Qt::black, 0.18), at(Qt::white, 0.18)},
        {"mac.approve-request", QPalette::Disabled, QPalette::ButtonText, at(Qt::black, 0.55), at(Qt::white, 0.55)},
        {"mac.reject-request", QPalette::Active, QPalette::ButtonText, Qt::black, Qt::white},
        {"mac.reject-request", QPalette::Disabled, QPalette::ButtonText, at(Qt::black, 0.55), at(Qt::white, 0.55)},
    };
    const auto expectColours = [&](bool dark) {
        for (const auto& c : cases) {
            // Reads the palette of the button itself, since the colours are set there and not on
            // the pair.
            const QColor colour = decisionButton(buttons.get(), c.button)->palette().color(c.group, c.role);
            const QColor expected = dark ? c.dark : c.light;
            // rgba() compares eight bits per channel including alpha, which covers the opacities
            // 0.18 and 0.55 without tripping over float rounding.
            EXPECT_EQ(colour.rgba(), expected.rgba())
                << c.button << " group " << c.group << " role " << c.role << (dark ? " dark" : " light");
        }
    };
    expectColours(false);
    QPalette dark = window.palette();
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    // Only the window's palette is changed. The new colours have to reach the buttons through the
    // palette change that the pair receives as a child.
    window.setPalette(dark);
    expectColours(true);
}

// Runs the whole path from a key event to the sent action: the session finds the owner for the
// window, the owner finds the request registered by the buttons' route, and the decision comes out
// through env.send. The buttons themselves are never clicked.
TEST(DecisionButtonsTest, TheKeyboardSessionDecidesTheRequestTheButtonsShow) {
    ButtonsHarness h;
    const approver::ApproverGrantDetail grant{approver::testing::accessRequest(2)};
    h.select(grant);
    std::deque<std::function<void()>> posted;
    QWidget window;
    keyboard::MacApprovalKeyboardEnvironment env;
    env.state = h.read();
    env.send = [&](approver::ApproverAction action) { h.sent.push_back(std::move(action)); };
    // Posted calls wait in the queue until the test runs them, which keeps the order fixed and
    // needs no event loop.
    env.post = [&](std::function<void()> call) { posted.push_back(std::move(call)); };
    env.globalHUDShortcuts = keyboard::unsupportedHUDShortcuts();
    env.keyWindowLookup = [] { return keyboardWindowFor(QApplication::activeWindow()); };
    env.applicationIsHidden = [] { return false; };
    env.nowSeconds = [&] { return h.now; };
    env.print = [&](const std::string& line) { h.lines.push_back(line); };
    keyboard::MacApprovalKeyboardSession session(env);
    session.start();
    // Declared after the session that made its inner owner, so it is destroyed before it.
    SessionSurfaceKeyboardOwner owner(session.makeOwner(false));
    // Comes before the detail view is built, so that the buttons find this owner when they look
    // for one.
    setKeyboardOwnerEnvironment(&window, owner.decisionOwner());

    auto* layout = new QVBoxLayout(&window);
    auto* detail = new GrantDetailView(grant, std::nullopt, true, h.read(), *h.intents, &window);
    layout->addWidget(detail);
    window.show();
    window.activateWindow();
    // The key window is looked up through QApplication::activeWindow(), so the key event would
    // have no window to go to before this one is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    owner.activate(&window);
    detail->render(h.state);
    // Exactly one binding: showing, reparenting and rendering update the route several times, yet
    // the request is registered once.
    EXPECT_EQ(owner.decisionOwner()->describeBindings(keyboardWindowFor(&window)),
              "bindings=1 latestBound=true visibleBindings=1");

    keyboard::KeyboardEvent event;
    event.event.type = keystrel::EventType::keyDown;
    event.event.keyCode = 36;
    event.event.modifierFlags = 0x100000;
    event.window = keyboardWindowFor(&window);
    // The match is reported straight away, while the decision itself may still sit in the queue.
    EXPECT_EQ(session.handleKeyEvent(event), keystrel::ShortcutMatchResult::fired());
    while (!posted.empty()) {
        // Each call is taken out before it runs, so a call that posts another one leaves the queue
        // sound, and the loop picks the new one up too.
        auto call = std::move(posted.front());
        posted.pop_front();
        call();
    }
    // One key press gives exactly one decision, for the request that is shown.
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0], approver::ApproverAction(
                             approver::approver_action::DecisionTapped{approver::ApprovalDecision::approve, grant}));

    // The detail view gone: its route left, nothing is front-most any more.
    delete detail;
    EXPECT_FALSE(owner.decisionOwner()->frontmostRendered(keyboardWindowFor(&window)));
    // Stopped while the state, queue and lists that the environment's callbacks refer to still
    // exist.
    session.stop();
}

}  // namespace decision_buttons_test
}  // namespace
}  // namespace velthor::app::surfaces::qt
