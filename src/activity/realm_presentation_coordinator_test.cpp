/*
 * Runs the presentation coordinator on a TestLoop against two fakes: Core records the receipts it
 * is sent, and FakeSurface supplies activities, tokens and the queue while recording the calls
 * made to it. A test sets the fake's fields, connects its surface, runs a pass with reconcile,
 * then compares the recorded calls and the machine state. Receipts and timer wake-ups are seen
 * only after runUntilIdle. Packet scanning and observation building are checked directly on
 * hand-built activities, with no loop. The fakes hand out lambdas that hold their address, so they
 * are declared before the coordinator and outlive it.
 */
#include "activity/realm_presentation_coordinator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::activity {
namespace {
namespace presentation_coordinator_test {

namespace asio = boost::asio;
namespace PM = activity::PresentationMachine;
using Coordinator = RealmPresentationCoordinator;
using platform::async::TestLoop;
using Bytes = Coordinator::Bytes;

constexpr std::int64_t kStart = 1'700'000'000;  // the TestLoop clock's start

// Fills the 32-byte ID and digest from one number, so requests with different ids differ in both:
// id 1 gives an ID of 1s and a digest of 101s.
schema::RealmPresentationRequest liveRequest(std::uint8_t id, std::int64_t expiresAt) {
    schema::RealmPresentationRequest request;
    request.operation = "access";
    request.requestID = Bytes(32, id);
    request.digest = Bytes(32, static_cast<std::uint8_t>(id + 100));
    request.expiresAt = expiresAt;
    return request;
}

// The identity pairs ID with digest, so an observation matches a request only when both agree.
Coordinator::Observation shownOn(std::string surface, const schema::RealmPresentationRequest& request) {
    return {std::move(surface), {request.requestID, request.digest}};
}

// Receipts sent to the core; each can be made to fail.
struct Core {
    std::vector<Coordinator::Observation> receipts;
    bool fail = false;

    Coordinator::SendReceipt sender() {
        return [this](Coordinator::Observation o) -> asio::awaitable<void> {
            // Recorded before the throw, so receipts counts attempts, including the failed ones.
            receipts.push_back(o);
            if (fail) throw std::runtime_error("core unavailable");
            co_return;
        };
    }
};

// An activity surface the test drives: what runs, the queue, and what each call did.
struct FakeSurface {
    std::vector<Coordinator::Running> running;
    Coordinator::Tokens tokens;
    Coordinator::ActivitySurface::Queue queue{true, {}, {}};
    bool applyAnswer = true;
    std::vector<activity::RealmActivityPlan> applied;
    std::vector<std::optional<Bytes>> registered;
    std::vector<Coordinator::Identities> cleanedUp;
    std::vector<std::string> received;

