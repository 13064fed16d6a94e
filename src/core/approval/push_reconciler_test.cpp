/*
 * Drives a RealmPushReconciler through its public calls and checks the statuses, uploads and
 * journals that result. The fixture supplies its dependencies from member fields, and the closures
 * read those fields when they are called, so a test can switch a failure on or off between two
 * calls. A normal run goes from connect, which loads a journal, through apnsToken to an attempt
 * that checks the token, uploads and saves. Coroutines run on the test loop, and simulated delays
 * end when a test advances the loop's clock.
 */
#include "core/approval/push_reconciler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/approval/push_registration_test_support.hpp"
#include "core/approval/testing/required_dependencies.hpp"
#include "platform/async/test_loop.hpp"
#include "schema/failures.hpp"

namespace velthor::core::approval {
namespace {

namespace async = platform::async;
using namespace std::chrono_literals;
using testing::testKey;
using testing::testToken;
using Seconds = std::int64_t;

// Each fake fails with its own type, so EXPECT_THROW shows which dependency's error reached the
// caller, not merely that something failed.
struct LoadFailure : std::runtime_error {
    LoadFailure() : std::runtime_error("load failed") {}
};
struct SaveFailure : std::runtime_error {
    SaveFailure() : std::runtime_error("save failed") {}
};
struct UploadFailure : std::runtime_error {
    UploadFailure() : std::runtime_error("upload failed") {}
};

// The effects of the reconciler as in-memory fakes on the test loop's clock.
// Each closure hands its arguments to a free coroutine, so that no coroutine
// depends on a lambda's captures.
class ReconcilerTest : public ::testing::Test {
protected:
    struct Uploaded {
        PushSubscription subscription;
        Seconds issuedAt;
    };

    // The clock is held by reference across the suspension, so it must outlive the coroutine; the
    // callers pass the fixture's loop clock.
    static asio::awaitable<void> sleepSeconds(async::Clock& clock, Seconds seconds) {
        co_await clock.sleepFor(std::chrono::seconds(seconds));
    }
    // The answer is read after the delay, so a change to tokenPresent during the sleep still
    // counts.
    static asio::awaitable<bool> checkToken(ReconcilerTest* test) {
        if (test->tokenDelay > 0) {
            co_await sleepSeconds(test->loop.clock(), test->tokenDelay);
        }
        co_return test->tokenPresent;
    }
    // Counts before the work runs, so work that fails or is still suspended is counted too. A
    // failure of the work passes through to the awaiting caller, as BackgroundTime requires.
    static asio::awaitable<void> runWork(ReconcilerTest* test, RealmPushReconciler::Work work) {
        ++test->backgroundCalls;
        co_await work();
    }
    // Records the upload before the delay and before the failure, so uploads holds every attempt
    // the fake received, not just the ones that succeeded. failUpload is read after the delay and
    // can still be changed while an upload is in flight.
    static asio::awaitable<void> upload(ReconcilerTest* test, PushSubscription subscription, Seconds issuedAt) {
        test->uploads.push_back({std::move(subscription), issuedAt});
        if (test->uploadDelay > 0) {
            co_await sleepSeconds(test->loop.clock(), test->uploadDelay);
        }
        if (test->failUpload) {
            throw UploadFailure();
        }
    }

    void SetUp() override {
        reconciler = RealmPushReconciler::make(loop.executor(), false, RealmPushPresentation::sound, dependencies());
    }
    // Every closure captures the fixture by pointer, so whatever is built from this must not be
    // used after the fixture is gone.
    RealmPushReconciler::Dependencies dependencies() {
        return {.monotonicClock = loop.clock(),
                .now = [this] { return now(); },
                .load = [this](const JournalKey& key) -> std::optional<Journal> {
                    // Counted ahead of the failure, so an unchanged count proves that no load was
                    // even tried.
                    ++loads;
                    if (failLoad) {
                        throw LoadFailure();
                    }
                    // JournalKey defines equality but no ordering, so the map is keyed by the hash
                    // text instead.
                    auto found = journals.find(journalKeyHash(key));
                    return found == journals.end() ? std::nullopt : std::optional<Journal>(found->second);
                },
                .save = [this](const JournalKey& key, const Journal& journal) {
                    // Throws before writing, so a failed save leaves the previously stored journal
                    // as it was.
                    if (failSave) {
                        throw SaveFailure();
                    }
                    journals[journalKeyHash(key)] = journal;
                },
                .tokenPresent = [this] { return checkToken(this); },
                .backgroundTime = [this](RealmPushReconciler::Work work) { return runWork(this, std::move(work)); }};
    }

