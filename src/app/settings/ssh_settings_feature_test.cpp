// The SSH settings feature on a scripted client in virtual time (one operation
// at a time, cancel, failures becoming messages), its message table, the
// configuration snippet read back by OpenSSH's own parser, what the pane shows,
// and the two core requests of the SSH agent client.

#include "app/settings/ssh_settings_feature.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/store/test_store.hpp"
#include "app/store/testing/issue_capture.hpp"
#include "protocol/ssh_request.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/testing/temp_directory.hpp"
#include "schema/json_codec.hpp"

namespace velthor::app::settings {
namespace asio = boost::asio;

namespace {
namespace ssh_settings_feature_test {

using namespace std::chrono_literals;
using Feature = MacSSHSettingsFeature;
using State = Feature::State;
using Action = Feature::Action;
using platform::async::TestLoop;
using Registration = MacSSHRegistration;
namespace ns = ssh_settings;

// Defaults describe the healthy case, an authenticated login and a running agent, so a test names
// just what departs from it. The switch value is optional because the pane treats none differently
// from false.
MacSSHSnapshot snapshotWith(std::optional<bool> enabled, Registration registration, bool retry = false,
                            protocol::SSHLoginState login = protocol::SSHLoginState::authenticated, bool running = true) {
    MacSSHSnapshot snapshot;
    // The status is filled by position, so a field added to or moved within SSHStatus has to be
    // matched here. The socket path is the one the pane test expects back.
    snapshot.status = protocol::SSHStatus{login, true, enabled, running, "", 0, "/run/velthor/agent.sock", ""};
    snapshot.registration = registration;
    snapshot.updateNeedsRetry = retry;
    return snapshot;
}

// Each endpoint takes one second on the loop's clock.
struct ScriptedAgent {
    // Must point at the loop that runs the test before an endpoint is called; the fixture's
    // constructor sets it.
    TestLoop* loop = nullptr;
    MacSSHSnapshot answer = snapshotWith(true, Registration::enabled);
    // When set, setEnabled fails with this code after its second has passed. It stays set for
    // later calls, and refresh ignores it.
    std::optional<protocol::SSHCLIErrorCode> setEnabledFails;
    std::vector<std::string> calls;

