// The approval client on the deterministic executor and the manual clock, with
// real request tokens and fake closures.

#include "core/approval/realm_approval_client.hpp"

#include "core/approval/approval_deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/approval/testing/approval_harness.hpp"
#include "http/types.hpp"
#include "http/url.hpp"
#include "realm_presentation/broker_client.hpp"
#include "core/approval/testing/outcome.hpp"
#include "core/approval/testing/required_dependencies.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/logger.hpp"

namespace velthor::core::approval {
namespace {

using namespace std::chrono_literals;
using identity::RealmOutcome;
using identity::RealmResultKind;
using identity::VerifiedRealmRequest;
using platform::async::Task;
using platform::async::TestLoop;
using schema::RealmDecision;
using schema::RealmRequestHistoryStatus;
using testing::ApproverRealm;
using testing::Effects;
using testing::Gate;
using testing::GatedStore;
using testing::Outcome;
using testing::outcomeOf;

// Drives a real client through whole requests and checks what the store, the fake effects and the
// sealed replies show afterwards. Time and scheduling belong to the test: coroutines run when the
// loop is told to, and deadlines pass when its clock is advanced. Closed gates in the effects or
// the store hold an operation at a chosen step, so that a second call, a cancellation or a close
// can arrive exactly there. A restart is played by building a new client over the same store. The
// race tests at the end need no client and use a loop of their own.
class ApprovalClientTest : public ::testing::Test {
protected:
    Seconds now() { return loop.clock().nowSeconds(); }
    std::shared_ptr<RealmApprovalClient> makeClient(std::shared_ptr<Effects> effects) {
        return testing::makeClient(loop.executor(), loop.clock(), realm.configuration(), store, effects);
    }

    template <class T>
    Task<T> start(asio::awaitable<T> operation) {
        // After the loop has gone idle, the operation has either ended or is waiting at a gate or
        // on the clock, so tests can check the state in between without further waiting.
        auto task = platform::async::spawn(loop.executor(), std::move(operation));
        loop.runUntilIdle();
        return task;
    }
    template <class T>
    Outcome finish(asio::awaitable<T> operation) {
        auto task = start(std::move(operation));
        return outcomeOf(task);
    }

    // One publication per request (a publication is sealed afresh each time).
    Bytes publicationDigest(const VerifiedRealmRequest& request) {
        // The digest is remembered by request ID because admitting a request again with another
        // publication digest is refused; a freshly sealed packet would give a different one.
        auto& digest = publications[request.input.requestID];
        if (digest.empty()) {
            digest = ApproverRealm::digestOf(realm.publicationPacket(request));
        }
        return digest;
    }
    VerifiedRealmRequest admitted(std::uint8_t id, Seconds lifetime = 300,
                                  identity::RealmOperation operation = ApproverRealm::readAccess()) {
        // Requests admitted without moving the clock share the same start, so two with the default
        // lifetime also expire in the same second. Each test gives its requests different IDs, as
        // the admission must insert a new record.
        VerifiedRealmRequest request = realm.request(id, now(), lifetime, std::move(operation));
        const auto admission = loop.run(client->admit(request, publicationDigest(request), std::nullopt));
        EXPECT_TRUE(admission && admission->inserted);
        return request;
    }
    asio::awaitable<void> decide(const VerifiedRealmRequest& request, RealmDecision decision,
                                 std::optional<std::int64_t> reuse = std::nullopt,
                                 std::vector<schema::RealmItemSelection> selections = {}) {
        return client->decide(request.input.requestID, request.digest, decision, reuse, std::move(selections));
    }
    std::optional<schema::RealmStoredRequest> stored(const VerifiedRealmRequest& request) {
        // Reads the inner store directly, past the gated wrapper that the client uses.
        return loop.run(store->inner->storedRequest(request.input.requestID));
    }
    Bytes key(const VerifiedRealmRequest& request) {
        return RealmApprovalClient::decisionKey(request.input.requestID, request.digest);
    }

