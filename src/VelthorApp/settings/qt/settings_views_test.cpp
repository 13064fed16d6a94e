// The settings views on the offscreen platform: what each shows for its state,
// what its controls send, and the SSH snippet on the clipboard.

#include "VelthorApp/settings/qt/settings_views.hpp"

#include <gtest/gtest.h>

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

#include "VelthorApp/store/store.hpp"
#include "VelthorApp/store/testing/issue_capture.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/testing/offscreen_qt_application.hpp"

namespace velthor::app {
namespace {
namespace settings_views_test {

// Nothing reads this pointer; it exists so that its initializer performs the registration during
// static initialization.
[[maybe_unused]] const auto* const kQt = platform::testing::registerOffscreenQtApplication("settings-views-tests");

using platform::async::TestLoop;

template <class W>
W* child(QWidget& parent, const char* name) {
    // The search goes through all descendants and matches the type as well as the name, so a
    // widget of another class under the same name counts as missing. The expectation does not stop
    // the test; it prints the name before a caller uses the null pointer.
    auto* widget = parent.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

TEST(LoginItemSettingsView, ChecksFirstThenFollowsTheSnapshot) {
    testing::IssueCapture issues;
    TestLoop loop;
    MacLoginItemSnapshot answer{MacLoginItemStatus::requiresApproval, std::nullopt};
    std::vector<std::string> calls;
    MacLoginItemClient client;
    // Leaves no entry in `calls`, so the comparisons of `calls` below say nothing about
    // initialize.
    client.initialize = [&]() -> asio::awaitable<MacLoginItemSnapshot> { co_return answer; };
    // `answer` is captured by reference and read when the coroutine runs, so assigning to it later
    // changes what the next refresh returns.
    client.refresh = [&]() -> asio::awaitable<MacLoginItemSnapshot> {
        calls.push_back("refresh");
        co_return answer;
    };
    client.setEnabled = [&](bool on) -> asio::awaitable<MacLoginItemSnapshot> {
        calls.push_back(on ? "on" : "off");
        co_return answer;
    };
    client.openSystemSettings = [&]() -> asio::awaitable<void> {
        calls.push_back("open");
        co_return;
    };
    DependencyValues values(DependencyContext::test);
    values.set<MacLoginItemClient>(client);
    Store<MacLoginItemFeature::State, MacLoginItemFeature::Action> store(loop.executor(), {},
                                                                         MacLoginItemFeature::reducer(), values);
    LoginItemSettingsView view(store);
    auto* toggle = child<QCheckBox>(view, "mac.launch-at-login");
    // The loop has not run yet, so this is the row for a state without a snapshot. isHidden() is
    // used because isVisible() is false for each child of a window that is not shown.
    EXPECT_FALSE(toggle->isEnabled());
    EXPECT_FALSE(child<QProgressBar>(view, "login-item.checking")->isHidden());
    EXPECT_EQ(child<QProgressBar>(view, "login-item.checking")->accessibleName(), "Checking launch at login");
    EXPECT_TRUE(child<QLabel>(view, "login-item.status")->isHidden());

    view.show();
    // The coroutines make progress only when the test drives the loop, so the answer reaches the
    // view here and not during show().
    loop.runUntilIdle();
    EXPECT_EQ(calls, std::vector<std::string>{"refresh"}) << "shown: refresh";
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(child<QLabel>(view, "login-item.status")->text(),
              "Launch at login is off. Allow Velthor in System Settings to enable it.");
    EXPECT_FALSE(child<QPushButton>(view, "login-item.open-settings")->isHidden());
    toggle->click();
    loop.runUntilIdle();
    EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "open"})) << "approval pending: the settings open";
    // Qt flips a check box by itself on a click, so an unchecked box here means that the view put
    // it back to match the state.
    EXPECT_FALSE(toggle->isChecked()) << "the state did not change";

