/*
 * Runs whole approval requests against a requester on a test loop, with a second device of the
 * same realm playing the approver. `start()` spawns a call that records its end in a shared
 * `RequestCall`; the fixture's effects keep the reply handler and the published request. A test
 * then builds a reply from that published request, pushes it through the handler with `deliver()`
 * and looks at the call, the completions and the reports. So a request must be started before
 * anything can be delivered. Time passes through the loop's clock, which serves both the request
 * timeout and the protocol seconds.
 */
#include "core/approval/requester.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/approval/testing/required_dependencies.hpp"
#include "identity/approval_response.hpp"
#include "identity/realm_message_test_support.hpp"
#include "identity/relay_completion.hpp"
#include "identity/reply_envelope.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/logger.hpp"
#include "platform/testing/raised_exceptions.hpp"
#include "schema/failures.hpp"

namespace velthor::core::approval {
namespace {

namespace async = platform::async;
using namespace std::chrono_literals;
using namespace identity;
using namespace identity::testing;
using schema::RealmRequestError;

// How one request() call ended.
struct RequestCall {
    // Set only when `request()` returned; a call that threw leaves it empty and fills `error`
    // instead.
    std::optional<VerifiedRealmResponse> response;
    std::exception_ptr error;
    // Written last on both paths. While it is false the call is still waiting, so an empty
    // `response` does not yet mean failure.
    bool done = false;
};

// Takes its arguments by value because the coroutine goes on after `start()` has returned. Its
// copy of `requester` also keeps the requester alive while the call waits.
asio::awaitable<void> runRequest(std::shared_ptr<RealmRequester> requester, RealmOperation operation,
                                 RealmContext context, std::optional<RealmScope> expected,
                                 std::shared_ptr<RequestCall> outcome) {
    try {
        outcome->response.emplace(
            co_await requester->request(std::move(operation), std::move(context), std::move(expected)));
    } catch (...) {
        // Cancellation lands here as well, so the spawned task ends normally and the test reads
        // `TaskCancelled` from the outcome.
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

// Rethrows the stored error to match it by type. The answer is empty both when there is no error
// and when the error has another type, so comparing it with an expected error fails in either
// case.
template <class Error>
std::optional<Error> errorOf(const RequestCall& outcome) {
    try {
        if (outcome.error) {
            std::rethrow_exception(outcome.error);
        }
    } catch (const Error& error) {
        return error;
    } catch (...) {  // a test of the type only
    }
    return std::nullopt;
}

// True only for a call that has ended with `TaskCancelled`; one that still waits, returned a
// response or failed otherwise gives false.
bool cancelled(const RequestCall& outcome) { return outcome.done && errorOf<async::TaskCancelled>(outcome).has_value(); }

// Serves both as the scope the SSH operation asks for and as the expected resolved scope, so a
// reply that differs from it in one field tests that field alone.
const RealmScope kKeyScope{"Private", "GitHub Key", "private_key"};

// Builds an equal operation on each call, which lets a test compare a published operation with a
// fresh one.
RealmOperation accessOperation() {
    return RealmOperation::access({RealmAccess{"db-password", RealmPermission::read, "Staging"}});
}

RealmOperation sshOperation() {
    return RealmOperation::sshSign(kKeyScope, Bytes{0, 0, 0, 11, 's', 's', 'h'}, Bytes{1, 2, 3, 4}, 0, false);
}

// A requester on one realm with every effect recorded; an approver device of
// the same realm answers with real tokens. Effects hand their arguments to free
// coroutines so that nothing depends on a lambda's captures; "hanging" effects
// wait on a continuation that ignores cancellation until the test resumes it.
class RequesterTest : public ::testing::Test {
protected:
    // Each request calls this, so the counter shows how far a refused call got. The handler is
    // stored before the delay, and a later call replaces an earlier handler.
    static asio::awaitable<std::string> listen(RequesterTest* test, RealmRequester::ReplyHandler handler) {
        ++test->listenerStarts;
        test->handler = std::move(handler);
        if (test->listenDelay > 0) {
            // Swallowing the cancellation makes the listener start succeed, so the requester has
            // to notice by itself that its caller gave up.
            try {
                co_await test->loop.clock().sleepFor(std::chrono::seconds(test->listenDelay));
            } catch (const async::TaskCancelled&) {
                // This listener comes up even when its caller gave up.
            }
        }
        co_return "fh:requester.test:7000";
    }
    // Records the request before it can hang or fail, so a test can answer a request whose publish
    // has not returned.
    static asio::awaitable<void> publish(RequesterTest* test, VerifiedRealmRequest request) {
        test->published.push_back(request);
        if (test->hangPublish) {
            // Nothing but the test resumes this continuation. Tests that hang a publish therefore
            // resume every waiter before they end.
            co_await async::withContinuation<void>(
                [test](async::Continuation<void> resume) { test->publishWaiters.push_back(resume); });
        }
        // Checked after the wait: with both settings on, the failure appears only once the test
        // resumes the publish.
        if (test->publishFailure) {
            std::rethrow_exception(test->publishFailure);
        }
    }
    // Works in the same order as `publish`: record, hang, then fail. A report that both hangs and
    // fails is already counted while it runs and throws when resumed.
    static asio::awaitable<void> report(RequesterTest* test, Bytes proof) {
        test->reports.push_back(std::move(proof));
        if (test->hangReports) {
            co_await async::withContinuation<void>(
                [test](async::Continuation<void> resume) { test->reportWaiters.push_back(resume); });
        }
        if (test->failReports) {
            throw RealmRequestError::unavailable();
        }
    }
    static asio::awaitable<void> complete(RequesterTest* test, RealmCancellation completion) {
        test->completions.push_back(std::move(completion));
        // Makes the function a coroutine; there is nothing to wait for.
        co_return;
    }

    // The device decides which role the credential carries, so a test can build a requester that
    // lacks the right to ask.
    std::shared_ptr<RealmRequester> makeRequester(const TestDevice& device) {
        return RealmRequester::make(loop.executor(), configuration(device), dependencies());
    }
    RealmDeviceConfiguration configuration(const TestDevice& device) const {
        return RealmDeviceConfiguration(world.rootText, std::string(testOrigin), world.rootKey, device.credential,
                                        device.signer);
    }
    RealmRequester::Dependencies dependencies() {
        // `monotonicClock` is a reference into `loop`, and `now` reads the same clock, so
        // advancing the loop moves the timeout and the protocol seconds together.
        // `completionReports` is left out, which gives the requester a report scope of its own.
        return {.monotonicClock = loop.clock(),
                .now = [this] { return now(); },
                .startListener =
                    [this](RealmRequester::ReplyHandler replies) { return listen(this, std::move(replies)); },
                .publish = [this](VerifiedRealmRequest request) { return publish(this, std::move(request)); },
                .reportCompletion = [this](Bytes proof) { return report(this, std::move(proof)); },
                .didComplete = [this](RealmCancellation completion) { return complete(this, std::move(completion)); },
                .validateResponse =
                    [this](const RealmOperation& operation, const VerifiedRealmResponse& response) {
                        // Looked up at each call, so a test can set `validator` after `SetUp` has
                        // built the requester. An empty one accepts the response.
                        if (validator) {
                            validator(operation, response);
                        }
                    }};
    }

    void SetUp() override { requester = makeRequester(requesterDevice); }
    // Requests a test left waiting end here, before the loop goes away.
    void TearDown() override {
        // Empty after the test that releases the requester itself. Tests that have already closed
        // it close it a second time here, so `close()` must bear being repeated.
        if (requester) {
            loop.run(requester->close());
        }
    }

    Seconds now() { return async::wholeSeconds(loop.clock().now()); }

    // The defaults give a plain access request without an expected scope. The task goes to the end
    // of `requestTasks`, so `requestTasks.back()` is the caller started last.
    std::shared_ptr<RequestCall> start(RealmOperation operation = accessOperation(),
                                   std::optional<RealmScope> expected = std::nullopt,
                                   RealmContext context = accessContext()) {
        auto outcome = std::make_shared<RequestCall>();
        requestTasks.push_back(async::spawn(loop.executor(), runRequest(requester, std::move(operation),
                                                                        std::move(context), std::move(expected),
                                                                        outcome)));
        // Lets the call go as far as it can: on return it has published and waits, or has already
        // ended, unless `listenDelay` holds it in the listener.
        loop.runUntilIdle();
        return outcome;
    }

    // The request passed in supplies the id and reply key used for sealing, so a test gets a
    // misdirected reply by passing an altered copy.
    Bytes seal(const VerifiedRealmRequest& request, const RealmResponseInput& input) const {
        const auto token = VelthorIdentity::createRealmResponse(approver.credential, approver.signer, world.rootKey,
                                                                input);
        return VelthorIdentity::sealRealmReply(request, token.span());
    }
    // Stamps the response with the time of this call, so a test that wants a reply decided before
    // expiry must build it before advancing the clock. A given `proof` travels inside the response
    // and is what the requester later reports.
    Bytes approvedReply(const VerifiedRealmRequest& request, std::optional<Bytes> proof = std::nullopt) {
        return seal(request, approvedAccess(request, now(), "{\"password\":\"hunter2\"}", std::move(proof)));
    }
    // Leaves the resolved scope to the caller, so that a properly signed response can name a scope
    // nobody asked for.
    Bytes sshReply(const VerifiedRealmRequest& request, RealmScope resolved) {
        return seal(request, RealmResponseInput(request, now(), RealmOutcome::approved, std::nullopt,
                                                std::move(resolved), RealmResultKind::sshSignature,
                                                base::SecretBytes(std::string_view("signature")), std::nullopt,
                                                std::nullopt));
    }
    // Signed by the approver for this one request. Tests treat the bytes as a whole and check that
    // they reach the report unchanged.
    Bytes cleanupProof(const VerifiedRealmRequest& request) {
        return VelthorIdentity::createRealmCompletion(request, Bytes(32, 0xC0), approver.credential, approver.routing,
                                                      approver.signer, world.rootKey, world.requestPublicKey(), now());
    }

    void deliver(Bytes bytes) {
        // A failed assertion here leaves only this helper, not the test that called it.
        ASSERT_TRUE(handler);
        auto delivery = async::spawn(loop.executor(), handler(std::move(bytes)));
        loop.runUntilIdle();
        // The handler must end without outside help. This holds even when the reply starts a
        // report that hangs, so the handler may not wait for the report.
        EXPECT_TRUE(delivery.isFinished());
    }
    std::size_t pending() { return loop.run(requester->pendingCount()); }

    // Declared first and so destroyed last: the requester and the call tasks below use its
    // executor and clock.
    async::TestLoop loop;
    // Must stand before the two devices, whose initializers call it.
    RealmWorld world;
    TestDevice requesterDevice = world.device({RealmRole::requester});
    TestDevice approver = world.device({RealmRole::approver});

    int listenerStarts = 0;
    // Seconds the listener sleeps before it answers; at 0 it answers without suspending.
    Seconds listenDelay = 0;
    RealmRequester::ReplyHandler handler;
    std::vector<VerifiedRealmRequest> published;
    bool hangPublish = false;
    std::vector<async::Continuation<void>> publishWaiters;
    // Rethrown by each publish while set; null lets publishing succeed.
    std::exception_ptr publishFailure;
    std::vector<Bytes> reports;
    bool hangReports = false;
    bool failReports = false;
    std::vector<async::Continuation<void>> reportWaiters;
    std::vector<RealmCancellation> completions;
    std::function<void(const RealmOperation&, const VerifiedRealmResponse&)> validator;

    std::shared_ptr<RealmRequester> requester;
    // Holds the calls' tasks so that tests can cancel a caller.
    std::vector<async::Task<void>> requestTasks;
};

TEST_F(RequesterTest, PublishesASignedRequestAndReturnsTheFirstValidReply) {
    const auto outcome = start();
    ASSERT_EQ(published.size(), 1u);
    // A reference is enough here, because no later `start()` in this test makes the vector grow
    // and move its elements.
    const VerifiedRealmRequest& request = published[0];
    EXPECT_EQ(request.input.requestID.size(), 32u);
    EXPECT_EQ(request.input.issuedAt, now());
    EXPECT_EQ(request.input.expiresAt, now() + 900);
    EXPECT_EQ(request.input.replyAddress, "fh:requester.test:7000");
    EXPECT_EQ(request.input.realm, world.rootText);
    EXPECT_EQ(request.operation(), accessOperation());
    EXPECT_EQ(pending(), 1u);
    EXPECT_FALSE(outcome->done);

    // Dropped: garbage, an id nobody waits for, a reply sealed to another key,
    // and one that opens but carries a response to another request.
    deliver(Bytes{3, 1, 2});
    // Only the id changes, so the reply is sealed to the right key but matches no waiting entry.
    VerifiedRealmRequest unknown = request;
    unknown.input.requestID = Bytes(32, 0x99);
    deliver(approvedReply(unknown));
    VerifiedRealmRequest otherKey = request;
    // The temporary key pair is gone after this statement, and the requester holds a different
    // private key, so it cannot open the reply.
    otherKey.input.replyPublicKey = RealmReplyKey().publicKey();
    deliver(approvedReply(otherKey));
    // A properly signed request that the requester never sent. It shares the reply key and address
    // with the real one and differs in its id.
    const VerifiedRealmRequest otherRequest = VelthorIdentity::createRealmRequest(
        requesterDevice.credential, requesterDevice.signer, world.rootKey,
        RealmRequestInput(request.input.realm, request.input.origin, Bytes(32, 0x55), accessOperation(),
                          accessContext(), request.input.replyPublicKey, request.input.replyAddress, now(),
                          now() + 900));
    const auto foreignToken = VelthorIdentity::createRealmResponse(approver.credential, approver.signer,
                                                                   world.rootKey, approvedAccess(otherRequest, now()));
    // Sealed with the right id and key, but holding the response to another request.
    deliver(VelthorIdentity::sealRealmReply(request, foreignToken.span()));
    EXPECT_FALSE(outcome->done);
    EXPECT_EQ(pending(), 1u);

    loop.advance(5s);
    // Counted just before the valid reply, so exceptions raised while the bad replies were dropped
    // do not enter the difference.
    const auto raised = platform::testing::raisedExceptions();
    deliver(approvedReply(request));
    EXPECT_EQ(platform::testing::raisedExceptions() - raised, 0u) << "an answered request ends its timeout quietly";
    ASSERT_TRUE(outcome->done);
    ASSERT_TRUE(outcome->response) << "no response";
    EXPECT_EQ(outcome->response->outcome, RealmOutcome::approved);
    EXPECT_EQ(outcome->response->result.view(), "{\"password\":\"hunter2\"}");
    EXPECT_EQ(pending(), 0u);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].requestID(), request.input.requestID);
    EXPECT_EQ(completions[0].requestDigest(), request.digest);
    // The reply carried no cleanup proof, so there is nothing to report, although the session was
    // told of the completion.
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(loop.clock().sleeperCount(), 0u);  // the timeout task was cancelled

    // A second copy of the reply finds nothing waiting.
    deliver(approvedReply(request));
    EXPECT_EQ(completions.size(), 1u);
}

// A denial takes the same way out as an approval: the caller gets a response, not an error, and
// the completion is recorded.
TEST_F(RequesterTest, ADeniedOutcomeIsAResult) {
    const auto outcome = start();
    const VerifiedRealmRequest request = published.at(0);
    deliver(seal(request, RealmResponseInput(request, now(), RealmOutcome::denied, resolvedAsAsked(request),
                                             std::nullopt, RealmResultKind::none, base::SecretBytes(),
                                             std::nullopt, std::nullopt)));
    ASSERT_TRUE(outcome->response);
    EXPECT_EQ(outcome->response->outcome, RealmOutcome::denied);
    EXPECT_EQ(completions.size(), 1u);
}

TEST_F(RequesterTest, ResponsesThatFailTheSessionCheckOrTheExpectedScopeAreDropped) {
    // The session's check refuses: dropped, and the request keeps waiting.
    bool refuse = true;
    // Reads `refuse` at each call, so clearing it lets the same request accept the next reply.
    validator = [&refuse](const RealmOperation&, const VerifiedRealmResponse&) {
        if (refuse) {
            throw RealmProtocolError(RealmProtocolErrorCode::invalidReply);
        }
    };
    const auto checked = start();
    deliver(approvedReply(published.at(0)));
    EXPECT_FALSE(checked->done);
    refuse = false;
    deliver(approvedReply(published.at(0)));
    EXPECT_TRUE(checked->response);

    // With an expected scope: a response without one, or naming another vault,
    // item or field, is dropped; the matching one is accepted.
    const auto access = start(accessOperation(), kKeyScope);
    deliver(approvedReply(published.at(1)));
    EXPECT_FALSE(access->done);

    const auto ssh = start(sshOperation(), kKeyScope, RealmContext{});
    // Requests are numbered in the order they start: 0 is `checked`, 1 `access`, 2 `ssh` and 3
    // `anyScope`. The reference is not used after the next `start()`, which may move the vector's
    // elements.
    const VerifiedRealmRequest& sshRequest = published.at(2);
    deliver(sshReply(sshRequest, RealmScope{"Shared", "GitHub Key", "private_key"}));
    deliver(sshReply(sshRequest, RealmScope{"Private", "GitLab Key", "private_key"}));
    deliver(sshReply(sshRequest, RealmScope{"Private", "GitHub Key", "public_key"}));
    EXPECT_FALSE(ssh->done);
    deliver(sshReply(sshRequest, kKeyScope));
    ASSERT_TRUE(ssh->response);
    EXPECT_EQ(ssh->response->resolvedScope, kKeyScope);

    // Without an expected scope any resolved scope passes.
    const auto anyScope = start(sshOperation(), std::nullopt, RealmContext{});
    deliver(sshReply(published.at(3), RealmScope{"Shared", "Other", "private_key"}));
    EXPECT_TRUE(anyScope->response);
    // The replies to the other requests have not touched this one.
    EXPECT_FALSE(access->done);
}

TEST_F(RequesterTest, ACleanupProofIsReportedExactlyOnceAndItsFailureChangesNothing) {
    // The report throws, yet the caller keeps its response and the entry is gone, since the answer
    // does not depend on the report.
    failReports = true;
    const auto outcome = start();
    const VerifiedRealmRequest request = published.at(0);
    const Bytes proof = cleanupProof(request);
    deliver(approvedReply(request, proof));
    ASSERT_TRUE(outcome->response);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], proof);
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_EQ(pending(), 0u);
}