    TestLoop loop;
    ApproverRealm realm;
    std::map<Bytes, Bytes> publications;
    std::shared_ptr<GatedStore> store = std::make_shared<GatedStore>();
    std::shared_ptr<Effects> fx = std::make_shared<Effects>();
    // Must stay the last member: its initializer uses the loop, the realm, the store and the
    // effects, and members are built in the order of declaration.
    std::shared_ptr<RealmApprovalClient> client = makeClient(fx);
};

// ---- deciding ----

TEST_F(ApprovalClientTest, AnApprovalIsSealedStoredDeliveredAndFinalized) {
    // Follows one approval from the decision to the report. The clock does not move, so the reply,
    // the finality and the test share one decision time.
    const auto request = admitted(1);
    fx->proof = Bytes{9, 9, 9};  // not a valid completion: the reply goes without it
    const Seconds decidedAt = now();
    EXPECT_EQ(finish(decide(request, RealmDecision::approve)), Outcome::ok);

    ASSERT_EQ(fx->sentReplies.size(), 1u);
    EXPECT_EQ(fx->sentAddresses.at(0), "fh:reply.example:7000");
    const auto response = realm.openReply(fx->sentReplies[0], request, now());
    EXPECT_EQ(response.outcome, RealmOutcome::approved);
    EXPECT_EQ(response.resultKind, RealmResultKind::items);
    EXPECT_EQ(response.result.view(), fx->result);
    EXPECT_EQ(response.decidedAt, decidedAt);
    // The three bytes cannot be sealed as a proof, so sealReply falls back to its second attempt.
    // The same bytes still reach the report below, because the prepared decision kept them.
    EXPECT_FALSE(response.cleanupProof);

    const auto record = stored(request);
    ASSERT_TRUE(record->finality);
    EXPECT_EQ(record->finality->status, RealmRequestHistoryStatus::approved);
    EXPECT_EQ(record->finality->endedAt, decidedAt);
    EXPECT_EQ(record->finality->resolvedAccess, testing::resolvedAsAskedFor(request));
    EXPECT_EQ(record->decisionDelivery, schema::RealmDecisionDelivery::delivered);
    // Once the finality is confirmed, the stored reply has done its work and is gone from the
    // record.
    EXPECT_FALSE(record->preparedDecision);

    ASSERT_EQ(fx->finalized.size(), 1u);
    EXPECT_EQ(fx->finalized[0].second, *record->finality);
    EXPECT_EQ(fx->reported, (std::vector<Bytes>{Bytes{9, 9, 9}}));  // the stored proof, in the background
    EXPECT_EQ(client->decisionsInFlight(), 0u);
}

// The closed resolve gate keeps the first task running in its preparation, so the later calls meet
// an entry in work_.
TEST_F(ApprovalClientTest, TwoDecisionsWithTheSameChoiceJoinOneTask) {
    const auto request = admitted(1);
    fx->resolveGate = Gate::closed();
    auto first = start(decide(request, RealmDecision::approve));
    auto second = start(decide(request, RealmDecision::approve));
    // One call and one entry, although two callers wait: the second found the first one's task and
    // joined it.
    EXPECT_EQ(fx->resolveCalls, 1);
    EXPECT_EQ(client->decisionsInFlight(), 1u);

    // Another choice while it runs.
    EXPECT_EQ(finish(decide(request, RealmDecision::deny)), Outcome::decisionInProgress);
    // The decision is the same, but one added selection makes it a different choice, and it is
    // refused just as the denial was.
    EXPECT_EQ(finish(decide(request, RealmDecision::approve, std::nullopt, {schema::RealmItemSelection{}})),
              Outcome::decisionInProgress);

    fx->resolveGate->open();
    loop.runUntilIdle();
    EXPECT_EQ(outcomeOf(first), Outcome::ok);
    EXPECT_EQ(outcomeOf(second), Outcome::ok);
    EXPECT_EQ(fx->resolveCalls, 1);
    EXPECT_EQ(fx->executeCalls, 1);
    EXPECT_EQ(store->saveCalls, 1);
    EXPECT_EQ(fx->sendCalls, 1);
    EXPECT_EQ(client->decisionsInFlight(), 0u);

    // Once it has ended, the same choice finds it final and sends nothing more;
    // another choice is decided.
    EXPECT_EQ(finish(decide(request, RealmDecision::approve)), Outcome::ok);
    // The request is final, yet this must fail: decideHere lets "decided" through before it asks
    // about finality.
    EXPECT_EQ(finish(decide(request, RealmDecision::deny)), Outcome::decided);
    EXPECT_EQ(fx->sendCalls, 1);
}

TEST_F(ApprovalClientTest, DenialsAtTheExpiryAndOneSecondBefore) {
    const auto late = admitted(1);
    const auto early = admitted(2);
    // Both requests live for 300 seconds, so this moves to second 299. The denial of the early one
    // still passes there; one second later the late one has reached its expiry and is refused.
    loop.advance(std::chrono::seconds(late.expiresAt() - 1 - now()));
    EXPECT_EQ(finish(decide(early, RealmDecision::deny)), Outcome::ok);
    ASSERT_EQ(fx->sentReplies.size(), 1u);
    const auto response = realm.openReply(fx->sentReplies[0], early, now());
    EXPECT_EQ(response.outcome, RealmOutcome::denied);
    EXPECT_EQ(response.resultKind, RealmResultKind::none);
    EXPECT_TRUE(response.result.empty());
    // A denial resolves nothing, so the reply repeats the item and vault as the request named
    // them.
    EXPECT_EQ(response.resolved, testing::resolvedAsAskedFor(early));
    EXPECT_EQ(fx->resolveCalls, 0);
    EXPECT_EQ(stored(early)->finality->status, RealmRequestHistoryStatus::rejected);

    loop.advance(1s);
    EXPECT_EQ(finish(decide(late, RealmDecision::deny)), Outcome::expired);
    EXPECT_EQ(fx->sendCalls, 1);
}

// With 10 seconds left, the expiry comes before the end of the 30-second send window and becomes
// the deadline. The send still waits after 9 seconds and is given up at the tenth. As the request
// itself has expired by then, the failure stays "expired" and is not turned into a timeout.
TEST_F(ApprovalClientTest, AHangingSendNearTheExpiryFailsExpired) {
    const auto request = admitted(1);
    loop.advance(std::chrono::seconds(request.expiresAt() - 10 - now()));
    fx->sendGate = Gate::closed();
    auto decision = start(decide(request, RealmDecision::approve));
    EXPECT_EQ(fx->sendCalls, 1);
    loop.advance(9s);
    EXPECT_FALSE(decision.isFinished());
    loop.advance(1s);
    EXPECT_EQ(outcomeOf(decision), Outcome::expired);
    const auto record = stored(request);
    EXPECT_TRUE(record->preparedDecision);  // stored before the send, kept
    EXPECT_FALSE(record->finality);
}

// A lifetime of 900 seconds makes the 30-second window the earlier limit. At second 29 the send
// still waits; at 30 the race reports "expired", which deliver turns into a timeout, because the
// request is still valid.
TEST_F(ApprovalClientTest, ASendLongerThanItsWindowTimesOutAndTheStoredReplyIsSentAgain) {
    const auto request = admitted(1, 900);
    fx->sendGate = Gate::closed();
    auto decision = start(decide(request, RealmDecision::approve));
    loop.advance(29s);
    EXPECT_FALSE(decision.isFinished());
    loop.advance(1s);
    EXPECT_EQ(outcomeOf(decision), Outcome::timedOut);
    const auto record = stored(request);
    ASSERT_TRUE(record->preparedDecision);
    EXPECT_FALSE(record->finality);

    fx->sendGate->open();
    // The same choice again finds the stored reply and goes straight to the send. The single
    // resolve call and the equal reply bytes show that nothing was prepared a second time.
    EXPECT_EQ(finish(decide(request, RealmDecision::approve)), Outcome::ok);
    EXPECT_EQ(fx->resolveCalls, 1);  // prepared once
    ASSERT_EQ(fx->sentReplies.size(), 1u);
    EXPECT_EQ(fx->sentReplies[0], record->preparedDecision->reply);
}

// The send's delay and the deadline both fall on second 30. The reply has gone out, but a value
// that arrives at the deadline is dropped, so the request gets no finality.
TEST_F(ApprovalClientTest, ASendThatReturnsAtItsDeadlineCountsAsFailed) {
    const auto request = admitted(1, 900);
    fx->clock = &loop.clock();
    fx->sendDelay = 30s;
    auto decision = start(decide(request, RealmDecision::approve));
    loop.advance(30s);
    EXPECT_EQ(outcomeOf(decision), Outcome::timedOut);
    EXPECT_EQ(fx->sentReplies.size(), 1u);  // it did return
    EXPECT_FALSE(stored(request)->finality);
}

// The race waits for both of its sides to end. A send that does not react to being cancelled
// therefore holds the failure back past second 30, until its gate opens. The outcome is still a
// timeout, since the deadline had already passed.
TEST_F(ApprovalClientTest, ASendIgnoringItsCancellationDelaysTheFailure) {
    const auto request = admitted(1, 900);
    fx->sendGate = Gate::closed();
    fx->sendIgnoresCancellation = true;
    auto decision = start(decide(request, RealmDecision::approve));
    loop.advance(30s);
    EXPECT_FALSE(decision.isFinished());
    fx->sendGate->open();
    loop.runUntilIdle();
    EXPECT_EQ(outcomeOf(decision), Outcome::timedOut);
}

// The cancellation arrives while the reply is on its way, when nobody can tell whether the
// requester will get it. It is only recorded, and the end of the send settles which of the two
// counts.
TEST_F(ApprovalClientTest, ACancellationRecordedDuringTheSendTurnsItsFailureIntoDecided) {
    const auto request = admitted(1);
    fx->sendGate = Gate::closed();
    auto decision = start(decide(request, RealmDecision::approve));
    ASSERT_EQ(fx->sendCalls, 1);

    const auto other = realm.world.device({identity::RealmRole::approver});
    const auto cancellation = realm.cancellation(request, other, now());
    EXPECT_EQ(loop.run(client->applyCancellation(cancellation, RealmApprovalClient::Lookup{})), false);
    EXPECT_FALSE(stored(request)->finality);  // the delivery decides
    EXPECT_TRUE(client->decisionState(key(request))->remoteCompletionPending);

    // Set while the send is still held, so the failure comes after the cancellation was recorded.
    // SendFailed then leads to FinalizeRemote, the request is stored as resolved, and deliver
    // throws "decided".
    fx->sendError = std::make_exception_ptr(std::runtime_error("connection refused"));
    fx->sendGate->open();
    loop.runUntilIdle();
    EXPECT_EQ(outcomeOf(decision), Outcome::decided);
    const auto record = stored(request);
    ASSERT_TRUE(record->finality);
    EXPECT_EQ(record->finality->status, RealmRequestHistoryStatus::resolved);
    ASSERT_EQ(fx->finalized.size(), 1u);
    EXPECT_EQ(fx->finalized[0].second.status, RealmRequestHistoryStatus::resolved);
}

// Nothing has been sent at this point, so the cancellation can end the request at once and
// applyCancellation answers true, unlike during a send.
TEST_F(ApprovalClientTest, ACancellationWhilePreparingEndsTheRequestAsResolved) {
    const auto request = admitted(1);
    fx->resolveGate = Gate::closed();
    auto decision = start(decide(request, RealmDecision::approve));
    ASSERT_EQ(fx->resolveCalls, 1);
    const auto other = realm.world.device({identity::RealmRole::approver});
    EXPECT_TRUE(
        loop.run(client->applyCancellation(realm.cancellation(request, other, now()), RealmApprovalClient::Lookup{})));
    loop.runUntilIdle();
    // The decision task was cancelled; the request is final, so decide does not fail.
    EXPECT_EQ(outcomeOf(decision), Outcome::ok);
    EXPECT_EQ(fx->executeCalls, 0);
    EXPECT_EQ(fx->sendCalls, 0);
    EXPECT_EQ(stored(request)->finality->status, RealmRequestHistoryStatus::resolved);
    EXPECT_FALSE(stored(request)->preparedDecision);
}

// The reply has already gone out when the store fails to record it. deliver schedules the report
// first and rethrows afterwards. Without a finality, decideHere's check says no and the store's
// failure reaches the caller, while the notice of a final request is left out.
TEST_F(ApprovalClientTest, AFinalizeFailureAfterADeliveredReplyStillReportsTheCompletion) {
    const auto request = admitted(1);
    fx->proof = Bytes{7, 7};
    store->failFinalize = true;
    EXPECT_EQ(finish(decide(request, RealmDecision::approve)), Outcome::storeFailure);
    EXPECT_EQ(fx->sentReplies.size(), 1u);
    EXPECT_EQ(fx->reported, (std::vector<Bytes>{Bytes{7, 7}}));
    EXPECT_TRUE(fx->finalized.empty());
}

// With no proof at preparation, scheduleCompletionReport asks a second time, which explains the
// count of 2. Both answers are empty here, so nothing is reported.
TEST_F(ApprovalClientTest, AReplyWithoutProofGetsAFreshOneForTheReport) {
    const auto request = admitted(1);
    EXPECT_EQ(finish(decide(request, RealmDecision::approve)), Outcome::ok);
    EXPECT_EQ(fx->proofCalls, 2);  // at preparation and for the report
    EXPECT_TRUE(fx->reported.empty());
    // Now the proof closure fails instead of answering with nothing. completionProof turns that
    // into an empty proof, and the denial succeeds all the same.
    fx->proofFails = true;
    const auto second = admitted(2);
    EXPECT_EQ(finish(decide(second, RealmDecision::deny)), Outcome::ok);
    EXPECT_TRUE(fx->reported.empty());
}

TEST_F(ApprovalClientTest, APreparedDecisionKeepsAProofTheReplyCouldNotCarry) {
    const auto request = admitted(1);
    fx->proof = Bytes{1, 2, 3};
    // Holding the send keeps the prepared decision readable; after a successful delivery it would
    // be gone from the record.
    fx->sendGate = Gate::closed();
    auto decision = start(decide(request, RealmDecision::approve));
    const auto record = stored(request);
    ASSERT_TRUE(record->preparedDecision);
    EXPECT_EQ(record->preparedDecision->cleanupProof, (Bytes{1, 2, 3}));
    EXPECT_FALSE(realm.openReply(record->preparedDecision->reply, request, now()).cleanupProof);
    fx->sendGate->open();
    loop.runUntilIdle();
    EXPECT_EQ(outcomeOf(decision), Outcome::ok);
}

TEST_F(ApprovalClientTest, ARealCompletionRidesInTheReplyAsItsCleanupProof) {
    const auto request = admitted(1);
    // A genuine completion for this very publication passes the first sealing attempt, so it
    // travels in the reply and is also sent as the report.
    fx->proof = realm.completion(request, publicationDigest(request), realm.approver, now());
    EXPECT_EQ(finish(decide(request, RealmDecision::approve)), Outcome::ok);
    const auto response = realm.openReply(fx->sentReplies.at(0), request, now());
    ASSERT_TRUE(response.cleanupProof);
    EXPECT_EQ(*response.cleanupProof, *fx->proof);
    EXPECT_EQ(fx->reported, (std::vector<Bytes>{*fx->proof}));
}

// The user's reuse time always reaches execute and the stored finality, but the reply names an end
// time only when it hands out the key itself. Deciding at second t with 300 gives t + 300 for the
// key and nothing for the signature.
TEST_F(ApprovalClientTest, ReuseUntilOnlyForAnSSHKey) {
    struct Case {
        RealmResultKind kind;
        bool reuseUntil;
    };
    std::uint8_t id = 1;
    for (const Case c : {Case{RealmResultKind::sshSignature, false}, Case{RealmResultKind::sshKey, true}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // The store lives across both rounds, so each one needs a request ID of its own.
        const auto request = admitted(id++, 300, ApproverRealm::sshSign(true));
        fx->resultKind = c.kind;
        const Seconds decidedAt = now();
        EXPECT_EQ(finish(decide(request, RealmDecision::approve, 300)), Outcome::ok);
        const auto response = realm.openReply(fx->sentReplies.back(), request, now());
        EXPECT_EQ(response.resultKind, c.kind);
        EXPECT_EQ(response.reuseUntil, c.reuseUntil ? std::optional<Seconds>(decidedAt + 300) : std::nullopt);
        EXPECT_EQ(fx->executedReuse.back(), 300);
        EXPECT_EQ(stored(request)->finality->reuseSeconds, 300);
        EXPECT_EQ(response.resolvedScope, request.operation().sshScope());
    }
}

// Each refusal happens on the Loaded event, before preparation, which is why the resolve count
// stays at zero: approving a write, a reuse time on an item access, and a reuse time on an SSH
// request that does not allow export.
TEST_F(ApprovalClientTest, RefusedChoices) {
    const auto write = admitted(1, 300, ApproverRealm::writeAccess());
    EXPECT_EQ(finish(decide(write, RealmDecision::approve)), Outcome::unsupportedWrite);
    const auto read = admitted(2);
    EXPECT_EQ(finish(decide(read, RealmDecision::approve, 60)), Outcome::invalidToken);
    const auto noExport = admitted(3, 300, ApproverRealm::sshSign(false));
    EXPECT_EQ(finish(decide(noExport, RealmDecision::approve, 60)), Outcome::invalidToken);
    EXPECT_EQ(fx->resolveCalls, 0);
    // Denying the write request is prepared normally.
    EXPECT_EQ(finish(decide(write, RealmDecision::deny)), Outcome::ok);
    EXPECT_EQ(realm.openReply(fx->sentReplies.at(0), write, now()).outcome, RealmOutcome::denied);
}

TEST_F(ApprovalClientTest, BadIdsAndUnknownRequests) {
    const auto request = admitted(1);
    // IDs and digests have 32 bytes. One byte too few or too many is refused before the store is
    // asked, whereas a well-formed but unknown ID gets as far as the lookup and comes back as
    // expired.
    EXPECT_EQ(finish(client->decide(Bytes(31, 1), request.digest, RealmDecision::deny, std::nullopt, {})),
              Outcome::invalidToken);
    EXPECT_EQ(finish(client->decide(request.input.requestID, Bytes(33, 1), RealmDecision::deny, std::nullopt, {})),
              Outcome::invalidToken);
    EXPECT_EQ(finish(client->decide(Bytes(32, 9), Bytes(32, 9), RealmDecision::deny, std::nullopt, {})),
              Outcome::expired);
    // A stored request under the id with another digest.
    EXPECT_EQ(finish(client->decide(request.input.requestID, Bytes(32, 9), RealmDecision::deny, std::nullopt, {})),
              Outcome::invalidToken);
}

TEST_F(ApprovalClientTest, AnApproverWithoutTheRightFailsBeforeResolving) {
    const auto request = admitted(1);
    const auto limited =
        realm.world.device({identity::RealmRole::approver}, {identity::RealmRight("read", {"Other", "*", "*"})});
    auto otherFx = std::make_shared<Effects>();
    // The second client works on the same store, so it finds the request that the first one
    // admitted. Its credential covers only "Other", so the check on the requested operation fails
    // before the resolve closure is called.
    auto limitedClient =
        testing::makeClient(loop.executor(), loop.clock(), realm.configuration(limited), store, otherFx);
    EXPECT_EQ(finish(limitedClient->decide(request.input.requestID, request.digest, RealmDecision::approve,
                                           std::nullopt, {})),
              Outcome::invalidToken);
    EXPECT_EQ(otherFx->resolveCalls, 0);
}

TEST_F(ApprovalClientTest, AResolutionOfTheWrongKindIsRefused) {
    const auto request = admitted(1);
    // An SSH scope as the answer to an item access: resolvedOperation finds no matching pair of
    // kinds and throws, so nothing is executed.
    fx->resolution = RealmResolution::ssh({"Private", "Key", "private_key"});
    EXPECT_EQ(finish(decide(request, RealmDecision::approve)), Outcome::invalidToken);
    EXPECT_EQ(fx->executeCalls, 0);
    // A resolution to an item outside this device's rights is refused too.
    const auto limited =
        realm.world.device({identity::RealmRole::approver}, {identity::RealmRight("read", {"Staging", "*", "*"})});
    auto otherFx = std::make_shared<Effects>();
    // The request asks for an item in "Staging", which this device may read, so the first check
    // passes. The resolution names "Elsewhere" as the concrete vault, and the second check stops
    // it: one resolve call, no execute call.
    otherFx->resolution =
        RealmResolution::access({{"item", schema::RealmPermission::read, "db-password", "Staging", "Elsewhere"}});
    auto limitedClient =
        testing::makeClient(loop.executor(), loop.clock(), realm.configuration(limited), store, otherFx);
    const auto second = admitted(2);
    EXPECT_EQ(
        finish(limitedClient->decide(second.input.requestID, second.digest, RealmDecision::approve, std::nullopt, {})),
        Outcome::invalidToken);
    EXPECT_EQ(otherFx->resolveCalls, 1);
    EXPECT_EQ(otherFx->executeCalls, 0);
}

TEST_F(ApprovalClientTest, ADecisionOnAResolvedRequestIsDecidedEvenThoughFinal) {
    const auto request = realm.request(1, now());
    const auto other = realm.world.device({identity::RealmRole::approver});
    // An admission that brings its own matching cancellation stores the request as already ended
    // and returns nothing.
    EXPECT_FALSE(
        loop.run(client->admit(request, publicationDigest(request), realm.cancellation(request, other, now()))));
    EXPECT_EQ(finish(decide(request, RealmDecision::approve)), Outcome::decided);

    // After closing: the cancellation error, dropped for the final request.
    const auto open = admitted(2);
    // Both decisions below now fail in throwIfClosed with a cancellation that is not the caller's
    // own. decideHere then asks the store: the resolved request is final and the failure is
    // dropped, the open one is not and keeps it.
    loop.run(client->close());
    EXPECT_EQ(finish(decide(request, RealmDecision::approve)), Outcome::ok);
    EXPECT_EQ(finish(decide(open, RealmDecision::approve)), Outcome::cancelled);
}

// ---- closing ----

TEST_F(ApprovalClientTest, CloseWaitsForAStoreWriteAndReleasesEveryCloser) {
    EXPECT_EQ(finish(client->close()), Outcome::ok);  // nothing running: at once
    // A closed client cannot be used again, so the rest of the test needs a new one.
    client = makeClient(fx);

    // The gate stops the admission inside its store write, the point at which closing must wait:
    // the write may finish, but no closer may return before it.
    store->admitGate = Gate::closed();
    const auto request = realm.request(1, now());
    auto admission = start(client->admit(request, publicationDigest(request), std::nullopt));
    EXPECT_EQ(client->requestMutations(), 1);
    auto firstClose = start(client->close());
    auto secondClose = start(client->close());
    EXPECT_FALSE(firstClose.isFinished());
    EXPECT_FALSE(secondClose.isFinished());
    EXPECT_TRUE(client->isClosed());

    store->admitGate->open();
    loop.runUntilIdle();
    EXPECT_EQ(outcomeOf(firstClose), Outcome::ok);
    EXPECT_EQ(outcomeOf(secondClose), Outcome::ok);
    // The caller is told of the cancellation even though the record was written, so a cancelled
    // admission does not prove that the store is unchanged.
    EXPECT_EQ(outcomeOf(admission), Outcome::cancelled);
    EXPECT_TRUE(stored(request));  // written all the same
    EXPECT_EQ(client->requestMutations(), 0);

    // Closed: admissions and cancellation flows fail before the store, lookups answer none.
    const int admits = store->admitCalls;
    EXPECT_EQ(finish(client->admit(request, publicationDigest(request), std::nullopt)), Outcome::cancelled);
    EXPECT_EQ(finish(client->applyCancellation(realm.cancellation(request, realm.approver, now()),
                                               RealmApprovalClient::Lookup{})),
              Outcome::cancelled);
    EXPECT_EQ(store->admitCalls, admits);
    EXPECT_FALSE(loop.run(client->storedRequest(request.input.requestID, std::nullopt)));
}

TEST_F(ApprovalClientTest, CloseCancelsAndAwaitsRunningDecisions) {
    const auto request = admitted(1);
    // Holds the decision after its resolution and before the reply is sealed and saved, so a close
    // at this point must leave no prepared decision behind.
    fx->executeGate = Gate::closed();
    auto decision = start(decide(request, RealmDecision::approve));
    ASSERT_EQ(client->decisionsInFlight(), 1u);
    // On the client's strand: closeNow cancels but leaves the entries and does not wait.
    auto closing = platform::async::spawn(client->strand(), [&]() -> asio::awaitable<std::size_t> {
        client->closeNow();
        co_return client->decisionsInFlight();
    });
    loop.runUntilIdle();
    // The count was read in the same step as closeNow, before the cancelled task could run again.
    // The entry goes only when awaitStartedDecision sees the task's end.
    EXPECT_EQ(loop.run(closing.value()), 1u);
    EXPECT_EQ(outcomeOf(decision), Outcome::cancelled);
    EXPECT_EQ(finish(client->close()), Outcome::ok);
    EXPECT_EQ(client->decisionsInFlight(), 0u);
    EXPECT_FALSE(stored(request)->preparedDecision);
}

// The delivery of a stored decision that an admission resumes belongs to the
// client: close() cancels it and returns only once it has ended, whether it
// ends at the cancellation or only later.
TEST_F(ApprovalClientTest, CloseCancelsABackgroundDeliveryOfAStoredDecisionAndWaitsForItsEnd) {
    struct Case {
        const char* name;
        bool lookupIgnoresCancellation;
    };
    for (const Case& row : {Case{"ends at its cancellation", false}, Case{"ends only later", true}}) {
        SCOPED_TRACE(row.name);
        client = makeClient(fx);
        // The failing send leaves a denial that is prepared and stored but not delivered, which is
        // what the restarted client has to find.
        fx->sendError = std::make_exception_ptr(std::runtime_error("unreachable"));
        // The second round uses another ID, because the first round's request is still in the
        // shared store.
        const auto request = admitted(row.lookupIgnoresCancellation ? 2 : 1);
        EXPECT_EQ(finish(decide(request, RealmDecision::deny)), Outcome::other);
        ASSERT_TRUE(stored(request)->preparedDecision);

        // A restart; the admission resumes the delivery, which waits in its
        // stored-cancellation lookup.
        auto restartedFx = std::make_shared<Effects>();
        restartedFx->storedCancellationGate = Gate::closed();
        restartedFx->storedCancellationIgnoresCancellation = row.lookupIgnoresCancellation;
        client = makeClient(restartedFx);
        // The admission answers first and the delivery goes on behind it, counted in
        // backgroundDeliveries. resumeStoredHere asks for a stored cancellation before it sends,
        // so the gate catches it there.
        const auto admission = loop.run(client->admit(request, publicationDigest(request), std::nullopt));
        ASSERT_TRUE(admission);
        loop.runUntilIdle();
        ASSERT_EQ(restartedFx->storedCancellationCalls, 1);
        EXPECT_EQ(client->backgroundDeliveries(), 1u);

        auto closing = start(client->close());
        if (row.lookupIgnoresCancellation) {
            // The lookup takes no notice of being cancelled, so the close has to wait until the
            // gate lets it end.
            EXPECT_FALSE(closing.isFinished());
            restartedFx->storedCancellationGate->open();
            loop.runUntilIdle();
        } else {
            EXPECT_EQ(restartedFx->storedCancellationsCancelled, 1);
        }
        EXPECT_EQ(outcomeOf(closing), Outcome::ok);
        EXPECT_EQ(client->backgroundDeliveries(), 0u);
        EXPECT_EQ(restartedFx->sendCalls, 0);
        EXPECT_TRUE(stored(request)->preparedDecision);  // delivered again at the next start
    }
}

// A completion report that has started reaches its end: it runs in a scope that
// outlives the client, so close() neither cancels it nor waits for it, and its
// failure is logged by type and code when it ends.
TEST_F(ApprovalClientTest, CloseNeitherWaitsForNorCancelsARunningCompletionReportWhoseFailureIsLogged) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        platform::LogLevel level;
        std::string line;
        std::uint8_t id;
    };
    // The two rows differ in what the log may say. A known request error is expected in operation
    // and is logged at debug level with its type and code. Anything else is logged as an error
    // with the type alone, so the message text "proof 0x01" must not show up.
    const std::vector<Case> cases{
        {"a broker failure", std::make_exception_ptr(schema::RealmRequestError::unavailable()),
         platform::LogLevel::debug, "completion report: velthor::schema::RealmRequestError code 5", 1},
        {"an unexpected failure", std::make_exception_ptr(std::logic_error("proof 0x01")), platform::LogLevel::error,
         "completion report: unexpected std::logic_error", 2},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto capture = std::make_shared<platform::CapturingLogSink>();
        // Put in place before the client is built, so the lines of this row land in its own sink.
        const platform::ScopedLogSink sink(capture);
        fx = std::make_shared<Effects>();
        fx->proof = Bytes{7, 7};
        fx->reportGate = Gate::closed();
        fx->reportError = row.failure;
        client = makeClient(fx);
        const auto request = admitted(row.id);
        // The decision ends while the report is still held at its gate: the caller does not wait
        // for the report.
        EXPECT_EQ(finish(decide(request, RealmDecision::approve)), Outcome::ok);
        ASSERT_EQ(fx->reported.size(), 1u);
        EXPECT_EQ(client->completionReports(), 1u);

        auto closing = start(client->close());
        ASSERT_TRUE(closing.isFinished()) << "close() returns at once";
        EXPECT_EQ(outcomeOf(closing), Outcome::ok);
        EXPECT_EQ(client->completionReports(), 1u) << "the report runs on";
        fx->reportGate->open();
        loop.runUntilIdle();
        EXPECT_EQ(fx->reportsCancelled, 0);
        EXPECT_EQ(fx->reportsEnded, 1);
        EXPECT_EQ(client->completionReports(), 0u);

        std::vector<platform::CapturingLogSink::Line> reportLines;
        for (const auto& line : capture->lines()) {
            // Other lines may be captured too. The two-byte proof cannot be sealed, for instance,
            // and that is logged under "reply with proof".
            if (line.message.starts_with("completion report")) {
                reportLines.push_back(line);
            }
        }
        ASSERT_EQ(reportLines.size(), 1u);
        EXPECT_EQ(reportLines[0].level, row.level);
        EXPECT_EQ(reportLines[0].category, "core");
        EXPECT_EQ(reportLines[0].message, row.line);
    }
}

// The report is the broker's retrying POST: against a broker that never
// answers it takes three attempts of 30 s and two pauses. close() returns at
// once all the same, and the report still ends afterwards, its failure logged.
TEST_F(ApprovalClientTest, CloseReturnsAtOnceWhileTheReportRetriesABrokerThatNeverAnswers) {
    auto capture = std::make_shared<platform::CapturingLogSink>();
    const platform::ScopedLogSink sink(capture);
    int attempts = 0;
    // A broker that does not answer: each attempt uses up its whole timeout on the test clock and
    // then fails, so the length of the retries can be calculated exactly.
    auto fetch = [this, &attempts](http::HTTPRequest request) -> asio::awaitable<http::HTTPResult> {
        ++attempts;
        co_await loop.clock().sleepFor(request.timeout);
        throw http::HTTPError(http::HTTPErrorCode::timedOut);
    };
    auto broker = std::make_shared<const realm_presentation::RealmBrokerClient>(
        *http::URL::parse("https://broker.example"), realm.configuration().realm, fetch, loop.clock());
    fx = std::make_shared<Effects>();
    fx->proof = Bytes{7, 7};
    auto dependencies = testing::clientDependencies(loop.clock(), store, fx);
    // Replaces the fake report with the real broker client. The closure holds a shared pointer, so
    // the broker lives as long as a report needs it.
    dependencies.reportCompletion = [broker](Bytes proof) { return broker->complete(std::move(proof)); };
    client = RealmApprovalClient::make(loop.executor(), realm.configuration(), std::move(dependencies));
    const auto request = admitted(3);
    EXPECT_EQ(finish(decide(request, RealmDecision::approve)), Outcome::ok);
    // The first attempt is already waiting for its timeout when the client is closed below.
    ASSERT_EQ(attempts, 1);

    auto closing = start(client->close());
    ASSERT_TRUE(closing.isFinished()) << "close() returns at once";
    EXPECT_EQ(client->completionReports(), 1u);
    // Three attempts of 30 seconds make 90,000 ms, and the two pauses between them take the other
    // 750 ms. The report ends exactly here.
    loop.advance(std::chrono::milliseconds(90'750));
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(client->completionReports(), 0u);
    std::size_t reportLines = 0;
    for (const auto& line : capture->lines()) {
        reportLines += line.message.starts_with("completion report: ") ? 1 : 0;
    }
    EXPECT_EQ(reportLines, 1u);
}

// ---- admission, lookup and cancellations ----

TEST_F(ApprovalClientTest, AdmissionChecks) {
    const auto request = realm.request(1, now());
    const Bytes digest = publicationDigest(request);
    // A publication digest one byte short is refused before the store is called.
    EXPECT_EQ(finish(client->admit(request, Bytes(31, 1), std::nullopt)), Outcome::invalidToken);
    EXPECT_EQ(store->admitCalls, 0);

    const auto first = loop.run(client->admit(request, digest, std::nullopt));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->inserted);
    // Admitting the same pair again is harmless: the existing record comes back, marked as not
    // inserted.
    const auto second = loop.run(client->admit(request, digest, std::nullopt));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->inserted);
    EXPECT_EQ(second->record.digest, first->record.digest);
    // The request is known, but under another publication digest, so it is refused and does not
    // replace the record.
    EXPECT_EQ(finish(client->admit(request, Bytes(32, 0x77), std::nullopt)), Outcome::invalidToken);

    // At its expiry.
    const auto expiring = realm.request(2, now(), 10);
    // Moves exactly to the expiry, which already counts as too late. An admission reports this as
    // an invalid token, where a decision would say "expired".
    loop.advance(10s);
    EXPECT_EQ(finish(client->admit(expiring, publicationDigest(expiring), std::nullopt)), Outcome::invalidToken);
    EXPECT_FALSE(stored(expiring));

    // A device without the approver right for the operation stores nothing.
    const auto limited =
        realm.world.device({identity::RealmRole::approver}, {identity::RealmRight("read", {"Other", "*", "*"})});
    auto limitedClient = testing::makeClient(loop.executor(), loop.clock(), realm.configuration(limited), store, fx);
    const auto third = realm.request(3, now());
    EXPECT_EQ(finish(limitedClient->admit(third, publicationDigest(third), std::nullopt)), Outcome::invalidToken);
    EXPECT_FALSE(stored(third));
}

// The messages arrive in the wrong order. The cancellation finds no request, answers false and is
// remembered; the admission then picks it up, stores the request as resolved and returns nothing,
// so it is not offered to the user.
TEST_F(ApprovalClientTest, ACancellationBeforeTheAdmissionEndsTheRequestOnArrival) {
    const auto request = realm.request(1, now());
    const auto other = realm.world.device({identity::RealmRole::approver});
    EXPECT_FALSE(
        loop.run(client->applyCancellation(realm.cancellation(request, other, now()), RealmApprovalClient::Lookup{})));
    EXPECT_FALSE(stored(request));
    EXPECT_FALSE(loop.run(client->admit(request, publicationDigest(request), std::nullopt)));
    const auto record = stored(request);
    ASSERT_TRUE(record && record->finality);
    EXPECT_EQ(record->finality->status, RealmRequestHistoryStatus::resolved);
    // One notice for the one time the request became final. Admitting it again must not produce
    // another.
    EXPECT_EQ(fx->finalized.size(), 1u);
    // Admitted again: still ended, no second notice.
    EXPECT_FALSE(loop.run(client->admit(request, publicationDigest(request), std::nullopt)));
    EXPECT_EQ(fx->finalized.size(), 1u);
}

TEST_F(ApprovalClientTest, ACancellationAfterTheAdmissionEndsTheOpenRequest) {
    const auto request = admitted(1);
    const auto other = realm.world.device({identity::RealmRole::approver});
    const auto cancellation = realm.cancellation(request, other, now());
    // No decision is running, so the cancellation ends the request straight away. Applying it a
    // second time answers true again, but gives no second notice.
    EXPECT_TRUE(loop.run(client->applyCancellation(cancellation, RealmApprovalClient::Lookup{})));
    EXPECT_EQ(stored(request)->finality->status, RealmRequestHistoryStatus::resolved);
    EXPECT_EQ(fx->finalized.size(), 1u);
    EXPECT_TRUE(loop.run(client->applyCancellation(cancellation, RealmApprovalClient::Lookup{})));
    EXPECT_EQ(fx->finalized.size(), 1u);
}

TEST_F(ApprovalClientTest, ACancellationByADeviceWithoutTheApproverRightIsIgnored) {
    const auto request = realm.request(1, now());
    const auto limited =
        realm.world.device({identity::RealmRole::approver}, {identity::RealmRight("read", {"Other", "*", "*"})});
    // Issued by a device whose approver right covers only "Other", so it does not match the
    // request. The test offers it at three moments: before the request is known, with its
    // admission, and after it has been stored.
    const auto cancellation = realm.cancellation(request, limited, now());
    ASSERT_FALSE(cancellation.matches(request));
    // Unknown request: remembered, the match is not checked yet.
    EXPECT_FALSE(loop.run(client->applyCancellation(cancellation, RealmApprovalClient::Lookup{})));
    // The admission does not take it.
    const auto admission = loop.run(client->admit(request, publicationDigest(request), cancellation));
    ASSERT_TRUE(admission);
    // Neither the remembered copy nor the one passed in ends the request.
    EXPECT_FALSE(admission->record.finality);
    // Once stored, it is refused.
    EXPECT_EQ(finish(client->applyCancellation(cancellation, RealmApprovalClient::Lookup{})), Outcome::invalidToken);
    EXPECT_FALSE(stored(request)->finality);
    EXPECT_TRUE(fx->finalized.empty());
}

TEST_F(ApprovalClientTest, ALookedUpOrCachedRequestIsStoredAsEnded) {
    const auto request = realm.request(1, now());
    const auto other = realm.world.device({identity::RealmRole::approver});
    const auto cancellation = realm.cancellation(request, other, now());
    const RealmRequestPair pair{request, publicationDigest(request)};

    // The request was not admitted before; the pair supplies what the store needs to record it as
    // ended. The repeated call below succeeds without a second notice.
    EXPECT_TRUE(loop.run(client->acceptCancellation(cancellation, pair)));
    EXPECT_EQ(stored(request)->finality->status, RealmRequestHistoryStatus::resolved);
    EXPECT_EQ(fx->finalized.size(), 1u);
    EXPECT_TRUE(loop.run(client->acceptCancellation(cancellation, pair)));
    EXPECT_EQ(fx->finalized.size(), 1u);

    // Through a lookup, with a save that is not needed.
    const auto second = realm.request(2, now());
    int saves = 0;
    RealmApprovalClient::Lookup lookup = [&](Bytes) -> asio::awaitable<std::optional<RealmRequestPair>> {
        co_return RealmRequestPair{second, publicationDigest(second)};
    };
    RealmApprovalClient::Save save = [&]() -> asio::awaitable<void> {
        ++saves;
        co_return;
    };
    EXPECT_TRUE(loop.run(client->applyCancellation(realm.cancellation(second, other, now()), lookup, save)));
    // The lookup delivered the request, so the cancellation took effect at once and there was
    // nothing to keep for later.
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(stored(second)->finality->status, RealmRequestHistoryStatus::resolved);

    // A looked-up request that the cancellation does not name.
    const auto third = realm.request(3, now());
    RealmApprovalClient::Lookup wrong = [&](Bytes) -> asio::awaitable<std::optional<RealmRequestPair>> {
        co_return RealmRequestPair{second, publicationDigest(second)};
    };
    // The lookup answers with the second request, although the cancellation names the third. The
    // answer is compared with the cancellation and refused.
    EXPECT_EQ(finish(client->applyCancellation(realm.cancellation(third, other, now()), wrong)), Outcome::invalidToken);
    // Nothing found: remembered and saved for later.
    RealmApprovalClient::Lookup nothing = [](Bytes) -> asio::awaitable<std::optional<RealmRequestPair>> {
        co_return std::nullopt;
    };
    // With no request to end, the cancellation has to outlast this call, so the save closure runs
    // once.
    EXPECT_FALSE(loop.run(client->applyCancellation(realm.cancellation(third, other, now()), nothing, save)));
    EXPECT_EQ(saves, 1);
}

// The counterpart to the failing send above: again the cancellation comes while the reply is on
// its way, but now the send succeeds.
TEST_F(ApprovalClientTest, ACancellationDuringTheSendIsSavedForLater) {
    const auto request = admitted(1);
    fx->sendGate = Gate::closed();
    auto decision = start(decide(request, RealmDecision::approve));
    int saves = 0;
    RealmApprovalClient::Save save = [&]() -> asio::awaitable<void> {
        ++saves;
        co_return;
    };
    const auto other = realm.world.device({identity::RealmRole::approver});
    // False, as the request is not ended yet. The cancellation is saved because the running send
    // will decide whether it is needed.
    EXPECT_FALSE(loop.run(
        client->applyCancellation(realm.cancellation(request, other, now()), RealmApprovalClient::Lookup{}, save)));
    EXPECT_EQ(saves, 1);
    fx->sendGate->open();
    loop.runUntilIdle();
    // The send went through: the local decision stands.
    EXPECT_EQ(outcomeOf(decision), Outcome::ok);
    EXPECT_EQ(stored(request)->finality->status, RealmRequestHistoryStatus::approved);
}

TEST_F(ApprovalClientTest, StoredRequestLookup) {
    const auto request = admitted(1);
    const auto found = loop.run(client->storedRequest(request.input.requestID, request.digest));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->request, request);
    EXPECT_EQ(found->publicationDigest, publicationDigest(request));
    // A wrong digest finds nothing even though the ID is known.
    EXPECT_FALSE(loop.run(client->storedRequest(request.input.requestID, Bytes(32, 1))));
    EXPECT_FALSE(loop.run(client->storedRequest(Bytes(32, 0x55), std::nullopt)));

