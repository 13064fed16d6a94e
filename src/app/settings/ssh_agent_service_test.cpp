// The SSH agent service on a scripted world (keyporter's registration, the
// core's SSH switch and status, the helper identity and the stored record):
// turning on with its roll-back, turning off, the busy guard, cancellation, and
// the update reconciliation.

#include "app/settings/ssh_agent_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/errors.hpp"
#include "schema/raw_value.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::app::settings {
namespace {
namespace ssh_agent_service_test {

using namespace std::chrono_literals;
using platform::async::TestLoop;
using Registration = MacSSHRegistration;
using protocol::SSHCLIErrorCode;
using protocol::SSHManagementErrorCode;
using Record = MacSSHAgentUpdateRecord;
using Calls = std::vector<std::string>;

// The dependencies capture this object's address, so the world has to outlive the services made
// from it. Calls are logged in order, which lets the tests check the sequence of steps as well as
// the end state.
struct World {
    TestLoop* loop = nullptr;
    Registration registration = Registration::disabled;
    // What the registration reads after a successful register call.
    Registration afterRegister = Registration::enabled;
    bool registerFails = false;
    bool unregisterFails = false;
    bool coreFails = false;
    bool statusFails = false;
    std::optional<SSHCLIErrorCode> statusError;
    bool statusMissing = false;
    // A zero duration skips the sleep; a positive one parks the call, so a test can act while it
    // is under way.
    std::chrono::seconds coreTakes{0};
    std::chrono::seconds identityTakes{0};
    // Signed in and configured with the core switch off, so an unchanged world takes the full
    // turn-on path.
    protocol::SSHStatus status{protocol::SSHLoginState::authenticated, true, false, false, "", 0, "/run/agent.sock", ""};
    // Without a value the identity call throws, as for an empty helper.
    std::optional<std::string> identity = std::string("sha256:new");
    Record record;
    Calls calls;

    MacSSHAgentService::Dependencies dependencies() {
        return {
            .registration = [this] { return registration; },
            .registerAgent =
                [this] {
                    // Logged before the possible failure, so refused attempts show up in the
                    // expected calls too. A refusal leaves the registration as it was.
                    calls.push_back("register");
                    if (registerFails) throw std::runtime_error("register refused");
                    registration = afterRegister;
                },
            .unregisterAgent = [this]() -> asio::awaitable<void> {
                calls.push_back("unregister");
                if (unregisterFails) throw std::runtime_error("unregister refused");
                // A later register call therefore starts from disabled, as it does in the middle
                // of an update.
                registration = Registration::disabled;
                co_return;
            },
            .execute = [this](protocol::SSHManagementRequest) -> asio::awaitable<protocol::SSHManagementResponse> {
                calls.push_back("status");
                // Three different failures can be scripted: the call itself throws, the response
                // carries an error code, or it carries no status at all.
                if (statusFails) throw std::runtime_error("core unavailable");
                protocol::SSHManagementResponse response;
                response.error = statusError;
                if (!statusMissing) response.status = status;
                co_return response;
            },
            .setCoreEnabled = [this](bool on) -> asio::awaitable<void> {
                calls.push_back(on ? "core on" : "core off");
                // The sleep comes before the effect, so the switch still has its old value while
                // the call is parked.
                if (coreTakes > 0s) co_await loop->clock().sleepFor(coreTakes);
                // Thrown before the assignment, so a refused switch leaves status.enabled
                // unchanged.
                if (coreFails) throw std::runtime_error("core refused");
                status.enabled = on;
            },
            .updates =
                {
                    .identity = [this]() -> asio::awaitable<std::string> {
                        calls.push_back("identity");
                        if (identityTakes > 0s) co_await loop->clock().sleepFor(identityTakes);
                        if (!identity) {
                            throw platform::ArtifactIdentityError(
                                platform::ArtifactIdentityErrorCode::artifactUnavailable, "empty");
                        }
                        co_return *identity;
                    },
                    .load = [this] { return record; },
                    .save =
                        [this](Record saved) {
                            // Loads are not logged, so the expected calls show when the record is
                            // written but not when it is read.
                            calls.push_back("save");
                            record = std::move(saved);
                        },
                },
        };
    }
};

class SSHAgentServiceTest : public ::testing::Test {
protected:
    // The scripted sleeps go through this pointer. Tests that replace the world with a fresh one
    // have to set it again.
    SSHAgentServiceTest() { world.loop = &loop; }
    std::shared_ptr<MacSSHAgentService> service() { return MacSSHAgentService::make(world.dependencies()); }

