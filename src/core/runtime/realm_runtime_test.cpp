/*
 * Drives a RealmRuntime through a harness whose loop and clock move only when a test moves them,
 * so that one operation can be stopped midway and another started against it. The harness's fakes
 * hold or fail single steps, such as a build, a close or an identity load, and count what the
 * runtime asked of them. Tests read a started task back as a short text like "ok" or "cancelled".
 * A held step has to end first, through the clock, a resume or a cancellation, before the task
 * that waits for it has an outcome to read.
 */
#include "core/runtime/realm_runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/approval/push_retirements.hpp"
#include "protocol/mac_core_identity.hpp"
#include "core/runtime/realm_push_stores.hpp"
#include "core/runtime/realm_runtime_test_support.hpp"
#include "core/runtime/realm_snapshot_json.hpp"
#include "identity/errors.hpp"
#include "platform/logger.hpp"

namespace velthor::core::runtime {
namespace {
namespace realm_runtime_test {

using namespace runtime_testing;
using identity::testing::EnrollmentRealm;

// Names the IPC error by its code and leaves everything else to outcomeOf, which reads the same
// finished task again. This keeps "ipc-unavailable" distinct from the plain "unavailable" of a
// realm request error.
std::string ipcOutcome(const platform::async::Task<void>& task) {
    try {
        task.result();
        return "ok";
    } catch (const protocol::MacCoreIPCError& error) {
        return error.code() == protocol::MacCoreIPCErrorCode::unavailable ? "ipc-unavailable" : "ipc-other";
    } catch (...) {
        return outcomeOf(task);
    }
}

// GoogleTest makes a new fixture for each test, so counters, caches and the configuration version
// start afresh every time.
struct RealmRuntimeActor : ::testing::Test, RuntimeHarness {
    EnrollmentRealm world;
};

TEST_F(RealmRuntimeActor, ConcurrentCallersShareOneBuildAndAFailedBuildIsNotRemembered) {
    enroll(world);
    sessions->holdBuild = true;
    auto first = start(runtime->session());
    // The second call finds the job that the first one stored and waits for it instead of asking
    // the factory again.
    auto second = start(runtime->session());
    loop.advance(heldFor);
    EXPECT_EQ(outcomeOf(first), "ok");
    EXPECT_EQ(outcomeOf(second), "ok");
    EXPECT_EQ(sessions->builds, 1);
    EXPECT_EQ(first.result().material, second.result().material);

    // A reset drops the session; a failing build is not kept.
    loop.run(runtime->resetConfiguration());
    // The finished session is halted and closed once, although two callers had received it.
    EXPECT_EQ(sessions->closes, 1);
    EXPECT_EQ(sessions->halts, 1);
    sessions->holdBuild = false;
    sessions->failWith = "factory failed";
    auto failed = start(runtime->session());
    EXPECT_EQ(outcomeOf(failed), "other: factory failed");
    // The creator clears a failed job while its version is still current. If it stayed, every
    // later caller would get the stored failure again.
    EXPECT_FALSE(state().hasSessionJob);
    // failWith is not reset by the test, yet this build succeeds: the fake spends the failure on
    // one build.
    auto again = start(runtime->session());
    EXPECT_EQ(outcomeOf(again), "ok");
    // One shared build, one failed build and one after it make 3.
    EXPECT_EQ(sessions->builds, 3);
}

// The creator of a build goes away (its peer closed the connection) while the
// build is held: the build goes on, every caller gets its one session, and a
// reset closes that session once.
TEST_F(RealmRuntimeActor, ACancelledCreatorLeavesOneBuildForEveryCaller) {
    enroll(world);
    sessions->holdBuild = true;
    auto creator = start(runtime->session());
    auto joiner = start(runtime->session());
    // The cancellation reaches the creator's own task. The build runs in a separate job, and the
    // creator keeps waiting for that job's end.
    creator.cancel();
    loop.runUntilIdle();
    // This caller joins after the cancellation while the build is still held; the one named after
    // joins once it has finished. Both must find the same job.
    auto later = start(runtime->session());
    loop.advance(heldFor);
    auto after = start(runtime->session());
    EXPECT_EQ(sessions->builds, 1);
    EXPECT_TRUE(state().hasSessionJob);
    ASSERT_EQ(outcomeOf(joiner), "ok");
    // The creator is in the list too: its cancelled wait still ends with the session, since it
    // stays until the build is over.
    for (const auto* task : {&later, &after, &creator}) {
        ASSERT_EQ(outcomeOf(*task), "ok");
        // Compares the pointers, so an equal session from a second build would not pass.
        EXPECT_EQ(task->result().material.get(), joiner.result().material.get());
    }

    loop.run(runtime->resetConfiguration());
    EXPECT_EQ(sessions->halts, 1);
    EXPECT_EQ(sessions->closes, 1);
}

// The reset's own caller goes away while it waits for a build that still
// delivers its session: that session is halted and closed all the same.
TEST_F(RealmRuntimeActor, AResetWhoseCallerIsCancelledStillClosesTheBuiltSession) {
    enroll(world);
    sessions->holdBuild = true;
    // The build ends with a session even though the reset cancels it, so there is something to
    // close after the reset has begun.
    sessions->buildIgnoresCancellation = true;
    auto waiting = start(runtime->session());
    auto reset = start(runtime->resetConfiguration());
    reset.cancel();
    loop.runUntilIdle();
    loop.advance(heldFor);
    ASSERT_TRUE(reset.isFinished());
    // The build delivered, but the reset has overtaken it, so runSession throws TaskCancelled
    // instead of handing out a session that is about to be closed.
    EXPECT_EQ(outcomeOf(waiting), "cancelled");
    EXPECT_EQ(sessions->builds, 1);
    EXPECT_EQ(sessions->halts, 1);
    EXPECT_EQ(sessions->closes, 1);
    EXPECT_FALSE(state().hasSessionJob);
}

TEST_F(RealmRuntimeActor, ConfigureBetweenABlockedBuildAndItsCompletionCancelsTheWaiter) {
    enroll(world);
    // This reset finds no session to close. It puts the version on a value that is read next, so
    // the import's own step can be measured against it.
    loop.run(runtime->resetConfiguration());
    const auto before = state().configurationVersion;
    sessions->holdBuild = true;
    auto waiting = start(runtime->session());
    ASSERT_FALSE(waiting.isFinished());
    // The import resets the configuration: the held build is cancelled and awaited.
    auto configure = start(runtime->configure(enrollmentIn(world), std::nullopt));
    // The clock does not move here. The held build therefore ends through the cancellation, not
    // because its time is up.
    loop.runUntilIdle();
    ASSERT_TRUE(waiting.isFinished());
    EXPECT_EQ(outcomeOf(waiting), "cancelled");
    EXPECT_EQ(ipcOutcome(configure), "ok");
    // The import moves the version by exactly one, which is what makes the held build stale for
    // its waiter.
    EXPECT_EQ(state().configurationVersion, before + 1);
    // After the import the next call builds a new session.
    sessions->holdBuild = false;
    auto fresh = start(runtime->session());
    EXPECT_EQ(outcomeOf(fresh), "ok");
    // The cancelled build counts as the first and the fresh one as the second.
    EXPECT_EQ(sessions->builds, 2);
}

TEST_F(RealmRuntimeActor, BuildThatCompletesAfterTheVersionMovedIsNotHandedOut) {
    enroll(world);
    loop.run(runtime->resetConfiguration());
    sessions->holdBuild = true;
    auto waiting = start(runtime->session());
    // A token change starts while the build is held: the finished build is
    // refused to its caller.
    sessions->holdClose = false;
    bool released = false;
    // Records that the runtime really ran the change. The flag is captured by reference, so it has
    // to outlive the token task, which finishes within this test.
    auto change = [&](SecretBytes) -> asio::awaitable<void> {
        released = true;
        co_return;
    };
    auto token = start(runtime->changeTokenRefreshingPush(change, SecretBytes(std::string_view("tok"))));
    // The token change awaits the held build to reach its vault access.
    loop.advance(heldFor);
    EXPECT_TRUE(released);
    EXPECT_EQ(outcomeOf(token), "ok");
    // The build itself succeeded. The check after it, stale(version) or busy(), turns the result
    // into a cancellation.
    EXPECT_EQ(outcomeOf(waiting), "cancelled");
}

// Each guard, held open, against every operation of the guard table.
TEST_F(RealmRuntimeActor, GuardTable) {
    enroll(world);
    // With a token stored and a session built, a refusal in the table comes from the guard and not
    // from a missing piece.
    tokenByRealm.insert_or_assign(world.rootText, SecretBytes(std::string_view("token")));
    auto session = start(runtime->session());
    ASSERT_EQ(outcomeOf(session), "ok");

    struct Row {
        const char* operation;
        const char* whileConfiguring;
        const char* whileChangingToken;
    };
    // Reading the enrollment and refreshing the push pass both guards. The import is refused as
    // well, but with the IPC error type, which is why its cells differ from the others.
    const std::vector<Row> rows{
        {"session", "unavailable", "unavailable"},
        {"snapshot", "unavailable", "unavailable"},
        {"receive", "unavailable", "unavailable"},
        {"reconcileNotifications", "unavailable", "unavailable"},
        {"reportPresentation", "unavailable", "unavailable"},
        {"enrolledRealm", "ok", "ok"},
        {"isEnrolled", "ok", "ok"},
        {"refreshPush", "ok", "ok"},
        {"configure", "ipc-unavailable", "ipc-unavailable"},
        {"tokenChange", "unavailable", "unavailable"},
    };
    // Starts the named operation and reads its outcome without moving the clock, so each one has
    // to settle while the guard is still held. A name that matches none of the tests falls through
    // to the token change, so a misspelt row would silently check that one.
    auto run = [&](const std::string& name) -> std::string {
        if (name == "session") return outcomeOf(start(runtime->session()));
        if (name == "snapshot") return outcomeOf(start(runtime->snapshot()));
        if (name == "receive") return outcomeOf(start(runtime->receive(Bytes{1}, Bytes(32, 1))));
        if (name == "reconcileNotifications") return outcomeOf(start(runtime->reconcileNotifications({}, {}, {})));
        if (name == "reportPresentation") return outcomeOf(start(runtime->reportPresentation(Bytes(32), Bytes(32))));
        if (name == "enrolledRealm") return outcomeOf(start(runtime->enrolledRealm()));
        if (name == "isEnrolled") return outcomeOf(start(runtime->isEnrolled()));
        if (name == "refreshPush") return outcomeOf(start(runtime->refreshPush()));
        // A one-byte document is enough, because the guard is expected to answer before its
        // content matters.
        if (name == "configure") return ipcOutcome(start(runtime->configure(Bytes{1}, std::nullopt)));
        auto noChange = []() -> asio::awaitable<void> { co_return; };
        return outcomeOf(start(runtime->changeTokenRemovingPush(noChange, std::nullopt)));
    };

    // configurationChanging: held in the reset while the old session closes.
    sessions->holdClose = true;
    // The reset inside the import has to close the session built above. With holdClose set it
    // stays there, and the guard stays up for the whole loop.
    auto configure = start(runtime->configure(enrollmentIn(world), std::nullopt));
    // Fatal on purpose: without the guard raised, the rows below would check an idle runtime.
    ASSERT_TRUE(state().configurationChanging);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("configuring: ") + row.operation);
        EXPECT_EQ(run(row.operation), row.whileConfiguring);
    }
    // enrolledRealm answered without caching: nothing was stored for the version.
    loop.advance(heldFor);
    EXPECT_EQ(ipcOutcome(configure), "ok");
    EXPECT_FALSE(state().configurationChanging);
    sessions->holdClose = false;