TEST_F(RequesterTest, ARefusedPublicationFailsAtOnceAndCancelsTheTimeout) {
    // Publishing fails while `start()` runs the loop, so the call has ended by the time `start()`
    // returns.
    publishFailure = std::make_exception_ptr(RealmRequestError::publicationRejected(413));
    const auto outcome = start();
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(errorOf<RealmRequestError>(*outcome), RealmRequestError::publicationRejected(413));
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(loop.clock().sleeperCount(), 0u);
    // Goes past the 900-second lifetime: a timeout left running must not replace the first error
    // with `expired`.
    loop.advance(901s);
    EXPECT_EQ(errorOf<RealmRequestError>(*outcome), RealmRequestError::publicationRejected(413));
}

TEST_F(RequesterTest, NoReplyWithin900SecondsExpiresAndALaterReplyIsDropped) {
    const auto outcome = start();
    // One second short of the limit: 899 s keeps the request waiting, and the further second
    // reaches 900 s and expires it.
    loop.advance(899s);
    EXPECT_FALSE(outcome->done);
    const Bytes late = approvedReply(published.at(0));  // decided while the request still lived
    loop.advance(1s);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(errorOf<RealmRequestError>(*outcome), RealmRequestError::expired());
    EXPECT_EQ(pending(), 0u);
    deliver(late);
    EXPECT_TRUE(completions.empty());
}

