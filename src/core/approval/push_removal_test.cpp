/*
 * Exercises the removal side of the push registration machine by feeding events to a Script and
 * comparing the described commands and the resulting state. A begin normally asks for a journal
 * write with the removal flag set, and the removal starts when the Persisted event confirms that
 * write. FinishRemoval then either keeps the flag, so that the next attempt unregisters, or asks
 * for a write that restores the previous flag. State carries over between feeds, so the order of
 * events within a test matters.
 */
#include <gtest/gtest.h>

#include "core/approval/push_registration_machine.hpp"
#include "core/approval/push_registration_test_support.hpp"

namespace velthor::core::approval {
namespace {

using namespace testing;
using Event = Machine::Event;
using Write = Machine::JournalWrite;

// The third field is the removal flag: a begin writes it as true, a rollback puts the earlier
// value back.
const Journal kProduction500{"production", 500, false};

// Feeds the connection at time 100 and drops its commands, so the expectations in a test cover
// just the events fed afterwards.
Script connected(std::optional<Journal> journal) {
    Script script;
    script.feed(Event::Connected{testKey(), 0, std::move(journal), 100});
    return script;
}

// Plays the store's answer to a persistJournal command. The journal and the write must repeat what
// the machine asked for, because an answer that belongs to another write is ignored.
Event persisted(Journal journal, Write write, bool succeeded = true) {
    return Event::Persisted{testKey(), std::move(journal), std::move(write), succeeded, 100};
}

TEST(PushRemovalTest, BeginningRecordsTheIntentThenStartsOnceWritten) {
    Script script = connected(kProduction500);
    script.state.status = protocol::RealmPushStatus::registered;
    EXPECT_EQ(script.feed(Event::BeginRemoval{std::nullopt, testKey()}),
              Lines{"persistJournal(realm-a, Journal(production, 500, true), beginRemoval(previous: false))"});
    // Asking for the write does not start the removal yet; the state changes once the write is
    // confirmed.
    EXPECT_FALSE(script.state.removal);
    // The false in BeginRemoval is the flag as it stood before the begin. It travels with the
    // write and ends up in the removal state, where a later rollback finds it.
    EXPECT_EQ(script.feed(persisted(Journal{"production", 500, true}, Write{Write::BeginRemoval{false}})),
              (Lines{"emitStatus(unregisterPending)", "upload(cancel)"}));
    EXPECT_EQ(script.state.removal, Machine::Removal::removing(false));
    // While removing, nothing starts and a second begin is a no-op.
    EXPECT_EQ(script.feed(Event::Apns{testToken(32), "production", 101}), Lines{});
    EXPECT_EQ(script.feed(Event::BeginRemoval{std::nullopt, std::nullopt}), Lines{});
    // A failed write of the intent leaves no removal (the caller hears of it).
    Script failing = connected(kProduction500);
    failing.feed(Event::BeginRemoval{std::nullopt, testKey()});
    // The same answer with succeeded set to false: no status, no cancel and no removal.
    EXPECT_EQ(failing.feed(persisted(Journal{"production", 500, true}, Write{Write::BeginRemoval{false}}, false)),
              Lines{});
    EXPECT_FALSE(failing.state.removal);
}

TEST(PushRemovalTest, NothingIsWrittenWhenTheBrokerAlreadyHoldsOurUnregistration) {
    Script script = connected(kProduction500);
    // The confirmed target is set by hand to the unregistration that the removal would otherwise
    // have to deliver, for the journal's environment.
    script.state.confirmed = Machine::Target::unregistration(
        PushSubscription::unregistration("production", RealmPushPresentation::sound));
    script.state.status = protocol::RealmPushStatus::registered;
    // With nothing left to withdraw the status goes straight to disabled instead of
    // unregisterPending, and no persistJournal is asked for.
    EXPECT_EQ(script.feed(Event::BeginRemoval{std::nullopt, testKey()}),
              (Lines{"emitStatus(disabled)", "upload(cancel)"}));
    EXPECT_EQ(script.state.removal, Machine::Removal::removing(false));
    // The flag stays false, as the removal started without a journal change.
    EXPECT_EQ(script.state.journal, kProduction500);
}

TEST(PushRemovalTest, RefusalsAnswerRemovalUnavailableAndChangeNothing) {
    struct Case {
        const char* name;
        bool connect;
        Event event;
    };
    // The last case has a matching key but is connected without a journal, and neither the app nor
    // the caller names an environment, so there is nothing to write the intent under.
    const std::vector<Case> cases = {
        {"another key than the connected one", true, Event::BeginRemoval{std::nullopt, testKey("realm-b")}},
        {"a key while no session is connected", false, Event::BeginRemoval{std::nullopt, testKey()}},
        {"an environment while no session is connected", false, Event::BeginRemoval{"production", std::nullopt}},
        {"the session's key without any known environment", true, Event::BeginRemoval{std::nullopt, testKey()}},
    };
    for (const auto& c : cases) {
        Script script;
        if (c.connect) {
            script.feed(Event::Connected{testKey(), 0, std::nullopt, 100});
        }
        // Taken after the optional connect, so the comparison below covers the begin alone.
        const Machine::State before = script.state;
        EXPECT_EQ(script.feed(c.event), Lines{"removalUnavailable"}) << c.name;
        EXPECT_EQ(script.state, before) << c.name;
    }
}

TEST(PushRemovalTest, WithoutSessionKeyOrEnvironmentTheRemovalStartsUnwritten) {
    // Naming neither key nor environment is what separates this from the refused cases: the caller
    // does not claim a session that is missing.
    Script script;
    EXPECT_EQ(script.feed(Event::BeginRemoval{std::nullopt, std::nullopt}),
              (Lines{"emitStatus(disabled)", "upload(cancel)"}));
    EXPECT_EQ(script.state.removal, Machine::Removal::removing(false));
    // With the app's environment known but no session, it starts unwritten too.
    Script reported;
    reported.feed(Event::Apns{testToken(32), "sandbox", 100});
    EXPECT_EQ(reported.feed(Event::BeginRemoval{std::nullopt, std::nullopt}),
              (Lines{"emitStatus(disabled)", "upload(cancel)"}));
}

TEST(PushRemovalTest, EnvironmentComesFromTheJournalThenTheAppThenTheCaller) {
    // No journal and no app environment, so the caller's sandbox is used. The new journal starts
    // at time 0.
    Script fromCaller = connected(std::nullopt);
    EXPECT_EQ(fromCaller.feed(Event::BeginRemoval{"sandbox", std::nullopt}),
              Lines{"persistJournal(realm-a, Journal(sandbox, 0, true), beginRemoval(previous: false))"});
    // The app reports production and the caller says sandbox; the written journal shows that the
    // app wins.
    Script fromApp = connected(std::nullopt);
    fromApp.feed(Event::Apns{testToken(31), "production", 100});
    EXPECT_EQ(fromApp.feed(Event::BeginRemoval{"sandbox", std::nullopt}),
              Lines{"persistJournal(realm-a, Journal(production, 0, true), beginRemoval(previous: false))"});
    // The journal already carries the flag, so no write is needed and the removal starts at once.
    // It records true as the previous value, which means a rollback would leave the flag set.
    Script fromJournal = connected(Journal{"sandbox", 7, true});
    fromJournal.feed(Event::Apns{testToken(31), "production", 100});
    EXPECT_EQ(fromJournal.feed(Event::BeginRemoval{"production", std::nullopt}),
              (Lines{"emitStatus(unregisterPending)", "upload(cancel)"}));
    EXPECT_EQ(fromJournal.state.removal, Machine::Removal::removing(true));
}

TEST(PushRemovalTest, AFailedChangeRollsTheFlagBackAndRegistrationResumes) {
    Script script = connected(kProduction500);
    // This token uses up attempt 1, which is why the attempt after the rollback is number 2.
    script.feed(Event::Apns{testToken(32), "production", 100});
    script.feed(Event::BeginRemoval{std::nullopt, testKey()});
    script.feed(persisted(Journal{"production", 500, true}, Write{Write::BeginRemoval{false}}));
    // The change failed, so the flag must return to its previous false. The removal stays in place
    // as rollingBack until that write is confirmed.
    EXPECT_EQ(script.feed(Event::FinishRemoval{false, 101}),
              Lines{"persistJournal(realm-a, Journal(production, 500, false), rollback(previous: false))"});
    EXPECT_EQ(script.state.removal, Machine::Removal::rollingBack(false));

    // A failed rollback write shows failed and is tried again by the next advance.
    EXPECT_EQ(script.feed(persisted(Journal{"production", 500, false}, Write{Write::Rollback{false}}, false)),
              Lines{"emitStatus(failed)"});
    EXPECT_EQ(script.feed(Event::Refresh{102}),
              Lines{"persistJournal(realm-a, Journal(production, 500, false), rollback(previous: false))"});
    // A rollback result for another previous value is ignored.
    EXPECT_EQ(script.feed(persisted(Journal{"production", 500, true}, Write{Write::Rollback{true}})), Lines{});

    // The matching answer, with previous false, ends the rollback. The flag is clear again, so the
    // new attempt targets a registration.
    const Machine::Commands resumed =
        script.feedRaw(persisted(Journal{"production", 500, false}, Write{Write::Rollback{false}}));
    EXPECT_EQ(describe(resumed), Lines{"upload(checkToken(2))"});
    EXPECT_FALSE(script.state.removal);
    EXPECT_TRUE(script.state.inFlight->target.isRegistration());
}

TEST(PushRemovalTest, ABeginDuringRollbackResumesTheRemovalWithoutWriting) {
    Script script = connected(kProduction500);
    script.feed(Event::BeginRemoval{std::nullopt, testKey()});
    script.feed(persisted(Journal{"production", 500, true}, Write{Write::BeginRemoval{false}}));
    script.feed(Event::FinishRemoval{false, 101});
    // The rollback has not been confirmed, so the journal still holds true and the intent needs no
    // second write. The removal returns to removing with the same previous value.
    EXPECT_EQ(script.feed(Event::BeginRemoval{std::nullopt, testKey()}), Lines{"upload(cancel)"});
    EXPECT_EQ(script.state.removal, Machine::Removal::removing(false));
    EXPECT_EQ(script.state.journal, (Journal{"production", 500, true}));
}

TEST(PushRemovalTest, ASuccessfulChangeKeepsTheIntentAndTheNextAttemptUnregisters) {
    Script script = connected(kProduction500);
    script.feed(Event::BeginRemoval{std::nullopt, testKey()});
    script.feed(persisted(Journal{"production", 500, true}, Write{Write::BeginRemoval{false}}));
    // The removal ends but the journal flag stays true, and that flag turns the next attempt into
    // an unregistration. No token was reported here, so the attempt does not depend on one.
    EXPECT_EQ(script.feed(Event::FinishRemoval{true, 101}), Lines{"upload(checkToken(1))"});
    EXPECT_FALSE(script.state.removal);
    EXPECT_EQ(script.state.inFlight->target,
              Machine::Target::unregistration(
                  PushSubscription::unregistration("production", RealmPushPresentation::sound)));
    // finishRemoval while no removal runs changes nothing.
    EXPECT_EQ(script.feed(Event::FinishRemoval{false, 102}), Lines{});
}

TEST(PushRemovalTest, ABeginDuringAnUploadMarksItSupersededAndShutdownEndsTheRemoval) {
    Script script = connected(kProduction500);
    // Attempt 1 goes through its stages in order: the token check, the reservation that moves the
    // journal time from 500 to 600, then the upload itself.
    script.feed(Event::Apns{testToken(32), "production", 600});
    script.feed(Event::TokenChecked{1, true, 600});
    script.feed(persisted(Journal{"production", 600, false}, Write{Write::Reserve{1}}));
    script.feed(Event::BeganUpload{1});
    script.feed(Event::BeginRemoval{std::nullopt, testKey()});
    // No upload(cancel) appears this time: the upload has already begun, so it is marked
    // superseded and left in flight.
    EXPECT_EQ(script.feed(persisted(Journal{"production", 600, true}, Write{Write::BeginRemoval{false}})),
              Lines{"emitStatus(unregisterPending)"});
    EXPECT_TRUE(script.state.inFlight->superseded);
    // Shutdown drops the removal from memory and reports disabled without asking for a journal
    // write.
    EXPECT_EQ(script.feed(Event::Shutdown{std::nullopt}), Lines{"emitStatus(disabled)"});
    EXPECT_FALSE(script.state.removal);
}

}  // namespace
}  // namespace velthor::core::approval