    Seconds now() { return async::wholeSeconds(loop.clock().now()); }
    RealmPushReconciler::Upload uploader() {
        return [this](PushSubscription subscription, Seconds issuedAt) {
            return upload(this, std::move(subscription), issuedAt);
        };
    }
    protocol::RealmPushStatus status() { return loop.run(reconciler->status()); }
    void connect(const JournalKey& key = testKey(), std::int64_t version = 0) {
        loop.run(reconciler->connect(key, version, uploader()));
    }
    // The next `count` statuses of a stream (each must be there already).
    std::vector<protocol::RealmPushStatus> read(const RealmPushReconciler::StatusStream& stream, std::size_t count) {
        std::vector<protocol::RealmPushStatus> seen;
        for (std::size_t i = 0; i < count; ++i) {
            seen.push_back(*loop.run(stream.next()));
        }
        return seen;
    }
    // Tries one read and lets the loop go idle; a read still pending then means nothing was
    // queued. The second idle run lets the cancelled read unwind before the stream goes away. A
    // read that does finish has consumed its status, so use this after the expected statuses have
    // been read.
    bool hasNext(const RealmPushReconciler::StatusStream& stream) {
        auto next = async::spawn(loop.executor(), stream.next());
        loop.runUntilIdle();
        const bool finished = next.isFinished();
        next.cancel();
        loop.runUntilIdle();
        return finished;
    }

    // Declared first and therefore destroyed last: the reconciler, the last member, is released
    // while the loop and its clock still exist.
    async::TestLoop loop;
    std::map<std::string, Journal> journals;
    int loads = 0;
    bool failLoad = false;
    bool failSave = false;
    bool tokenPresent = true;
    Seconds tokenDelay = 0;
    Seconds uploadDelay = 0;
    bool failUpload = false;
    int backgroundCalls = 0;
    std::vector<Uploaded> uploads;
    std::shared_ptr<RealmPushReconciler> reconciler;
};

// What the tests' token should produce: 32 bytes, the shortest usable length, become 64 hex
// digits, with no Live Activity tokens.
const PushSubscription kRegistration{"production", pushTokenHex(testToken(32)), std::nullopt, std::nullopt,
                                     RealmPushPresentation::sound};

// The stream is opened before connect, so its first entry is the status at that moment, waiting.
// Connecting adds no entry; the token report adds syncing and then registered, which makes the
// three that are read.
TEST_F(ReconcilerTest, RegistersAndStreamsEveryStatusInOrder) {
    const auto stream = loop.run(reconciler->statusStream());
    connect();
    loop.run(reconciler->apnsToken(testToken(32), "production"));
    EXPECT_EQ(status(), protocol::RealmPushStatus::registered);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].subscription, kRegistration);
    EXPECT_EQ(uploads[0].issuedAt, now());
    EXPECT_EQ(journals[journalKeyHash(testKey())], (Journal{"production", now(), false}));
    EXPECT_EQ(read(stream, 3),
              (std::vector{protocol::RealmPushStatus::waiting, protocol::RealmPushStatus::syncing, protocol::RealmPushStatus::registered}));
    EXPECT_FALSE(hasNext(stream));

    // A later stream starts with the current status.
    const auto late = loop.run(reconciler->statusStream());
    EXPECT_EQ(read(late, 1), std::vector{protocol::RealmPushStatus::registered});
}

TEST_F(ReconcilerTest, ADroppedStreamIsForgottenShortlyAfter) {
    auto kept = loop.run(reconciler->statusStream());
    {
        auto dropped = loop.run(reconciler->statusStream());
        EXPECT_EQ(loop.run(reconciler->observerCount()), 2u);
    }
    // The reconciler forgets the observer in later work on the loop, not in the stream's
    // destructor, so the count is taken after the loop is idle.
    loop.runUntilIdle();
    EXPECT_EQ(loop.run(reconciler->observerCount()), 1u);
}

TEST_F(ReconcilerTest, ConnectDoesNothingWhileConnectedOrForAnOlderVersion) {
    connect(testKey(), 2);
    const int loadsBefore = loads;
    // From here a load would throw, so both EXPECT_NO_THROW checks and the unchanged count show
    // that connect returned before touching storage. Version 5 is newer than 2 but a session
    // exists; later version 2 is older than session version 3.
    failLoad = true;
    EXPECT_NO_THROW(loop.run(reconciler->connect(testKey("realm-b"), 5, uploader())));
    EXPECT_EQ(loads, loadsBefore);

    loop.run(reconciler->shutdown(std::nullopt));  // session version 3
    EXPECT_NO_THROW(loop.run(reconciler->connect(testKey("realm-b"), 2, uploader())));
    EXPECT_EQ(loads, loadsBefore);
    EXPECT_EQ(status(), protocol::RealmPushStatus::disabled);
}