    EXPECT_EQ(finish(decide(request, RealmDecision::deny)), Outcome::ok);
    // With a digest, an ended request is no longer returned; without one, the same record can
    // still be read.
    EXPECT_FALSE(loop.run(client->storedRequest(request.input.requestID, request.digest)));  // ended
    EXPECT_TRUE(loop.run(client->storedRequest(request.input.requestID, std::nullopt)));
}

// ---- reply recovery ----

TEST_F(ApprovalClientTest, RecoveryDeliversOnlyStoredUndeliveredDecisions) {
    // One request for each state recovery can meet: decided but not sent, already delivered, and
    // not yet decided.
    const auto pending = admitted(1);
    const auto delivered = admitted(2);
    const auto open = admitted(3);
    EXPECT_EQ(finish(decide(delivered, RealmDecision::approve)), Outcome::ok);
    // Set only after the second request was delivered, so the failure hits the pending one alone.
    fx->sendError = std::make_exception_ptr(std::runtime_error("unreachable"));
    EXPECT_EQ(finish(decide(pending, RealmDecision::deny)), Outcome::other);
    ASSERT_TRUE(stored(pending)->preparedDecision);

    // A restart: a new client over the same store.
    auto restartedFx = std::make_shared<Effects>();
    client = makeClient(restartedFx);
    EXPECT_EQ(finish(client->recoverReplies()), Outcome::ok);
    // A single reply goes out, the denial of the pending request. The zero resolve count below
    // shows that the stored reply was used as it was.
    ASSERT_EQ(restartedFx->sentReplies.size(), 1u);
    EXPECT_EQ(realm.openReply(restartedFx->sentReplies[0], pending, now()).outcome, RealmOutcome::denied);
    EXPECT_EQ(stored(pending)->finality->status, RealmRequestHistoryStatus::rejected);
    EXPECT_FALSE(stored(open)->finality);
    EXPECT_EQ(restartedFx->resolveCalls, 0);
}