TEST_F(RequesterTest, CancellingTheCallerFailsItAtOnceAndLeavesNoEntry) {
    // The publish ignores its cancellation, so the caller can only end at once if the requester
    // does not wait for the publish.
    hangPublish = true;
    const auto outcome = start();
    ASSERT_EQ(pending(), 1u);
    requestTasks.back().cancel();
    loop.runUntilIdle();
    EXPECT_TRUE(cancelled(*outcome));
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(loop.clock().sleeperCount(), 0u);
    // Nothing is withdrawn; a reply that still comes is dropped.
    deliver(approvedReply(published.at(0)));
    EXPECT_TRUE(completions.empty());
    // Lets the hung publish finish before the loop is torn down.
    for (const auto& waiter : publishWaiters) {
        waiter.resume();
    }
    loop.runUntilIdle();
}

TEST_F(RequesterTest, CancellingBeforeTheRequestIsPendingPublishesNothing) {
    // Keeps the call inside `startListener`, before it has an entry, when the cancellation comes.
    listenDelay = 3;
    const auto outcome = start();
    requestTasks.back().cancel();
    loop.runUntilIdle();
    EXPECT_TRUE(cancelled(*outcome));
    EXPECT_EQ(listenerStarts, 1);
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(pending(), 0u);
}

TEST_F(RequesterTest, CloseFailsEveryWaitingRequestAndRefusesLaterOnes) {
    const auto first = start();
    const auto second = start();
    ASSERT_EQ(pending(), 2u);
    loop.run(requester->close());
    EXPECT_TRUE(cancelled(*first));
    EXPECT_TRUE(cancelled(*second));
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(loop.clock().sleeperCount(), 0u);

    const auto late = start();
    EXPECT_TRUE(cancelled(*late));
    // Still 2 after the third call: a closed requester refuses before it starts the listener.
    EXPECT_EQ(listenerStarts, 2);
    EXPECT_EQ(published.size(), 2u);
}

