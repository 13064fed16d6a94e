/*
 * Drives the presentation reducer by hand: events go in through `step`, which changes a `State` in
 * place and returns the commands to carry out, and the expectations compare those commands and the
 * fields left behind. No command is executed, so a test sends the answers and times a run would
 * bring. Within a test the state carries over from one `step` to the next, so ids and deadlines
 * depend on the lines before. An answer names the id of its command, and one with a wrong id draws
 * no commands. Ordering, keys and the pure helpers are called directly.
 */
#include "activity/presentation_machine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"

namespace velthor::activity {
namespace {
namespace presentation_machine_test {

namespace PM = PresentationMachine;
using PM::Command;
using PM::Key;
using PM::State;
namespace ev = PM::event;
namespace cmd = PM::command;

using Observations = std::set<Observation, ObservationOrder>;

// A `digest` of 0 means "derive it from the id", so `request(1, 500)` gets digest 101. Two calls
// with the same id and no digest therefore share an identity even when their expiries differ,
// which the twin requests below rely on.
PM::Request request(std::uint8_t id, std::int64_t expiresAt, std::uint8_t digest = 0) {
    PM::Request r;
    r.operation = "access";
    r.requestID = base::Bytes{id};
    r.digest = base::Bytes{static_cast<std::uint8_t>(digest == 0 ? id + 100 : digest)};
    r.expiresAt = expiresAt;
    return r;
}

// The expiry is left out of the identity, so one observation can match several pending requests
// that differ in nothing else.
Observation on(std::string surface, const PM::Request& r) {
    return Observation{std::move(surface), RealmNotificationIdentity{r.requestID, r.digest}};
}

std::vector<Command> step(State& state, PM::Event event) { return PM::reduce(state, event); }

Command send(const Observation& o, std::int64_t id) { return cmd::SendReceipt{o, id}; }
Command cancel(Key key) { return cmd::Cancel{std::move(key)}; }
Command finish(Key key) { return cmd::Finish{std::move(key)}; }
Command read(std::int64_t id) { return cmd::ReadActivity{id}; }

TEST(PresentationMachineTest, ObservationOrderAndKeys) {
    const ObservationOrder less;
    const auto obs = [](std::string surface, base::Bytes id, base::Bytes digest) {
        return Observation{std::move(surface), RealmNotificationIdentity{std::move(id), std::move(digest)}};
    };
    EXPECT_TRUE(less(obs("a", {1}, {9}), obs("b", {0}, {0})));
    // The second digest is the smaller one here, so this holds only because the id is compared
    // before the digest.
    EXPECT_TRUE(less(obs("s", {1}, {9}), obs("s", {1, 0}, {0}))) << "a proper prefix first";
    EXPECT_TRUE(less(obs("s", {1}, {1}), obs("s", {1}, {2}))) << "then the digest";
    EXPECT_TRUE(less(obs("s", {0xff}, {1}), obs("t", {0}, {1})));
    // Neither side is less in this check and the next, so a `std::set` with this order treats the
    // two spellings of the surface as one element.
    EXPECT_FALSE(less(obs("\u00E9", {1}, {1}), obs("e\u0301", {1}, {1}))) << "canonically composed: equal";
    EXPECT_FALSE(less(obs("e\u0301", {1}, {1}), obs("\u00E9", {1}, {1})));

    const PM::KeyHash hash;
    EXPECT_NE(Key::activity(), Key::expiry());
    // Both keys carry the text "p"; the kind of key has to keep a receipt and a packet apart, or
    // one task could displace the other.
    EXPECT_NE(Key::receipt(obs("p", {1}, {1})), Key::forPacket("p"));
    EXPECT_EQ(Key::receipt(obs("p", {1}, {1})), Key::receipt(obs("p", {1}, {1})));
    // Equal keys must hash alike for a hashed container to find the entry again.
    EXPECT_EQ(hash(Key::receipt(obs("p", {1}, {1}))), hash(Key::receipt(obs("p", {1}, {1}))));
    EXPECT_NE(Key::receipt(obs("p", {1}, {1})), Key::receipt(obs("q", {1}, {1})));
}

TEST(PresentationMachineTest, ReceiptsFollowWhatTheSurfacesShow) {
    State state;
    const PM::Request r = request(1, 500);
    const PM::Request twin = request(1, 400);  // same identity, earlier expiry
    const Observation hud = on("hud", r);
    const Observation window = on("window", r);
    // The set sorts `hud` before `window`, whatever the order in the braces. Both show the same
    // identity, so `window` gets no receipt while the one for `hud` is in flight. The deadline
    // checked below is 400, the smaller of the two expiries 500 and 400.
    EXPECT_EQ(step(state, ev::Observed{{window, hud}, {r, twin}, 100}), std::vector<Command>{send(hud, 1)})
        << "one receipt per identity, the first surface in order first; ids start at 1";
    EXPECT_EQ(state.receipts.at(hud).deadline, 400);
    EXPECT_EQ(state.visible, std::set<RealmNotificationIdentity>{hud.identity});
    EXPECT_TRUE(step(state, ev::Observed{{window, hud}, {r}, 110}).empty()) << "identity still busy";

    EXPECT_TRUE(step(state, ev::ReceiptFinished{hud, 7, true}).empty()) << "not the id in flight";
    EXPECT_EQ(step(state, ev::ReceiptFinished{hud, 1, true}), std::vector<Command>{finish(Key::receipt(hud))});
    // The acknowledgement takes over the deadline of the receipt, not the time at which it
    // finished.
    EXPECT_EQ(state.acknowledged.at(hud), 400);
    // With `hud` acknowledged the identity is free again, so the next surface showing it gets its
    // turn.
    EXPECT_EQ(step(state, ev::Observed{{window, hud}, {r, twin}, 120}), std::vector<Command>{send(window, 2)});
    EXPECT_EQ(step(state, ev::ReceiptFinished{window, 2, false}), std::vector<Command>{finish(Key::receipt(window))});
    EXPECT_EQ(step(state, ev::Observed{{window, hud}, {r, twin}, 130}), std::vector<Command>{send(window, 3)})
        << "a failed receipt is sent again with a new id; the acknowledged one is not";
    // At the expiry the request is no longer live: the receipt is cancelled and it leaves `visible`.
    EXPECT_EQ(step(state, ev::Observed{{window, hud}, {twin}, 400}), std::vector<Command>{cancel(Key::receipt(window))});
    EXPECT_TRUE(state.visible.empty());
    EXPECT_TRUE(state.acknowledged.empty()) << "dropped when now reaches its value";
}

// Builds a running activity that is not stale unless the caller says so; the two trailing
// optionals stay empty in these tests.
PM::Running activity(std::string id, RealmActivityContent content, bool stale = false) {
    return PM::Running(std::move(content), std::move(id), stale, std::nullopt, std::nullopt);
}

// Of the five activities just "pD" may be admitted at time 100: "pA" is already pending in the
// app, the summary of "pB" expires at exactly 100, "pC" is missing from the openable set handed to
// `Scanned`, and "pE" is stale.
TEST(PresentationMachineTest, ScansAdmitPacketsOnce) {
    State state;
    const PM::Request inApp = request(1, 500);
    RealmActivityContent matched{"pA", 1, RealmActivitySummary::make(inApp, true), false};
    RealmActivityContent expired{"pB", 1, RealmActivitySummary::make(request(2, 100), true), false};
    RealmActivityContent unopenable{"pC", 1, std::nullopt, false};
    RealmActivityContent openable{"pD", 1, std::nullopt, false};
    RealmActivityContent staleOne{"pE", 1, std::nullopt, false};
    const PM::Snapshot snapshot{100,
                                {activity("1", matched), activity("2", expired), activity("3", unopenable),
                                 activity("4", openable), activity("5", staleOne, true)},
                                {},
                                {inApp},
                                {}};
    EXPECT_TRUE(step(state, ev::Scanned{snapshot, {"pD"}}).empty()) << "disconnected: nothing";
    EXPECT_TRUE(state.admittedPackets.empty());
    step(state, ev::Connected{});
    // These entries are planted directly, so `sequence` does not move and the admission of "pD"
    // below still gets id 1. The cancels come out as "pY", "pZ" although "pZ" was added first.
    state.admissions["pZ"] = 99;  // an admission whose activity is gone
    state.admissions["pY"] = 98;
    const auto commands = step(state, ev::Scanned{snapshot, {"pD"}});
    EXPECT_EQ(commands, (std::vector<Command>{cancel(Key::forPacket("pY")), cancel(Key::forPacket("pZ")),
                                              cmd::Admit{PM::Packet{"pD", std::nullopt, true}, 1}}));
    // A packet that cannot be opened is recorded at once without a command. "pD" joins the set
    // later, when its admission succeeds under the right id.
    EXPECT_EQ(state.admittedPackets, std::set<std::string>{"pC"});
    EXPECT_TRUE(step(state, ev::Scanned{snapshot, {"pD"}}).empty()) << "in flight: not admitted twice";
    EXPECT_TRUE(step(state, ev::AdmissionFinished{"pD", 2, true}).empty());
    EXPECT_EQ(step(state, ev::AdmissionFinished{"pD", 1, true}), std::vector<Command>{finish(Key::forPacket("pD"))});
    EXPECT_EQ(state.admittedPackets, (std::set<std::string>{"pC", "pD"}));
}

// The record is made at 1000, so it counts up to 1899 and is gone at 1900, the first second that
// is 900 later.
TEST(PresentationMachineTest, FinalizationsAreRememberedFor900Seconds) {
    State state;
    EXPECT_TRUE(step(state, ev::Reconcile{{"id"}, false, 1000}).empty()) << "disconnected, still recorded";
    EXPECT_TRUE(PM::finalizedSet(state, 1899, {}).contains("id"));
    EXPECT_FALSE(PM::finalizedSet(state, 1900, {}).contains("id"));
    // At time 20 the request with id 4 has expired at 10, and id 3 is finalized, given as
    // base64url text rather than bytes. Id 2 occurs twice, and the copy expiring at 40 wins over
    // the one at 45.
    const auto queue = PM::pendingQueue({request(3, 50), request(2, 40), request(2, 45), request(4, 10)}, 20,
                                        {base::encodeBase64URL(base::Bytes{3})});
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].expiresAt, 40) << "expired and finalized left out, one per id, earliest first";
}

// A pass from `reconcile` to its end, with the surface refusing `refusals` plans.
TEST(PresentationMachineTest, PassesReplanAndGiveUp) {
    State state;
    step(state, ev::Connected{});
    const PM::Snapshot empty{100, {}, {}, {request(1, 500)}, {}};
    // This read opens the chain: its id 1 becomes the `drain` number that later passes of the same
    // chain keep.
    EXPECT_EQ(step(state, ev::Reconcile{{}, false, 100}), std::vector<Command>{read(1)});
    std::int64_t id = 1;
    for (int refusal = 1; refusal <= 3; ++refusal) {
        ASSERT_EQ(step(state, ev::ActivityRead{id, empty}).size(), 1u);
        // An empty snapshot stands for a refused plan. The first three refusals lead to another
        // read under a new id, while `staleReplans` counts 1, 2, 3 and `drain` stays 1.
        const auto commands = step(state, ev::ActivityApplied{id, std::nullopt, {}});
        ASSERT_EQ(commands.size(), 1u);
        id = std::get<cmd::ReadActivity>(commands[0]).id;
        EXPECT_EQ(state.pass->staleReplans, refusal);
        EXPECT_EQ(state.pass->drain, 1);
    }
    step(state, ev::ActivityRead{id, empty});
    // This request arrives while a pass is running. The fourth refusal then ends the chain, and
    // the waiting request opens a new one with its own `drain` and a count of 0.
    step(state, ev::Reconcile{{}, false, 101});  // during the last pass
    const auto last = step(state, ev::ActivityApplied{id, std::nullopt, {}});
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0], finish(Key::activity()));
    EXPECT_EQ(state.pass->staleReplans, 0);
    EXPECT_EQ(state.pass->drain, state.pass->id) << "a fresh chain";
    EXPECT_EQ(last[1], read(state.pass->id));
}