// A request can come in again after a restart. The admission finds the stored denial, reports the
// record as not inserted, and delivers the reply in the background without a call to
// recoverReplies.
TEST_F(ApprovalClientTest, AnAdmissionOfAStoredDecisionResumesItsDelivery) {
    const auto request = admitted(1);
    fx->sendError = std::make_exception_ptr(std::runtime_error("unreachable"));
    EXPECT_EQ(finish(decide(request, RealmDecision::deny)), Outcome::other);

    auto restartedFx = std::make_shared<Effects>();
    client = makeClient(restartedFx);
    const auto admission = loop.run(client->admit(request, publicationDigest(request), std::nullopt));
    ASSERT_TRUE(admission);  // still open when admitted
    EXPECT_FALSE(admission->inserted);
    loop.runUntilIdle();
    EXPECT_EQ(restartedFx->sentReplies.size(), 1u);
    EXPECT_EQ(stored(request)->finality->status, RealmRequestHistoryStatus::rejected);
}

TEST_F(ApprovalClientTest, ResumingSingleRequests) {
    // A resolved request returns without verifying anything.
    schema::RealmStoredRequest resolved;
    // These bytes are no valid token, so the call can only succeed if it returns before
    // verification. The prepared decision is set below so that its absence cannot be the reason
    // for the early return.
    resolved.token = Bytes{1, 2, 3};
    resolved.digest = Bytes(32, 1);
    resolved.expiresAt = now() + 100;
    resolved.finality = schema::RealmRequestFinality{RealmRequestHistoryStatus::resolved, now(), {}, {}};
    resolved.preparedDecision = schema::RealmPreparedDecision{};
    EXPECT_EQ(finish(client->resumeReply(resolved)), Outcome::ok);

    // By id: unknown, another digest, nothing prepared, confirmed without a prepared decision.
    const auto request = admitted(1);
    // Three different answers: an unknown ID is expired, another digest is an invalid token, and
    // an open request without a prepared reply is unavailable.
    EXPECT_EQ(finish(client->resumeReply(Bytes(32, 0x55), Bytes(32, 1))), Outcome::expired);
    EXPECT_EQ(finish(client->resumeReply(request.input.requestID, Bytes(32, 1))), Outcome::invalidToken);
    EXPECT_EQ(finish(client->resumeReply(request.input.requestID, request.digest)), Outcome::unavailable);
    EXPECT_EQ(finish(decide(request, RealmDecision::deny)), Outcome::ok);
    // The delivered denial has a finality and no prepared decision left, so resuming it succeeds
    // and sends nothing more.
    EXPECT_EQ(finish(client->resumeReply(request.input.requestID, request.digest)), Outcome::ok);
    EXPECT_EQ(fx->sendCalls, 1);

    // A failing stored-cancellation lookup.
    const auto second = admitted(2);
    fx->sendError = std::make_exception_ptr(std::runtime_error("unreachable"));
    EXPECT_EQ(finish(decide(second, RealmDecision::deny)), Outcome::other);
    // Without an answer on stored cancellations, the reply must stay unsent: the request might
    // have been cancelled in the meantime.
    fx->storedCancellationFails = true;
    EXPECT_EQ(finish(client->resumeReply(second.input.requestID, second.digest)), Outcome::unavailable);
    // A stored cancellation that matches ends the request instead of delivering it.
    fx->storedCancellationFails = false;
    const auto other = realm.world.device({identity::RealmRole::approver});
    // The answer now names this request, so it ends as resolved. The unchanged send count shows
    // that the prepared denial was not sent.
    fx->storedCancellationAnswer = realm.cancellation(second, other, now());
    const int sends = fx->sendCalls;
    EXPECT_EQ(finish(client->resumeReply(second.input.requestID, second.digest)), Outcome::ok);
    EXPECT_EQ(fx->sendCalls, sends);
    EXPECT_EQ(stored(second)->finality->status, RealmRequestHistoryStatus::resolved);
}