TEST_F(RequesterTest, CloseWhileTheListenerStartsFailsTheCallAfterwards) {
    listenDelay = 3;
    const auto outcome = start();
    // Finds no entry to fail, because the call is still in the listener. The call must notice the
    // closing when the listener answers after 3 s.
    loop.run(requester->close());
    loop.advance(3s);
    EXPECT_TRUE(cancelled(*outcome));
    EXPECT_TRUE(published.empty());
}

TEST_F(RequesterTest, ConcurrentRequestsAreAnsweredIndependently) {
    const auto first = start();
    const auto second = start();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_NE(published[0].input.requestID, published[1].input.requestID);
    // Answers the second request first, so replies must be matched by id and not by order of
    // arrival.
    deliver(approvedReply(published[1]));
    EXPECT_FALSE(first->done);
    ASSERT_TRUE(second->response);
    EXPECT_EQ(second->response->completion.requestID(), published[1].input.requestID);
    deliver(approvedReply(published[0]));
    ASSERT_TRUE(first->response);
    EXPECT_EQ(first->response->completion.requestID(), published[0].input.requestID);
}

TEST_F(RequesterTest, ACredentialWithoutTheRequesterRightIsRefusedBeforeListening) {
    // Replaces the fixture's requester with one whose credential has only the approver role.
    requester = makeRequester(world.device({RealmRole::approver}));
    const auto outcome = start();
    const auto error = errorOf<RealmProtocolError>(*outcome);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), RealmProtocolErrorCode::invalidToken);
    // The refusal comes before any outside effect, so no listener is started for a credential that
    // may not ask.
    EXPECT_EQ(listenerStarts, 0);
}