    // With the approval no longer pending, the same click on the toggle now asks the client to
    // enable the item instead of opening the settings.
    answer = {MacLoginItemStatus::notRegistered, MacLoginItemSnapshot::Failure::registration};
    store.send(login_items::Refresh{});
    loop.runUntilIdle();
    EXPECT_TRUE(child<QPushButton>(view, "login-item.open-settings")->isHidden());
    EXPECT_EQ(child<QLabel>(view, "login-item.failure")->text(), "Could not enable launch at login. Try again.");
    toggle->click();
    loop.runUntilIdle();
    // Only the last entry is compared, since the refresh sent above has added one of its own.
    EXPECT_EQ(calls.back(), "on");
}

TEST(SSHSettingsView, ShowsTheAgentAndCopiesTheSnippet) {
    testing::IssueCapture issues;
    TestLoop loop;
    MacSSHSnapshot answer;
    // The quotes in the socket path tell the two renderings apart: the label must show the path as
    // it is, and the copied snippet must escape it.
    answer.status = ipc::SSHStatus{ipc::SSHLoginState::authenticated, true, true, true, "", 0, "/run/a \"b\".sock",
                                   ""};
    // The agent itself reports a working login, so the status text and the allow button expected
    // below come from this pending registration.
    answer.registration = MacSSHRegistration::requiresApproval;
    std::vector<std::string> calls;
    MacSSHAgentClient client;
    client.refresh = [&]() -> asio::awaitable<MacSSHSnapshot> {
        calls.push_back("refresh");
        co_return answer;
    };
    client.setEnabled = [&](bool on) -> asio::awaitable<void> {
        calls.push_back(on ? "on" : "off");
        co_return;
    };
    DependencyValues values(DependencyContext::test);
    values.set<MacSSHAgentClient>(client);
    Store<MacSSHSettingsFeature::State, MacSSHSettingsFeature::Action> store(loop.executor(), {},
                                                                             MacSSHSettingsFeature::reducer(), values);
    int opened = 0;
    SSHSettingsView view(store, nullptr, [&] { ++opened; });
    // isVisibleTo() tells whether the box would appear if the view were shown, which works before
    // show().
    EXPECT_FALSE(child<QCheckBox>(view, "ssh.enabled")->isVisibleTo(&view)) << "no snapshot yet";
    view.show();
    loop.runUntilIdle();
    EXPECT_EQ(calls, std::vector<std::string>{"refresh"});
    auto* toggle = child<QCheckBox>(view, "ssh.enabled");
    EXPECT_TRUE(toggle->isVisible());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(child<QLabel>(view, "ssh.status")->text(), "Allow in System Settings");
    child<QPushButton>(view, "ssh.allow")->click();
    // The loop was not run after the click, so the callback must be called directly from the
    // click.
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(child<QLabel>(view, "ssh.socket-path")->isVisible()) << "the configuration starts closed";
    child<QToolButton>(view, "ssh.configuration")->click();
    EXPECT_EQ(child<QLabel>(view, "ssh.socket-path")->text(), "/run/a \"b\".sock") << "shown unescaped";
    // The snippet puts the path between quotes, so each quote inside it gains a backslash: a
    // "b".sock is copied as a \"b\".sock.
    child<QPushButton>(view, "ssh.copy-configuration")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "Host example-host\n    IdentityAgent \"/run/a \\\"b\\\".sock\"\n    ForwardAgent no\n");