    // tokenMutationInProgress: held inside the change.
    ASSERT_EQ(outcomeOf(start(runtime->session())), "ok");
    // The change sleeps on the harness clock, which keeps tokenMutationInProgress set until the
    // advance after the loop.
    auto slowChange = [this](SecretBytes) -> asio::awaitable<void> { co_await loop.clock().sleepFor(heldFor); };
    auto change = start(runtime->changeTokenRefreshingPush(slowChange, SecretBytes(std::string_view("t2"))));
    ASSERT_TRUE(state().tokenMutationInProgress);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("token change: ") + row.operation);
        EXPECT_EQ(run(row.operation), row.whileChangingToken);
    }
    loop.advance(heldFor);
    EXPECT_EQ(outcomeOf(change), "ok");
    EXPECT_FALSE(state().tokenMutationInProgress);
    // The same call that was refused a moment ago works again, so the guard was dropped together
    // with the change.
    EXPECT_EQ(run("session"), "ok");
}

// The enrollment answer (the SSH core's status shows it): cached once asked,
// set by the import, and not cached from a check that a reset overtook.
TEST_F(RealmRuntimeActor, EnrollmentIsCachedAndTheImportSetsIt) {
    EXPECT_FALSE(loop.run(runtime->isEnrolled()));
    EXPECT_FALSE(loop.run(runtime->isEnrolled()));
    // Two questions and one check: the second answer came from the cache, although that answer was
    // false.
    EXPECT_EQ(enrollmentChecks, 1);
    enroll(world);
    EXPECT_TRUE(loop.run(runtime->isEnrolled()));
    // The count has not moved, so the true answer was set by the import and did not come from
    // another check.
    EXPECT_EQ(enrollmentChecks, 1);
}