TEST_F(ApprovalClientTest, ResumingWhileAnotherReuseTimeIsDecidedIsRefused) {
    const auto request = admitted(1, 300, ApproverRealm::sshSign(true));
    fx->resultKind = RealmResultKind::sshKey;
    fx->sendGate = Gate::closed();
    auto decision = start(decide(request, RealmDecision::approve, 300));
    // Copied while the send is held, as the prepared decision is present only until the delivery
    // is confirmed.
    auto record = *stored(request);
    ASSERT_TRUE(record.preparedDecision);
    auto otherReuse = record;
    // Only the reuse time differs from the running decision, 60 against 300, and that is enough
    // for a refusal. The unchanged record matches and joins the task, so a single send serves
    // both.
    otherReuse.preparedDecision->reuseSeconds = 60;
    EXPECT_EQ(finish(client->resumeReply(otherReuse)), Outcome::decisionInProgress);
    // The same decision and reuse time joins the running task.
    auto joined = start(client->resumeReply(record));
    EXPECT_FALSE(joined.isFinished());
    fx->sendGate->open();
    loop.runUntilIdle();
    EXPECT_EQ(outcomeOf(decision), Outcome::ok);
    EXPECT_EQ(outcomeOf(joined), Outcome::ok);
    EXPECT_EQ(fx->sendCalls, 1);
}