// The caller's cancellation notice belongs to the requester, whose close()
// waits for it; a completion report that has started runs in a scope that
// outlives the requester: close() neither waits for it nor cancels it, and the
// report's failure is logged by type and code when it ends.
TEST_F(RequesterTest, CloseLeavesAStartedReportRunningAndAFailedReportIsLogged) {
    auto capture = std::make_shared<platform::CapturingLogSink>();
    // Captures log lines until the end of the test, which covers the report's late failure.
    const platform::ScopedLogSink sink(capture);
    hangReports = true;
    // Takes effect only when the waiter is resumed, so the report fails after `close()` has
    // returned.
    failReports = true;
    hangPublish = true;
    const auto answered = start();
    const auto givenUp = start();
    deliver(approvedReply(published.at(0), cleanupProof(published.at(0))));
    ASSERT_TRUE(answered->response);
    ASSERT_EQ(reports.size(), 1u);
    requestTasks.back().cancel();
    loop.runUntilIdle();
    EXPECT_TRUE(cancelled(*givenUp));
    EXPECT_EQ(requester->backgroundTasks(), 0u);  // the notice has done its work
    EXPECT_EQ(requester->completionReports(), 1u);

    // Spawned instead of run to its end, so a `close()` that waited for the report would show up
    // as an unfinished task and not as a stuck test.
    auto closing = async::spawn(loop.executor(), requester->close());
    loop.runUntilIdle();
    EXPECT_TRUE(closing.isFinished()) << "close() returns at once";
    EXPECT_EQ(requester->completionReports(), 1u) << "the report runs on";
    for (const auto& waiter : reportWaiters) {
        waiter.resume();
    }
    loop.runUntilIdle();
    EXPECT_EQ(requester->completionReports(), 0u);

    std::vector<platform::CapturingLogSink::Line> reportLines;
    for (const auto& line : capture->lines()) {
        // Other lines may be logged in the same time, so only those about the report are counted.
        if (line.message.starts_with("completion report")) {
            reportLines.push_back(line);
        }
    }
    ASSERT_EQ(reportLines.size(), 1u);
    EXPECT_EQ(reportLines[0].level, platform::LogLevel::debug);
    EXPECT_EQ(reportLines[0].category, "core");
    EXPECT_EQ(reportLines[0].message, "completion report: velthor::schema::RealmRequestError code 5");
    // Both publishes hung, the answered request's too, and both must end before the loop goes
    // away.
    for (const auto& waiter : publishWaiters) {
        waiter.resume();
    }
    loop.runUntilIdle();
}