TEST_F(RealmRuntimeActor, AnEnrollmentCheckOverlappingAConfigurationResetCachesNothing) {
    // The check is parked until the test resumes it, which lets a whole reset run between its
    // start and its answer.
    holdEnrollmentCheck = true;
    auto first = start(runtime->isEnrolled());
    loop.run(runtime->resetConfiguration());
    enrollmentCheck.resume(false);
    loop.runUntilIdle();
    EXPECT_TRUE(first.result());  // nothing cached: true
    holdEnrollmentCheck = false;
    EXPECT_FALSE(loop.run(runtime->isEnrolled()));
    // The overtaken check and the new one make 2. Had the late false been cached, the count would
    // have stayed at 1.
    EXPECT_EQ(enrollmentChecks, 2);
}

TEST_F(RealmRuntimeActor, SnapshotOfADeviceWithoutEnrollmentIsTheDisabledOne) {
    const auto snapshot = loop.run(runtime->snapshot());
    EXPECT_FALSE(snapshot.enabled);
    EXPECT_FALSE(snapshot.realm);
    EXPECT_FALSE(snapshot.hasApproverToken);
    // The answer is given without a session, so the factory was not asked.
    EXPECT_EQ(sessions->builds, 0);
    // The cached answer stays until an import.
    EXPECT_FALSE(loop.run(runtime->enrolledRealm()));
}

