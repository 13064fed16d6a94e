// MacCoreLifecycle over a scripted agent service: the registration's cases as a
// table, the start shared by concurrent callers, a start after a failure, and the
// identity of a real bundle deciding one re-registration.

#include "app/lifecycle/core_lifecycle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/mac_core_identity.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/service_manager/service_manager.hpp"
#include "platform/user_defaults.hpp"
#include "platform/service_manager/artifact_identity.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::app::lifecycle {
namespace {
namespace core_lifecycle_test {

using namespace std::chrono_literals;
using platform::async::TestLoop;
namespace keys = MacCoreLifecycleKeys;

// The values are the numbers a startup diagnostic prints after "status=", so a start that fails
// with requiresApproval ends in "status=2".
constexpr int notRegistered = 0;
constexpr int enabled = 1;
constexpr int requiresApproval = 2;
constexpr int notFound = 3;

// The fake identity callback of LifecycleBench returns currentIdentity, so a stored
// currentIdentity stands for an unchanged artifact and a stored olderIdentity for a changed one.
const std::string currentIdentity = "sha256:" + std::string(64, 'c');
const std::string olderIdentity = "sha256:" + std::string(64, 'a');

// An agent service whose status changes as a service manager's would.
struct ScriptedAgent {
    int status = notRegistered;
    // Takes effect when a registration does not throw; a failed one leaves status as it was.
    int statusAfterRegister = enabled;
    std::optional<int> statusAfterIdentity;  // the user acts while the identity is computed
    bool registerFails = false;
    bool unregisterFails = false;
    std::vector<std::string> calls;  // "register", "unregister"

    // The callbacks capture this, so the ScriptedAgent has to outlive the agents it hands out.
    // Agents taken from the same object share its status and its call list, which lets a later
    // start see what an earlier one left.
    MacCoreAgent agent() {
        return MacCoreAgent{
            .status = [this] { return status; },
            .registerAgent =
                [this] {
                    // Recorded before the possible throw, so an attempt that fails still shows in
                    // calls.
                    calls.push_back("register");
                    if (registerFails) {
                        throw platform::ServiceManagerError(platform::ServiceManagerErrorCode::spawnFailed, "scripted");
                    }
                    status = statusAfterRegister;
                },
            .unregisterAgent = [this]() -> asio::awaitable<void> {
                // The body runs when the awaitable is awaited, not when the callback is called, so
                // both this entry and the scripted failure appear at the co_await.
                calls.push_back("unregister");
                if (unregisterFails) {
                    throw platform::ServiceManagerError(platform::ServiceManagerErrorCode::stopFailed, "scripted");
                }
                status = notRegistered;
                // Makes the lambda a coroutine; without a co_return or co_await it would be a
                // plain function that lacks its awaitable return value.
                co_return;
            },
        };
    }
};

// A lifecycle over a scripted agent, in-memory defaults and a scripted identity.
struct LifecycleBench {
    // Members are destroyed in reverse order, so the bench lets go of the lifecycle first, while
    // the loop, the agent and the defaults that its callbacks use still exist.
    TestLoop loop;
    ScriptedAgent agent;
    std::shared_ptr<platform::InMemoryUserDefaults> defaults = std::make_shared<platform::InMemoryUserDefaults>();
    std::vector<std::string> diagnostics;
    int identityCalls = 0;
    bool identityFails = false;
    std::chrono::seconds identityTakes{0};
    // Counts calls of the agent factory. A start takes one agent, so the tests read this as the
    // number of starts, including those that stop before an identity is computed.
    int agentsTaken = 0;
    bool hasExecutable = true;
    std::shared_ptr<MacCoreLifecycle> lifecycle;

