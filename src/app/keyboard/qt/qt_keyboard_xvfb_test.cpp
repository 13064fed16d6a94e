// Keyboard approval in a real Qt window on a private Xvfb server: a
// Ctrl+Return that another client sends with XSendEvent reaches the
// application but never decides; the same keys typed through XTEST (xdotool)
// approve the request the window shows; a lone Shift tap typed on a card with
// global shortcuts toggles the SSH approval reuse that its reuse controls show.

#include "app/keyboard/qt/qt_keyboard_events.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/approver/testing/approver_fixtures.hpp"
#include "platform/testing/xvfb_server.hpp"
#include "app/surfaces/approver_intents_actions.hpp"
#include "app/surfaces/qt/grant_detail_view.hpp"
#include "app/surfaces/qt/keyboard_route.hpp"

namespace velthor::app::keyboard::qt {
namespace {
namespace qt_keyboard_xvfb_test {

template <typename Condition>
bool waitUntil(Condition condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 10000) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Runs the event loop until the X server has answered a round trip made after
// the input, so every event it caused has been read and handled.
void settleInput(Display* display) {
    XSync(display, False);
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

TEST(QtKeyboardXvfbTest, SentEventsNeverDecideTypedKeysDo) {
    platform::testing::XvfbServer server;
    ASSERT_TRUE(server.start());
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    unsetenv("XDG_SESSION_TYPE");
    int argc = 1;
    char name[] = "keyboard_xvfb";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    keystrel::qt::KeystrelQt keystrel;

    approver::ApproverState state;
    std::vector<approver::ApproverAction> sent;
    const approver::ApproverGrantDetail grant{app::approver::testing::accessRequest(3)};
    state.session = approver::ApproverState::Session::ready("realm");
    state.realmDetails = {grant};
    state.setSelectedGrantID(grant.id());
    state.setSelectedGrant(grant);
    auto intents =
        surfaces::approverActionIntents([&](approver::ApproverAction action) { sent.push_back(std::move(action)); });

    QtKeyboardApproval approval(keystrel,
                                QtKeyboardInputs{
                                    .state = [&]() -> const approver::ApproverState& { return state; },
                                    .send = [&](approver::ApproverAction action) { sent.push_back(std::move(action)); },
                                    .openPreferences = [] {},
                                });
    approval.session().start();
    surfaces::qt::SessionSurfaceKeyboardOwner owner(approval.session().makeOwner(false));

    QWidget window;
    surfaces::qt::setKeyboardOwnerEnvironment(&window, owner.decisionOwner());
    auto* layout = new QVBoxLayout(&window);
    auto* detail = new surfaces::qt::GrantDetailView(
        grant, std::nullopt, true, [&]() -> const approver::ApproverState& { return state; }, *intents, &window);
    layout->addWidget(detail);
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return window.isVisible() && window.windowHandle() != nullptr; }));
    const std::string wid = std::to_string(window.winId());
    ASSERT_EQ(std::system(("xdotool windowfocus " + wid + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(waitUntil([&] { return window.isActiveWindow(); }));
    owner.activate(&window);
    detail->render(state);

    // What reaches the dispatcher at all.
    int dispatched = 0;
    keystrel.dispatcher().addHandler("test.count", [&](const keystrel::Event& event) {
        if (event.keyCode == 36) ++dispatched;
        return keystrel::ShortcutMatchResult::ignored();
    });

    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);
    XEvent event{};
    event.xkey.type = KeyPress;
    event.xkey.display = display;
    event.xkey.window = static_cast<Window>(window.winId());
    event.xkey.root = DefaultRootWindow(display);
    event.xkey.subwindow = None;
    event.xkey.time = CurrentTime;
    event.xkey.state = ControlMask;
    event.xkey.keycode = XKeysymToKeycode(display, XK_Return);
    event.xkey.same_screen = True;
    XSendEvent(display, event.xkey.window, True, KeyPressMask, &event);
    XFlush(display);
    ASSERT_TRUE(waitUntil([&] { return dispatched == 1; }));
    settleInput(display);
    EXPECT_TRUE(sent.empty());

    ASSERT_EQ(std::system("xdotool key ctrl+Return >/dev/null 2>&1"), 0);
    ASSERT_TRUE(waitUntil([&] { return !sent.empty(); }));
    settleInput(display);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], approver::ApproverAction(
                           approver::approver_action::DecisionTapped{approver::ApprovalDecision::approve, grant}));

    // A card with global shortcuts (the HUD's kind of owner) showing an SSH
    // request that allows export: a Shift tap typed through XTEST toggles
    // reuse, and the card's reuse controls show the state that follows.
    auto sshRequest = app::approver::testing::accessRequest(4);
    sshRequest.operation = "ssh_sign";
    sshRequest.allowExport = true;
    const approver::ApproverGrantDetail ssh{sshRequest};
    state.realmDetails = {ssh};
    state.setSelectedGrantID(ssh.id());
    state.setSelectedGrant(ssh);
    sent.clear();
    surfaces::qt::SessionSurfaceKeyboardOwner cardOwner(approval.session().makeOwner(true));
    QWidget card;
    surfaces::qt::setKeyboardOwnerEnvironment(&card, cardOwner.decisionOwner());
    auto* cardLayout = new QVBoxLayout(&card);
    auto* sshDetail = new surfaces::qt::GrantDetailView(
        ssh, std::nullopt, true, [&]() -> const approver::ApproverState& { return state; }, *intents, &card);
    cardLayout->addWidget(sshDetail);
    card.resize(400, 400);
    card.show();
    ASSERT_TRUE(waitUntil([&] { return card.isVisible() && card.windowHandle() != nullptr; }));
    const std::string cardID = std::to_string(card.winId());
    ASSERT_EQ(std::system(("xdotool windowfocus " + cardID + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(waitUntil([&] { return card.isActiveWindow(); }));
    owner.deactivate();
    cardOwner.activate(&card);
    sshDetail->render(state);
    auto* reuse = sshDetail->findChild<QCheckBox*>(QStringLiteral("ssh.reuse"));
    ASSERT_NE(reuse, nullptr);
    EXPECT_FALSE(reuse->isChecked());
    settleInput(display);
    ASSERT_EQ(std::system("xdotool key shift >/dev/null 2>&1"), 0);
    ASSERT_TRUE(waitUntil([&] { return !sent.empty(); }));
    settleInput(display);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], approver::ApproverAction(approver::approver_action::SSHApprovalReuseToggled{ssh}));
    state.sshApprovalReuseEnabled = true;  // what the feature does with it
    sshDetail->render(state);
    EXPECT_TRUE(reuse->isChecked());
    EXPECT_TRUE(sshDetail->findChild<QComboBox*>(QStringLiteral("ssh.reuse.duration"))->isVisible());
    cardOwner.deactivate();
    XCloseDisplay(display);
    keystrel.dispatcher().removeHandler("test.count");
    approval.session().stop();
}

}  // namespace qt_keyboard_xvfb_test
}  // namespace
}  // namespace velthor::app::keyboard::qt