TEST_F(RealmRuntimeActor, SnapshotPassesTheRolesAndTheTokenOnlyToAnApprover) {
    enroll(world);
    loop.run(runtime->snapshot());
    tokenByRealm.insert_or_assign(world.rootText, SecretBytes(std::string_view("token")));
    loop.run(runtime->snapshot());
    // The fake notes for each snapshot whether a token came with it: none before the token is
    // stored, one afterwards.
    EXPECT_EQ(sessions->snapshotTokens, (std::vector<bool>{false, true}));
    // The test does not remove the stored token, so the missing approver role is what must keep it
    // from the next snapshot.
    loop.run(runtime->configure(enrollmentIn(world, {identity::RealmRole::requester}), std::nullopt));
    loop.run(runtime->snapshot());
    EXPECT_EQ(sessions->snapshotTokens.back(), false);
    EXPECT_EQ(sessions->snapshotRoles.back(), (std::vector<identity::RealmRole>{identity::RealmRole::requester}));
}

TEST_F(RealmRuntimeActor, ReceiveWithoutTokenOrInputAnswersUnavailable) {
    enroll(world);
    // The missing token shows as a receipt, not as an exception, unlike the refusals in the guard
    // table.
    EXPECT_EQ(loop.run(runtime->receive(Bytes{1}, Bytes(32, 1))), RealmSession::Receipt::unavailable());
    tokenByRealm.insert_or_assign(world.rootText, SecretBytes(std::string_view("token")));
    // A token is stored now, so this answer is due to both inputs being absent.
    EXPECT_EQ(loop.run(runtime->receive(std::nullopt, std::nullopt)), RealmSession::Receipt::unavailable());
    // The second input alone is enough to get past the check. The expected receipt carries the
    // same 32 bytes of value 3 that were passed in.
    EXPECT_EQ(loop.run(runtime->receive(std::nullopt, Bytes(32, 3))),
              RealmSession::Receipt::finalized("realm", Bytes(32, 3), Bytes(32, 4), 6));
}