    // The callbacks hold this, so a bench must stay where it was built. They read the fields when
    // called, not now, which is why a test can script the agent and the failures after
    // construction.
    LifecycleBench() {
        lifecycle = MacCoreLifecycle::make(
            loop.executor(),
            MacCoreLifecycleDependencies{
                .agent =
                    [this] {
                        ++agentsTaken;
                        return agent.agent();
                    },
                .bundleRoot = "/opt/velthor",
                .executable = [this]() -> std::optional<std::filesystem::path> {
                    if (!hasExecutable) return std::nullopt;
                    return std::filesystem::path("/opt/velthor/bin/Velthor");
                },
                .identity = [this](MacCoreArtifact artifact) -> asio::awaitable<std::string> {
                    // Counted before the sleep and the throw, so a computation that fails or is
                    // still waiting is included.
                    ++identityCalls;
                    // Checked here so that a start reaching the identity step also proves which
                    // files it asks for. The EXPECT form is needed because an ASSERT would expand
                    // to a plain return, which a coroutine does not allow.
                    EXPECT_EQ(artifact.required, (std::vector<std::string>{
                                                     "bin/Velthor", "share/velthor/systemd/velthor-core.service"}));
                    EXPECT_EQ(artifact.optional, std::vector<std::string>{"bin/Velthor.debug"});
                    // With 0s the identity needs no clock at all; a positive time holds the start
                    // in flight, so a test can add callers or cancel one meanwhile.
                    if (identityTakes > 0s) co_await loop.clock().sleepFor(identityTakes);
                    // Placed after the wait and before the result, so the status differs between
                    // the lifecycle's first look and its look once the identity is known.
                    if (agent.statusAfterIdentity) agent.status = *agent.statusAfterIdentity;
                    if (identityFails) {
                        // The last argument is the number the diagnostic shows: this failure is
                        // reported as "code=2".
                        throw platform::ArtifactIdentityError(platform::ArtifactIdentityErrorCode::unreadable,
                                                              "scripted", 2);
                    }
                    co_return currentIdentity;
                },
                .defaults = defaults,
                .diagnostic = [this](const std::string& line) { diagnostics.push_back(line); },
            });
    }