TEST(PresentationMachineTest, AppliedPlansArmTheTimerAndSettle) {
    State state;
    step(state, ev::Connected{});
    const PM::Request r = request(1, 500);
    const PM::Snapshot snapshot{100, {}, {}, {r}, {}};
    step(state, ev::Reconcile{{}, true, 100});  // pass 1
    const auto applied = step(state, ev::ActivityRead{1, snapshot});
    ASSERT_EQ(applied.size(), 1u);
    // The reference points into `applied`, so that vector has to stay alive and unchanged while
    // `plan` is used.
    const auto& plan = std::get<cmd::ApplyPlan>(applied[0]).plan;
    EXPECT_EQ(plan.expiry, 500);
    ASSERT_TRUE(plan.start.has_value());
    EXPECT_TRUE(step(state, ev::ActivityApplied{9, snapshot, {}}).empty()) << "not the current pass";
    const Observation shown = on("activity", r);
    // Passes, receipts and timers draw ids from one sequence: the pass took 1, so the receipt gets
    // 2 and the timer 3. The next pass below therefore starts at 4.
    const auto settled = step(state, ev::ActivityApplied{1, snapshot, {shown}});
    EXPECT_EQ(settled, (std::vector<Command>{send(shown, 2), cmd::SleepUntil{PM::Receipt{3, 500}},
                                             cmd::SettleActivity{1, std::nullopt, {shown.identity}, true}}));
    // Nothing new completed, no replan: the pass ends.
    EXPECT_EQ(step(state, ev::ActivitySettled{1, {}, 110}), std::vector<Command>{finish(Key::activity())});
    EXPECT_FALSE(state.pass.has_value());

    // The same expiry again arms nothing; a plan without expiry cancels the timer.
    step(state, ev::Reconcile{{}, false, 120});
    step(state, ev::ActivityRead{4, snapshot});
    // The receipt with id 2 was not answered and the timer for 500 is still armed, so neither is
    // issued a second time.
    auto again = step(state, ev::ActivityApplied{4, snapshot, {shown}});
    EXPECT_EQ(again.size(), 1u) << "only settleActivity";
    // A completion the plan did not know continues the chain.
    const auto continued = step(state, ev::ActivitySettled{4, {"new"}, 130});
    EXPECT_EQ(continued, std::vector<Command>{read(5)});
    EXPECT_EQ(state.pass->drain, 4);
    const PM::Snapshot nothing{140, {}, {}, {}, {}};
    step(state, ev::ActivityRead{5, nothing});
    const auto disarm = step(state, ev::ActivityApplied{5, nothing, {}});
    EXPECT_EQ(disarm, (std::vector<Command>{cancel(Key::receipt(shown)), cancel(Key::expiry()),
                                            cmd::SettleActivity{5, std::nullopt, {}, false}}))
        << "the receipt no longer shown, the timer disarmed, then the settle";
}