TEST_F(RealmRuntimeActor, ReplyRecoveryResumesRepliesOnlyForAnApproverWithAToken) {
    enroll(world);
    loop.run(runtime->startReplyRecovery());
    // startReplyRecovery returns without the pass having to be over, so the counter means
    // something only after the background work has settled.
    loop.run(runtime->backgroundSettled());
    EXPECT_EQ(sessions->recoveries, 0);  // no token
    tokenByRealm.insert_or_assign(world.rootText, SecretBytes(std::string_view("token")));
    loop.run(runtime->startReplyRecovery());
    loop.run(runtime->backgroundSettled());
    EXPECT_EQ(sessions->recoveries, 1);
    EXPECT_FALSE(state().replyRecoveryRunning);
    // A requester-only enrollment resumes nothing.
    loop.run(runtime->configure(enrollmentIn(world, {identity::RealmRole::requester}), std::nullopt));
    loop.run(runtime->startReplyRecovery());
    loop.run(runtime->backgroundSettled());
    // The total still stands at the one recovery of the approver; the requester's start added
    // nothing.
    EXPECT_EQ(sessions->recoveries, 1);
}

// The background steps whose failure no caller sees: each failure leaves a
// line naming the step, by type (error for what no step documents, debug for
// an identity that does not open), and the step's fallback holds.
TEST_F(RealmRuntimeActor, BackgroundStepsLogTheFailuresTheyFallBackOn) {
    // Throwing and catching once yields an exception_ptr that several rows can plant in their
    // harness.
    std::exception_ptr invalidToken;
    try {
        identity::throwInvalidToken();
    } catch (...) {
        invalidToken = std::current_exception();
    }
    // Names a realm other than the enrolled one, so its retirement is separate from the current
    // subscription.
    const JournalKey earlier{"earlier-realm", "https://broker.example", Bytes{7}};
    // step selects the log lines of a row, and line is the start the message must have. Text after
    // that start is allowed, so exception details may follow the type.
    const struct Row {
        const char* step;
        platform::LogLevel level;
        std::string line;
        std::function<void(RuntimeHarness&)> run;
    } rows[] = {
        {"activate: no session", platform::LogLevel::error, "activate: no session: unexpected std::runtime_error",
         [&](RuntimeHarness& h) {
             // The one failure is spent on activate's own build. That job is cleared, so the reply
             // recovery can start the second build counted below.
             h.sessions->failWith = "build failed";
             EXPECT_NO_THROW(h.loop.run(h.runtime->activate()));
             h.loop.run(h.runtime->backgroundSettled());
             EXPECT_EQ(h.sessions->builds, 2) << "the reply recovery still starts and builds again";
         }},
        {"reply recovery", platform::LogLevel::error, "reply recovery: unexpected std::runtime_error",
         [&](RuntimeHarness& h) {
             h.tokenByRealm.insert_or_assign(world.rootText, SecretBytes(std::string_view("token")));
             h.sessions->failWith = "build failed";
             h.loop.run(h.runtime->startReplyRecovery());
             h.loop.run(h.runtime->backgroundSettled());
             EXPECT_EQ(h.sessions->recoveries, 0);
             EXPECT_FALSE(h.state().replyRecoveryRunning);
         }},
        {"reply recovery: recoverReplies", platform::LogLevel::debug,
         "reply recovery: recoverReplies: velthor::base::TypedError<velthor::identity::RealmProtocolErrorCode> code "
         "invalidToken",
         [&](RuntimeHarness& h) {
             h.tokenByRealm.insert_or_assign(world.rootText, SecretBytes(std::string_view("token")));
             h.sessions->recoveryFailure = invalidToken;
             h.loop.run(h.runtime->startReplyRecovery());
             h.loop.run(h.runtime->backgroundSettled());
             EXPECT_EQ(h.sessions->recoveries, 1);
             EXPECT_FALSE(h.state().replyRecoveryRunning) << "the pass ends as after a recovery";
         }},
        {"enrollment import: previous identity", platform::LogLevel::debug,
         "enrollment import: previous identity: velthor::base::TypedError<velthor::identity::RealmProtocolErrorCode> code invalidToken",
         [&](RuntimeHarness& h) {
             const Bytes document = h.enrollmentIn(world);
             h.identityLoadFailure = invalidToken;
             EXPECT_EQ(h.loop.run(h.runtime->importEnrollment(document)).realm, world.rootText)
                 << "an unreadable identity counts as none";
         }},
        {"retirement pass: identity", platform::LogLevel::error,
         "retirement pass: identity: unexpected std::logic_error",
         [&](RuntimeHarness& h) {
             auto retirements = RealmPushRetirements::keychain(h.keychain);
             // The record is dated now, so the pass has no waiting to do and goes on to the
             // identity, whose load fails.
             retirements.save(RealmPushRetirement::make(h.now(), earlier, Bytes{9}));
             h.identityLoadFailure = std::make_exception_ptr(std::logic_error("broken"));
             h.loop.run(h.runtime->activate());
             h.loop.run(h.runtime->backgroundSettled());
             EXPECT_EQ(retirements.all().size(), 1U) << "the pass ends and keeps the record";
             EXPECT_TRUE(h.registrations.empty());
         }},
        {"retirement wait", platform::LogLevel::error, "retirement wait: unexpected std::logic_error",
         [&](RuntimeHarness& h) {
             auto retirements = RealmPushRetirements::keychain(h.keychain);
             // Dated 60 seconds ahead, the record makes the pass wait first, and it is the sleep
             // that fails.
             retirements.save(RealmPushRetirement::make(h.now() + 60, earlier, Bytes{9}));
             h.sleepFailure = std::make_exception_ptr(std::logic_error("broken"));
             h.loop.run(h.runtime->activate());
             h.loop.run(h.runtime->backgroundSettled());
             EXPECT_EQ(retirements.all().size(), 1U) << "the pass ends and keeps the record";
             EXPECT_TRUE(h.registrations.empty());
         }},
        // The fixed stage line stays the one error-level record; the type follows at debug.
        {"stage=retirement-journal", platform::LogLevel::debug, "stage=retirement-journal: std::runtime_error",
         [&](RuntimeHarness& h) {
             auto retirements = RealmPushRetirements::keychain(h.keychain);
             // The journal is stored under the same key as the record, so the pass finds one to
             // update, and saving it fails.
             h.journals.insert_or_assign(core::approval::journalKeyHash(earlier), Journal{"production", h.now() - 10, true});
             retirements.save(RealmPushRetirement::make(h.now(), earlier, Bytes{9}));
             h.journalSaveFailure = "disk full";
             h.loop.run(h.runtime->activate());
             h.loop.run(h.runtime->backgroundSettled());
             EXPECT_TRUE(retirements.all().empty()) << "the record is deleted all the same";
             EXPECT_EQ(h.registrations.size(), 1U);
         }},
    };
    for (const Row& row : rows) {
        // Each row gets its own harness, since planted failures, counters and stored records would
        // otherwise leak into the next row.
        RuntimeHarness h;
        h.enroll(world);
        // The sink goes in after the enrollment, so lines from the setup do not count towards the
        // row.
        auto sink = std::make_shared<platform::CapturingLogSink>();
        platform::ScopedLogSink scoped(sink);
        row.run(h);
        std::vector<platform::CapturingLogSink::Line> lines;
        for (const auto& line : sink->lines()) {
            // The colon and blank after the step keep the bare stage line out of this list. The
            // short step "reply recovery" would also select lines of "reply recovery:
            // recoverReplies", so a row must cause only the failure it names.
            if (line.category == platform::kLogCategoryRealm && line.message.starts_with(std::string(row.step) + ": ")) {
                lines.push_back(line);
            }
        }
        if (std::string_view(row.step).starts_with("stage=")) {
            // The whole record has to be equal here, with a message that is just the step's text.
            // The debug line of the same step differs in level and message and is counted
            // separately above.
            const platform::CapturingLogSink::Line stageLine{platform::LogLevel::error,
                                                             std::string(platform::kLogSubsystem),
                                                             std::string(platform::kLogCategoryRealm), row.step};
            const auto all = sink->lines();
            EXPECT_EQ(std::count(all.begin(), all.end(), stageLine), 1) << row.step;
        }
        EXPECT_EQ(lines.size(), 1U) << row.step;
        // Skips the reads of lines[0] when the list may be empty, while the remaining rows still
        // run.
        if (lines.size() != 1U) continue;
        EXPECT_EQ(lines[0].level, row.level) << row.step;
        EXPECT_TRUE(lines[0].message.starts_with(row.line)) << row.step << ": " << lines[0].message;
    }
}