    // A missing key gives nullopt, so the table can state "nothing recorded" and compare it
    // directly.
    std::optional<std::string> stored(std::string_view key) const {
        auto value = defaults->get(key);
        if (!value) return std::nullopt;
        return value->get<std::string>();
    }
    // An empty value writes nothing; it does not remove a key that is already there, which is
    // enough for the fresh defaults of a new bench.
    void store(std::string_view key, const std::optional<std::string>& value) {
        if (value) defaults->set(key, *value);
    }
    // The outcome of one ensureStarted: "" on success, else the error's case.
    std::string ensureStarted() {
        // A failed start leaves here as an exception, which outcomeOf turns into a word; the empty
        // text is returned on success alone.
        auto task = platform::async::spawn(loop.executor(), lifecycle->ensureStarted());
        loop.finish(task);
        return "";
    }
};

// Runs one start and reduces its result to text that a table row can hold. An IPC error keeps its
// own code in the text, while the other kinds are told apart by type only. An exception of a type
// not listed here escapes and fails the test.
std::string outcomeOf(LifecycleBench& bench) {
    try {
        bench.ensureStarted();
        return "ok";
    } catch (const MacCoreLifecycleError&) {
        return "requiresApproval";
    } catch (const protocol::MacCoreIPCError& error) {
        return std::string("ipc:") + protocol::errorText(error.code());
    } catch (const platform::ServiceManagerError&) {
        return "serviceManager";
    } catch (const platform::ArtifactIdentityError&) {
        return "identity";
    }
}

// One row: the starting state, the script, then the expected result. Rows use designated
// initializers, which must follow the order of declaration, so a new field's place here decides
// where rows may name it. The defaults let a row leave out the parts of the script it does not
// need.
struct RegistrationCase {
    const char* name = "";
    int status = notRegistered;
    std::optional<std::string> storedArtifact{};
    std::optional<std::string> storedPending{};
    // The script.
    int statusAfterRegister = enabled;
    std::optional<int> statusAfterIdentity{};
    bool registerFails = false;
    bool unregisterFails = false;
    bool identityFails = false;
    // What must come of it.
    std::string outcome{};
    std::vector<std::string> calls{};
    std::optional<std::string> artifactAfter{};
    std::optional<std::string> pendingAfter{};
    int identityCalls = 0;
    // Empty means that no diagnostic at all may be written, not that its text is ignored.
    std::optional<std::string> diagnostic{};
};

// Together the rows fix the order of a re-registration: the pending identity is written, the agent
// unregistered and registered, the artifact recorded and the pending key removed. A failure shows
// how far it got: when unregister throws, pending already holds currentIdentity while the artifact
// is still olderIdentity.
TEST(MacCoreLifecycle, RegistrationCases) {
    // The status at the end of a line is the one at the time of the failure, not at the start.
    // When approval is required after registering, it goes from 1 to 0 by unregister and to 2 by
    // register, so the line ends in "status=2".
    const std::string cause = "VelthorCoreStartup phase=failed domain=";
    const std::vector<RegistrationCase> cases = {
        {.name = "enabled for this artifact: nothing touched",
         .status = enabled, .storedArtifact = currentIdentity, .storedPending = olderIdentity,
         .outcome = "ok", .calls = {}, .artifactAfter = currentIdentity, .pendingAfter = olderIdentity,
         .identityCalls = 1, .diagnostic = std::nullopt},
        {.name = "enabled for another artifact: unregister, register, record",
         .status = enabled, .storedArtifact = olderIdentity, .storedPending = std::nullopt,
         .outcome = "ok", .calls = {"unregister", "register"}, .artifactAfter = currentIdentity,
         .pendingAfter = std::nullopt, .identityCalls = 1, .diagnostic = std::nullopt},
        {.name = "enabled with nothing recorded: registered again",
         .status = enabled, .storedArtifact = std::nullopt, .storedPending = std::nullopt,
         .outcome = "ok", .calls = {"unregister", "register"}, .artifactAfter = currentIdentity,
         .pendingAfter = std::nullopt, .identityCalls = 1, .diagnostic = std::nullopt},
        {.name = "not registered: register, record, pending removed",
         .status = notRegistered, .storedArtifact = olderIdentity, .storedPending = olderIdentity,
         .outcome = "ok", .calls = {"register"}, .artifactAfter = currentIdentity, .pendingAfter = std::nullopt,
         .identityCalls = 1, .diagnostic = std::nullopt},
        {.name = "not found: register, record",
         .status = notFound, .storedArtifact = std::nullopt, .storedPending = std::nullopt,
         .outcome = "ok", .calls = {"register"}, .artifactAfter = currentIdentity, .pendingAfter = std::nullopt,
         .identityCalls = 1, .diagnostic = std::nullopt},
        {.name = "requires approval at the first test: no identity, nothing written",
         .status = requiresApproval, .storedArtifact = olderIdentity, .storedPending = std::nullopt,
         .outcome = "requiresApproval", .calls = {}, .artifactAfter = olderIdentity, .pendingAfter = std::nullopt,
         .identityCalls = 0, .diagnostic = cause + "me.qlx.velthor.core.lifecycle code=1 status=2"},
        {.name = "requires approval once the identity is known",
         .status = enabled, .storedArtifact = olderIdentity, .storedPending = std::nullopt,
         .statusAfterIdentity = requiresApproval,
         .outcome = "requiresApproval", .calls = {}, .artifactAfter = olderIdentity, .pendingAfter = std::nullopt,
         .identityCalls = 1, .diagnostic = cause + "me.qlx.velthor.core.lifecycle code=1 status=2"},
        {.name = "registered but then requires approval: unavailable, artifact kept, pending as step 5 left it",
         .status = enabled, .storedArtifact = olderIdentity, .storedPending = std::nullopt,
         .statusAfterRegister = requiresApproval,
         .outcome = "ipc:MacCoreIPCError.unavailable", .calls = {"unregister", "register"},
         .artifactAfter = olderIdentity, .pendingAfter = currentIdentity,
         .identityCalls = 1, .diagnostic = cause + "me.qlx.velthor.core.ipc code=0 status=2"},
        {.name = "unregister fails: the pending identity stays",
         .status = enabled, .storedArtifact = olderIdentity, .storedPending = std::nullopt,
         .unregisterFails = true,
         .outcome = "serviceManager", .calls = {"unregister"}, .artifactAfter = olderIdentity,
         .pendingAfter = currentIdentity, .identityCalls = 1,
         .diagnostic = cause + "me.qlx.velthor.service-manager code=4 status=1"},
        {.name = "register fails: nothing recorded",
         .status = notRegistered, .storedArtifact = std::nullopt, .storedPending = std::nullopt,
         .registerFails = true,
         .outcome = "serviceManager", .calls = {"register"}, .artifactAfter = std::nullopt,
         .pendingAfter = std::nullopt, .identityCalls = 1,
         .diagnostic = cause + "me.qlx.velthor.service-manager code=2 status=0"},
        {.name = "identity cannot be computed: nothing written, agent untouched",
         .status = enabled, .storedArtifact = olderIdentity, .storedPending = std::nullopt,
         .identityFails = true,
         .outcome = "identity", .calls = {}, .artifactAfter = olderIdentity, .pendingAfter = std::nullopt,
         .identityCalls = 1, .diagnostic = cause + "me.qlx.velthor.artifact code=2 status=1"},
    };
    for (const auto& row : cases) {
        // A new bench for each row keeps calls, stored keys and diagnostics of one case out of the
        // next.
        LifecycleBench bench;
        bench.agent.status = row.status;
        bench.agent.statusAfterRegister = row.statusAfterRegister;
        bench.agent.statusAfterIdentity = row.statusAfterIdentity;
        bench.agent.registerFails = row.registerFails;
        bench.agent.unregisterFails = row.unregisterFails;
        bench.identityFails = row.identityFails;
        // Both keys have to be in place before the start, which compares the stored artifact with
        // the computed identity.
        bench.store(keys::artifactKey, row.storedArtifact);
        bench.store(keys::pendingKey, row.storedPending);

        // This runs the start, so it must come before the expectations below, which read what the
        // start left behind.
        EXPECT_EQ(outcomeOf(bench), row.outcome) << row.name;
        EXPECT_EQ(bench.agent.calls, row.calls) << row.name;
        EXPECT_EQ(bench.stored(keys::artifactKey), row.artifactAfter) << row.name;
        EXPECT_EQ(bench.stored(keys::pendingKey), row.pendingAfter) << row.name;
        EXPECT_EQ(bench.identityCalls, row.identityCalls) << row.name;
        if (row.diagnostic) {
            // Comparing the whole list also proves that the failure was reported once.
            EXPECT_EQ(bench.diagnostics, std::vector<std::string>{*row.diagnostic}) << row.name;
        } else {
            EXPECT_TRUE(bench.diagnostics.empty()) << row.name;
        }
        // Asked after the start has ended: true for a successful one, false after any of the
        // failures in the table.
        EXPECT_EQ(bench.loop.run(bench.lifecycle->started()), row.outcome == "ok") << row.name;
    }
}

// The startup diagnostic names the failure's domain and code for every kind
// of failure; a cancellation (an operation Asio aborted too) has a domain of its own.
TEST(MacCoreLifecycle, StartupDiagnosticNamesTheDomainAndCodeOfEachFailure) {
    const std::string cause = "VelthorCoreStartup phase=failed domain=";
    // Status 4 is none of the agent's values 0 to 3, which shows that the number is passed through
    // as given. The code's source depends on the type: the service manager row gives 5 although
    // its error carries 13, while the artifact row gives the 5 its error carries. The text
    // "secret" is absent from the expected line, so the message of an unknown error stays out of
    // the diagnostic.
    const struct {
        const char* name;
        // An exception_ptr can hold any thrown value, which is how the last row passes a plain
        // int.
        std::exception_ptr failure;
        std::string diagnostic;
    } rows[] = {
        {"lifecycle", std::make_exception_ptr(MacCoreLifecycleError(MacCoreLifecycleErrorCode::requiresApproval)),
         cause + "me.qlx.velthor.core.lifecycle code=1 status=4"},
        {"core", std::make_exception_ptr(protocol::MacCoreIPCError(protocol::MacCoreIPCErrorCode::deadline)),
         cause + "me.qlx.velthor.core.ipc code=3 status=4"},
        {"service manager",
         std::make_exception_ptr(platform::ServiceManagerError(platform::ServiceManagerErrorCode::io, "lock", 13)),
         cause + "me.qlx.velthor.service-manager code=5 status=4"},
        {"artifact",
         std::make_exception_ptr(
             platform::ArtifactIdentityError(platform::ArtifactIdentityErrorCode::unreadable, "read", 5)),
         cause + "me.qlx.velthor.artifact code=5 status=4"},
        {"defaults", std::make_exception_ptr(platform::UserDefaultsError(platform::UserDefaultsErrorCode::io, "w", 28)),
         cause + "me.qlx.velthor.defaults code=3 status=4"},
        {"task cancelled", std::make_exception_ptr(platform::async::TaskCancelled()),
         cause + "me.qlx.velthor.cancellation code=1 status=4"},
        {"aborted Asio operation",
         std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
         cause + "me.qlx.velthor.cancellation code=1 status=4"},
        {"other", std::make_exception_ptr(std::runtime_error("secret")), cause + "me.qlx.velthor.unknown code=0 status=4"},
        {"no std::exception", std::make_exception_ptr(7), cause + "me.qlx.velthor.unknown code=0 status=4"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(macCoreStartupDiagnostic(row.failure, 4), row.diagnostic) << row.name;
    }
}

// The error equals that of a registration that ends without approval, but here the start stops
// before the identity and before any change to the agent, and it stays silent.
TEST(MacCoreLifecycle, WithoutAnExecutableUnavailableAndNoDiagnostic) {
    LifecycleBench bench;
    bench.hasExecutable = false;
    EXPECT_EQ(outcomeOf(bench), "ipc:MacCoreIPCError.unavailable");
    EXPECT_TRUE(bench.diagnostics.empty());
    EXPECT_EQ(bench.identityCalls, 0);
    EXPECT_TRUE(bench.agent.calls.empty());
}

// The counters carry through the whole test, so each later number is the earlier one plus what the
// new start added.
TEST(MacCoreLifecycle, ConcurrentCallersShareOneStartAndAFailedStartIsTriedAnew) {
    LifecycleBench bench;
    // Keeps the first start suspended long enough for the second caller to arrive while it runs.
    bench.identityTakes = 3s;
    bench.agent.status = enabled;
    bench.agent.statusAfterRegister = requiresApproval;  // the first start fails after registering

    auto first = platform::async::spawn(bench.loop.executor(), bench.lifecycle->ensureStarted());
    auto second = platform::async::spawn(bench.loop.executor(), bench.lifecycle->ensureStarted());
    // Brings both callers as far as they get without time passing; the start now waits in the
    // identity step.
    bench.loop.runUntilIdle();
    EXPECT_FALSE(first.isFinished());
    EXPECT_FALSE(second.isFinished());
    bench.loop.advance(3s);
    ASSERT_TRUE(first.isFinished() && second.isFinished());
    EXPECT_THROW(first.result(), protocol::MacCoreIPCError);
    EXPECT_THROW(second.result(), protocol::MacCoreIPCError) << "the waiter receives the same outcome";
    // Two callers but one identity, one agent, one pair of calls and one diagnostic: the second
    // waited on the first start and began none.
    EXPECT_EQ(bench.identityCalls, 1);
    EXPECT_EQ(bench.agentsTaken, 1);
    EXPECT_EQ(bench.agent.calls, (std::vector<std::string>{"unregister", "register"}));
    EXPECT_EQ(bench.diagnostics.size(), 1u);

    // A third call starts again; the status now requires approval from the start.
    EXPECT_EQ(outcomeOf(bench), "requiresApproval");
    // Still 1 because this start stopped at its first status check; the agent count of 2 shows
    // that a new start did happen.
    EXPECT_EQ(bench.identityCalls, 1);
    EXPECT_EQ(bench.agentsTaken, 2);

    // Once approved, a start succeeds, and later calls return without a new start.
    bench.agent.status = notRegistered;
    bench.agent.statusAfterRegister = enabled;
    EXPECT_EQ(outcomeOf(bench), "ok");
    EXPECT_EQ(outcomeOf(bench), "ok");
    // Of the two successful calls only the first took an agent, so 2 becomes 3, and the identity
    // count likewise goes from 1 to 2.
    EXPECT_EQ(bench.agentsTaken, 3);
    EXPECT_EQ(bench.identityCalls, 2);
}

TEST(MacCoreLifecycle, ACancelledWaiterLeavesTheStartRunning) {
    LifecycleBench bench;
    bench.identityTakes = 3s;
    auto impatient = platform::async::spawn(bench.loop.executor(), bench.lifecycle->ensureStarted());
    bench.loop.runUntilIdle();
    // The start is inside its 3s identity step at this point, so the cancellation meets a caller
    // that is waiting.
    impatient.cancel();
    // Lets the cancellation arrive without moving the clock, so the start itself cannot have
    // completed yet.
    bench.loop.runUntilIdle();
    ASSERT_TRUE(impatient.isFinished());
    EXPECT_THROW(impatient.result(), platform::async::TaskCancelled);

    auto patient = platform::async::spawn(bench.loop.executor(), bench.lifecycle->ensureStarted());
    bench.loop.finish(patient);
    EXPECT_EQ(bench.identityCalls, 1) << "the second caller joined the start the first one began";
    // The scripted status begins as notRegistered, so one start makes one "register" and no
    // "unregister"; a second start would show up here.
    EXPECT_EQ(bench.agent.calls, std::vector<std::string>{"register"});
    EXPECT_EQ(bench.stored(keys::artifactKey), currentIdentity);
}

// Creates missing parent directories and replaces earlier content. The stream is a temporary, so
// the file is flushed and closed before the function returns and an identity can be computed at
// once.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Uses real files and the real identity function, with a scripted agent in place of the service
// manager.
TEST(MacCoreLifecycle, ADebugFileInTheBundleCausesOneReregistration) {
    platform::testing::TempDirectory dir;
    const auto bundle = dir / "bundle";
    writeFile(bundle / "bin/Velthor", "program");
    writeFile(bundle / "share/velthor/systemd/velthor-core.service", "[Service]\n");
    TestLoop loop;
    ScriptedAgent agent;
    agent.status = enabled;
    auto defaults = std::make_shared<platform::InMemoryUserDefaults>();
    const MacCoreArtifact artifact = macCoreArtifact(bundle, "Velthor");
    // Computed before the debug file exists, with the same file lists the lifecycle passes on, so
    // the first start finds a matching record. The optional file may be absent.
    defaults->set(keys::artifactKey, platform::artifactIdentity(bundle, artifact.required, artifact.optional));

    // Builds a new lifecycle each time, since one that has started returns without looking at the
    // bundle again. The agent and the defaults are shared, so the recorded identity carries over
    // as it would between launches.
    auto startOnce = [&] {
        auto lifecycle = MacCoreLifecycle::make(
            loop.executor(), MacCoreLifecycleDependencies{
                                 .agent = [&] { return agent.agent(); },
                                 .bundleRoot = bundle,
                                 .executable = [&]() -> std::optional<std::filesystem::path> {
                                     return bundle / "bin/Velthor";
                                 },
                                 .identity = [](MacCoreArtifact files) -> asio::awaitable<std::string> {
                                     // The parameter is taken by value and so lives in the
                                     // coroutine's frame, valid even though the body runs later
                                     // than the call.
                                     co_return platform::artifactIdentity(files.bundleRoot, files.required,
                                                                          files.optional);
                                 },
                                 .defaults = defaults,
                                 .diagnostic = [](const std::string&) {},
                             });
        loop.run(lifecycle->ensureStarted());
    };
    startOnce();
    EXPECT_TRUE(agent.calls.empty()) << "same artifact, agent untouched";

    // Adding the optional file changes the identity, so the stored one no longer matches.
    writeFile(bundle / "bin/Velthor.debug", "symbols");
    startOnce();
    EXPECT_EQ(agent.calls, (std::vector<std::string>{"unregister", "register"}));
    startOnce();
    // The second start recorded the new identity, so the third finds a match and the list keeps
    // its two entries.
    EXPECT_EQ(agent.calls.size(), 2u) << "one re-registration only";
}

// Reads the units from the build directory, so they must have been put there before the test runs.
TEST(MacCoreLifecycle, TheBundleCarriesTheUserUnits) {
    const std::filesystem::path systemd = std::filesystem::path(VELTHOR_BUILD_DIR) / "share/velthor/systemd";
    for (const char* unit : {"velthor-core.service", "velthor-keyporter.service"}) {
        std::ifstream file(systemd / unit);
        ASSERT_TRUE(file) << unit;
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The line breaks on both sides demand a whole line, so a commented-out or longer entry
        // does not count.
        EXPECT_NE(text.find("\nWantedBy=default.target\n"), std::string::npos) << unit;
        // Checks the start of the line only: the command must be quoted and begin with the build
        // directory, whatever follows.
        EXPECT_NE(text.find("\nExecStart=\"" + std::string(VELTHOR_BUILD_DIR)), std::string::npos) << unit;
    }
}

}  // namespace core_lifecycle_test
}  // namespace
}  // namespace velthor::app::lifecycle