// Tasks hold the requester weakly: a publish that ignores its cancellation and
// a completion report that are still running when the requester is released
// end later without touching it (AddressSanitizer watches this).
TEST_F(RequesterTest, ReleasedWhileItsTasksRunNothingBreaks) {
    hangPublish = true;
    hangReports = true;
    // Thrown only after the waiters resume, when the requester is gone, so the publish tasks have
    // a failure to pass on and nobody to receive it.
    publishFailure = std::make_exception_ptr(RealmRequestError::publicationRejected(500));
    const auto answered = start();
    const auto givenUp = start();
    deliver(approvedReply(published.at(0), cleanupProof(published.at(0))));
    ASSERT_TRUE(answered->response);
    // Not closed (close() would wait for the report): the second caller gives up.
    requestTasks.back().cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(cancelled(*givenUp));
    EXPECT_EQ(pending(), 0u);

    std::weak_ptr<RealmRequester> weak = requester;
    requester.reset();
    // The call coroutines hold the requester as well, so dropping the fixture's pointer alone
    // might not release it.
    requestTasks.clear();
    loop.runUntilIdle();
    // Shows that the hung publishes and the hung report do not keep the requester alive.
    EXPECT_TRUE(weak.expired());
    for (const auto& waiter : publishWaiters) {
        waiter.resume();
    }
    for (const auto& waiter : reportWaiters) {
        waiter.resume();
    }
    loop.runUntilIdle();
    // Longer than the 900-second lifetime, so a timeout that had outlived the requester would fire
    // here.
    loop.advance(901s);
    EXPECT_EQ(reports.size(), 1u);
}