TEST(PresentationMachineTest, ExpiryTimerAndStop) {
    State state;
    // Both cancels are issued even from a fresh state with no pass and no timer.
    EXPECT_EQ(step(state, ev::Stopped{}), (std::vector<Command>{cancel(Key::activity()), cancel(Key::expiry())}));
    step(state, ev::Connected{});
    state.expiry = PM::Receipt{5, 300};
    state.sequence = 5;
    EXPECT_TRUE(step(state, ev::Expired{4, 300}).empty());
    // A matching timer with no pass running starts one that cleans up, taking the id after 5.
    EXPECT_EQ(step(state, ev::Expired{5, 300}), (std::vector<Command>{finish(Key::expiry()), read(6)}));
    EXPECT_TRUE(state.pass->cleansUp);
    state.expiry = PM::Receipt{7, 400};
    state.sequence = 7;
    // With a pass already running the timer starts no second one; it leaves the two flags checked
    // below for the pass to act on.
    EXPECT_EQ(step(state, ev::Expired{7, 400}), std::vector<Command>{finish(Key::expiry())});
    EXPECT_TRUE(state.pass->replan);
    EXPECT_TRUE(state.pass->needsCleanup);

    state.acknowledged[on("x", request(1, 900))] = 900;
    state.receipts[on("y", request(2, 900))] = PM::Receipt{8, 900};
    state.admissions["p"] = 9;
    // The four commands are the cancels for the activity, the timer, the receipt on "y" and the
    // admission of "p".
    const auto stopped = step(state, ev::Stopped{});
    EXPECT_EQ(stopped.size(), 4u);
    EXPECT_FALSE(state.connected);
    EXPECT_FALSE(state.pass.has_value());
    EXPECT_EQ(state.acknowledged.size(), 1u) << "acknowledgements outlive a detach";
    // The sequence goes on after a stop, so a late answer to an old task cannot carry the id of a
    // new one.
    EXPECT_EQ(state.sequence, 7);
}