TEST_F(ReconcilerTest, AFailedLoadReportsFailedAndReachesTheCaller) {
    const auto stream = loop.run(reconciler->statusStream());
    failLoad = true;
    EXPECT_THROW(connect(), LoadFailure);
    EXPECT_EQ(status(), protocol::RealmPushStatus::failed);
    EXPECT_EQ(read(stream, 2), (std::vector{protocol::RealmPushStatus::waiting, protocol::RealmPushStatus::failed}));
    // No session was connected: a token report starts nothing.
    loop.run(reconciler->apnsToken(testToken(32), "production"));
    EXPECT_TRUE(uploads.empty());
}

// An empty upload function still lets the machine enter its attempt, which is why the status is
// syncing. No task runs, so no event comes to move it on.
TEST_F(ReconcilerTest, AcquireWithoutAnUploadFunctionStartsNoTask) {
    loop.run(reconciler->connect(testKey(), 0, nullptr));
    loop.run(reconciler->apnsToken(testToken(32), "production"));
    EXPECT_EQ(backgroundCalls, 0);
    EXPECT_EQ(status(), protocol::RealmPushStatus::syncing);
}

TEST_F(ReconcilerTest, AFailedUploadRetriesOnTheNextRefresh) {
    failUpload = true;
    connect();
    loop.run(reconciler->apnsToken(testToken(32), "production"));
    EXPECT_EQ(status(), protocol::RealmPushStatus::failed);
    failUpload = false;
    // Moves the clock so that the retry carries a later issue time: if the first went out at
    // second 100, the second must be stamped 101.
    loop.advance(1s);
    loop.run(reconciler->refresh());
    EXPECT_EQ(status(), protocol::RealmPushStatus::registered);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].issuedAt, uploads[0].issuedAt + 1);
}

// The token check comes before the upload, so a missing token ends the attempt with nothing sent.
TEST_F(ReconcilerTest, AMissingServiceAccountTokenDisables) {
    tokenPresent = false;
    connect();
    loop.run(reconciler->apnsToken(testToken(32), "production"));
    EXPECT_EQ(status(), protocol::RealmPushStatus::disabled);
    EXPECT_TRUE(uploads.empty());
}

// The upload is recorded at once but takes 30 seconds to finish.
TEST_F(ReconcilerTest, ShutdownWaitsForTheAttemptInFlightAndDropsItsResult) {
    uploadDelay = 30;
    connect();
    loop.run(reconciler->apnsToken(testToken(32), "production"));
    ASSERT_EQ(uploads.size(), 1u);
    // Spawned rather than run to its end, because shutdown waits for an upload that cannot finish
    // until the clock is advanced below.
    auto shutdown = async::spawn(loop.executor(), reconciler->shutdown(std::nullopt));
    loop.runUntilIdle();
    EXPECT_FALSE(shutdown.isFinished());
    // The status changes as soon as shutdown is applied, while the call itself is still waiting.
    EXPECT_EQ(status(), protocol::RealmPushStatus::disabled);
    loop.advance(30s);
    EXPECT_TRUE(shutdown.isFinished());
    // The upload succeeded, yet its late result must not turn the status into registered.
    EXPECT_EQ(status(), protocol::RealmPushStatus::disabled);

    // Without an attempt running, shutdown returns at once.
    loop.run(reconciler->shutdown(std::nullopt));
}

TEST_F(ReconcilerTest, RemovalFailuresReachTheCaller) {
    // With no session connected the removal is refused. EXPECT_THROW compares only the type, so
    // the inner catch checks the value and rethrows.
    EXPECT_THROW(
        try { loop.run(reconciler->beginRemoval(std::nullopt, testKey())); } catch (const schema::RealmRequestError& e) {
            EXPECT_EQ(e, schema::RealmRequestError::unavailable());
            throw;
        },
        schema::RealmRequestError);

    // No APNs token is reported in this test and beginRemoval gets no environment, so this stored
    // journal is the one place that names it.
    journals[journalKeyHash(testKey())] = Journal{"production", 500, false};
    connect();
    failSave = true;
    EXPECT_THROW(loop.run(reconciler->beginRemoval(std::nullopt, testKey())), SaveFailure);
    failSave = false;
    // The same call succeeds once saving works, so a failed save does not block a second try.
    loop.run(reconciler->beginRemoval(std::nullopt, testKey()));
    EXPECT_EQ(status(), protocol::RealmPushStatus::unregisterPending);
    EXPECT_TRUE(journals[journalKeyHash(testKey())].pendingUnregister);

    failSave = true;
    // The broker did not delete the registration, so pendingUnregister has to go back to false.
    // That save fails, which leaves the stored journal still pending until refresh repeats it.
    EXPECT_THROW(loop.run(reconciler->finishRemoval(false)), SaveFailure);
    EXPECT_EQ(status(), protocol::RealmPushStatus::failed);
    failSave = false;
    loop.run(reconciler->refresh());  // the rollback is written again
    EXPECT_FALSE(journals[journalKeyHash(testKey())].pendingUnregister);
}