    // The endpoints capture this object by pointer, so it must outlive the client and stay in
    // place. In return, a test can change the answer or read the calls after the store is built.
    MacSSHAgentClient client() {
        MacSSHAgentClient c;
        c.refresh = [this]() -> asio::awaitable<MacSSHSnapshot> {
            // The call is recorded before the wait, so an operation cancelled halfway still shows
            // up in the list.
            calls.push_back("refresh");
            co_await loop->clock().sleepFor(1s);
            co_return answer;
        };
        c.setEnabled = [this](bool on) -> asio::awaitable<void> {
            calls.push_back(on ? "setEnabled(true)" : "setEnabled(false)");
            co_await loop->clock().sleepFor(1s);
            if (setEnabledFails) throw protocol::SSHCLIError(*setEnabledFails);
        };
        return c;
    }
};

// Members are destroyed in reverse order, so the script goes first and the issue capture last,
// after the loop. The stores are locals of the tests and are gone before any of them.
class SSHSettingsFeatureTest : public ::testing::Test {
protected:
    SSHSettingsFeatureTest() { script.loop = &loop; }
    // Builds a store on the fixture's virtual clock with the real reducer and the scripted client,
    // so time passes just when a test advances it.
    std::unique_ptr<store::TestStore<State, Action>> storeWith(State initial = {}) {
        return std::make_unique<store::TestStore<State, Action>>(
            loop, initial, Feature::reducer(),
            [this](store::DependencyValues& values) { values.set<MacSSHAgentClient>(script.client()); });
    }
    store::testing::IssueCapture issues;
    TestLoop loop;
    ScriptedAgent script;
};

// Starts with an old message to show that a new operation clears it.
TEST_F(SSHSettingsFeatureTest, SwitchingEndsWithAFreshSnapshotAndDropsActionsWhileBusy) {
    auto store = storeWith(State{.snapshot = std::nullopt, .busy = false, .message = "old"});
    store->send(ns::SetEnabled{true}, [](State& s) {
        s.busy = true;
        s.message.reset();
    });
    // Sent while busy and without a state change, so the store expects the state to stay as it is.
    // The list of calls at the end confirms that neither action reached the client.
    store->send(ns::Refresh{});
    store->send(ns::SetEnabled{false});
    // One second for setEnabled and one for the refresh that follows it.
    store->advance(2s);
    store->receive(ns::Finished{script.answer}, [&](State& s) {
        s.busy = false;
        s.snapshot = script.answer;
    });
    EXPECT_EQ(script.calls, (std::vector<std::string>{"setEnabled(true)", "refresh"}));
}

// The switch fails after one second, so the refresh is not reached and one second is enough for
// Failed to arrive. The state starts with a snapshot to show that the failure drops it.
TEST_F(SSHSettingsFeatureTest, AFailureBecomesTheMessageAndDropsTheSnapshot) {
    script.setEnabledFails = protocol::SSHCLIErrorCode::authentication_busy;
    auto store = storeWith(State{.snapshot = script.answer, .busy = false, .message = std::nullopt});
    store->send(ns::SetEnabled{false}, [](State& s) { s.busy = true; });
    store->advance(1s);
    const std::string text = "Finish or cancel the current SSH operation, then try again.";
    store->receive(ns::Failed{text}, [&](State& s) {
        s.busy = false;
        s.message = text;
        s.snapshot.reset();
    });
    // The feature recovers by a plain refresh, although the script would still fail a switch: the
    // refresh doesn't call setEnabled. Starting it also clears the failure's message.
    store->send(ns::Refresh{}, [](State& s) {
        s.busy = true;
        s.message.reset();
    });
    store->advance(1s);
    store->receive(ns::Finished{script.answer}, [&](State& s) {
        s.busy = false;
        s.snapshot = script.answer;
    });
}

// The operation is cancelled while it waits in its first second, and the test then runs past the
// point where it would have answered.
TEST_F(SSHSettingsFeatureTest, CancelStopsTheOperationWithoutAMessageOfItsOwn) {
    auto store = storeWith(State{.snapshot = script.answer, .busy = false, .message = std::nullopt});
    store->send(ns::Refresh{}, [](State& s) { s.busy = true; });
    // Lets the effect start and reach its wait without moving the clock; the recorded refresh at
    // the end depends on this step.
    store->runUntilIdle();  // the refresh is under way
    store->send(ns::Cancel{}, [](State& s) {
        s.busy = false;
        s.snapshot.reset();
        s.message = Feature::cancelledMessage;
    });
    // Five seconds are well past the one the refresh needed, so an answer that got through would
    // show as an action the test didn't receive.
    store->advance(5s);  // the cancelled effect sends nothing
    // The state already has no snapshot and holds the cancellation message, so the second cancel
    // changes nothing and no change is expected.
    store->send(ns::Cancel{});  // also while idle
    EXPECT_EQ(script.calls, std::vector<std::string>{"refresh"});
}

TEST(MacSSHSettingsMessage, EachFailureHasItsText) {
    using Code = protocol::SSHCLIErrorCode;
    const std::string unavailable = "SSH agent unavailable. Check Velthor’s connection, then refresh.";
    struct Case {
        std::exception_ptr failure;
        std::string text;
    };
    // The first five carry codes with a text of their own. The others reach the general text by
    // different ways: two through the default of the switch, and two as exceptions of another
    // type.
    const std::vector<Case> cases = {
        {std::make_exception_ptr(protocol::SSHCLIError(Code::invalid_arguments)),
         "SSH configuration is unavailable. Refresh status and try again."},
        {std::make_exception_ptr(protocol::SSHCLIError(Code::invalid_config)),
         "SSH configuration is unavailable. Refresh status and try again."},
        {std::make_exception_ptr(protocol::SSHCLIError(Code::login_required)),
         "Check Velthor’s connection in Account settings, then try again."},
        {std::make_exception_ptr(protocol::SSHCLIError(Code::vaults_unavailable)),
         "SSH keys could not be loaded. Check Velthor’s connection, then try again."},
        {std::make_exception_ptr(protocol::SSHCLIError(Code::authentication_busy)),
         "Finish or cancel the current SSH operation, then try again."},
        {std::make_exception_ptr(protocol::SSHCLIError(Code::agent_unavailable)), unavailable},
        {std::make_exception_ptr(protocol::SSHCLIError(Code::core_protection_failed)), unavailable},
        {std::make_exception_ptr(protocol::SSHManagementError(protocol::SSHManagementErrorCode::helperUnavailable)),
         unavailable},
        {std::make_exception_ptr(std::runtime_error("connection refused")), unavailable},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(macSSHSettingsMessage(each.failure), each.text);
    }
    // A failure that is no std::exception has no text: it is passed on.
    EXPECT_THROW((void)macSSHSettingsMessage(std::make_exception_ptr(7)), int);
}

// `ssh -G -F <file> host`: the options OpenSSH reads for the host.
std::string sshOptions(const std::filesystem::path& config, const std::string& host) {
    // The single quotes keep a path with spaces in one piece, but a path holding a single quote
    // would break the command. Error output is joined to the normal output, so a parse error
    // appears in the failed expectation.
    const std::string command = "ssh -G -F '" + config.string() + "' " + host + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    // A pipe that didn't open counts as -1, and pclose returns the command's status, so 0 means
    // that ssh ran and accepted the file. The test needs ssh on the machine.
    EXPECT_EQ(pipe == nullptr ? -1 : ::pclose(pipe), 0) << out;
    return out;
}

TEST(SSHConfigurationSnippet, OpenSSHReadsTheSocketPathBack) {
    EXPECT_EQ(sshConfigurationSnippet("/run/a.sock"),
              "Host example-host\n    IdentityAgent \"/run/a.sock\"\n    ForwardAgent no\n");
    // The input path is /a\b"c, and it is expected as /a\\b\"c between the quotes; the C++
    // literals add another layer of backslashes.
    EXPECT_EQ(sshConfigurationSnippet("/a\\b\"c"), "Host example-host\n    IdentityAgent \"/a\\\\b\\\"c\"\n"
                                                   "    ForwardAgent no\n")
        << "backslashes doubled first, then quotes escaped";

    platform::testing::TempDirectory dir;
    // The second path has spaces in two of its parts, which OpenSSH reads as one value just
    // because the snippet puts the path in double quotes.
    for (const std::string& path : {std::string("/run/user/1000/velthor/keyporter/agent.sock"),
                                   std::string("/home/a user/My Agent/agent.sock")}) {
        SCOPED_TRACE(path);
        const auto config = dir / "config";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before ssh reads it. Truncating removes the snippet of the previous path.
        std::ofstream(config, std::ios::trunc) << sshConfigurationSnippet(path);
        const std::string options = sshOptions(config, "example-host");
        // ssh -G prints option names in lower case, one to a line. The line feeds on both sides
        // make the whole line match, so a path cut short or with leftover escapes would fail.
        EXPECT_NE(options.find("\nidentityagent " + path + "\n"), std::string::npos) << options;
        EXPECT_NE(options.find("\nforwardagent no\n"), std::string::npos) << options;
        EXPECT_EQ(sshOptions(config, "other-host").find("identityagent " + path), std::string::npos)
            << "only the example host";
    }
}

TEST(MacSSHSettings, ThePaneFollowsTheSnapshot) {
    using Login = protocol::SSHLoginState;
    struct Case {
        const char* name;
        MacSSHSnapshot snapshot;
        bool toggleOn;
        bool toggleEnabled;
        std::string status;
        bool allow;
    };
    // Rows come in near pairs that differ in one input, to show which input decides. With the same
    // unavailable registration and no account, for instance, an update to retry keeps the toggle
    // usable, while without it the toggle is disabled. The last row shows status Disabled together
    // with the allow button.
    const std::vector<Case> cases = {
        {"running", snapshotWith(true, Registration::enabled), true, true, "Running", false},
        {"registered, not running", snapshotWith(true, Registration::enabled, false, Login::authenticated, false),
         true, true, "Starting or unavailable — refresh status", false},
        {"switched off while still registered", snapshotWith(false, Registration::enabled), false, true, "Disabled",
         false},
        {"no switch value, registered", snapshotWith(std::nullopt, Registration::enabled), true, true, "Running",
         false},
        {"no switch value, approval pending", snapshotWith(std::nullopt, Registration::requiresApproval), true, true,
         "Blocked: unit masked", true},
        {"no switch value, disabled", snapshotWith(std::nullopt, Registration::disabled), false, true, "Disabled",
         false},
        {"not registered, an agent started otherwise runs", snapshotWith(true, Registration::disabled), true, true,
         "Running", false},
        {"not registered, no agent heard", snapshotWith(true, Registration::disabled, false, Login::authenticated, false),
         true, true, "Disabled", false},
        {"no switch value, retry", snapshotWith(std::nullopt, Registration::disabled, true), true, true,
         "Update needs retry", false},
        {"retry without an account", snapshotWith(true, Registration::unavailable, true, Login::login_required), true,
         true, "Update needs retry", false},
        {"unavailable without an account", snapshotWith(true, Registration::unavailable, false, Login::locked), true,
         false, "Unavailable", false},
        {"registered without an account", snapshotWith(false, Registration::requiresApproval, false, Login::invalid),
         false, true, "Disabled", true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Not busy and without a message, so the toggle's state follows from the snapshot alone.
        const auto model = macSSHSettings(State{.snapshot = each.snapshot, .busy = false, .message = std::nullopt});
        EXPECT_TRUE(model.details);
        EXPECT_EQ(model.toggleOn, each.toggleOn);
        EXPECT_EQ(model.toggleEnabled, each.toggleEnabled);
        EXPECT_EQ(model.statusText, each.status);
        EXPECT_EQ(model.allowButton, each.allow);
        EXPECT_EQ(model.socketPath, "/run/velthor/agent.sock");
        EXPECT_TRUE(model.refreshEnabled);
        EXPECT_FALSE(model.busyRow);
    }
    // The same healthy snapshot as the first row, now busy: the toggle and the refresh are both
    // locked, and the busy row takes their place as the way out.
    const auto busy = macSSHSettings(State{.snapshot = snapshotWith(true, Registration::enabled), .busy = true,
                                           .message = std::nullopt});
    EXPECT_FALSE(busy.toggleEnabled);
    EXPECT_FALSE(busy.refreshEnabled);
    EXPECT_TRUE(busy.busyRow);
    const auto failed = macSSHSettings(State{.snapshot = std::nullopt, .busy = false, .message = "text"});
    EXPECT_FALSE(failed.details) << "no toggle, status or snippet without a snapshot";
    EXPECT_EQ(failed.message, "text");
}

// Replaces the transport to the core by a lambda that records what would be sent, then checks
// which requests get through and in what form.
TEST(MacSSHAgentCoreRequests, OnlyStatusAndVaultsGoToTheCore) {
    TestLoop loop;
    std::vector<protocol::MacSSHCoreRequest> sent;
    // One reply serves all calls. Comparing it with the result shows that it comes back whole
    // after being encoded and decoded.
    protocol::SSHManagementResponse reply;
    reply.status = snapshotWith(true, Registration::enabled).status;
    clients::CorePerform perform = [&](base::Bytes request, std::optional<platform::async::Clock::Duration> timeout,
                              protocol::MacCoreClientRole role) -> asio::awaitable<base::Bytes> {
        // Checked inside the transport, so the timeout and the role are verified for every request
        // that goes out, including the switch.
        EXPECT_EQ(timeout, std::optional<platform::async::Clock::Duration>(60s));
        EXPECT_EQ(role, protocol::MacCoreClientRole::ui);
        sent.push_back(protocol::MacSSHCoreRequest::decode(request));
        co_return schema::encodeJsonData(reply);
    };
    auto execute = macSSHExecute(perform);
    using Request = protocol::SSHManagementRequest;
    // The first two use allowed commands with an extra argument. An empty string and a zero still
    // count as present, so they are refused just as other values would be; the last two use
    // commands that are refused even without arguments.
    for (const Request& refused : {Request{protocol::SSHCommand::status, std::string(""), std::nullopt},
                                   Request{protocol::SSHCommand::vaults, std::nullopt, std::int64_t{0}},
                                   Request{protocol::SSHCommand::login, std::nullopt, std::nullopt},
                                   Request{protocol::SSHCommand::config, std::nullopt, std::nullopt}}) {
        try {
            loop.run(execute(refused));
            // Reached when no exception came, which would mean that the request was accepted.
            ADD_FAILURE() << "sent";
        } catch (const protocol::SSHManagementError& error) {
            EXPECT_EQ(error.code(), protocol::SSHManagementErrorCode::invalidRequest);
        }
    }
    EXPECT_TRUE(sent.empty()) << "nothing is sent for a refused request";

    EXPECT_EQ(loop.run(execute(Request{protocol::SSHCommand::status, std::nullopt, std::nullopt})), reply);
    EXPECT_EQ(loop.run(execute(Request{protocol::SSHCommand::vaults, std::nullopt, std::nullopt})), reply);
    // The function returned here is a temporary that lives until the end of the statement, so it
    // outlasts the run of the coroutine it starts.
    loop.run(macSSHSetCoreEnabled(perform)(true));
    // Stops the test here on a wrong count, since the lines below index into the list. Three
    // requests are expected: the two accepted ones and the switch.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], protocol::MacSSHCoreRequest(protocol::ssh_operation::Status{}));
    EXPECT_EQ(sent[1], protocol::MacSSHCoreRequest(protocol::ssh_operation::Vaults{}));
    EXPECT_EQ(sent[2], protocol::MacSSHCoreRequest(protocol::ssh_operation::Enabled{true}));
    EXPECT_FALSE(sent[0].requestID.has_value());
}

// Both issues are announced before the calls, so the capture takes them as expected. Each endpoint
// must also throw, so that code under test can't go on with a made-up answer.
TEST(MacSSHAgentClient, TheTestValueReportsEachEndpointAndFails) {
    store::testing::IssueCapture issues;
    TestLoop loop;
    const auto client = MacSSHAgentClient::testValue();
    issues.expect("Unimplemented: 'MacSSHAgentClient.refresh'");
    issues.expect("Unimplemented: 'MacSSHAgentClient.setEnabled'");
    EXPECT_THROW(loop.run(client.refresh()), store::UnimplementedEndpoint);
    EXPECT_THROW(loop.run(client.setEnabled(true)), store::UnimplementedEndpoint);
}

}  // namespace ssh_settings_feature_test
}  // namespace
}  // namespace velthor::app::settings
