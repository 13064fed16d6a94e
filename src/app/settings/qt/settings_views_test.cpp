// The settings views on the offscreen platform: what each shows for its state,
// what its controls send, and the SSH snippet on the clipboard.

#include "app/settings/qt/settings_views.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <string>
#include <vector>

#include "app/store/store.hpp"
#include "app/surfaces/approver_intents_actions.hpp"
#include "app/store/testing/issue_capture.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/testing/offscreen_qt_application.hpp"

namespace velthor::app::settings::qt {
namespace asio = boost::asio;

namespace {
namespace settings_views_test {

// Drives the login item, SSH agent and approval reuse widgets without a screen and checks their
// text, their visibility and what their controls send. The first two tests put a real store over a
// client whose endpoints are lambdas writing to `calls`; the effects run on a TestLoop, so an
// answer reaches the view only after runUntilIdle. The reuse tests need no loop: ReuseWorld holds
// the state, changes it during the click itself, and the view reads it back. Widgets are found by
// object name, so renaming one in a view breaks its test here.
[[maybe_unused]] const auto* const kQt = platform::testing::registerOffscreenQtApplication("settings-views-tests");

using platform::async::TestLoop;

// The lookup matches both the object name and the class W, so a widget that keeps its name but
// changes type is reported as missing. The name is streamed into the failure because the null
// check alone would not tell which widget was wanted. ASSERT_NE cannot stand here, since it
// returns without a value.
template <class W>
W* child(QWidget& parent, const char* name) {
    auto* widget = parent.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

TEST(LoginItemSettingsView, ChecksFirstThenFollowsTheSnapshot) {
    store::testing::IssueCapture issues;
    TestLoop loop;
    // The endpoints below capture this by reference, so assigning to it later changes what the
    // next call answers without rebuilding the client or the store.
    settings::MacLoginItemSnapshot answer{settings::MacLoginItemStatus::requiresApproval, std::nullopt};
    std::vector<std::string> calls;
    settings::MacLoginItemClient client;
    // Unlike the other endpoints this one records nothing, so the expected lists speak only of
    // refresh, setEnabled and openSystemSettings.
    client.initialize = [&]() -> asio::awaitable<settings::MacLoginItemSnapshot> { co_return answer; };
    client.refresh = [&]() -> asio::awaitable<settings::MacLoginItemSnapshot> {
        calls.push_back("refresh");
        co_return answer;
    };
    client.setEnabled = [&](bool on) -> asio::awaitable<settings::MacLoginItemSnapshot> {
        calls.push_back(on ? "on" : "off");
        co_return answer;
    };
    client.openSystemSettings = [&]() -> asio::awaitable<void> {
        calls.push_back("open");
        co_return;
    };
    store::DependencyValues values(store::DependencyContext::test);
    // The client goes into the values before the store is built from them. Its lambdas hold
    // references to the locals above, which is why those are declared first and outlive the store
    // and the view.
    values.set<settings::MacLoginItemClient>(client);
    store::Store<settings::MacLoginItemFeature::State, settings::MacLoginItemFeature::Action> store(
        loop.executor(), {}, settings::MacLoginItemFeature::reducer(), values);
    LoginItemSettingsView view(store);
    auto* toggle = child<QCheckBox>(view, "mac.launch-at-login");
    // Before the first answer the toggle cannot be used and the progress bar stands in for the
    // status text.
    EXPECT_FALSE(toggle->isEnabled());
    // isHidden reads the widget's own hide flag. The view has not been shown yet, so isVisible
    // would be false for every child and prove nothing.
    EXPECT_FALSE(child<QProgressBar>(view, "login-item.checking")->isHidden());
    EXPECT_EQ(child<QProgressBar>(view, "login-item.checking")->accessibleName(), "Checking launch at login");
    EXPECT_TRUE(child<QLabel>(view, "login-item.status")->isHidden());

    view.show();
    // Showing the view only starts the refresh; its answer arrives while the loop runs.
    loop.runUntilIdle();
    EXPECT_EQ(calls, std::vector<std::string>{"refresh"}) << "shown: refresh";
    EXPECT_TRUE(toggle->isEnabled());
    // A pending approval reads as off here, and the button to the system settings is offered
    // instead.
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(child<QLabel>(view, "login-item.status")->text(),
              "Launch at login is off. Allow Velthor in your desktop\u2019s startup applications to enable it.");
    EXPECT_FALSE(child<QPushButton>(view, "login-item.open-settings")->isHidden());
    // A click flips a check box by itself before any handler runs. The view therefore has to put
    // the mark back when the state stays as it was, which the unchecked expectation after the loop
    // proves.
    toggle->click();
    loop.runUntilIdle();
    EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "open"})) << "approval pending: the settings open";
    EXPECT_FALSE(toggle->isChecked()) << "the state did not change";