// ---- the deadline race and helpers ----

TEST_F(ApprovalClientTest, RequestedAndResolvedOperations) {
    const auto access = identity::RealmOperation::access(
        {{"a", schema::RealmPermission::read, "v"}, {"b", schema::RealmPermission::write, "w"}});
    // Without a resolution, the names asked for stand in for the concrete IDs, so "a" in "v" fills
    // both places.
    const auto requested = requestedResolution(access);
    ASSERT_TRUE(requested.asAccess());
    EXPECT_EQ(requested.asAccess()->accesses,
              (std::vector<schema::RealmResolvedAccess>{{"a", schema::RealmPermission::read, "a", "v", "v"},
                                                        {"b", schema::RealmPermission::write, "b", "w", "w"}}));
    const auto concrete = RealmResolution::access({{"id-1", schema::RealmPermission::read, "a", "v", "vault-1"}});
    // The concrete ID and vault replace the names, which are dropped from the operation.
    EXPECT_EQ(resolvedOperation(access, concrete),
              identity::RealmOperation::access({{"id-1", schema::RealmPermission::read, "vault-1"}}));
    const auto ssh = ApproverRealm::sshSign(true);
    EXPECT_EQ(requestedResolution(ssh), RealmResolution::ssh({"Private", "GitHub Key", "private_key"}));
    const auto moved = resolvedOperation(ssh, RealmResolution::ssh({"V", "I", "private_key"}));
    EXPECT_EQ(moved.asSSHSign()->scope, (schema::RealmScope{"V", "I", "private_key"}));
    EXPECT_EQ(moved.asSSHSign()->input, ssh.asSSHSign()->input);
    EXPECT_TRUE(moved.asSSHSign()->allowExport);
    // Mixed kinds are refused in both directions, an item resolution for an SSH request and the
    // reverse.
    EXPECT_THROW(resolvedOperation(ssh, concrete), identity::RealmProtocolError);
    EXPECT_THROW(resolvedOperation(access, RealmResolution::ssh({})), identity::RealmProtocolError);
}