    toggle->click();
    loop.runUntilIdle();
    // setEnabled returns no snapshot, so a second refresh has to follow "off" to learn the new
    // state.
    EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "off", "refresh"}));
    EXPECT_TRUE(child<QPushButton>(view, "ssh.cancel")->isHidden());
    EXPECT_TRUE(child<QLabel>(view, "ssh.message")->isHidden());
    // The loop is deliberately left idle after this click. Running it would finish the refresh,
    // and neither the busy state nor the cancel button could be observed.
    child<QPushButton>(view, "ssh.refresh")->click();
    EXPECT_FALSE(child<QPushButton>(view, "ssh.cancel")->isHidden()) << "busy";
    EXPECT_FALSE(child<QPushButton>(view, "ssh.refresh")->isEnabled());
    child<QPushButton>(view, "ssh.cancel")->click();
    // Lets the cancelled work unwind before the message and the missing snapshot are checked.
    loop.runUntilIdle();
    EXPECT_EQ(child<QLabel>(view, "ssh.message")->text(), "SSH setup cancelled. Refresh status before retrying.");
    EXPECT_FALSE(toggle->isVisibleTo(&view)) << "no snapshot after a cancel";
}

TEST(SSHApprovalReuseControlsView, SendsTheToggleAndTheDurationForItsGrant) {
    testing::IssueCapture issues;
    TestLoop loop;
    schema::RealmPresentationRequest request;
    request.requestID = Bytes(32, 7);
    request.operation = "ssh_sign";
    request.allowExport = true;
    request.expiresAt = 2'000;
    const ApproverGrantDetail grant{request};
    ApproverState initial;
    // sshApprovalReuseControls enables the controls only when the selected grant and the selected
    // ID both match the grant, so both are set.
    initial.setSelectedGrant(grant);
    initial.setSelectedGrantID(grant.id());
    std::vector<ApproverAction> sent;
    // Stands in for the approver's reducer: it records each action but applies only the toggle,
    // which is enough for the view to redraw with reuse on. A chosen duration is recorded and
    // leaves the state alone.
    Reducer<ApproverState, ApproverAction> recording = [&](ApproverState& state, const ApproverAction& action) {
        sent.push_back(action);
        if (std::holds_alternative<approver_action::SSHApprovalReuseToggled>(action)) {
            state.sshApprovalReuseEnabled = !state.sshApprovalReuseEnabled;
        }
        return Effect<ApproverAction>::none();
    };
    Store<ApproverState, ApproverAction> store(loop.executor(), initial, recording,
                                               DependencyValues(DependencyContext::test));
    SSHApprovalReuseControlsView view(grant, store, true, false, nullptr, [] { return std::int64_t{1'000}; });
    view.show();
    auto* toggle = child<QCheckBox>(view, "ssh.reuse");
    auto* menu = child<QComboBox>(view, "ssh.reuse.duration");
    EXPECT_TRUE(view.isEnabled());
    EXPECT_FALSE(menu->isVisible()) << "no menu while reuse is off";
    EXPECT_FALSE(child<QLabel>(view, "ssh.reuse.shift-hint")->isVisible());
    EXPECT_TRUE(child<QLabel>(view, "ssh.reuse.caption")->isVisible());
    toggle->click();
    // The loop is not run in this test, so sending, reducing and redrawing must all happen within
    // the click.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], ApproverAction(approver_action::SSHApprovalReuseToggled{grant}));
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->count(), 3);
    EXPECT_EQ(menu->itemText(2), "1 hour");
    // QComboBox emits activated for a choice made by the user and not for an index set from code,
    // so the test emits the signal itself.
    menu->activated(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], ApproverAction(approver_action::SSHApprovalReuseDurationSelected{
                           SSHApprovalReuseDuration::oneHour, grant}));

    // A second view over the same store, where reuse is now on. Its clock stands at the grant's
    // expiresAt, and 2000 < 2000 is false, so it must be disabled; the first view at 1000 was
    // enabled.
    SSHApprovalReuseControlsView expired(grant, store, true, true, nullptr, [] { return std::int64_t{2'000}; });
    expired.show();
    EXPECT_FALSE(expired.isEnabled()) << "at the expiry second";
    EXPECT_TRUE(child<QLabel>(expired, "ssh.reuse.shift-hint")->isVisible());
}

}  // namespace settings_views_test
}  // namespace
}  // namespace velthor::app