    answer = {settings::MacLoginItemStatus::notRegistered, settings::MacLoginItemSnapshot::Failure::registration};
    // Sent straight to the store rather than through a control, so this also shows that the view
    // follows state changes it did not cause.
    store.send(settings::login_items::Refresh{});
    loop.runUntilIdle();
    EXPECT_TRUE(child<QPushButton>(view, "login-item.open-settings")->isHidden());
    EXPECT_EQ(child<QLabel>(view, "login-item.failure")->text(), "Could not enable launch at login. Try again.");
    // The same click now asks for registration: with notRegistered it calls setEnabled(true),
    // where requiresApproval led to the system settings. Looking at the last call skips the
    // refresh recorded in between and shows that no further refresh follows.
    toggle->click();
    loop.runUntilIdle();
    EXPECT_EQ(calls.back(), "on");
}

TEST(SSHSettingsView, ShowsTheAgentAndCopiesTheSnippet) {
    store::testing::IssueCapture issues;
    TestLoop loop;
    settings::MacSSHSnapshot answer;
    // The socket path holds a space and double quotes on purpose, so that the label and the copied
    // snippet must differ: one shows it raw, the other escaped.
    answer.status = protocol::SSHStatus{protocol::SSHLoginState::authenticated, true, true, true, "", 0, "/run/a \"b\".sock",
                                   ""};
    answer.registration = settings::MacSSHRegistration::requiresApproval;
    std::vector<std::string> calls;
    settings::MacSSHAgentClient client;
    client.refresh = [&]() -> asio::awaitable<settings::MacSSHSnapshot> {
        calls.push_back("refresh");
        co_return answer;
    };
    // This endpoint returns no snapshot, so the new state can only come from another refresh. That
    // is why "on" and "off" are each followed by "refresh" in the lists below.
    client.setEnabled = [&](bool on) -> asio::awaitable<void> {
        calls.push_back(on ? "on" : "off");
        co_return;
    };
    store::DependencyValues values(store::DependencyContext::test);
    values.set<settings::MacSSHAgentClient>(client);
    store::Store<settings::MacSSHSettingsFeature::State, settings::MacSSHSettingsFeature::Action> store(
        loop.executor(), {}, settings::MacSSHSettingsFeature::reducer(), values);
    // Completions are kept instead of called, which lets the test look at the view while an unmask
    // is still running and then choose its outcome.
    std::vector<std::function<void(bool)>> unmasks;
    SSHSettingsView view(store, nullptr, [&](std::function<void(bool)> done) { unmasks.push_back(std::move(done)); });
    // isVisibleTo tells whether the box would appear once the view is shown, so it gives a
    // meaningful answer before show().
    EXPECT_FALSE(child<QCheckBox>(view, "ssh.enabled")->isVisibleTo(&view)) << "no snapshot yet";
    view.show();
    loop.runUntilIdle();
    EXPECT_EQ(calls, std::vector<std::string>{"refresh"});
    auto* toggle = child<QCheckBox>(view, "ssh.enabled");
    EXPECT_TRUE(toggle->isVisible());
    // The toggle reads on although the registration still awaits approval, unlike the login item
    // toggle, which reads off for the same case.
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(child<QLabel>(view, "ssh.status")->text(), "Blocked: unit masked");
    // The masked unit: the button unmasks it and, once that worked, turns the
    // agent on; a failed unmask says what to run.
    auto* allow = child<QPushButton>(view, "ssh.allow");
    EXPECT_EQ(allow->text(), "Unmask and Start");
    EXPECT_TRUE(child<QLabel>(view, "ssh.allow-caption")->text().contains(kSSHAgentUnmaskCommand));
    allow->click();
    // Fatal on purpose: the lines below index into the vector, and a missing entry would be read
    // out of bounds.
    ASSERT_EQ(unmasks.size(), 1u);
    EXPECT_FALSE(allow->isEnabled()) << "one unmask at a time";
    unmasks[0](false);
    loop.runUntilIdle();
    EXPECT_EQ(calls, std::vector<std::string>{"refresh"}) << "nothing turned on after a failed unmask";
    EXPECT_TRUE(child<QLabel>(view, "ssh.allow-failure")->isVisible());
    EXPECT_TRUE(child<QLabel>(view, "ssh.allow-failure")->text().contains(kSSHAgentUnmaskCommand));
    // A click on a disabled button does nothing, so the second entry also proves that the failure
    // enabled the button again.
    allow->click();
    ASSERT_EQ(unmasks.size(), 2u);
    unmasks[1](true);
    loop.runUntilIdle();
    // The first "refresh" is from showing the view; the successful unmask adds "on" and the
    // refresh after it. The failed attempt left no trace in the list.
    EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "on", "refresh"}));
    EXPECT_FALSE(child<QLabel>(view, "ssh.allow-failure")->isVisible());
    EXPECT_FALSE(child<QLabel>(view, "ssh.socket-path")->isVisible()) << "the configuration starts closed";
    child<QToolButton>(view, "ssh.configuration")->click();
    EXPECT_EQ(child<QLabel>(view, "ssh.socket-path")->text(), "/run/a \"b\".sock") << "shown unescaped";
    child<QPushButton>(view, "ssh.copy-configuration")->click();
    // The snippet wraps the path in double quotes and puts a backslash before each quote inside
    // it, so a "b".sock becomes a \"b\".sock, while the space needs no escape within the quotes.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "Host example-host\n    IdentityAgent \"/run/a \\\"b\\\".sock\"\n    ForwardAgent no\n");

    // The box was checked, so this click asks for off.
    toggle->click();
    loop.runUntilIdle();
    EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "on", "refresh", "off", "refresh"}));
    EXPECT_TRUE(child<QPushButton>(view, "ssh.cancel")->isHidden());
    EXPECT_TRUE(child<QLabel>(view, "ssh.message")->isHidden());
    // The loop is deliberately not run after this click. The busy state has to show at once, and
    // the refresh must still be pending when cancel is pressed; running the loop here would finish
    // it first.
    child<QPushButton>(view, "ssh.refresh")->click();
    EXPECT_FALSE(child<QPushButton>(view, "ssh.cancel")->isHidden()) << "busy";
    EXPECT_FALSE(child<QPushButton>(view, "ssh.refresh")->isEnabled());
    child<QPushButton>(view, "ssh.cancel")->click();
    loop.runUntilIdle();
    EXPECT_EQ(child<QLabel>(view, "ssh.message")->text(), "SSH setup cancelled. Refresh status before retrying.");
    // Cancelling drops the snapshot already shown as well, so the toggle disappears until a new
    // refresh succeeds.
    EXPECT_FALSE(toggle->isVisibleTo(&view)) << "no snapshot after a cancel";

    // An agent that runs without a registration (started by a script): the
    // core hears from it, and the status says so.
    answer.registration = settings::MacSSHRegistration::disabled;
    // This refresh also shows the way back from a cancel: the snapshot returns and the toggle with
    // it.
    child<QPushButton>(view, "ssh.refresh")->click();
    loop.runUntilIdle();
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(child<QLabel>(view, "ssh.status")->text(), "Running");
}