// A configuration that lands while the push connection loads the identity
// ends that connection under the version rule; the operations that only start
// the connection still succeed, and a token that was stored stays reported as
// stored.
TEST_F(RealmRuntimeActor, PushStartersSucceedWhenAConfigurationLandsDuringTheIdentityLoad) {
    const struct Row {
        const char* name;
        std::function<asio::awaitable<void>(RuntimeHarness&)> run;
    } rows[] = {
        {"refreshPush", [](RuntimeHarness& h) { return h.runtime->refreshPush(); }},
        {"activate", [](RuntimeHarness& h) { return h.runtime->activate(); }},
        {"changeTokenRefreshingPush",
         [](RuntimeHarness& h) {
             auto change = [](SecretBytes) -> asio::awaitable<void> { co_return; };
             return h.runtime->changeTokenRefreshingPush(change, SecretBytes(std::string_view("tok")));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh harness for each starter keeps the version and the held load of one row away
        // from the next.
        RuntimeHarness h;
        h.enroll(world);
        h.tokenByRealm.insert_or_assign(world.rootText, SecretBytes(std::string_view("token")));
        h.loop.run(h.runtime->session());
        // The hold starts only now, because the enrollment and the session before it have to run
        // through.
        h.holdIdentityLoads = true;
        auto operation = h.start(row.run(h));
        ASSERT_FALSE(operation.isFinished()) << "the operation waits in the identity load";
        auto configure = h.start(h.runtime->configure(h.enrollmentIn(world), std::nullopt));
        // Loads that begin from here on are not held, so the import can finish. The one already
        // waiting ends when the clock moves.
        h.holdIdentityLoads = false;
        h.loop.advance(heldFor);
        h.loop.runUntilIdle();
        ASSERT_TRUE(operation.isFinished());
        // The version rule ended the push connection, and the starter must not pass that on as its
        // own failure.
        EXPECT_EQ(outcomeOf(operation), "ok");
        ASSERT_TRUE(configure.isFinished());
        EXPECT_EQ(outcomeOf(configure), "ok");
    }
}

// ---- snapshot pages

struct SnapshotPaging : RealmRuntimeActor {
    // A snapshot whose JSON is exactly `size` bytes.
    void snapshotOfSize(std::size_t size) {
        schema::RealmSnapshot value;
        value.enabled = true;
        value.realm = "";
        // Measures the JSON with an empty realm. Each 'x' then adds one byte, as it needs no
        // escaping, so size - base of them give the exact length. The subtraction is unsigned, so
        // size must not be smaller than base.
        const auto base = encodeRealmSnapshot(value).size();
        value.realm = std::string(size - base, 'x');
        ASSERT_EQ(encodeRealmSnapshot(value).size(), size);
        sessions->snapshotValue = value;
    }
    // An error of the runtime comes out of loop.run as an exception, which refused below turns
    // into a yes or no.
    protocol::MacRealmSnapshotPage page(const protocol::MacRealmSnapshotPage::Cursor& cursor) {
        return loop.run(runtime->snapshotPage(cursor));
    }
    bool refused(const protocol::MacRealmSnapshotPage::Cursor& cursor) {
        try {
            page(cursor);
            return false;
        } catch (const protocol::MacCoreIPCError& error) {
            // Only invalidRequest counts as a refusal. Another IPC code gives false, and any other
            // exception type leaves the helper and fails the test.
            return error.code() == protocol::MacCoreIPCErrorCode::invalidRequest;
        }
    }
};

TEST_F(SnapshotPaging, PageSizesAndCursorRules) {
    enroll(world);
    EXPECT_TRUE(refused({schema::Uuid::random(), 0}));  // before any snapshot
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pages;
    };
    // A page holds at most 524,288 bytes. A snapshot of exactly that size needs one page, a byte
    // more spills into a second page of 1, and 1,200,000 leaves 1,200,000 - 2 * 524,288 = 151,424
    // for the third.
    for (const auto& c : std::vector<Case>{{524'288, {524'288}},
                                           {524'289, {524'288, 1}},
                                           {1'200'000, {524'288, 524'288, 151'424}}}) {
        SCOPED_TRACE(c.size);
        snapshotOfSize(c.size);
        auto current = loop.run(runtime->snapshotFirstPage());
        std::vector<std::size_t> sizes{current.payload.size()};
        std::vector<std::int64_t> offsets;
        Bytes joined = current.payload;
        std::optional<protocol::MacRealmSnapshotPage::Cursor> last;
        while (current.next) {
            offsets.push_back(current.next->offset);
            // Repeating is tried only with three pages, where the first cursor leads to the middle
            // one. With two pages it would lead to the last, whose delivery ends the download, so
            // the repeat would be refused.
            if (offsets.size() == 1 && c.pages.size() == 3) {
                EXPECT_EQ(page(*current.next), page(*current.next));  // an earlier page repeats
            }
            last = current.next;
            current = page(*current.next);
            sizes.push_back(current.payload.size());
            joined.insert(joined.end(), current.payload.begin(), current.payload.end());
        }
        EXPECT_EQ(sizes, c.pages);
        // Joined in order, the pages must give back the encoding byte for byte, which rules out
        // gaps and overlaps that the sizes alone would miss.
        EXPECT_EQ(joined, encodeRealmSnapshot(sessions->snapshotValue));
        if (c.size == 1'200'000) {
            // A cursor's offset counts bytes from the start of the snapshot, so the second is 2 *
            // 524,288 = 1,048,576.
            EXPECT_EQ(offsets, (std::vector<std::int64_t>{524'288, 1'048'576}));
        }
        // The download is over: the last page, or the first one, is refused now.
        EXPECT_FALSE(state().snapshotPending);
        // A snapshot of one page hands out no cursor, so there is nothing to try again in that
        // case.
        if (last) {
            EXPECT_TRUE(refused(*last));
        }
    }
    // A stale id, a negative offset, an offset at the end.
    snapshotOfSize(524'289);
    const auto old = loop.run(runtime->snapshotFirstPage());
    // Asking for a first page again replaces the pending download. The older cursor has a valid
    // offset and is refused for its id alone.
    const auto fresh = loop.run(runtime->snapshotFirstPage());
    EXPECT_TRUE(refused(*old.next));
    EXPECT_TRUE(refused({fresh.next->snapshotID, -1}));
    // The snapshot has 524,289 bytes, so the last valid offset is 524,288; an offset equal to the
    // length is already outside.
    EXPECT_TRUE(refused({fresh.next->snapshotID, 524'289}));
    // The refusals above left the download intact: the proper cursor still delivers the remaining
    // 524,289 - 524,288 = 1 byte.
    EXPECT_EQ(page(*fresh.next).payload.size(), 1u);
}

TEST_F(SnapshotPaging, TokenChangeDropsTheDownload) {
    enroll(world);
    // Larger than one page, so 600,000 - 524,288 = 75,712 bytes are still pending when the token
    // changes.
    snapshotOfSize(600'000);
    const auto first = loop.run(runtime->snapshotFirstPage());
    auto change = [](SecretBytes) -> asio::awaitable<void> { co_return; };
    loop.run(runtime->changeTokenRefreshingPush(change, SecretBytes(std::string_view("tok"))));
    // The cursor was good until the change. Its refusal shows that the pending download was
    // dropped, so a client has to begin again with a first page.
    EXPECT_TRUE(refused(*first.next));
}

}  // namespace realm_runtime_test
}  // namespace
}  // namespace velthor::core::runtime