// Checked at compile time over the six callable types in `Dependencies`. A new callable member
// belongs both in this list and in the table below.
static_assert(testing::closuresAreDistinct<RealmRequester::Now, RealmRequester::StartListener, RealmRequester::Publish,
                                           RealmRequester::ReportCompletion, RealmRequester::DidComplete,
                                           RealmRequester::ValidateResponse>);

// Each member, emptied alone, stops the requester from being built.
TEST_F(RequesterTest, EveryDependencyIsChecked) {
    using Dependencies = RealmRequester::Dependencies;
    // Each name must be the one `make()` puts in its error. `monotonicClock` is missing because a
    // reference cannot be emptied, and `completionReports` because it may be null.
    testing::expectEachMemberRequired<Dependencies>(
        "RealmRequester", dependencies(),
        {{"now", [](Dependencies& d) { d.now = {}; }},
         {"startListener", [](Dependencies& d) { d.startListener = {}; }},
         {"publish", [](Dependencies& d) { d.publish = {}; }},
         {"reportCompletion", [](Dependencies& d) { d.reportCompletion = {}; }},
         {"didComplete", [](Dependencies& d) { d.didComplete = {}; }},
         {"validateResponse", [](Dependencies& d) { d.validateResponse = {}; }}},
        [this](Dependencies d) {
            // The result is dropped: with a member emptied, `make()` has to throw and not return a
            // requester.
            RealmRequester::make(loop.executor(), configuration(requesterDevice), std::move(d));
        });
}

}  // namespace
}  // namespace velthor::core::approval