// A stand-in of the approver feature for the reuse controls: it records the
// intents as actions and applies the reuse rules of the feature to its state.
struct ReuseWorld {
    approver::ApproverState state;
    std::vector<approver::ApproverAction> sent;
    // The callback captures this, so a ReuseWorld has to stay where it was built; a moved one
    // would keep changing the old object's state.
    std::unique_ptr<surfaces::ApproverIntents> intents =
        surfaces::approverActionIntents([this](approver::ApproverAction action) {
            // The toggle flips the flag rather than setting it, and the grant in the action is not
            // looked at. Two equal toggle actions therefore switch reuse on and off again.
            if (std::holds_alternative<approver::approver_action::SSHApprovalReuseToggled>(action)) {
                state.sshApprovalReuseEnabled = !state.sshApprovalReuseEnabled;
            } else if (const auto* chosen =
                           std::get_if<approver::approver_action::SSHApprovalReuseDurationSelected>(&action)) {
                state.sshApprovalReuseDuration = chosen->duration;
            }
            // Recording comes last because it moves the action away, and `chosen` points into that
            // action.
            sent.push_back(std::move(action));
        });
    // The explicit reference return type matters: without it the lambda would return a copy of the
    // state. The reader follows later changes to the state and must not outlive this object.
    SSHApprovalReuseControlsView::Read read() {
        return [this]() -> const approver::ApproverState& { return state; };
    }
};

