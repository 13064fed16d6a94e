/*
 * Feeds events by hand to one machine state and compares the commands that come back, as text,
 * with the expected lines. The tests play the part of whoever carries out the commands: after a
 * token check, a journal write or an upload is asked for, they feed its result back with the id of
 * the attempt. Time comes in as a number inside the events, so no test waits. A full registration
 * goes through Apns, TokenChecked, Persisted, BeganUpload and Uploaded in this order, and a result
 * that does not fit the running attempt and its phase is ignored. New attempts take the next id,
 * so the tests can write ids down as literals.
 */
#include "core/approval/push_registration_machine.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/approval/push_registration_test_support.hpp"

namespace velthor::core::approval {
namespace {

using namespace testing;
using Event = Machine::Event;
using Phase = Machine::Attempt::Phase;

// The record that a reservation at time 100 writes. It serves both as the journal echoed in a
// Persisted event and as a journal already stored at connect time.
const Journal kReserved100{"production", 100, false};

// A script connected to realm-a without a stored journal (or with `journal`).
Script connectedScript(std::optional<Journal> journal = std::nullopt, std::int64_t now = 90) {
    // Version 0 suits a state that has not been shut down yet. A Shutdown without a version raises
    // the session version by one, and a Connected with a lower version than that is ignored.
    Script script;
    script.feed(Event::Connected{testKey(), 0, std::move(journal), now});
    return script;
}

// Runs attempt `id` of a registration through its token check, reservation and
// background grant, up to the upload; `now` is the issue time.
void runToUpload(Script& script, std::int64_t id, std::int64_t now) {
    // The order below is the one the phases demand: the machine must be reserving before Persisted
    // counts, and BeganUpload is what moves the attempt from the background grant to uploading.
    script.feed(Event::TokenChecked{id, true, now});
    // A failed ASSERT leaves just this helper, not the test that called it, so the caller goes on
    // and its own expectations fail as well.
    ASSERT_TRUE(script.state.inFlight);
    ASSERT_EQ(script.state.inFlight->phase, Phase::reserving);
    // The echoed journal carries `now` as its issue time. That fits when no journal is stored or
    // the stored time is earlier than `now`; with a later one the attempt would be waiting for its
    // second, and the phase check above stops here.
    script.feed(Event::Persisted{testKey(), Journal{"production", now, false},
                                 Machine::JournalWrite{Machine::JournalWrite::Reserve{id}}, true, now});
    script.feed(Event::BeganUpload{id});
    ASSERT_EQ(script.state.inFlight->phase, Phase::uploading);
}

// Walks one registration from connect to confirmation and then starts a second one. The issue time
// is written to the journal before the upload is allowed to begin, so a time that may have been
// sent is already on record.
TEST(PushRegistrationMachineTest, ScriptedRegistration) {
    Script script;
    // Without a device token and without a pending unregistration there is nothing to send. The
    // status stays as it was too, so no emitStatus appears.
    EXPECT_EQ(script.feed(Event::Connected{testKey(), 0, std::nullopt, 90}), Lines{});
    EXPECT_EQ(script.feed(Event::Apns{testToken(32), "production", 95}), Lines{"upload(checkToken(1))"});
    EXPECT_EQ(script.feed(Event::TokenChecked{1, true, 100}),
              (Lines{"emitStatus(syncing)", "persistJournal(realm-a, Journal(production, 100, false), reserve(1))"}));

    // The text form of acquire shows just the id, so the raw commands are kept to look at the
    // attempt inside. `acquire` must stay alive as long as `attempt`, which refers into it.
    const auto acquire = script.feedRaw(Event::Persisted{
        testKey(), kReserved100, Machine::JournalWrite{Machine::JournalWrite::Reserve{1}}, true, 100});
    ASSERT_EQ(describe(acquire), Lines{"upload(acquire(1))"});
    const auto& attempt =
        std::get<Machine::Upload::Acquire>(std::get<Machine::Command::Upload>(acquire[0].value).step.value).attempt;
    const auto registration = Machine::Target::registration(
        PushSubscription{"production", pushTokenHex(testToken(32)), std::nullopt, std::nullopt,
                         RealmPushPresentation::sound});
    // The issue time is 100, taken from the successful token check, and not 95, when the device
    // token arrived, or 90, when the session connected.
    EXPECT_EQ(attempt, (Machine::Attempt{1, registration, 100, Phase::acquiringBackground, false}));
    EXPECT_EQ(script.state.journal, kReserved100);

    EXPECT_EQ(script.feed(Event::BeganUpload{1}), Lines{});
    // The confirmed target is remembered and the attempt is released, which the two checks below
    // rely on.
    EXPECT_EQ(script.feed(Event::Uploaded{1, true, 101}), (Lines{"emitStatus(registered)", "upload(finish)"}));
    EXPECT_EQ(script.state.confirmed, registration);
    EXPECT_FALSE(script.state.inFlight);

    // A refresh forgets the confirmation and sends again, with the next issue time.
    EXPECT_EQ(script.feed(Event::Refresh{102}), Lines{"upload(checkToken(2))"});
    // 102 is later than the journaled 100, so it can be used at once. At 100 the attempt would
    // have had to wait for second 101.
    EXPECT_EQ(script.feed(Event::TokenChecked{2, true, 102}),
              (Lines{"emitStatus(syncing)", "persistJournal(realm-a, Journal(production, 102, false), reserve(2))"}));
}

// An issue time must be greater than the journaled one and must not lie in the future. With 200
// stored and the clock at 150, the next free time is 201, so the attempt sleeps 201 - 150 = 51
// seconds before it reserves.
TEST(PushRegistrationMachineTest, ALaterJournalMakesTheAttemptWaitForTheNextSecond) {
    Script script = connectedScript(Journal{"production", 200, false});
    script.feed(Event::Apns{testToken(32), "production", 150});
    EXPECT_EQ(script.feed(Event::TokenChecked{1, true, 150}), (Lines{"emitStatus(syncing)", "sleepUntil(1, 51)"}));
    EXPECT_EQ(script.state.inFlight->issuedAt, 201);
    EXPECT_EQ(script.state.inFlight->phase, Phase::waitingForSecond);
    // Waking does not lead straight to the reservation. The token is checked again under the same
    // id, because it may have changed during the wait.
    EXPECT_EQ(script.feed(Event::Woke{1, true, 201}), Lines{"upload(checkToken(1))"});
    // The status is already syncing from the first check, so it is not emitted a second time.
    EXPECT_EQ(script.feed(Event::TokenChecked{1, true, 201}),
              Lines{"persistJournal(realm-a, Journal(production, 201, false), reserve(1))"});

    // An issue time equal to now needs one more second.
    Script same = connectedScript(Journal{"production", 300, false});
    same.feed(Event::Apns{testToken(32), "production", 300});
    EXPECT_EQ(same.feed(Event::TokenChecked{1, true, 300}), (Lines{"emitStatus(syncing)", "sleepUntil(1, 1)"}));
    // An interrupted wait is a failure.
    EXPECT_EQ(same.feed(Event::Woke{1, false, 300}), (Lines{"emitStatus(failed)", "upload(finish)"}));
}

// Stored issue times at the edges: a journal far ahead of the clock, or at the
// top of the range, ends the attempt as a failure with a retry time instead of
// sleeping for ever or computing a time that does not exist.
TEST(PushRegistrationMachineTest, JournalsFarAheadOrAtTheTopOfTheRangeFailInsteadOfSleeping) {
    struct Case {
        std::int64_t journalIssuedAt;
        std::int64_t now;
        Lines expected;
    };
    const std::int64_t top = std::numeric_limits<std::int64_t>::max();
    // The wait is the journaled time plus one, minus now, and may be at most 900. With 1'899
    // stored at 1'000 it is 900 and allowed; with 1'900 it is 901 and refused. One below
    // maximumPushIssueTime still leaves one usable second, while the maximum itself leaves none.
    // For the int64 maximum the next second cannot even be represented, so it has to be refused
    // before anything is added to it.
    const std::vector<Case> cases = {
        {1'000 + 899, 1'000, {"emitStatus(syncing)", "sleepUntil(1, 900)"}},
        {1'000 + 900, 1'000, {"emitStatus(failed)", "upload(finish)"}},
        {1'000 + 10LL * 365 * 86'400, 1'000, {"emitStatus(failed)", "upload(finish)"}},
        {maximumPushIssueTime - 1, maximumPushIssueTime - 1, {"emitStatus(syncing)", "sleepUntil(1, 1)"}},
        {maximumPushIssueTime, maximumPushIssueTime, {"emitStatus(failed)", "upload(finish)"}},
        {top, 1'000, {"emitStatus(failed)", "upload(finish)"}},
        {top, top, {"emitStatus(failed)", "upload(finish)"}},
    };
    for (const auto& c : cases) {
        Script script = connectedScript(Journal{"production", c.journalIssuedAt, false}, c.now);
        script.feed(Event::Apns{testToken(32), "production", c.now});
        EXPECT_EQ(script.feed(Event::TokenChecked{1, true, c.now}), c.expected) << c.journalIssuedAt;
        // The failure releases the attempt but leaves the journal alone: no new issue time was
        // reserved, so the stored one must not move.
        if (script.state.status == protocol::RealmPushStatus::failed) {
            EXPECT_FALSE(script.state.inFlight);
            EXPECT_EQ(script.state.journal->issuedAt, c.journalIssuedAt);
        }
    }
}

TEST(PushRegistrationMachineTest, FailuresInARowBackOffUpTo900SecondsAndAConfirmationResetsTheCount) {
    // The delay starts at 15 seconds and doubles with each earlier failure: 15 * 2^5 is 480, and
    // 2^6 would give 960, which is cut to 900. The huge count makes sure that the doubling cannot
    // overflow or shift too far.
    EXPECT_EQ(Machine::retryDelay(0), 15);
    EXPECT_EQ(Machine::retryDelay(5), 480);
    EXPECT_EQ(Machine::retryDelay(6), 900);
    EXPECT_EQ(Machine::retryDelay(std::numeric_limits<std::int64_t>::max()), 900);

    Script script = connectedScript();
    script.feed(Event::Apns{testToken(32), "production", 100});
    const std::vector<std::int64_t> delays = {15, 30, 60, 120, 240, 480, 900, 900};
    std::int64_t id = 1;
    // Each round fails a token check with no answer, then uses Refresh to start the next attempt.
    // Refresh does not wait for retryAt, so the clock can stay at 1'000 while the failure count
    // keeps growing.
    for (const auto delay : delays) {
        // Just the last line is compared, because the first failure also emits the failed status
        // and the later ones, already failed, do not.
        const Lines failed = script.feed(Event::TokenChecked{id, std::nullopt, 1'000});
        EXPECT_EQ(failed.back(), "upload(finish)");
        EXPECT_EQ(script.state.status, protocol::RealmPushStatus::failed);
        EXPECT_EQ(script.state.retryAt, 1'000 + delay) << "failure " << id;
        EXPECT_EQ(script.feed(Event::Refresh{1'000}), Lines{"upload(checkToken(" + std::to_string(id + 1) + "))"});
        ++id;
    }
    // After eight failures the id is 9. The confirmed upload sets the count back to 0, so the
    // failure at 2'001 is again a first one and retries at 2'016 instead of 900 seconds later.
    runToUpload(script, id, 2'000);
    script.feed(Event::Uploaded{id, true, 2'000});
    EXPECT_EQ(script.state.failures, 0);
    EXPECT_EQ(script.feed(Event::Refresh{2'001}), Lines{"upload(checkToken(" + std::to_string(id + 1) + "))"});
    script.feed(Event::TokenChecked{id + 1, std::nullopt, 2'001});
    EXPECT_EQ(script.state.retryAt, 2'001 + 15);
}

TEST(PushRegistrationMachineTest, FirstFailedTokenCheckReportsFailedOnce) {
    Script script = connectedScript();
    script.feed(Event::Apns{testToken(32), "production", 100});
    EXPECT_EQ(script.feed(Event::TokenChecked{1, std::nullopt, 100}), (Lines{"emitStatus(failed)", "upload(finish)"}));
    // 100 plus the first delay of 15 seconds.
    EXPECT_EQ(script.state.retryAt, 115);
    // The machine itself sets no timer: an unchanged activity report restarts
    // the registration only once the retry time has come.
    EXPECT_EQ(script.feed(Event::Activity{std::nullopt, std::nullopt, 114}), Lines{});
    // The retry time itself counts as reached: 114 is one second early, 115 starts the attempt.
    EXPECT_EQ(script.feed(Event::Activity{std::nullopt, std::nullopt, 115}), Lines{"upload(checkToken(2))"});
    // A second failure while already failed emits nothing new.
    EXPECT_EQ(script.feed(Event::TokenChecked{2, std::nullopt, 116}), Lines{"upload(finish)"});
}

// A refresh during an upload cannot take back what is being sent. It marks the attempt as
// superseded and returns no command; the result then ends the attempt without confirming anything,
// even on success. The finish comes before the next token check, so the old attempt is released
// before the new one starts.
TEST(PushRegistrationMachineTest, RefreshDuringAnUploadSupersedesItEvenWhenItSucceeds) {
    Script script = connectedScript();
    script.feed(Event::Apns{testToken(32), "production", 100});
    runToUpload(script, 1, 100);
    EXPECT_EQ(script.feed(Event::Refresh{101}), Lines{});
    EXPECT_TRUE(script.state.inFlight->superseded);
    EXPECT_EQ(script.feed(Event::Uploaded{1, true, 102}), (Lines{"upload(finish)", "upload(checkToken(2))"}));
    EXPECT_FALSE(script.state.confirmed);
    EXPECT_EQ(script.state.inFlight->id, 2);
}

// The machine compares the target it would want now with the one being sent. The same token and
// environment again changes nothing, while a new environment marks the attempt, which runs on
// until its pending check reports back.
TEST(PushRegistrationMachineTest, OnlyAChangeOfTheWantedTargetSupersedesARunningAttempt) {
    Script script = connectedScript();
    script.feed(Event::Apns{testToken(32), "production", 100});
    EXPECT_EQ(script.feed(Event::Apns{testToken(32), "production", 101}), Lines{});
    EXPECT_FALSE(script.state.inFlight->superseded);
    EXPECT_EQ(script.feed(Event::Apns{testToken(32), "sandbox", 102}), Lines{});
    EXPECT_TRUE(script.state.inFlight->superseded);
    // The superseded attempt is dropped when its check ends; the next one sends
    // the new environment.
    EXPECT_EQ(script.feed(Event::TokenChecked{1, true, 103}), (Lines{"upload(finish)", "upload(checkToken(2))"}));
    EXPECT_EQ(script.state.inFlight->target.subscription.environment, "sandbox");
}

TEST(PushRegistrationMachineTest, TokensOutside32To256BytesFormNoRegistration) {
    // The sizes just outside the range, and the empty token. A token of the wrong length is
    // treated like one that has not arrived: the status is waiting, not failed, and no retry is
    // planned.
    for (const std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{257}}) {
        Script script = connectedScript();
        EXPECT_EQ(script.feed(Event::Apns{testToken(size), "production", 100}), Lines{}) << size;
        EXPECT_EQ(script.state.status, protocol::RealmPushStatus::waiting);
        EXPECT_FALSE(script.state.inFlight);
    }
    Script largest = connectedScript();
    EXPECT_EQ(largest.feed(Event::Apns{testToken(256), "production", 100}), Lines{"upload(checkToken(1))"});

    // After a shutdown (disabled), a new session with a short token shows waiting.
    largest.feed(Event::Shutdown{std::nullopt});
    // A token that arrives while no session exists is kept and replaces the 256-byte one.
    // Otherwise the connect below would start a registration with the old token.
    largest.feed(Event::Apns{testToken(31), "production", 100});
    // The connect needs version 1 because the Shutdown raised it from 0. Here waiting is emitted,
    // unlike on a first connect, since the status was disabled before.
    EXPECT_EQ(largest.feed(Event::Connected{testKey(), 1, std::nullopt, 100}), Lines{"emitStatus(waiting)"});
}

TEST(PushRegistrationMachineTest, LiveActivityTokensAreSentWhenValidAndBootstrapGatesRegistrations) {
    Script script;
    // With true as the first argument the device token alone starts nothing; registrations are
    // held back until the first Activity event arrives.
    script.state = Machine::State(true, RealmPushPresentation::alert);
    script.feed(Event::Connected{testKey(), 0, std::nullopt, 90});
    EXPECT_EQ(script.feed(Event::Apns{testToken(32), "production", 100}), Lines{});
    // The first token has 40 bytes and is sent as `activity`. The second has 20, below the minimum
    // of 32, so it is left out of the subscription without stopping the registration.
    EXPECT_EQ(script.feed(Event::Activity{testToken(40, 0x01), testToken(20, 0x02), 100}),
              Lines{"upload(checkToken(1))"});
    // This refers into the running attempt, so it may be read just until the Shutdown below.
    const auto& subscription = script.state.inFlight->target.subscription;
    EXPECT_EQ(subscription.activity, pushTokenHex(testToken(40, 0x01)));
    EXPECT_FALSE(subscription.activityUpdate);
    EXPECT_EQ(subscription.presentation, RealmPushPresentation::alert);

    // Shutdown forgets the update token and the bootstrap, keeps the rest.
    script.feed(Event::Shutdown{std::nullopt});
    EXPECT_FALSE(script.state.bootstrapped);
    EXPECT_FALSE(script.state.updateToken);
    EXPECT_TRUE(script.state.startToken);
    EXPECT_TRUE(script.state.regularToken);
}

// A token check has three results: true for present, false for known to be missing, and nullopt
// when it could not be decided. Missing is a settled answer, so it sets no retry time and does not
// count as a failure, unlike nullopt.
TEST(PushRegistrationMachineTest, MissingServiceAccountTokenDisablesWithoutRetry) {
    Script script = connectedScript();
    script.feed(Event::Apns{testToken(32), "production", 100});
    EXPECT_EQ(script.feed(Event::TokenChecked{1, false, 100}), (Lines{"emitStatus(disabled)", "upload(finish)"}));
    EXPECT_FALSE(script.state.retryAt);
    EXPECT_EQ(script.state.failures, 0);
}

TEST(PushRegistrationMachineTest, ConnectionVersionsAndShutdown) {
    Script script;
    // Shutdown takes over a given version if it is higher, ignores a lower one, and without a
    // version adds one to its own. So 3 stays 3 after a Shutdown with 2 and then becomes 4.
    EXPECT_EQ(script.feed(Event::Shutdown{3}), (Lines{"emitStatus(disabled)", "upload(cancel)"}));
    EXPECT_EQ(script.state.sessionVersion, 3);
    // A connect that began before the shutdown arrives with the older version 2 and must not bring
    // the session back.
    EXPECT_EQ(script.feed(Event::Connected{testKey(), 2, std::nullopt, 100}), Lines{});
    EXPECT_FALSE(script.state.session);
    script.feed(Event::Shutdown{2});
    EXPECT_EQ(script.state.sessionVersion, 3);
    script.feed(Event::Shutdown{std::nullopt});
    EXPECT_EQ(script.state.sessionVersion, 4);

    // A version equal to the current one is enough. The next Connected is ignored in spite of its
    // higher version, because a session exists already and has to be shut down first.
    EXPECT_EQ(script.feed(Event::Connected{testKey(), 4, kReserved100, 100}), Lines{"emitStatus(waiting)"});
    const Machine::State connected = script.state;
    EXPECT_EQ(script.feed(Event::Connected{testKey("realm-b"), 9, std::nullopt, 100}), Lines{});
    EXPECT_EQ(script.state, connected);

    EXPECT_EQ(script.feed(Event::ConnectionFailed{}), Lines{"emitStatus(failed)"});
}

TEST(PushRegistrationMachineTest, ResultsOfOtherAttemptsAndOtherKeysAreIgnored) {
    Script script = connectedScript();
    script.feed(Event::Apns{testToken(32), "production", 100});
    const Machine::State before = script.state;
    // One event for each kind of mismatch: an id that is not running, then the right id for a
    // sleep and for an upload while the attempt is still checking its token, and last a journal
    // write of another realm. The comparison with `before` shows that they leave no trace in the
    // state.
    EXPECT_EQ(script.feed(Event::TokenChecked{7, true, 100}), Lines{});
    EXPECT_EQ(script.feed(Event::Woke{1, true, 100}), Lines{});
    EXPECT_EQ(script.feed(Event::Uploaded{1, true, 100}), Lines{});
    EXPECT_EQ(script.feed(Event::Persisted{testKey("realm-b"), kReserved100,
                                           Machine::JournalWrite{Machine::JournalWrite::Reserve{1}}, true, 100}),
              Lines{});
    EXPECT_EQ(script.state, before);
}

TEST(PushRegistrationMachineTest, PendingUnregistrationIsSentAndClearedOrDroppedWhenTheTokenIsBack) {
    // Sent: the token is absent, so the unregistration goes out and is confirmed.
    Script script = connectedScript(Journal{"sandbox", 50, true});
    // The journal's pending flag alone starts this attempt at connect time; no device token was
    // fed.
    EXPECT_EQ(script.state.inFlight->target.subscription,
              PushSubscription::unregistration("sandbox", RealmPushPresentation::sound));
    // For an unregistration a missing token is the go-ahead, not a reason to stop. The new issue
    // time is 100, since the stored 50 is earlier.
    EXPECT_EQ(script.feed(Event::TokenChecked{1, false, 100}),
              (Lines{"emitStatus(unregisterPending)",
                     "persistJournal(realm-a, Journal(sandbox, 100, true), reserve(1))"}));
    script.feed(Event::Persisted{testKey(), Journal{"sandbox", 100, true},
                                 Machine::JournalWrite{Machine::JournalWrite::Reserve{1}}, true, 100});
    script.feed(Event::BeganUpload{1});
    // The successful upload does not end the attempt yet. Until the cleared flag is reported as
    // written, the stored journal still asks for the unregistration, and a later connect would
    // start it again.
    EXPECT_EQ(script.feed(Event::Uploaded{1, true, 101}),
              Lines{"persistJournal(realm-a, Journal(sandbox, 100, false), clearIntent(1, confirmed: true))"});
    EXPECT_EQ(script.feed(Event::Persisted{testKey(), Journal{"sandbox", 100, false},
                                           Machine::JournalWrite{Machine::JournalWrite::ClearIntent{1, true}}, true,
                                           101}),
              (Lines{"emitStatus(disabled)", "upload(finish)"}));
    EXPECT_TRUE(script.state.confirmed->isUnregistration());

    // Dropped: the token is present again, so the intent is cleared unsent.
    Script back = connectedScript(Journal{"sandbox", 50, true});
    // The issue time stays 50 because nothing is sent and so no new time is reserved. The write
    // carries confirmed: false, which keeps the machine from recording an unregistration that the
    // broker never saw.
    EXPECT_EQ(back.feed(Event::TokenChecked{1, true, 100}),
              Lines{"persistJournal(realm-a, Journal(sandbox, 50, false), clearIntent(1, confirmed: false))"});
    EXPECT_EQ(back.feed(Event::Persisted{testKey(), Journal{"sandbox", 50, false},
                                         Machine::JournalWrite{Machine::JournalWrite::ClearIntent{1, false}}, true,
                                         100}),
              Lines{"upload(finish)"});
    EXPECT_FALSE(back.state.confirmed);
    EXPECT_EQ(back.state.status, protocol::RealmPushStatus::waiting);
}

}  // namespace
}  // namespace velthor::core::approval