    // Each lambda reads the fake's fields when it is called, not when the surface is built, so a
    // test can change running, queue or applyAnswer after connect and the next pass sees it.
    Coordinator::ActivitySurface surface() {
        Coordinator::ActivitySurface s;
        s.running = [this] { return running; };
        s.tokens = [this] { return tokens; };
        s.queue = [this] { return queue; };
        s.receive = [this](std::string compact, std::optional<std::string>)
            -> asio::awaitable<std::optional<schema::RealmPresentationRequest>> {
            // Records the packet but admits nothing, so these tests see which packets were offered
            // and not what follows an admission.
            received.push_back(compact);
            co_return std::nullopt;
        };
        s.apply = [this](activity::RealmActivityPlan plan) -> asio::awaitable<bool> {
            applied.push_back(plan);
            // False stands for a refused plan, which makes the coordinator read and plan again.
            co_return applyAnswer;
        };
        s.registerToken = [this](std::optional<Bytes> token) -> asio::awaitable<void> {
            registered.push_back(token);
            co_return;
        };
        s.cleanup = [this](Coordinator::Identities presented) -> asio::awaitable<std::set<std::string>> {
            cleanedUp.push_back(presented);
            co_return std::set<std::string>{};
        };
        return s;
    }
};

TEST(PresentationCoordinatorTest, ReceiptsWithoutASurface) {
    TestLoop loop;
    Core core;
    auto coordinator = Coordinator::make(loop.executor(), core.sender(), loop.clock(), loop.clock());
    // With nothing observed there is no identity to return and no receipt to send.
    EXPECT_TRUE(coordinator->observe({}, {}, kStart).empty());
    loop.runUntilIdle();
    EXPECT_TRUE(core.receipts.empty());

    const auto request = liveRequest(1, kStart + 300);
    const auto notch = shownOn("mac-notch", request);
    core.fail = true;
    // The shown identity is returned at once, before the loop has run the send, so a failing core
    // can't change the answer.
    EXPECT_EQ(coordinator->observe({notch}, {request}, kStart), Coordinator::Identities{notch.identity});
    loop.runUntilIdle();
    ASSERT_EQ(core.receipts.size(), 1u);
    EXPECT_TRUE(coordinator->machineState().receipts.empty()) << "failed: dropped, not acknowledged";
    core.fail = false;
    // The same observation is sent again one second later because the failed receipt left no trace
    // in the state; an acknowledged entry would be found under this same key.
    coordinator->observe({notch}, {request}, kStart + 1);
    loop.runUntilIdle();
    EXPECT_EQ(core.receipts.size(), 2u);
    // The acknowledgement is stored with the request's expiry, here kStart + 300, and not with the
    // time it was sent.
    EXPECT_EQ(coordinator->machineState().acknowledged.at(notch), kStart + 300);

    // A coordinator released while its receipt is under way still reports it.
    const auto other = liveRequest(2, kStart + 300);
    coordinator->observe({shownOn("mac-notch", other)}, {other}, kStart + 2);
    // Dropping the last reference here, before the loop runs, means the send has to finish without
    // the test holding the coordinator.
    coordinator.reset();
    loop.runUntilIdle();
    EXPECT_EQ(core.receipts.size(), 3u);
}

TEST(PresentationCoordinatorTest, APassOverTheSurface) {
    TestLoop loop;
    Core core;
    FakeSurface fake;
    // Expires 60 seconds after the loop's start, which is exactly how far the clock is advanced
    // below.
    const auto request = liveRequest(1, kStart + 60);
    fake.queue.pending = {request};
    auto coordinator = Coordinator::make(loop.executor(), core.sender(), loop.clock(), loop.clock());

    EXPECT_NO_THROW(loop.run(coordinator->reconcile({"x"}, true))) << "not connected: returns at once";
    // The finalized ID is kept although no surface was there to act on it.
    EXPECT_TRUE(coordinator->machineState().finalizations.contains("x"));

    coordinator->connect(fake.surface());
    // One request is queued and no activity runs, so the plan has to start one, with a pending
    // count of 1. There are no tokens either, so an empty token is registered.
    loop.run(coordinator->reconcile({}, false));
    ASSERT_EQ(fake.applied.size(), 1u);
    ASSERT_TRUE(fake.applied[0].start.has_value());
    EXPECT_EQ(fake.applied[0].start->pendingCount, 1);
    EXPECT_EQ(fake.registered, std::vector<std::optional<Bytes>>{std::nullopt});
    // The earlier call did ask for clean-up, but it came before connect and is not carried over
    // into this pass.
    EXPECT_TRUE(fake.cleanedUp.empty()) << "a settle without clean-up never calls it";
    EXPECT_FALSE(coordinator->machineState().pass.has_value());
    // The pass has ended, yet its expiry stays in the state and has a waiting task; that task is
    // what starts the next pass.
    ASSERT_TRUE(coordinator->machineState().expiry.has_value());
    EXPECT_TRUE(coordinator->hasTask(PM::Key::expiry()));

    // The plan's expiry wakes a pass with clean-up.
    loop.advance(std::chrono::seconds(60));
    loop.runUntilIdle();
    // One plan came from the first pass and one from the wake-up at kStart + 60. The single
    // clean-up belongs to the wake-up.
    EXPECT_EQ(fake.applied.size(), 2u);
    EXPECT_EQ(fake.cleanedUp.size(), 1u);

    // Refused plans are re-planned from a fresh read, at most three times.
    fake.applyAnswer = false;
    loop.run(coordinator->reconcile({}, false));
    // Two plans were applied before. This pass adds its first attempt and three re-plans, all
    // refused, so 2 + 4 = 6, and the pass still ends instead of retrying forever.
    EXPECT_EQ(fake.applied.size(), 6u);
    EXPECT_FALSE(coordinator->machineState().pass.has_value());

    // Stop is followed by a run of the loop so that the cancelled expiry task can unwind before
    // its absence is checked.
    coordinator->stop();
    loop.runUntilIdle();
    EXPECT_FALSE(coordinator->hasTask(PM::Key::expiry()));
    EXPECT_FALSE(coordinator->machineState().connected);
}

TEST(PresentationCoordinatorTest, ReadsLetPacketsInFirst) {
    TestLoop loop;
    Core core;
    FakeSurface fake;
    // Bytes 1, 2, 3 encode to "AQID", four characters with no padding, so the packet is in
    // canonical form.
    const std::string packet = base::encodeBase64URL(Bytes{1, 2, 3});
    fake.running = {Coordinator::Running(activity::RealmActivityContent{packet, 2, std::nullopt, false}, "act", false,
                                         std::nullopt, std::nullopt)};
    auto coordinator = Coordinator::make(loop.executor(), core.sender(), loop.clock(), loop.clock());
    coordinator->connect(fake.surface());
    // Connect comes first and readiness is switched afterwards, so the two passes differ only in
    // the queue's ready flag.
    fake.queue.ready = false;
    loop.run(coordinator->reconcile({}, false));
    EXPECT_TRUE(fake.received.empty()) << "queue not ready: no scan";
    fake.queue.ready = true;
    loop.run(coordinator->reconcile({}, false));
    // The packet held by the running activity is offered exactly once in the pass, even though the
    // fake admits nothing.
    EXPECT_EQ(fake.received, std::vector<std::string>{packet});
    coordinator->stop();
    loop.runUntilIdle();
}

TEST(PresentationCoordinatorTest, ValidPacketsAndObservations) {
    const Bytes id(32, 4);
    const std::string idText = base::encodeBase64URL(id);
    activity::RealmActivitySummary summary;
    summary.requestID = idText;
    summary.requestDigest = base::encodeBase64URL(Bytes(32, 5));
    summary.expiresAt = 500;
    // Varies only the packet and the summary; the other content fields stay fixed so they can't
    // explain a difference in the results.
    const auto content = [&](std::optional<std::string> packet, std::optional<activity::RealmActivitySummary> s) {
        return activity::RealmActivityContent{std::move(packet), 1, std::move(s), false};
    };
    // Copies the good summary and shortens only the ID, to 31 bytes, so the length is the one
    // thing that can reject it.
    activity::RealmActivitySummary shortID = summary;
    shortID.requestID = base::encodeBase64URL(Bytes(31, 4));
    const std::vector<Coordinator::Running> running{
        Coordinator::Running(content("AQID", summary), "good", false, std::nullopt, std::nullopt),
        Coordinator::Running(content("", std::nullopt), "empty", false, std::nullopt, std::nullopt),
        Coordinator::Running(content("AQI=", std::nullopt), "padded", false, std::nullopt, std::nullopt),
        Coordinator::Running(content("AQIE", shortID), "short id", false, std::nullopt, std::nullopt),
        Coordinator::Running(content("AQIF", std::nullopt), "stale", true, std::nullopt, std::nullopt),
    };
    // "AQID" passes with a 32-byte ID and "AQIF" passes with no summary at all, even though its
    // activity is stale. The empty text, the padded "AQI=" and the packet beside the 31-byte ID
    // are left out.
    const auto scanned = Coordinator::scan(PM::Snapshot{100, running, {}, {}, {}});
    EXPECT_EQ(scanned.validPackets, (std::set<std::string>{"AQID", "AQIF"}));

    // Observations need a fresh activity with a live summary whose texts decode
    // (any length: the 32-byte rule is the packet's).
    std::set<std::string> surfaces;
    for (const auto& o : Coordinator::activityObservations(running, 100)) surfaces.insert(o.surface);
    EXPECT_EQ(surfaces, (std::set<std::string>{"good", "short id"}));
    // The identity holds the decoded bytes, not the base64url text that the summary carries.
    EXPECT_EQ(Coordinator::activityObservations({running[0]}, 100).begin()->identity.requestID, id);
    // The summary expires at 500, so at 500 it no longer counts as live: the expiry must be later
    // than now.
    EXPECT_TRUE(Coordinator::activityObservations(running, 500).empty()) << "expiring at now";
    // The stale flag is false here, so the stale date of 100 alone must rule the activity out at
    // time 100.
    const std::vector<Coordinator::Running> staleNow{
        Coordinator::Running(content("AQID", summary), "good", false, 100, std::nullopt)};
    EXPECT_TRUE(Coordinator::activityObservations(staleNow, 100).empty()) << "stale date at now";
}

TEST(PresentationCoordinatorTest, TokensAndIdentitiesOutsideAPass) {
    TestLoop loop;
    Core core;
    FakeSurface fake;
    auto coordinator = Coordinator::make(loop.executor(), core.sender(), loop.clock(), loop.clock());
    EXPECT_TRUE(coordinator->activityIdentities().empty());
    coordinator->connect(fake.surface());
    // Refreshing works outside a pass; with no activity and no token it still registers, passing
    // an empty token.
    loop.run(coordinator->refreshActivityToken());
    EXPECT_EQ(fake.registered, std::vector<std::optional<Bytes>>{std::nullopt});

    const auto request = liveRequest(6, kStart + 600);
    fake.queue.pending = {request};
    fake.running = {Coordinator::Running(
        activity::RealmActivityContent{std::nullopt, 1, activity::RealmActivitySummary::make(request, true), false},
        "shown", false, std::nullopt, std::nullopt)};
    // Tokens are keyed by the activity's ID, so this key has to equal the "shown" given to the
    // running activity.
    fake.tokens = {{"shown", Bytes{9}}};
    loop.run(coordinator->refreshActivityToken());
    EXPECT_EQ(fake.registered.back(), Bytes{9});
    // The identity is reported because the request is both shown by a running activity and pending
    // in the queue.
    EXPECT_EQ(coordinator->activityIdentities(),
              (Coordinator::Identities{{request.requestID, request.digest}}));
    // Finalized IDs are base64url text, while the request holds raw bytes. The request stays in
    // pending, so the finalized entry alone removes the identity.
    fake.queue.finalized = {base::encodeBase64URL(request.requestID)};
    EXPECT_TRUE(coordinator->activityIdentities().empty()) << "finalized: not queued";
    coordinator->stop();
    loop.runUntilIdle();
}

}  // namespace presentation_coordinator_test
}  // namespace
}  // namespace velthor::activity