// The id is repeated to fill 32 bytes, so different arguments give different requests. The expiry
// of 2000 is measured against the fixed clocks given to the views: 1000 is before it, 2000 exactly
// on it.
approver::ApproverGrantDetail reuseGrant(unsigned char id) {
    schema::RealmPresentationRequest request;
    request.requestID = base::Bytes(32, id);
    request.operation = "ssh_sign";
    request.allowExport = true;
    request.expiresAt = 2'000;
    return approver::ApproverGrantDetail{request};
}

TEST(SSHApprovalReuseControlsView, SendsTheToggleAndTheDurationForItsGrant) {
    const auto grant = reuseGrant(7);
    ReuseWorld world;
    world.state.setSelectedGrant(grant);
    world.state.setSelectedGrantID(grant.id());
    // The last argument is the clock, here 1000 seconds before expiry. The second flag governs the
    // Shift hint: false hides it here, and true shows it in `expired` below.
    SSHApprovalReuseControlsView view(grant, world.read(), *world.intents, true, false, nullptr,
                                      [] { return std::int64_t{1'000}; });
    view.show();
    auto* toggle = child<QCheckBox>(view, "ssh.reuse");
    auto* menu = child<QComboBox>(view, "ssh.reuse.duration");
    EXPECT_EQ(toggle->text(), "Reuse approval");
    EXPECT_EQ(menu->accessibleName(), "Duration");
    EXPECT_TRUE(view.isEnabled());
    EXPECT_FALSE(menu->isVisible()) << "no menu while reuse is off";
    EXPECT_FALSE(child<QLabel>(view, "ssh.reuse.shift-hint")->isVisible());
    EXPECT_EQ(child<QLabel>(view, "ssh.reuse.caption")->text(),
              "Reuse covers this selected SSH key for the requesting computer’s OS user, across apps and terminals.");
    EXPECT_TRUE(child<QLabel>(view, "ssh.reuse.caption")->isVisible());
    // No loop is needed: the intent changes the state within the click, and the view reads it
    // again before the click returns.
    toggle->click();
    ASSERT_EQ(world.sent.size(), 1u);
    EXPECT_EQ(world.sent[0], approver::ApproverAction(approver::approver_action::SSHApprovalReuseToggled{grant}));
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(menu->isVisible()) << "the menu once the state says reuse is on";
    ASSERT_EQ(menu->count(), 3);
    EXPECT_EQ(menu->itemText(0), "5 minutes");
    EXPECT_EQ(menu->itemText(1), "15 minutes");
    EXPECT_EQ(menu->itemText(2), "1 hour");
    EXPECT_EQ(menu->currentIndex(), 0);
    // Emitting the signal does not move the combo box's own index, so finding index 2 afterwards
    // proves that the view took it from the state.
    menu->activated(2);
    ASSERT_EQ(world.sent.size(), 2u);
    EXPECT_EQ(world.sent[1], approver::ApproverAction(approver::approver_action::SSHApprovalReuseDurationSelected{
                                 approver::SSHApprovalReuseDuration::oneHour, grant}));
    EXPECT_EQ(menu->currentIndex(), 2);
    menu->activated(2);
    EXPECT_EQ(world.sent.size(), 3u) << "the menu's choice is sent even when it is the duration already chosen";
    toggle->click();
    ASSERT_EQ(world.sent.size(), 4u);
    EXPECT_EQ(world.sent[3], approver::ApproverAction(approver::approver_action::SSHApprovalReuseToggled{grant}));
    EXPECT_FALSE(menu->isVisible());

    // The clock equals expiresAt, which tests the boundary: a grant is already expired at 2000,
    // not only after it.
    SSHApprovalReuseControlsView expired(grant, world.read(), *world.intents, true, true, nullptr,
                                         [] { return std::int64_t{2'000}; });
    expired.show();
    EXPECT_FALSE(expired.isEnabled()) << "at the expiry second";
    EXPECT_EQ(child<QLabel>(expired, "ssh.reuse.shift-hint")->text(),
              "Tap Shift to toggle reuse while this card has keyboard focus.");
    EXPECT_TRUE(child<QLabel>(expired, "ssh.reuse.shift-hint")->isVisible());
}

TEST(SSHApprovalReuseControlsView, ShowsTheStateItIsGivenAndANoOpClickSendsNothing) {
    const auto grant = reuseGrant(7);
    const auto other = reuseGrant(8);
    ReuseWorld world;
    world.state.setSelectedGrant(grant);
    world.state.setSelectedGrantID(grant.id());
    SSHApprovalReuseControlsView mine(grant, world.read(), *world.intents, true, true, nullptr,
                                      [] { return std::int64_t{1'000}; });
    // Only grant 7 is selected in the shared state, so this card, for grant 8, covers the
    // unselected case.
    SSHApprovalReuseControlsView others(other, world.read(), *world.intents, true, true, nullptr,
                                        [] { return std::int64_t{1'000}; });
    mine.show();
    others.show();
    // Reuse turned on elsewhere (a Shift tap): each card shows it on render.
    world.state.sshApprovalReuseEnabled = true;
    world.state.sshApprovalReuseDuration = approver::SSHApprovalReuseDuration::fifteenMinutes;
    // Changing the state directly tells the views nothing, so each has to be rendered by hand.
    mine.render(world.state);
    others.render(world.state);
    EXPECT_TRUE(child<QCheckBox>(mine, "ssh.reuse")->isChecked());
    EXPECT_EQ(child<QComboBox>(mine, "ssh.reuse.duration")->currentIndex(), 1);
    EXPECT_FALSE(child<QCheckBox>(others, "ssh.reuse")->isChecked()) << "only the selected grant's card reads on";
    EXPECT_TRUE(child<QComboBox>(others, "ssh.reuse.duration")->isVisible()) << "the menu follows the shared choice";
    EXPECT_FALSE(others.isEnabled());
    // A state the view does not follow: checking the box it shows unchecked
    // while the state already says on sends nothing and shows the state.
    world.state.sshApprovalReuseEnabled = false;
    others.render(world.state);
    // Changed without a render, so the box still shows the earlier state when it is clicked.
    world.state.sshApprovalReuseEnabled = true;
    // The card is disabled because its grant is not selected, and a click on a disabled box would
    // be ignored. Enabling it by force lets the click reach the handler.
    others.setEnabled(true);
    // The click checks the box, asking for on, but the state already says on. Sending the toggle
    // would flip reuse off, so nothing is sent, and the box goes back to unchecked because this
    // grant is not the selected one.
    child<QCheckBox>(others, "ssh.reuse")->click();
    EXPECT_TRUE(world.sent.empty());
    EXPECT_FALSE(child<QCheckBox>(others, "ssh.reuse")->isChecked());
    // A decision in flight, or a host that takes no decisions, disables it.
    world.state.setDecision(grant.id(),
                            approver::ApproverState::DecisionProgress{grant, approver::ApprovalDecision::approve});
    mine.render(world.state);
    EXPECT_FALSE(mine.isEnabled());
    // Clearing the decision enables the card again, so the block lasts only as long as the
    // decision does.
    world.state.setDecision(grant.id(), std::nullopt);
    mine.render(world.state);
    EXPECT_TRUE(mine.isEnabled());
    mine.setAllowsDecisions(false);
    mine.render(world.state);
    EXPECT_FALSE(mine.isEnabled());
}

}  // namespace settings_views_test
}  // namespace
}  // namespace velthor::app::settings::qt