    // Runs setEnabled to its end; the failure's description, or "" on success.
    std::string setEnabled(const std::shared_ptr<MacSSHAgentService>& agent, bool on) {
        auto task = platform::async::spawn(loop.executor(), [agent, on]() -> asio::awaitable<void> {
            co_await agent->setEnabled(on);
        });
        return outcome(task);
    }
    // Runs the task to its end and turns its failure into text that the case tables can compare.
    // The specific error types are caught before std::exception, which would otherwise take those
    // derived from it.
    std::string outcome(const platform::async::Task<void>& task) {
        try {
            loop.finish(task);
        } catch (const protocol::SSHCLIError& error) {
            return "SSHCLIError." + std::string(schema::rawValue(error.code()));
        } catch (const protocol::SSHManagementError& error) {
            return "SSHManagementError." + std::string(schema::rawValue(error.code()));
        } catch (const platform::ArtifactIdentityError&) {
            return "artifactUnavailable";
        } catch (const std::exception& error) {
            // Cancellation is told apart here; other exceptions give their own text, such as "core
            // refused" from the world.
            if (platform::async::isCancellation(std::current_exception())) return "cancelled";
            return error.what();
        }
        return "";
    }

    TestLoop loop;
    World world;
};

// Each case starts with the core switch off unless its setup says otherwise, and with an identity
// left pending. The call lists show how far the turn-on got: "status" alone means that it stopped
// before changing anything, and "save", "core off" at the end is the roll-back.
TEST_F(SSHAgentServiceTest, TurningOnSwitchesTheCoreFirstAndRollsBackOnlyWhatItTurnedOn) {
    struct Case {
        const char* name;
        std::function<void(World&)> setup;
        Calls calls;
        std::string failure;
        // The core switch as the world holds it afterwards; optional because the status field
        // itself may be unknown.
        std::optional<bool> coreAfter;
    };
    const std::vector<Case> cases = {
        {"disabled: registered with the identity applied", [](World&) {},
         {"status", "core on", "identity", "register", "save"}, "", true},
        {"approval pending: nothing registered", [](World& w) { w.registration = Registration::requiresApproval; },
         {"status", "core on"}, "", true},
        {"already registered", [](World& w) { w.registration = Registration::enabled; }, {"status", "core on"}, "",
         true},
        {"unavailable: rolled back", [](World& w) { w.registration = Registration::unavailable; },
         {"status", "core on", "save", "core off"}, "SSHManagementError.helperUnavailable", false},
        {"register fails with the core off before: rolled back", [](World& w) { w.registerFails = true; },
         {"status", "core on", "identity", "register", "save", "core off"}, "register refused", false},
        {"register fails with the core on before: the switch stays on",
         [](World& w) {
             // With the switch on before, the failed registration adds neither "save" nor "core
             // off", and the error is still reported.
             w.registerFails = true;
             w.status.enabled = true;
         },
         {"status", "core on", "identity", "register"}, "register refused", true},
        {"an empty helper: rolled back", [](World& w) { w.identity.reset(); },
         {"status", "core on", "identity", "save", "core off"}, "artifactUnavailable", false},
        {"the core refuses the switch: rolled back", [](World& w) { w.coreFails = true; },
         {"status", "core on", "save", "core off"}, "core refused", false},
        {"not signed in", [](World& w) { w.status.loginState = protocol::SSHLoginState::login_required; }, {"status"},
         "SSHCLIError.login_required", false},
        {"not configured", [](World& w) { w.status.configured = false; }, {"status"}, "SSHCLIError.login_required",
         false},
        {"the core answers an error code", [](World& w) { w.statusError = SSHCLIErrorCode::vaults_unavailable; },
         {"status"}, "SSHCLIError.vaults_unavailable", false},
        {"the core answers no status", [](World& w) { w.statusMissing = true; }, {"status"},
         "SSHManagementError.invalidResponse", false},
        {"no core", [](World& w) { w.statusFails = true; }, {"status"}, "core unavailable", false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        world = World{};
        world.loop = &loop;
        // The half-finished update makes the record's fate visible: a successful registration
        // replaces it, and a roll-back keeps "sha256:old" but drops "sha256:half".
        world.record = Record{"sha256:old", "sha256:half", true};
        each.setup(world);
        auto agent = service();
        EXPECT_EQ(setEnabled(agent, true), each.failure);
        EXPECT_EQ(world.calls, each.calls);
        EXPECT_EQ(world.status.enabled, each.coreAfter);
        EXPECT_FALSE(agent->busy());
        // Limited to cases that really called register. An agent already registered passes without
        // that call, and its record is left alone.
        if (each.failure.empty() && world.registration == Registration::enabled &&
            std::find(each.calls.begin(), each.calls.end(), "register") != each.calls.end()) {
            EXPECT_EQ(world.record, (Record{"sha256:new", std::nullopt, std::nullopt}));
        }
        if (std::find(each.calls.begin(), each.calls.end(), "core off") != each.calls.end()) {
            EXPECT_EQ(world.record, (Record{"sha256:old", std::nullopt, std::nullopt}))
                << "the roll-back drops the pending identity";
        }
    }
}

// The registration decides whether unregister is called at all; a core failure does not prevent
// it. With both steps failing, the caller sees "unregister refused", and "core refused" appears
// when the unregistration went through.
TEST_F(SSHAgentServiceTest, TurningOffTriesBothStepsAndReportsTheUnregistrationFirst) {
    struct Case {
        const char* name;
        Registration registration;
        bool coreFails;
        bool unregisterFails;
        Calls calls;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"disabled: only the core", Registration::disabled, false, false, {"save", "core off"}, ""},
        {"enabled", Registration::enabled, false, false, {"save", "core off", "unregister"}, ""},
        {"approval pending", Registration::requiresApproval, false, false, {"save", "core off", "unregister"}, ""},
        {"both fail", Registration::enabled, true, true, {"save", "core off", "unregister"}, "unregister refused"},
        {"only the core fails", Registration::enabled, true, false, {"save", "core off", "unregister"},
         "core refused"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        world = World{};
        world.loop = &loop;
        world.registration = each.registration;
        world.unregisterFails = each.unregisterFails;
        world.coreFails = each.coreFails;
        // Pending but not from an update; turning off drops it all the same, without asking for
        // the status.
        world.record = Record{"sha256:old", "sha256:half", false};
        auto agent = service();
        EXPECT_EQ(setEnabled(agent, false), each.failure);
        EXPECT_EQ(world.calls, each.calls);
        // Holds in the failing cases as well, since the record is saved before either step is
        // tried.
        EXPECT_EQ(world.record, (Record{"sha256:old", std::nullopt, std::nullopt}));
        EXPECT_FALSE(agent->busy());
    }
}

TEST_F(SSHAgentServiceTest, BusyRefusesASecondSwitchButNotARefresh) {
    // Parks the first turn-on inside its core call, after busy has been set and before anything is
    // registered.
    world.coreTakes = 5s;
    // The pending identity makes the refresh below ask for a retry although no reconciliation has
    // run.
    world.record = Record{"sha256:old", "sha256:half", true};
    auto agent = service();
    auto first = platform::async::spawn(loop.executor(), [agent]() -> asio::awaitable<void> {
        co_await agent->setEnabled(true);
    });
    // Lets the first task run until it waits in the scripted sleep.
    loop.runUntilIdle();
    ASSERT_TRUE(agent->busy());
    // Drops the first task's calls, so the checks below see just what the second switch and the
    // refresh add.
    world.calls.clear();
    EXPECT_EQ(setEnabled(agent, false), "SSHCLIError.authentication_busy");
    EXPECT_TRUE(world.calls.empty()) << "nothing changes";

    auto snapshot = loop.run([agent]() -> asio::awaitable<MacSSHSnapshot> { co_return co_await agent->refresh(); });
    EXPECT_EQ(world.calls, Calls{"status"}) << "the reconciliation is skipped while busy";
    EXPECT_TRUE(snapshot.updateNeedsRetry) << "a pending identity is stored";
    // The first turn-on registers after its core call, so the agent still reads as disabled here.
    EXPECT_EQ(snapshot.registration, Registration::disabled);
    // The parked task then finishes normally: neither the refused switch nor the refresh disturbed
    // it.
    EXPECT_EQ(outcome(first), "");
    EXPECT_FALSE(agent->busy());
}

TEST_F(SSHAgentServiceTest, ACancelledTurnOnStillSendsTheRollBack) {
    // Parks the turn-on while it reads the identity, when the core is already on but nothing is
    // registered.
    world.identityTakes = 5s;
    auto agent = service();
    auto task = platform::async::spawn(loop.executor(), [agent]() -> asio::awaitable<void> {
        co_await agent->setEnabled(true);
    });
    loop.runUntilIdle();
    ASSERT_EQ(world.calls, (Calls{"status", "core on", "identity"}));
    // The cancellation arrives during the sleep, so "register" never appears in the calls and the
    // failure leads to the roll-back.
    task.cancel();
    EXPECT_EQ(outcome(task), "cancelled");
    // "core off" is sent although its caller was cancelled, because the roll-back runs as a
    // separate task.
    EXPECT_EQ(world.calls, (Calls{"status", "core on", "identity", "save", "core off"}));
    EXPECT_EQ(world.status.enabled, false);
    EXPECT_FALSE(agent->busy());
}

// Each case runs one reconciliation on a fresh service. The calls tell the paths apart:
// "unregister" needs an enabled registration, "status" needs a pending identity that is not from
// an update, and the two saves around the registration are the pending and the applied record.
TEST_F(SSHAgentServiceTest, ReconciliationReRegistersOnceForChangedFiles) {
    struct Case {
        const char* name;
        std::function<void(World&)> setup;
        Calls calls;
        Record record;
        bool updateFailed;
    };
    // Matches the world's default identity, so a case that ends with this record has taken over
    // the current helper.
    const Record applied{"sha256:new", std::nullopt, std::nullopt};
    const std::vector<Case> cases = {
        {"registered, nothing recorded", [](World& w) { w.registration = Registration::enabled; },
         {"identity", "save", "unregister", "register", "save"}, applied, false},
        {"registered, files changed",
         [](World& w) {
             w.registration = Registration::enabled;
             // "sha256:old" differs from the helper's "sha256:new", so the agent is unregistered
             // and registered again.
             w.record = {"sha256:old", std::nullopt, std::nullopt};
         },
         {"identity", "save", "unregister", "register", "save"}, applied, false},
        {"up to date",
         [&](World& w) {
             w.registration = Registration::enabled;
             // The identity is still read to find this out, but equal values end the run without a
             // save.
             w.record = applied;
         },
         {"identity"}, applied, false},
        {"not registered, nothing pending", [](World&) {}, {}, Record{}, false},
        {"approval pending drops the pending identity",
         [](World& w) {
             w.registration = Registration::requiresApproval;
             // Approval is checked before the identity is read, so the single call is the save
             // that drops "sha256:half".
             w.record = {"sha256:old", "sha256:half", true};
         },
         {"save"}, Record{"sha256:old", std::nullopt, std::nullopt}, false},
        {"an interrupted update is taken up again",
         [](World& w) { w.record = {"sha256:old", "sha256:half", true}; },
         {"identity", "save", "register", "save"}, applied, false},
        {"pending not from an update, core switch off",
         [](World& w) { w.record = {"sha256:old", "sha256:half", std::nullopt}; },
         {"status", "save"}, Record{"sha256:old", std::nullopt, std::nullopt}, false},
        {"pending not from an update, core switch unknown",
         [](World& w) {
             w.record = {"sha256:old", "sha256:half", false};
             // Neither on nor off: the pending identity is kept, and the run does not count as
             // failed.
             w.status.enabled.reset();
         },
         {"status"}, Record{"sha256:old", "sha256:half", false}, false},
        {"pending not from an update, core switch on",
         [](World& w) {
             w.record = {"sha256:old", "sha256:half", false};
             // The core confirms that the agent is wanted. The registration is disabled, so
             // register follows without an unregister.
             w.status.enabled = true;
         },
         {"status", "identity", "save", "register", "save"}, applied, false},
        {"pending, the core cannot be asked",
         [](World& w) {
             w.record = {"sha256:old", "sha256:half", false};
             // An unanswered question keeps the pending identity and counts as a failure, unlike
             // an unknown switch.
             w.statusFails = true;
         },
         {"status"}, Record{"sha256:old", "sha256:half", false}, true},
        {"an empty helper",
         [](World& w) {
             // Needed to get as far as the identity; a disabled agent with nothing pending would
             // return before it.
             w.registration = Registration::enabled;
             w.identity.reset();
         },
         {"identity"}, Record{}, true},
        {"unregister fails: the pending identity stays",
         [](World& w) {
             w.registration = Registration::enabled;
             // The first save has already stored "sha256:new" as pending from an update. The
             // applied identity stays absent because this world began with an empty record.
             w.unregisterFails = true;
         },
         {"identity", "save", "unregister"}, Record{std::nullopt, "sha256:new", true}, true},
        {"register fails",
         [](World& w) {
             w.registration = Registration::enabled;
             // The agent is unregistered by now, so the pending identity in the record is what a
             // later run goes by.
             w.registerFails = true;
         },
         {"identity", "save", "unregister", "register"}, Record{std::nullopt, "sha256:new", true}, true},
        {"unavailable with an identity pending",
         [](World& w) {
             w.registration = Registration::unavailable;
             // The run stops before its first save, so "sha256:half" is not replaced by the newly
             // read identity.
             w.record = {"sha256:old", "sha256:half", true};
         },
         {"identity"}, Record{"sha256:old", "sha256:half", true}, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        world = World{};
        world.loop = &loop;
        each.setup(world);
        auto agent = service();
        loop.run([agent]() -> asio::awaitable<void> { co_await agent->reconcileUpdate(); });
        EXPECT_EQ(world.calls, each.calls);
        EXPECT_EQ(world.record, each.record);
        EXPECT_EQ(agent->updateFailed(), each.updateFailed);
        EXPECT_FALSE(agent->busy());
    }
}

// One service is used throughout, because the failure flag lives in the object and has to carry
// over from the first refresh to the second.
TEST_F(SSHAgentServiceTest, AFailedReconciliationAsksForARetryUntilOneSucceeds) {
    world.registration = Registration::enabled;
    world.identity.reset();
    auto agent = service();
    auto refresh = [agent]() -> asio::awaitable<MacSSHSnapshot> { co_return co_await agent->refresh(); };
    // The record holds nothing pending at this point, so the answer comes from the failure flag
    // alone.
    EXPECT_TRUE(loop.run(refresh).updateNeedsRetry);
    // Now the identity can be read. With nothing applied yet, the second refresh registers again
    // and clears the flag.
    world.identity = "sha256:new";
    const MacSSHSnapshot snapshot = loop.run(refresh);
    EXPECT_FALSE(snapshot.updateNeedsRetry);
    EXPECT_EQ(snapshot.registration, Registration::enabled);
    EXPECT_EQ(snapshot.status, world.status);
}

// Covers both numbers that mean disabled, and one number on either side of the known range.
TEST(MacSSHRegistration, StatusNumbersMap) {
    EXPECT_EQ(macSSHRegistration(0), Registration::disabled);
    EXPECT_EQ(macSSHRegistration(1), Registration::enabled);
    EXPECT_EQ(macSSHRegistration(2), Registration::requiresApproval);
    EXPECT_EQ(macSSHRegistration(3), Registration::disabled);
    EXPECT_EQ(macSSHRegistration(4), Registration::unavailable);
    EXPECT_EQ(macSSHRegistration(-1), Registration::unavailable);
}

// Text that is too long, malformed or wrongly typed gives an empty record instead of an error.
// Unknown keys and null members do not spoil the rest.
TEST(MacSSHAgentUpdateRecord, ReadsOnlySmallRecordsOfItsOwnShape) {
    const Record full{"sha256:a", "sha256:b", true};
    // A record with its three fields set has to survive encoding and decoding unchanged.
    EXPECT_EQ(Record::decode(full.encoded()), full);
    EXPECT_EQ(Record{}.encoded(), "{}") << "absent fields are left out";
    EXPECT_EQ((Record{"sha256:a", std::nullopt, std::nullopt}.encoded()), R"({"appliedIdentity":"sha256:a"})");
    struct Case {
        const char* name;
        std::string text;
        Record record;
    };
    // The JSON around the value takes 22 characters, 20 before it and 2 after, so 1002 times x
    // gives exactly 1024 bytes.
    const std::string padded = R"({"appliedIdentity":")" + std::string(1024 - 22, 'x') + R"("})";
    ASSERT_EQ(padded.size(), 1024u);
    const std::vector<Case> cases = {
        {"exactly 1024 bytes", padded, Record{std::string(1024 - 22, 'x'), std::nullopt, std::nullopt}},
        {"1025 bytes", padded + " ", Record{}},
        {"not JSON", "{", Record{}},
        {"an array", "[]", Record{}},
        {"a wrong type", R"({"pendingFromUpdate":"yes"})", Record{}},
        {"an identity that is a number", R"({"appliedIdentity":1})", Record{}},
        {"unknown keys are ignored", R"({"pendingIdentity":"p","other":1})", Record{std::nullopt, "p", std::nullopt}},
        {"a null member is absent", R"({"appliedIdentity":"sha256:a","pendingIdentity":null})",
         Record{"sha256:a", std::nullopt, std::nullopt}},
        {"a null flag is absent", R"({"pendingIdentity":"p","pendingFromUpdate":null})",
         Record{std::nullopt, "p", std::nullopt}},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(Record::decode(each.text), each.record) << each.name;
    }
}

}  // namespace ssh_agent_service_test
}  // namespace
}  // namespace velthor::app::settings