TEST(RaceDeadlineTest, FirstCompletionWinsAndALateValueIsDropped) {
    TestLoop loop;
    platform::async::Clock& clock = loop.clock();
    const testing::ClockNow now{&clock};
    const Seconds start = now();
    int calls = 0;
    const auto after = [&](std::chrono::seconds delay) {
        return [&calls, &clock, delay]() -> asio::awaitable<int> {
            ++calls;
            co_await clock.sleepFor(delay);
            co_return 7;
        };
    };
    const auto race = [&](Seconds deadline, auto operation) {
        return platform::async::spawn(loop.executor(),
                                      raceDeadline(loop.executor(), clock, now, deadline, std::move(operation)));
    };

    // The deadline equals the current time, which counts as passed, so the operation is not even
    // called.
    auto passed = race(start, after(0s));
    loop.runUntilIdle();
    EXPECT_EQ(outcomeOf(passed), Outcome::expired);
    EXPECT_EQ(calls, 0);  // never started

    // Two seconds against a deadline of five: the value arrives in time and is returned.
    auto early = race(start + 5, after(2s));
    loop.advance(2s);
    EXPECT_EQ(loop.run(early.value()), 7);

    // Returns exactly at the deadline: it succeeded, but too late.
    auto late = race(now() + 5, after(5s));
    loop.advance(5s);
    EXPECT_EQ(outcomeOf(late), Outcome::expired);

    auto failing = race(now() + 5, []() -> asio::awaitable<int> {
        throw testing::StoreFailure();
        // Not reached, but needed: without a co_return the lambda would be no coroutine and would
        // throw at the call instead of when awaited.
        co_return 0;
    });
    loop.runUntilIdle();
    EXPECT_EQ(outcomeOf(failing), Outcome::storeFailure);

    // Both the operation and the deadline lie ahead when the caller is cancelled. The race has to
    // end both sides, which the sleeper count of zero confirms.
    auto hanging = race(now() + 50, after(100s));
    loop.advance(1s);
    hanging.cancel();
    loop.runUntilIdle();
    EXPECT_EQ(outcomeOf(hanging), Outcome::cancelled);
    EXPECT_EQ(loop.clock().sleeperCount(), 0u);  // both children ended
}

