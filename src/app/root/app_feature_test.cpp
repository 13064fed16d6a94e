/*
 * Drives the app's root reducer through a TestStore on a loop whose clock moves only when a test
 * advances it. A test sends actions, writes out in a closure how the state must change, advances
 * the clock, and then receives in order the actions that the effects send back. An action without
 * a closure is expected to leave the state as it was. The Harness supplies the scripted clients
 * and records their side effects as short strings in `calls`, so one vector comparison checks both
 * which calls happened and their order. Tests queue a snapshot result for each load they let
 * finish, and they name loads by the ids of an incrementing generator, counted from uuid(0).
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "app/approver/open_url.hpp"
#include "app/clients/clipboard_client.hpp"
#include "app/onboarding/setup_client.hpp"
#include "app/root/app_feature.hpp"
#include "app/store/test_store.hpp"
#include "app/store/testing/issue_capture.hpp"
#include "base/base64.hpp"
#include "protocol/service_account_token_error.hpp"

namespace velthor::app::root {
namespace asio = boost::asio;

namespace {
namespace app_feature_test {

using namespace std::chrono_literals;
namespace act = app_action;
using platform::async::TestLoop;
using schema::RealmPresentationRequest;
using schema::RealmRequestHistoryEntry;
using schema::RealmSnapshot;

// `n` must be a single digit: the literal holds 35 characters, and one more digit completes the 36
// of a UUID. The result is dereferenced unchecked, so 10 or more would break the text form. The
// values line up with the incrementing generator set in Harness::prepare, so the first load of a
// store is uuid(0) and the next one uuid(1).
schema::Uuid uuid(int n) { return *schema::Uuid::fromText("00000000-0000-0000-0000-00000000000" + std::to_string(n)); }

// Fills all 32 bytes of the id and of the digest with one value each, so request(2) and request(2,
// 7) share an id but are different versions. The default expiry of 2000 lies after the harness
// time of 1000, so a request is pending unless a test passes an earlier expiry.
RealmPresentationRequest request(std::uint8_t id, std::uint8_t digest = 1, std::int64_t expiresAt = 2000,
                                 std::string realm = "r1", bool write = false) {
    RealmPresentationRequest r;
    r.requestID = base::Bytes(32, id);
    r.digest = base::Bytes(32, digest);
    r.expiresAt = expiresAt;
    r.realm = std::move(realm);
    r.operation = "access";
    schema::RealmPresentationAccess access;
    // The item name carries the id, which lets a test recognise the request in a side effect:
    // request(2) asks for "item2", and that text later turns up on the clipboard.
    access.access = schema::RealmAccess{"item" + std::to_string(id),
                                        write ? schema::RealmPermission::write : schema::RealmPermission::read, "v"};
    r.access.push_back(access);
    return r;
}

// The defaults describe a device that is ready for approvals. Because hasApproverToken holds a
// value, loading this snapshot doesn't consult the token client; a test that wants the question
// asked has to reset the field.
RealmSnapshot readySnapshot(std::vector<RealmPresentationRequest> requests = {},
                            std::vector<RealmRequestHistoryEntry> history = {}, std::optional<std::string> realm = "r1") {
    RealmSnapshot s;
    s.enabled = true;
    s.canApprove = true;
    s.canRequest = true;
    s.hasApproverToken = true;
    s.realm = std::move(realm);
    s.requests = std::move(requests);
    s.history = std::move(history);
    return s;
}

// A scripted core behind the realm app client: each snapshot load takes one
// second on the loop's clock and answers the next scripted result; decide takes
// one second too.
struct Harness {
    TestLoop loop;
    // Wall time in seconds, separate from the loop's clock: advancing the loop doesn't change it,
    // and a test moves it by storing a new value. It is shared so that the date closure made in
    // prepare reads the same value at the moment it is called.
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1000);
    // Answers are taken from the front, one per load. One must be queued before the clock passes
    // the load's one-second wait, since the front is read without a check for an empty queue.
    std::deque<std::variant<RealmSnapshot, std::exception_ptr>> snapshots;
    std::vector<std::string> calls;
    int snapshotCalls = 0;
    int tokenCalls = 0;
    bool tokenPresent = true;
    // Makes the presence question throw after it has been counted, so tokenCalls still shows that
    // it was asked.
    bool tokenThrows = false;
    clients::DecisionOutcome decideOutcome = clients::DecisionOutcome::completed();
    ::velthor::app::store::testing::IssueCapture issues;

    // Starts from the client's test value and replaces the members these tests rely on. The
    // closures capture `this`, so the harness has to outlive the store; the tests ensure this by
    // declaring it first.
    clients::RealmAppClient client() {
        clients::RealmAppClient c = clients::RealmAppClient::testValue();
        c.snapshot = [this]() -> asio::awaitable<RealmSnapshot> {
            ++snapshotCalls;
            // The wait comes before the queue is touched, so a load that is cancelled while
            // waiting is counted in snapshotCalls but uses up no scripted answer.
            co_await loop.clock().sleepFor(1s);
            auto next = std::move(snapshots.front());
            snapshots.pop_front();
            if (auto* error = std::get_if<std::exception_ptr>(&next)) {
                std::rethrow_exception(*error);
            }
            co_return std::get<RealmSnapshot>(std::move(next));
        };
        c.requestDecided = [this](base::Bytes id) { calls.push_back("decided:" + std::to_string(id.at(0))); };
        c.readinessChanged = [this](bool ready, std::optional<std::string> realm) {
            // Written as "readiness:1:r1" for ready in realm r1, with "-" standing in for no
            // realm.
            calls.push_back(std::string("readiness:") + (ready ? "1:" : "0:") + realm.value_or("-"));
        };
        c.activate = [this]() -> asio::awaitable<void> {
            calls.push_back("activate");
            co_return;
        };
        c.refreshNotifications = [this](std::optional<std::string> realm, bool prompt) -> asio::awaitable<void> {
            calls.push_back("notifications:" + realm.value_or("-") + (prompt ? ":prompt" : ":refresh"));
            co_return;
        };
        c.decide = [this](RealmPresentationRequest r, bool approve, std::optional<std::int64_t>,
                          std::vector<schema::RealmItemSelection>) -> asio::awaitable<clients::DecisionOutcome> {
            // Recorded before the wait, so a decision that is cancelled midway still leaves its
            // entry in `calls`.
            calls.push_back(std::string(approve ? "approve:" : "deny:") + std::to_string(r.requestID.at(0)));
            co_await loop.clock().sleepFor(1s);
            co_return decideOutcome;
        };
        return c;
    }

    // Kept apart from store() so that a test can build its own store, call this first and then set
    // further clients, as the enrollment test does.
    void prepare(store::DependencyValues& values) {
        values.set<store::UuidGenerator>(store::UuidGenerator::incrementing());
        // Copies the shared pointer, not the number, so a later change to `now` is seen by the
        // next read of the date.
        values.set<store::DateGenerator>(store::DateGenerator{.now = [now = now] {
            return store::DateGenerator::TimePoint(std::chrono::seconds(now->load()));
        }});
        values.set<clients::RealmAppClient>(client());
        protocol::ServiceAccountTokenClient tokens = protocol::ServiceAccountTokenClient::unimplemented();
        tokens.isPresent = [this]() -> asio::awaitable<bool> {
            ++tokenCalls;
            if (tokenThrows) {
                throw protocol::ServiceAccountTokenError(protocol::ServiceAccountTokenErrorCode::storageUnavailable);
            }
            co_return tokenPresent;
        };
        values.set<clients::ServiceAccountTokenKey>(tokens);
        values.set<clients::ClipboardClient>(
            clients::ClipboardClient{.read = [] { return std::optional<std::string>(); },
                                     .write = [this](std::string text) { calls.push_back("clipboard:" + text); }});
        values.set<approver::OpenURLClient>(
            approver::OpenURLClient{.open = [this](std::string url) -> asio::awaitable<bool> {
                calls.push_back("open:" + url);
                co_return true;
            }});
    }

    std::unique_ptr<store::TestStore<AppState, AppAction>> store(AppState initial = {}) {
        return std::make_unique<store::TestStore<AppState, AppAction>>(loop, std::move(initial), appFeature(),
                                                                [this](store::DependencyValues& v) { prepare(v); });
    }

    // Applies what a successful load of `snapshot` does to a state without
    // admissions or finalizations.
    static void loadedFrom(AppState& s, const RealmSnapshot& snapshot, std::int64_t now = 1000) {
        s.enabled = snapshot.enabled;
        s.canApprove = snapshot.canApprove;
        s.canRequest = snapshot.canRequest;
        // A missing value counts as no token. The reducer's answer carries a settled value, so
        // pass the settled snapshot here and not the one the core sent.
        s.tokenPresent = snapshot.hasApproverToken.value_or(false);
        s.loaded = true;
        s.realm = snapshot.realm;
        s.error.reset();
        // Clears the load id, so when an answer immediately starts another load, the closure must
        // set refreshID after calling this function. The other order would wipe out the new id.
        s.refreshID.reset();
        // `now` is passed along because expiry is judged against it: a request whose expiry is not
        // later than `now` no longer counts as pending. Tests that move the time call
        // applyToApprover directly with the new value.
        s.applyToApprover(snapshot.requests, snapshot.history, now);
    }
};

// A store that has loaded `snapshot` once (through refreshRequested).
void load(Harness& h, store::TestStore<AppState, AppAction>& store, const RealmSnapshot& snapshot, int id) {
    // `id` must be the number of loads the store has started before, 0 for a fresh one. The
    // snapshot must have hasApproverToken settled, because the same value is expected back in the
    // answer. For a ready snapshot in r1 the first load also leaves "readiness:1:r1" at the head
    // of `calls`, which later checks include.
    h.snapshots.push_back(snapshot);
    store.send(act::RefreshRequested{}, [&](AppState& s) { s.refreshID = uuid(id); });
    store.advance(1s);
    store.receive(act::SnapshotResponse{uuid(id), snapshot}, [&](AppState& s) { Harness::loadedFrom(s, snapshot); });
}

// The rows pin down two rules. Ready needs loaded and enabled, plus a token if the device can
// approve; ready for approvals also needs canApprove. So a device that can't approve is ready
// without a token (third row), while one that can approve and has none is neither (fourth row).
TEST(AppFeatureStateTest, ReadinessTable) {
    struct Row {
        bool loaded, enabled, canApprove, tokenPresent, ready, readyForApprovals;
    };
    const Row rows[] = {
        {false, true, true, true, false, false}, {true, false, true, true, false, false},
        {true, true, false, false, true, false}, {true, true, true, false, false, false},
        {true, true, true, true, true, true},
    };
    for (const auto& row : rows) {
        AppState s;
        s.loaded = row.loaded;
        s.enabled = row.enabled;
        s.canApprove = row.canApprove;
        s.tokenPresent = row.tokenPresent;
        EXPECT_EQ(s.isReady(), row.ready) << row.loaded << row.enabled << row.canApprove << row.tokenPresent;
        EXPECT_EQ(s.isReadyForApprovals(), row.readyForApprovals);
    }
    const AppState fresh;
    EXPECT_FALSE(fresh.isReady());
    EXPECT_TRUE(fresh.requests().empty() && fresh.history().empty() && fresh.busy().empty());
    EXPECT_FALSE(fresh.error || fresh.realm || fresh.refreshID || fresh.focus);
}

// The finalization has the request's id but a digest of nines, while the request's digest is all
// ones, so it doesn't finish this version. The history entry holds the request itself, digest
// included, and does.
TEST(AppFeatureStateTest, IsFinishedNeedsTheSameVersion) {
    AppState s;
    const auto r = request(1, 1);
    s.finalizations[r.requestID] = AppFinalization{base::Bytes(32, 9), 3000, std::nullopt, "r1"};
    EXPECT_FALSE(s.isFinished(r));
    s.approver.history.push_back(RealmRequestHistoryEntry{r, schema::RealmRequestHistoryStatus::approved, 1});
    EXPECT_TRUE(s.isFinished(r));
}

// Four triggers give two loads. The second refresh joins the running load and changes nothing, the
// first core change sets refreshAgain, and the second finds the flag already set. The first answer
// is still shown before the extra load starts. Readiness is the same after both answers, so it is
// reported once.
TEST(AppFeatureTest, ARefreshDuringALoadJoinsItAndACoreChangeGivesExactlyOneMoreLoad) {
    Harness h;
    auto store = h.store();
    const auto first = readySnapshot({request(1)});
    const auto second = readySnapshot({request(1), request(2)});
    h.snapshots = {first, second};
    store->send(act::RefreshRequested{}, [](AppState& s) { s.refreshID = uuid(0); });
    store->send(act::RefreshRequested{});
    store->send(act::CoreChanged{}, [](AppState& s) { s.refreshAgain = true; });
    store->send(act::CoreChanged{});
    store->advance(1s);
    store->receive(act::SnapshotResponse{uuid(0), first}, [&](AppState& s) {
        Harness::loadedFrom(s, first);
        s.refreshAgain = false;
        // Set after loadedFrom, which resets refreshID.
        s.refreshID = uuid(1);
    });
    store->advance(1s);
    store->receive(act::SnapshotResponse{uuid(1), second}, [&](AppState& s) { Harness::loadedFrom(s, second); });
    store->finish();
    EXPECT_EQ(h.snapshotCalls, 2);
    EXPECT_EQ(h.calls, (std::vector<std::string>{"readiness:1:r1"}));
}

// The first answer arrives with no load running, the next two while load 0 runs. Neither the
// failure text nor request 3 may reach the state, and load 0 must stay current so that its own
// answer is still accepted.
TEST(AppFeatureTest, AnAnswerUnderAnotherIdChangesNothingEvenAFailure) {
    Harness h;
    auto store = h.store();
    store->send(act::SnapshotResponse{uuid(5), SnapshotFailure{"x"}});
    h.snapshots = {readySnapshot()};
    store->send(act::RefreshRequested{}, [](AppState& s) { s.refreshID = uuid(0); });
    store->send(act::SnapshotResponse{uuid(7), SnapshotFailure{"late"}});
    store->send(act::SnapshotResponse{uuid(7), readySnapshot({request(3)})});
    store->advance(1s);
    store->receive(act::SnapshotResponse{uuid(0), readySnapshot()},
                   [&](AppState& s) { Harness::loadedFrom(s, readySnapshot()); });
}

// With no load running, a core change starts one directly instead of setting refreshAgain. The
// exception text "core gone" never reaches the state: the answer carries the fixed message, and
// request 1 from the earlier load stays visible beside the error.
TEST(AppFeatureTest, AFailedLoadKeepsWhatWasShownAndSetsTheFixedMessage) {
    Harness h;
    auto store = h.store();
    load(h, *store, readySnapshot({request(1)}), 0);
    h.snapshots.push_back(std::make_exception_ptr(std::runtime_error("core gone")));
    store->send(act::CoreChanged{}, [](AppState& s) { s.refreshID = uuid(1); });
    store->advance(1s);
    store->receive(act::SnapshotResponse{uuid(1), SnapshotFailure{std::string(snapshotFailureMessage)}},
                   [](AppState& s) {
                       s.refreshID.reset();
                       s.error = std::string(snapshotFailureMessage);
                   });
    EXPECT_EQ(store->state().requests().size(), 1u);
    // The three escaped bytes are the UTF-8 form of the curly apostrophe. A hex escape takes in as
    // many hex digits as follow it, and this one ends properly because "s" is not a hex digit.
    EXPECT_EQ(snapshotFailureMessage, "Could not load this device\xE2\x80\x99s Velthor setup. Retry to continue.");
}

// The token client is asked only if the device is enabled, can approve and the core reported
// nothing. A disabled device or one that can't approve is settled to false even when the core
// reported true, and a reported false stands although a token is stored.
TEST(AppFeatureTest, TokenPresenceIsSettledBeforeTheAnswer) {
    struct Row {
        bool enabled, canApprove;
        std::optional<bool> reported;
        bool stored;
        bool expected;
        int asked;
    };
    const Row rows[] = {
        {false, true, true, true, false, 0},  {true, false, true, true, false, 0},
        {true, true, std::nullopt, true, true, 1}, {true, true, std::nullopt, false, false, 1},
        {true, true, false, true, false, 0},
    };
    for (const auto& row : rows) {
        Harness h;
        h.tokenPresent = row.stored;
        auto store = h.store();
        auto sent = readySnapshot();
        sent.enabled = row.enabled;
        sent.canApprove = row.canApprove;
        sent.hasApproverToken = row.reported;
        // The expected action holds the settled value, not the one that was sent: the question is
        // answered within the load, so the reducer never sees an open value.
        auto settled = sent;
        settled.hasApproverToken = row.expected;
        h.snapshots = {sent};
        store->send(act::RefreshRequested{}, [](AppState& s) { s.refreshID = uuid(0); });
        store->advance(1s);
        store->receive(act::SnapshotResponse{uuid(0), settled}, [&](AppState& s) { Harness::loadedFrom(s, settled); });
        store->skipInFlightEffects();
        EXPECT_EQ(h.tokenCalls, row.asked);
    }
}

// Resetting hasApproverToken forces the question. When it throws, the whole load fails, though the
// snapshot itself had arrived: nothing of it is applied, the usual fixed message is set, and the
// token client isn't asked a second time.
TEST(AppFeatureTest, AThrowingTokenClientFailsTheLoad) {
    Harness h;
    h.tokenThrows = true;
    auto store = h.store();
    auto sent = readySnapshot();
    sent.hasApproverToken.reset();
    h.snapshots = {sent};
    store->send(act::RefreshRequested{}, [](AppState& s) { s.refreshID = uuid(0); });
    store->advance(1s);
    store->receive(act::SnapshotResponse{uuid(0), SnapshotFailure{std::string(snapshotFailureMessage)}},
                   [](AppState& s) {
                       s.refreshID.reset();
                       s.error = std::string(snapshotFailureMessage);
                   });
    EXPECT_EQ(h.tokenCalls, 1);
}

// What matters is when a request arrives. A load already running may have read the core before the
// request existed, so its answer must not remove it; an answer to a load started afterwards
// decides for itself.
TEST(AppFeatureTest, AdmissionsAreMergedIntoTheRunningLoadOnlyAndTwinsWithAnotherDigestAreDropped) {
    Harness h;
    auto store = h.store();
    load(h, *store, readySnapshot({request(1)}), 0);
    // No load running: shown at once, not remembered.
    store->send(act::RequestReceived{request(2)},
                [](AppState& s) { s.applyToApprover({request(1), request(2)}, {}, 1000); });
    // Another digest under a pending id: nothing changes.
    store->send(act::RequestReceived{request(2, 7)});
    // Another realm: nothing.
    store->send(act::RequestReceived{request(3, 1, 2000, "r2")});
    // During a load: shown and remembered; the load's answer lacks it and keeps it.
    const auto answer = readySnapshot({request(1)});
    h.snapshots.push_back(answer);
    store->send(act::CoreChanged{}, [](AppState& s) { s.refreshID = uuid(1); });
    store->send(act::RequestReceived{request(4)}, [](AppState& s) {
        s.admissions[request(4).requestID] = request(4);
        s.applyToApprover({request(1), request(2), request(4)}, {}, 1000);
    });
    store->advance(1s);
    // Request 2 disappears because it arrived before this load began and the answer doesn't list
    // it. Request 4 is missing from the answer too, but stays because it was remembered while the
    // load ran. The remembered set is emptied with the answer, so a later load can drop request 4.
    store->receive(act::SnapshotResponse{uuid(1), answer}, [&](AppState& s) {
        s.admissions.clear();
        s.refreshID.reset();
        s.applyToApprover({request(1), request(4)}, {}, 1000);
    });
}

// The history entry is built from the pending request and the finality, whose status and time 990
// it takes over. The finalization is then kept as a guard: the next snapshot still lists request
// 1, yet the request stays in history because id and digest match.
TEST(AppFeatureTest, AFinalizationMovesTheRequestToHistoryAndAnOlderSnapshotDoesNotBringItBack) {
    Harness h;
    auto store = h.store();
    load(h, *store, readySnapshot({request(1), request(2)}), 0);
    const schema::RealmRequestFinality finality{schema::RealmRequestHistoryStatus::approved, 990, std::nullopt,
                                                std::nullopt};
    const RealmRequestHistoryEntry entry{request(1), schema::RealmRequestHistoryStatus::approved, 990};
    const auto stale = readySnapshot({request(1), request(2)});
    h.snapshots.push_back(stale);
    // One action has several effects: it records the finalization, moves the request, starts a
    // load and calls requestDecided, which shows up as "decided:1".
    store->send(act::Finalized{"r1", request(1).requestID, request(1).digest, 1500, finality}, [&](AppState& s) {
        s.finalizations[request(1).requestID] = AppFinalization{request(1).digest, 1500, finality, "r1"};
        s.applyToApprover({request(2)}, {entry}, 1000);
        s.refreshID = uuid(1);
    });
    store->advance(1s);
    store->receive(act::SnapshotResponse{uuid(1), stale}, [&](AppState& s) {
        s.refreshID.reset();
        s.applyToApprover({request(2)}, {entry}, 1000);
    });
    // A snapshot of another realm drops the finalization.
    const auto other = readySnapshot({}, {}, "r2");
    h.snapshots.push_back(other);
    store->send(act::CoreChanged{}, [](AppState& s) { s.refreshID = uuid(2); });
    store->advance(1s);
    // The realm switch clears the finalizations, which belong to r1. The device stays ready, and
    // the switch adds no readiness entry to `calls`, as the final check shows.
    store->receive(act::SnapshotResponse{uuid(2), other}, [&](AppState& s) {
        s.finalizations.clear();
        Harness::loadedFrom(s, other);
    });
    // A finalized for another realm than the loaded one is dropped.
    store->send(act::Finalized{"r1", request(2).requestID, request(2).digest, 1500, std::nullopt});
    store->finish();
    EXPECT_EQ(h.calls, (std::vector<std::string>{"readiness:1:r1", "decided:1"}));
}

// Request 1 expires at 1005. The tick at 1000 finds nothing expired and starts no load; the one at
// 1005 removes the request, so the expiry second itself already counts as expired. The refresh
// sent next joins the load that the tick started.
TEST(AppFeatureTest, ExpiryAtExactlyNowRemovesTheRequestAndStartsAnUnforcedLoad) {
    Harness h;
    auto store = h.store();
    load(h, *store, readySnapshot({request(1, 1, 1005), request(2)}), 0);
    store->send(act::ExpiryTick{});
    h.now->store(1005);
    h.snapshots.push_back(readySnapshot({request(2)}));
    store->send(act::ExpiryTick{}, [](AppState& s) {
        s.applyToApprover({request(2)}, {}, 1005);
        s.refreshID = uuid(1);
    });
    store->send(act::RefreshRequested{});
    store->advance(1s);
    // The tick has already removed request 1, so this answer matches what is shown and only ends
    // the load.
    store->receive(act::SnapshotResponse{uuid(1), readySnapshot({request(2)})},
                   [](AppState& s) { s.refreshID.reset(); });
}

// Each refusal must still call the completion, once, since the caller is waiting for it. The
// refusals change no state and never reach the decide client.
TEST(AppFeatureTest, SystemDecisionsAreAnsweredExactlyOnce) {
    struct Row {
        const char* name;
        RealmPresentationRequest request;
        bool approve;
        clients::DecisionOutcome expected;
    };
    auto pendingFlag = request(3);
    // The flag is set here and on the loaded copy below, so the row holds whichever of the two the
    // reducer looks at.
    pendingFlag.decisionPending = true;
    const Row rows[] = {
        {"not pending", request(9), true, clients::DecisionOutcome::unavailable()},
        {"decisionPending", pendingFlag, true, clients::DecisionOutcome::unavailable()},
        {"expired", request(4, 1, 1000), true, clients::DecisionOutcome::unavailable()},
        {"write approval", request(5, 1, 2000, "r1", true), true,
         clients::DecisionOutcome::failed(schema::RealmDecisionFailure::unsupportedWrite)},
    };
    for (const auto& row : rows) {
        Harness h;
        auto store = h.store();
        // Request 4 expires at 1000, which is the harness time, so it is already expired when the
        // decision for it comes in.
        auto loaded = readySnapshot({request(3), request(4, 1, 1000), request(5, 1, 2000, "r1", true)});
        loaded.requests[0].decisionPending = true;
        h.snapshots.push_back(loaded);
        store->send(act::RefreshRequested{}, [](AppState& s) { s.refreshID = uuid(0); });
        store->advance(1s);
        store->receive(act::SnapshotResponse{uuid(0), loaded}, [&](AppState& s) { Harness::loadedFrom(s, loaded); });
        std::vector<clients::DecisionOutcome> answers;
        DecisionCompletion done([&](clients::DecisionOutcome o) { answers.push_back(o); });
        store->send(act::SystemDecisionRequested{row.request, row.approve, std::nullopt, {}, done});
        store->finish();
        EXPECT_EQ(answers, std::vector<clients::DecisionOutcome>{row.expected}) << row.name;
        // Readiness is the only entry tolerated here; an "approve:" entry would mean that a
        // refused decision had been carried out.
        EXPECT_TRUE(h.calls.empty() || h.calls == std::vector<std::string>{"readiness:1:r1"}) << row.name;
    }
}

// Only approving a write is refused; denying one goes through. The first decision marks the
// request busy, so the second is answered as unavailable at once while the first is still waiting.
// Both share one completion, which is why the answers come out as unavailable, then completed.
TEST(AppFeatureTest, ADenialOfAWriteRequestIsCarriedOutAndABusyRequestIsUnavailable) {
    Harness h;
    auto store = h.store();
    const auto write = request(5, 1, 2000, "r1", true);
    load(h, *store, readySnapshot({write}), 0);
    std::vector<clients::DecisionOutcome> answers;
    DecisionCompletion done([&](clients::DecisionOutcome o) { answers.push_back(o); });
    store->send(act::SystemDecisionRequested{write, false, std::nullopt, {}, done}, [&](AppState& s) {
        s.approver.beginDecision(approver::ApprovalDecision::deny, approver::ApproverGrantDetail{write});
    });
    EXPECT_EQ(store->state().busy(), std::vector<base::Bytes>{write.requestID});
    store->send(act::SystemDecisionRequested{write, false, std::nullopt, {}, done});
    store->runUntilIdle();
    EXPECT_EQ(answers, std::vector<clients::DecisionOutcome>{clients::DecisionOutcome::unavailable()});
    // Queued for the load that the finished decision will start through Finalized; it is read only
    // after a further second.
    h.snapshots.push_back(readySnapshot());
    store->advance(1s);
    store->receive(
        act::Approver{approver::approver_action::RealmDecisionFinished{write, clients::DecisionOutcome::completed()}},
        [&](AppState& s) {
            s.approver.clearDecision(approver::ApproverGrantDetail{write});
            // The selected request completed: the selection waits for its history entry.
            s.approver.macSelectionAwaitingResult = approver::ApproverGrantDetail{write}.id();
        });
    // No finality is given, so the request leaves the pending list without gaining a history
    // entry, unlike in the finalization test above. The digest and expiry are those of the decided
    // request.
    store->receive(act::Finalized{"r1", write.requestID, write.digest, write.expiresAt, std::nullopt},
                   [&](AppState& s) {
                       s.finalizations[write.requestID] = AppFinalization{write.digest, write.expiresAt, std::nullopt, "r1"};
                       s.applyToApprover({}, {}, 1000);
                       s.refreshID = uuid(1);
                   });
    store->advance(1s);
    store->receive(act::SnapshotResponse{uuid(1), readySnapshot()}, [](AppState& s) { s.refreshID.reset(); });
    store->finish();
    EXPECT_EQ(answers, (std::vector<clients::DecisionOutcome>{clients::DecisionOutcome::unavailable(),
                                                              clients::DecisionOutcome::completed()}));
    EXPECT_EQ(h.calls, (std::vector<std::string>{"readiness:1:r1", "deny:5", "decided:5"}));
}

// Whoever asked for the decision must get an answer even if the run is cut short. Cancelling gives
// the completion a failure of kind `other`, and no action goes back to the store, so the request
// isn't treated as finished.
TEST(AppFeatureTest, ACancelledDecisionRunStillAnswersAndSendsNothing) {
    Harness h;
    auto store = h.store();
    load(h, *store, readySnapshot({request(1)}), 0);
    std::vector<clients::DecisionOutcome> answers;
    DecisionCompletion done([&](clients::DecisionOutcome o) { answers.push_back(o); });
    store->send(act::SystemDecisionRequested{request(1), true, 300, {}, done}, [](AppState& s) {
        s.approver.beginDecision(approver::ApprovalDecision::approve, approver::ApproverGrantDetail{request(1)});
    });
    // Lets the run reach the one-second wait inside decide. The clock isn't advanced, so the next
    // line cancels it midway.
    store->runUntilIdle();
    store->skipInFlightEffects();
    EXPECT_EQ(answers, std::vector<clients::DecisionOutcome>{
                           clients::DecisionOutcome::failed(schema::RealmDecisionFailure::other)});
    EXPECT_EQ(store->pendingReceived(), 0u);
}

// The id is remembered while its request isn't loaded. When a snapshot brings request 2, it
// becomes the selection and the pending copy is sent as an action of its own, once. The copy puts
// "item2" on the clipboard and then opens the other app, in that order.
TEST(AppFeatureTest, FocusWaitsForItsRequestAndCopiesOnce) {
    Harness h;
    auto store = h.store();
    load(h, *store, readySnapshot({request(1)}), 0);
    const auto focused = request(2);
    store->send(act::FocusRequested{focused.requestID, true}, [&](AppState& s) {
        s.focus = focused.requestID;
        s.copyFocus = true;
    });
    const auto answer = readySnapshot({request(1), focused});
    h.snapshots.push_back(answer);
    store->send(act::RefreshRequested{}, [](AppState& s) { s.refreshID = uuid(1); });
    store->advance(1s);
    store->receive(act::SnapshotResponse{uuid(1), answer}, [&](AppState& s) {
        Harness::loadedFrom(s, answer);
        // Cleared by hand because loadedFrom doesn't do it. The selection and the cleared focus
        // are not written out here: they come from applyToApprover inside loadedFrom, and the two
        // checks below confirm them.
        s.copyFocus = false;
    });
    EXPECT_EQ(store->state().approver.selectedGrant(), approver::ApproverGrantDetail{focused});
    EXPECT_FALSE(store->state().focus);
    store->receive(act::Approver{approver::approver_action::CopyReferenceTapped{focused.access[0].access,
                                                                       approver::ApproverGrantDetail{focused}}},
                   [](AppState& s) {
                       s.approver.referenceCopyMessage = "Item name copied. Find it in 1Password, copy it into an "
                                                         "accessible vault, then return to Velthor.";
                   });
    store->runUntilIdle();
    EXPECT_EQ(h.calls, (std::vector<std::string>{"readiness:1:r1", "clipboard:item2", "open:onepassword://"}));
    // The focus was already used up, so clearing it again changes nothing.
    store->send(act::FocusCleared{});
}

// The cut keeps the front of the list in the order sent. Entries run from i = 0 to 100, so the one
// dropped is the last, with i = 100 and id byte 110; the byte stays within range for all 101.
TEST(AppFeatureTest, AHistoryOf101IsCutTo100) {
    Harness h;
    auto store = h.store();
    std::vector<RealmRequestHistoryEntry> history;
    for (int i = 0; i < 101; ++i) {
        history.push_back(RealmRequestHistoryEntry{request(static_cast<std::uint8_t>(i + 10)),
                                                   schema::RealmRequestHistoryStatus::rejected, i});
    }
    auto snapshot = readySnapshot({}, history);
    h.snapshots.push_back(snapshot);
    store->send(act::RefreshRequested{}, [](AppState& s) { s.refreshID = uuid(0); });
    store->advance(1s);
    auto cut = history;
    cut.resize(100);
    // The action still carries all 101 entries; the limit is applied when the answer goes into the
    // state, so only the expected state uses the shortened list.
    store->receive(act::SnapshotResponse{uuid(0), snapshot}, [&](AppState& s) {
        auto shown = snapshot;
        shown.history = cut;
        Harness::loadedFrom(s, shown);
    });
    EXPECT_EQ(store->state().history().size(), 100u);
    store->skipInFlightEffects();
}

// The second Task comes while the first load runs, so its activation asks for one more load. Each
// advanced second yields one ExpiryTick; a second ticker left running would add another that the
// test doesn't expect.
TEST(AppFeatureTest, TaskTwiceLeavesOneTickerAndActivationEndsInTheNotices) {
    Harness h;
    auto store = h.store();
    h.snapshots = {readySnapshot(), readySnapshot()};
    store->send(act::Task{});
    store->receive(act::Activated{}, [](AppState& s) {
        s.activateAfterRefresh = true;
        s.refreshID = uuid(0);
    });
    store->send(act::Task{});
    store->receive(act::Activated{}, [](AppState& s) { s.refreshAgain = true; });
    store->advance(1s);
    // The load was asked for again: the activation waits for the next answer.
    store->receive(act::SnapshotResponse{uuid(0), readySnapshot()}, [](AppState& s) {
        Harness::loadedFrom(s, readySnapshot());
        s.refreshAgain = false;
        s.refreshID = uuid(1);
    });
    store->receive(act::ExpiryTick{});
    // Still no "activate" after the first answer, since another load was due. It follows the
    // second answer, and the notices are only refreshed because no enrollment had asked for a
    // prompt.
    EXPECT_EQ(h.calls, (std::vector<std::string>{"readiness:1:r1"}));
    store->advance(1s);
    store->receive(act::SnapshotResponse{uuid(1), readySnapshot()}, [](AppState& s) {
        s.refreshID.reset();
        s.activateAfterRefresh = false;
    });
    store->receive(act::ExpiryTick{});
    // The ticker is still running at this point, so it is skipped rather than waited for.
    store->skipInFlightEffects();
    EXPECT_EQ(h.calls, (std::vector<std::string>{"readiness:1:r1", "activate", "notifications:r1:refresh"}));
}

// Only the JSON object inside the pasted text is handed to configure; the words around it are
// dropped. The child's delegate action sets promptAfterRefresh, which survives until the load
// succeeds and turns the notification call into ":prompt" instead of ":refresh". Both waiting
// flags are cleared by that answer, so a later load doesn't prompt again.
TEST(AppFeatureTest, TheEnrollmentChildConfiguresAndTheRootActivatesWithAPrompt) {
    Harness h;
    std::vector<std::string> configured;
    auto store = std::make_unique<store::TestStore<AppState, AppAction>>(
        h.loop, AppState{}, appFeature(), [&](store::DependencyValues& v) {
            // Installs the common clients first; the setup client below is the one addition this
            // test needs.
            h.prepare(v);
            onboarding::RealmSetupClient setup = onboarding::RealmSetupClient::testValue();
            setup.configure = [&configured](base::Bytes enrollment) -> asio::awaitable<void> {
                configured.emplace_back(enrollment.begin(), enrollment.end());
                co_return;
            };
            v.set<onboarding::RealmSetupClient>(setup);
        });
    h.snapshots = {readySnapshot()};
    store->send(act::Enrollment{onboarding::enrollment_action::EnrollmentPasted{std::string("Here: {\"e\":1} done")}},
                [](AppState& s) { s.enrollment.submitting = true; });
    store->receive(act::Enrollment{onboarding::enrollment_action::ConfigureResponse{}},
                   [](AppState& s) { s.enrollment.submitting = false; });
    store->receive(act::Enrollment{onboarding::enrollment_action::DelegateConfigured{}},
                   [](AppState& s) { s.promptAfterRefresh = true; });
    store->receive(act::Activated{}, [](AppState& s) {
        s.activateAfterRefresh = true;
        s.refreshID = uuid(0);
    });
    store->advance(1s);
    store->receive(act::SnapshotResponse{uuid(0), readySnapshot()}, [](AppState& s) {
        Harness::loadedFrom(s, readySnapshot());
        s.activateAfterRefresh = false;
        s.promptAfterRefresh = false;
    });
    store->skipInFlightEffects();
    EXPECT_EQ(configured, std::vector<std::string>{"{\"e\":1}"});
    EXPECT_EQ(h.calls, (std::vector<std::string>{"readiness:1:r1", "activate", "notifications:r1:prompt"}));
}

}  // namespace app_feature_test
}  // namespace
}  // namespace velthor::app::root