TEST_F(ReconcilerTest, RetirementSubscriptionsAndTheirEnd) {
    const JournalKey old = testKey("realm-old");
    connect();
    // The current session's key gives none, and so does a key without a journal.
    EXPECT_EQ(loop.run(reconciler->retirementSubscription(testKey())), std::nullopt);
    EXPECT_EQ(loop.run(reconciler->retirementSubscription(old)), std::nullopt);

    // A journal ahead of the clock: max(now, now + 100 + 1) gives now + 101. With the journal at 5
    // further down, max(now, 6) gives now.
    journals[journalKeyHash(old)] = Journal{"sandbox", now() + 100, false};
    const auto future = loop.run(reconciler->retirementSubscription(old));
    ASSERT_TRUE(future);
    EXPECT_EQ(future->issuedAt, now() + 101);
    EXPECT_EQ(future->subscription, PushSubscription::unregistration("sandbox", RealmPushPresentation::sound));
    journals[journalKeyHash(old)] = Journal{"sandbox", 5, false};
    EXPECT_EQ(loop.run(reconciler->retirementSubscription(old))->issuedAt, now());

    // At the top of the range there is no later issue time.
    journals[journalKeyHash(old)] = Journal{"sandbox", maximumPushIssueTime, false};
    EXPECT_THROW(loop.run(reconciler->retirementSubscription(old)), schema::RealmRequestError);

    // Issue time 49 is older than the stored 50 and changes nothing. 60 undelivered stores 60 with
    // pendingUnregister true; 60 again, now delivered, is equal and not older, so it is accepted
    // and clears the flag.
    journals[journalKeyHash(old)] = Journal{"sandbox", 50, false};
    loop.run(reconciler->retirementFinished(old, 49, false));
    EXPECT_EQ(journals[journalKeyHash(old)], (Journal{"sandbox", 50, false}));
    loop.run(reconciler->retirementFinished(old, 60, false));
    EXPECT_EQ(journals[journalKeyHash(old)], (Journal{"sandbox", 60, true}));
    loop.run(reconciler->retirementFinished(old, 60, true));
    EXPECT_EQ(journals[journalKeyHash(old)], (Journal{"sandbox", 60, false}));

    // The current session's journal is never touched this way.
    const Journal current = journals[journalKeyHash(testKey())];
    // The issue time is far ahead of the clock, so it is the key check, not the age check, that
    // must prevent the write.
    loop.run(reconciler->retirementFinished(testKey(), now() + 1'000, false));
    EXPECT_EQ(journals[journalKeyHash(testKey())], current);

    failLoad = true;
    EXPECT_THROW(loop.run(reconciler->retirementSubscription(old)), LoadFailure);
}

// Tasks hold the reconciler weakly: released while a token check runs, the
// check's late result is dropped.
TEST_F(ReconcilerTest, ReleasedWhileATaskRunsDropsItsEvent) {
    // The token check sleeps for 10 seconds, so apnsToken returns with the task still suspended.
    tokenDelay = 10;
    connect();
    loop.run(reconciler->apnsToken(testToken(32), "production"));
    std::weak_ptr<RealmPushReconciler> weak = reconciler;
    reconciler.reset();
    // Expiring at once proves that the sleeping task keeps no owning pointer.
    EXPECT_TRUE(weak.expired());
    // Lets the check finish with tokenPresent true; with a live reconciler that answer would lead
    // to an upload.
    loop.advance(10s);
    EXPECT_TRUE(uploads.empty());
}

static_assert(testing::closuresAreDistinct<RealmPushReconciler::Now, RealmPushReconciler::Load,
                                           RealmPushReconciler::Save, RealmPushReconciler::TokenPresent,
                                           RealmPushReconciler::BackgroundTime>);

// Each member, emptied alone, stops the reconciler from being built.
TEST_F(ReconcilerTest, EveryDependencyIsChecked) {
    using Dependencies = RealmPushReconciler::Dependencies;
    // monotonicClock is not listed because it is a reference and cannot be empty.
    testing::expectEachMemberRequired<Dependencies>(
        "RealmPushReconciler", dependencies(),
        {{"now", [](Dependencies& d) { d.now = {}; }},
         {"load", [](Dependencies& d) { d.load = {}; }},
         {"save", [](Dependencies& d) { d.save = {}; }},
         {"tokenPresent", [](Dependencies& d) { d.tokenPresent = {}; }},
         {"backgroundTime", [](Dependencies& d) { d.backgroundTime = {}; }}},
        [this](Dependencies d) {
            RealmPushReconciler::make(loop.executor(), false, RealmPushPresentation::sound, std::move(d));
        });
}

}  // namespace
}  // namespace velthor::core::approval