static_assert(testing::closuresAreDistinct<RealmApprovalClient::Now, RealmApprovalClient::Resolve,
                                           RealmApprovalClient::Execute, RealmApprovalClient::PrepareCompletion,
                                           RealmApprovalClient::ReportCompletion, RealmApprovalClient::Send,
                                           RealmApprovalClient::DidFinalize, RealmApprovalClient::StoredCancellation>);

// Each member, emptied alone, stops the client from being built.
TEST_F(ApprovalClientTest, EveryDependencyIsChecked) {
    using Dependencies = RealmApprovalClient::Dependencies;
    // The list is written by hand, so a new dependency needs its own entry here to be covered.
    testing::expectEachMemberRequired<Dependencies>(
        "RealmApprovalClient", testing::clientDependencies(loop.clock(), store, fx),
        {{"now", [](Dependencies& d) { d.now = {}; }},
         {"store", [](Dependencies& d) { d.store = nullptr; }},
         {"resolve", [](Dependencies& d) { d.resolve = {}; }},
         {"execute", [](Dependencies& d) { d.execute = {}; }},
         {"prepareCompletion", [](Dependencies& d) { d.prepareCompletion = {}; }},
         {"reportCompletion", [](Dependencies& d) { d.reportCompletion = {}; }},
         {"send", [](Dependencies& d) { d.send = {}; }},
         {"didFinalize", [](Dependencies& d) { d.didFinalize = {}; }},
         {"storedCancellation", [](Dependencies& d) { d.storedCancellation = {}; }}},
        [this](Dependencies d) { RealmApprovalClient::make(loop.executor(), realm.configuration(), std::move(d)); });
}

// The race has ended entirely when it returns: the clock and the state the
// operation captured may go at once (ASan watches for a late touch), whichever
// side won.
TEST(RaceDeadlineTest, NothingOfTheRaceOutlivesTheCall) {
    TestLoop loop;
    for (const bool answers : {true, false}) {
        // A clock separate from the loop's own, so it can be destroyed below while the loop goes
        // on running.
        auto clock = std::make_unique<platform::async::ManualClock>(loop.clock().now());
        clock->setSettle([&] { loop.runUntilIdle(); });
        auto state = std::make_unique<int>(7);
        const testing::ClockNow now{clock.get()};
        // The clock and the value are captured by reference, so anything left of the race would
        // touch freed memory once they are reset.
        auto operation = [&clock, &state, answers]() -> asio::awaitable<int> {
            if (!answers) {
                co_await clock->sleepFor(100s);
            }
            co_return *state;
        };
        auto race = platform::async::spawn(loop.executor(),
                                           raceDeadline(loop.executor(), *clock, now, now() + 5, std::move(operation)));
        loop.runUntilIdle();
        // If the operation answers, the race is already over and this changes nothing. Otherwise
        // the deadline at 5 seconds fires, long before the operation's 100.
        clock->advance(5s);
        ASSERT_TRUE(race.isFinished());
        EXPECT_EQ(clock->sleeperCount(), 0u) << "both children have ended";
        state.reset();
        clock.reset();
        // Running the loop once more, after both objects are gone, gives a leftover coroutine the
        // chance to show itself.
        loop.runUntilIdle();
        EXPECT_EQ(outcomeOf(race), answers ? Outcome::ok : Outcome::expired);
    }
}

}  // namespace
}  // namespace velthor::core::approval