TEST(PresentationMachineTest, SettleTokenForAStartedActivity) {
    RealmActivityPlan kept;
    kept.keptID = "k";
    kept.token = base::Bytes{1};
    // The token map comes first, giving 2; the token stored in the plan, 1, is the fallback when
    // the map has no entry for the kept id.
    EXPECT_EQ(PM::settleToken(kept, 0, {}, {{"k", base::Bytes{2}}}), base::Bytes{2});
    EXPECT_EQ(PM::settleToken(kept, 0, {}, {}), base::Bytes{1});
    RealmActivityPlan started;
    started.start = RealmActivityContent::empty();
    const PM::Request r = request(1, 500);
    const PM::Running withSummary = activity("s", RealmActivityContent{std::nullopt, 1, RealmActivitySummary::make(r, true), false});
    const PM::Running empty = activity("e", RealmActivityContent::empty());
    // A plan that starts an activity has no id to look up, so the token comes from the running
    // ones: "s" with its summary is chosen although the empty "e" is listed first.
    EXPECT_EQ(PM::settleToken(started, 100, {empty, withSummary}, {{"s", base::Bytes{3}}, {"e", base::Bytes{4}}}),
              base::Bytes{3});
    // A plan that neither keeps nor starts an activity yields no token, even with one on offer.
    EXPECT_EQ(PM::settleToken(RealmActivityPlan{}, 100, {withSummary}, {{"s", base::Bytes{3}}}), std::nullopt);
}

}  // namespace presentation_machine_test
}  // namespace
}  // namespace velthor::activity
